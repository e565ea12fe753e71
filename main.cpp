// The site: two pages on port 3000, each read anew from public/ on every request.
#include <forkserve/server.hpp>

#include <unistd.h>

#include <charconv>
#include <cstdlib>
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

// How many processes accept connections: FORKSERVE_ACCEPTORS, a whole
// number (0 for one per CPU the site may run on), or one when it is unset.
// Nothing for a value that is not a number.
std::optional<int> acceptors_from_environment() {
    const char* text = std::getenv("FORKSERVE_ACCEPTORS");
    if (text == nullptr) return 1;
    const std::string_view digits(text);
    int count = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error != std::errc() || end != digits.data() + digits.size() || count < 0)
        return std::nullopt;
    return count;
}

}  // namespace

int main() {
    // The port text must outlive the server, which refers to it: a literal does.
    forkserve::Server server = forkserve::server_constructor("3000");
    forkserve::add_route(server, "GET", "/", home, html);
    forkserve::add_route(server, "POST", "/clicked", clicked, html);
    const std::optional<int> acceptors = acceptors_from_environment();
    if (!acceptors) {
        constexpr std::string_view refused = "server: FORKSERVE_ACCEPTORS is not a whole number\n";
        (void)!write(STDERR_FILENO, refused.data(), refused.size());
        return 1;
    }
    server.limits.acceptors = *acceptors;
    // Its processes can read public/ and nothing else, reach no one but their
    // clients and start nothing (forkserve/confine.hpp). Left off only in the
    // benchmark's build that measures what it costs (server_unconfined).
#if !defined(FORKSERVE_SITE_UNCONFINED)
    server.confinement = forkserve::Confinement{.readable_folders = {"public"}};
#endif
    forkserve::launch(server);
}
