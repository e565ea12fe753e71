// A shared library of the host's that links the forkserve core into itself,
// which takes position-independent code, and uses both the host's own
// server.hpp and utils.hpp and forkserve's server.hpp.
#include <forkserve/response.hpp>
#include <forkserve/server.hpp>

#include <server.hpp>
#include <string>
#include <utils.hpp>

#if !defined(HOST_OWN_SERVER_HPP) || !defined(HOST_OWN_UTILS_HPP)
#error "forkserve's include path hides the host's own server.hpp or utils.hpp"
#endif

// The modules' own headers are out of a host's reach, whichever way it takes
// forkserve: including one fails to build.
#if __has_include(<forkserve/activation.hpp>) || __has_include(<forkserve/chunked.hpp>) ||     \
    __has_include(<forkserve/connection.hpp>) || __has_include(<forkserve/messages.hpp>) ||    \
    __has_include(<forkserve/unique_fd.hpp>) || __has_include(<forkserve/utils.hpp>) ||        \
    __has_include(<activation.hpp>) || __has_include(<connection.hpp>)
#error "a header internal to forkserve is on the host's include path"
#endif

#include "host_routes.hpp"

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {
std::optional<std::string> greet(Request /*request*/) { return std::string("greetings"); }
}  // namespace

std::string host_answer(const char* request_text) {
    Server server = server_constructor("8080");
    add_route(server, "GET", "/greet", greet);
    std::string text(request_text);
    const Request request = request_constructor(text.data());
    const Route* route = match_route(server, request.method, request.path);
    Response response = route
                            ? response_constructor("HTTP/1.1", "200 OK", *route->callback(request))
                            : response_constructor("HTTP/1.1", "404 Not Found", "Not found");
    add_header(response, "Server", host::server_name());
    add_header(response, "Twice", std::to_string(host::twice(21)));
    return response_to_string(response);
}
