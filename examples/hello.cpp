// A program built on the forkserve core: two routes on port 8080.
#include <forkserve/server.hpp>

using forkserve::Request;

std::optional<std::string> hello(Request /*request*/) { return "hello\n"; }

// Answers with every byte of the request's body, NULs included; a request
// that declares no body has an empty one.
std::optional<std::string> echo(Request request) {
    return std::string(request.body, request.body_size);
}

int main() {
    forkserve::Server server =
        forkserve::server_constructor("8080");  // the server refers to this text
    forkserve::add_route(server, "GET", "/hello", hello);
    forkserve::add_route(server, "POST", "/echo", echo);
    forkserve::launch(server);  // never returns
}
