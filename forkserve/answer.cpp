// The answers a connection gives: a route's, and the refusals in its place,
// as they go on the wire.
#include "answer.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "handler.hpp"
#include "messages.hpp"

namespace forkserve {

namespace {

bool is_head(const Request& request) {
    return request.method != nullptr && std::string_view(request.method) == "HEAD";
}

// The short text each refusal's body says.
std::string_view refusal_body(std::string_view status) {
    static constexpr std::pair<std::string_view, std::string_view> bodies[] = {
        {"400 Bad Request", "Bad request"},
        {"404 Not Found", "Not found"},
        {"408 Request Timeout", "Request timeout"},
        {"413 Content Too Large", "Content too large"},
        {"414 URI Too Long", "URI too long"},
        {"431 Request Header Fields Too Large", "Request header fields too large"},
        {"500 Internal Server Error", "Internal server error"},
        {"501 Not Implemented", "Not implemented"},
        {"505 HTTP Version Not Supported", "HTTP version not supported"},
    };
    for (const auto& [known, body] : bodies)
        if (known == status) return body;
    return status;
}

// Adds the headers every answer has and drops a HEAD's body. A type that
// could split the answer makes it a 500 in its place.
Response finish(Response response, std::string_view content_type, const Request& request) {
    if (!is_valid_header("Content-Type", content_type)) {
        write_error("server: refused the route's Content-Type, which holds CR, LF or NUL\n");
        response = response_constructor("HTTP/1.1", "500 Internal Server Error",
                                        refusal_body("500 Internal Server Error"));
        content_type = default_content_type;
    }
    response.headers.reserve(4);  // the four below, in one allocation
    add_header(response, "Content-Length", std::to_string(response.body.size()));
    // Clients that do not sniff (text browsers) show an untyped page as its
    // source; browsers that do would render a client's echoed text as HTML.
    add_header(response, "Content-Type", content_type);
    add_header(response, "Date", http_date(std::time(nullptr)));
    // Every connection carries one exchange; an HTTP/1.1 client keeps its
    // connection for another request unless it is told otherwise.
    add_header(response, "Connection", "close");
    if (is_head(request)) response.body.clear();  // the head alone, its Content-Length unchanged
    return response;
}

}  // namespace

Response route_answer(const Route& route, const Request& request) {
    if (route.handler) {
        std::optional<Response> answer = run_handler(route, request);
        return answer ? std::move(*answer) : refusal_response("500 Internal Server Error", request);
    }
    std::optional<std::string> body = run_callback(route, request);
    if (!body) return refusal_response("500 Internal Server Error", request);
    // The page is moved in, not copied: it is the largest allocation a child makes.
    Response response = response_constructor("HTTP/1.1", "200 OK", {});
    response.body = std::move(*body);
    return finish(std::move(response), route.content_type, request);
}

Response refusal_response(std::string_view status, const Request& request) {
    return finish(response_constructor("HTTP/1.1", status, refusal_body(status)),
                  default_content_type, request);
}

}  // namespace forkserve
