// A program built on the forkserve core: two routes on port 8080.
#include <forkserve/server.hpp>

std::optional<std::string> hello(Request /*request*/) { return "hello\n"; }

// Answers with the request's body; a request without the blank line that ends
// its headers has no body, and the empty optional makes that a 500.
std::optional<std::string> echo(Request request) {
    return request.body ? std::optional<std::string>(request.body) : std::nullopt;
}

int main() {
    Server server = server_constructor("8080");  // the server refers to this text
    add_route(server, "GET", "/hello", hello);
    add_route(server, "POST", "/echo", echo);
    launch(server);  // never returns
}
