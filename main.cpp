// The site: two pages on port 3000, each read anew from public/ on every request.
#include <forkserve/server.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<std::string> home(forkserve::Request /*request*/) {
    return forkserve::read_file("public/index.html");
}

std::optional<std::string> clicked(forkserve::Request /*request*/) {
    return forkserve::read_file("public/clicked.html");
}

constexpr std::string_view html = "text/html; charset=utf-8";

}  // namespace

int main() {
    // The port text must outlive the server, which refers to it: a literal does.
    forkserve::Server server = forkserve::server_constructor("3000");
    forkserve::add_route(server, "GET", "/", home, html);
    forkserve::add_route(server, "POST", "/clicked", clicked, html);
    // Its processes can read public/ and nothing else, reach no one but their
    // clients and start nothing (forkserve/confine.hpp). Left off only in the
    // benchmark's build that measures what it costs (server_unconfined).
#if !defined(FORKSERVE_SITE_UNCONFINED)
    server.confinement = forkserve::Confinement{.readable_folders = {"public"}};
#endif
    forkserve::launch(server);
}
