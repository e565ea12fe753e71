// The benchmark's host of both kinds of route: GET / answered by a callback,
// as the site answers it, and GET /handler by a handler, each reading
// public/index.html anew and answering it as HTML, so that a load of one
// beside a load of the other shows what the handler's form costs. Confined
// as the site is; port 3000.
#include <forkserve/server.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view html = "text/html; charset=utf-8";

std::optional<std::string> page(forkserve::Request /*request*/) {
    return forkserve::read_file("public/index.html");
}

}  // namespace

int main() {
    forkserve::Server server = forkserve::server_constructor("3000");
    forkserve::add_route(server, "GET", "/", page, html);
    forkserve::add_handler(server, "GET", "/handler", [](const forkserve::Request& request) {
        std::optional<std::string> text = page(request);
        return text ? forkserve::reply(200, *text, html) : forkserve::reply(500, "no page\n");
    });
    server.confinement = forkserve::Confinement{.readable_folders = {"public"}};
    forkserve::launch(server);
}
