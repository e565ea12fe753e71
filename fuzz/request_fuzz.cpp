// Drives the message layer with arbitrary received bytes: request parsing,
// route lookup and the response text, checking what must hold for any input.
#include <forkserve/request.hpp>
#include <forkserve/response.hpp>
#include <forkserve/server.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What one receive in the server can hold, and the most bytes the fuzzer
// hands over; longer inputs are kept out of the corpus.
constexpr std::size_t receive_size = 2048;
constexpr std::size_t max_input = 4096;

// Always on, whatever NDEBUG says: a broken invariant is a crash libFuzzer keeps.
void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    __builtin_trap();
}

// The handlers answer with a text that depends on the request, so that the
// response body shows which handler ran and that the request reached it.
std::optional<std::string> home(Request request) {
    return request.body != nullptr ? std::string(request.body) : std::string("home");
}

std::optional<std::string> clicked(Request request) {
    return "clicked " + std::to_string(request.header_count());
}

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view plain = "text/plain; charset=utf-8";

// Built once: the same table as the site's, with the handlers above, and a
// HEAD route such as an embedding program may register, declaring no type.
const Server& site() {
    static const Server server = [] {
        Server s = server_constructor("3000");
        add_route(s, "GET", "/", home, html);
        add_route(s, "POST", "/clicked", clicked, html);
        add_route(s, "HEAD", "/clicked", clicked);
        return s;
    }();
    return server;
}

bool equals(const char* field, std::string_view text) { return field != nullptr && field == text; }

// `field`, when present, must point into [start, end] of the buffer, and its
// bytes must be the input's bytes at the same place: cutting writes NULs
// between fields and changes nothing inside them.
void check_field(const char* field, const char* start, const char* end, std::string_view input,
                 const char* what) {
    if (field == nullptr) return;
    check(field >= start && field <= end, what);
    const auto offset = static_cast<std::size_t>(field - start);
    const std::size_t length = std::strlen(field);
    check(offset + length <= input.size() && input.compare(offset, length, field) == 0, what);
}

// Parses `input` from a buffer of exactly input.size() + 1 bytes, so that a
// read past the terminating NUL lands outside the allocation, and checks the
// request, the route found for it and the response text.
void parse_and_answer(std::string_view input) {
    std::vector<char> buffer(input.size() + 1);
    std::copy(input.begin(), input.end(), buffer.begin());
    buffer[input.size()] = '\0';

    // The parser sees the text up to its first NUL, as every C string routine does.
    const char* start = buffer.data();
    const std::string_view text = input.substr(0, std::min(input.find('\0'), input.size()));
    const char* end = start + text.size();

    const Request request = request_constructor(buffer.data());

    // Cutting writes NULs inside the text and nothing else anywhere.
    for (std::size_t i = 0; i < input.size(); ++i)
        check(buffer[i] == input[i] || (i < text.size() && buffer[i] == '\0'),
              "a byte was changed other than by a NUL inside the text");
    check(buffer[input.size()] == '\0', "the terminating NUL was overwritten");

    check(request.header_count() >= 0, "header_count is negative");
    check(static_cast<std::size_t>(request.header_count()) == request.headers.size(),
          "header_count differs from headers.size()");
    check(request.headers.size() <= max_request_headers, "more than 128 headers kept");
    check(request.method != nullptr, "method is absent");
    check_field(request.method, start, end, text, "method is not a piece of the text");
    check_field(request.path, start, end, text, "path is not a piece of the text");
    check_field(request.version, start, end, text, "version is not a piece of the text");
    check_field(request.body, start, end, text, "body is not a piece of the text");
    for (const Header& header : request.headers) {
        check(text.find(header.key) != std::string_view::npos, "header key not in the text");
        check(text.find(header.value) != std::string_view::npos, "header value not in the text");
    }

    // The lookup must find exactly the route whose method and path are equal.
    const Route* route = match_route(site(), request.method, request.path);
    const Route* expected = nullptr;
    if (equals(request.method, "GET") && equals(request.path, "/")) expected = site().routes.data();
    if (equals(request.method, "POST") && equals(request.path, "/clicked"))
        expected = &site().routes[1];
    if (equals(request.method, "HEAD") && equals(request.path, "/clicked"))
        expected = &site().routes[2];
    check(route == expected, "match_route found the wrong route");

    // The route that answers: the exact one, or for a HEAD that has none its
    // GET of the same path, and the same body as that GET would get.
    const bool head = equals(request.method, "HEAD");
    const Route* answering = route;
    if (answering == nullptr && head) answering = match_route(site(), "GET", request.path);

    // The answer as the server builds it; neither handler here ever fails.
    std::optional<std::string> body;
    if (answering != nullptr) body = answering->callback(request);
    check(answering == nullptr || body.has_value(), "handler gave no text");
    const std::string full_body = answering != nullptr ? *body : "Not found";
    const std::string_view type = answering != nullptr ? answering->content_type : plain;
    const Response response = answer_request(site(), request);
    check(response.status == (answering != nullptr ? "200 OK" : "404 Not Found"), "wrong status");
    const std::string wire = response_to_string(response);

    // Read the text back as a client would: status line, header lines up to
    // the empty line, then the body, whose length Content-Length must give,
    // and which a HEAD answer leaves out. Exactly three headers, in this order.
    const std::string status_line = "HTTP/1.1 " + response.status + "\r\n";
    check(wire.compare(0, status_line.size(), status_line) == 0, "bad status line");
    std::size_t at = status_line.size();
    std::vector<std::string_view> header_lines;
    for (;;) {
        const std::size_t line_end = wire.find("\r\n", at);
        check(line_end != std::string::npos, "header block has no end");
        if (line_end == at) {
            at += 2;
            break;
        }
        header_lines.emplace_back(wire.data() + at, line_end - at);
        at = line_end + 2;
    }
    check(header_lines.size() == 3, "not exactly three header lines");
    check(header_lines[0] == "Content-Length: " + std::to_string(full_body.size()),
          "Content-Length is not the length of the answer's body");
    check(header_lines[1] == "Content-Type: " + std::string(type),
          "second header is not the answering route's Content-Type");
    check(header_lines[2] == "Connection: close", "third header is not Connection: close");
    const std::string_view sent_body = std::string_view(wire).substr(at);
    check(sent_body == (head ? "" : full_body),
          head ? "HEAD answer carries a body" : "text does not end with the body");

    // A HEAD with no route of its own gets exactly the head of its GET's answer.
    if (head && route == nullptr) {
        Request as_get = request;
        as_get.method = "GET";
        const std::string get_wire = response_to_string(answer_request(site(), as_get));
        check(get_wire.size() == wire.size() + full_body.size() &&
                  get_wire.compare(0, wire.size(), wire) == 0,
              "a HEAD is not answered with the head of its GET's answer");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > max_input) return -1;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // What one receive of the server would hold: the first 2048 bytes.
    parse_and_answer(input.substr(0, receive_size));

    // A full receive, 2048 bytes with only the NUL after them, whatever the
    // input's length: the input repeated to fill it.
    if (!input.empty() && input.size() < receive_size) {
        std::string full;
        full.reserve(receive_size);
        while (full.size() < receive_size) full.append(input.substr(0, receive_size - full.size()));
        parse_and_answer(full);
    }
    return 0;
}
