// The site: two pages on port 3000, each read anew from public/ on every request.
#include <forkserve/server.hpp>

#include <optional>
#include <string>
#include <string_view>

std::optional<std::string> home(Request /*request*/) { return read_file("public/index.html"); }

std::optional<std::string> clicked(Request /*request*/) { return read_file("public/clicked.html"); }

constexpr std::string_view html = "text/html; charset=utf-8";

int main() {
    // The port text must outlive the server, which refers to it: a literal does.
    Server server = server_constructor("3000");
    add_route(server, "GET", "/", home, html);
    add_route(server, "POST", "/clicked", clicked, html);
    // Its processes can read public/ and nothing else, reach no one but their
    // clients and start nothing (forkserve/confine.hpp).
    server.confinement = Confinement{.readable_folders = {"public"}};
    launch(server);
}
