// A route's own part of an answer: its callback or handler run, an exception
// caught, and a handler's answer checked and framed for the wire.
#include <forkserve/header.hpp>

#include "handler.hpp"

#include <algorithm>
#include <ctime>
#include <exception>
#include <string_view>
#include <utility>

#include "messages.hpp"

namespace forkserve {

namespace {

// How much of an exception's text a message shows.
constexpr std::size_t max_what_size = 200;

// The headers that say where an answer ends, which only the server may set.
constexpr std::string_view framing_headers[] = {"Content-Length", "Transfer-Encoding", "Date",
                                                "Connection"};

void report(const Route& route, std::string_view what) {
    write_error("server: " + route.method + " " + route.path + ": " + std::string(what) + "\n");
}

std::string thrown_text() {
    try {
        throw;
    } catch (const std::exception& error) {
        return "threw: " + escaped_for_message(error.what(), max_what_size);
    } catch (...) {
        return "threw something other than a std::exception";
    }
}

// The status code at the front of `status` ("204 No Content"), or -1 when it
// is not three digits followed by a space and a reason without CR, LF or NUL.
int status_code(std::string_view status) {
    if (status.size() < 4 || status[3] != ' ' ||
        status.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return -1;
    int code = 0;
    for (const char digit : status.substr(0, 3)) {
        if (digit < '0' || digit > '9') return -1;
        code = code * 10 + (digit - '0');
    }
    return code;
}

// What is wrong with a handler's answer, or empty.
std::string mistake_in(const Response& response) {
    const int code = status_code(response.status);
    if (code < 200 || code > 599)
        return "the handler's status \"" + escaped_for_message(response.status, 40) +
               "\" is not one of 200 to 599";
    for (const Header& header : response.headers) {
        if (!is_valid_header(header.key, header.value))
            return "the handler's header \"" + escaped_for_message(header.key, 40) +
                   "\" has a name that is not a token or a value with CR, LF or NUL";
        for (const std::string_view framing : framing_headers)
            if (equals_ignoring_case(header.key, framing))
                return "the handler set " + std::string(framing) + ", which the server sets";
    }
    return {};
}

bool has_header(const Response& response, std::string_view name) {
    return std::any_of(
        response.headers.begin(), response.headers.end(),
        [name](const Header& header) { return equals_ignoring_case(header.key, name); });
}

// Adds what the server sets to a handler's checked answer.
Response framed(Response response, const Request& request) {
    const int code = status_code(response.status);
    const bool bodiless = code == 204 || code == 304;
    response.version = "HTTP/1.1";
    if (bodiless) {
        response.body.clear();
    } else {
        if (!has_header(response, "Content-Type"))
            response.headers.push_back(header_constructor("Content-Type", default_content_type));
        response.headers.push_back(
            header_constructor("Content-Length", std::to_string(response.body.size())));
    }
    response.headers.push_back(header_constructor("Date", http_date(std::time(nullptr))));
    response.headers.push_back(header_constructor("Connection", "close"));
    // A HEAD gets the head that its GET would get, Content-Length unchanged.
    if (request.method != nullptr && std::string_view(request.method) == "HEAD")
        response.body.clear();
    return response;
}

}  // namespace

std::optional<std::string> run_callback(const Route& route, const Request& request) {
    try {
        return route.callback(request);
    } catch (...) {
        report(route, thrown_text());
        return std::nullopt;
    }
}

std::optional<Response> run_handler(const Route& route, const Request& request) {
    Response response;
    try {
        response = route.handler(request);
    } catch (...) {
        report(route, thrown_text());
        return std::nullopt;
    }
    if (const std::string mistake = mistake_in(response); !mistake.empty()) {
        report(route, mistake);
        return std::nullopt;
    }
    return framed(std::move(response), request);
}

}  // namespace forkserve
