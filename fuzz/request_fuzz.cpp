// Drives the message layer with arbitrary received bytes: the head's scan,
// its cut, route lookup, a chunked body and the response text, checking what
// must hold for any input.
#include <forkserve/chunked.hpp>
#include <forkserve/connection.hpp>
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

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

// The head's limit, small so that the fuzzer reaches it; the most bytes the
// fuzzer hands over.
constexpr std::size_t max_head = 1024;
constexpr std::size_t max_body = 512;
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
    return std::string(request.body, request.body_size);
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

bool is_refusal(std::string_view status) {
    static constexpr std::string_view refusals[] = {
        "400 Bad Request", "414 URI Too Long", "431 Request Header Fields Too Large",
        "501 Not Implemented", "505 HTTP Version Not Supported"};
    return std::find(std::begin(refusals), std::end(refusals), status) != std::end(refusals);
}

// `field`, when present, must point into the head and hold the input's bytes
// at the same place: cutting writes NULs between fields and changes nothing
// inside them.
void check_field(const char* field, const char* start, std::string_view head, const char* what) {
    if (field == nullptr) return;
    check(field >= start && field <= start + head.size(), what);
    const auto offset = static_cast<std::size_t>(field - start);
    const std::size_t length = std::strlen(field);
    check(offset + length <= head.size() && head.compare(offset, length, field) == 0, what);
}

// Reads the answer's text back as a client would and checks its status line,
// its four headers in order, and that its body is `body` (none for a HEAD).
void check_wire(const Response& response, std::string_view type, const std::string& body,
                bool head) {
    const std::string wire = response_to_string(response);
    const std::string status_line = "HTTP/1.1 " + response.status + "\r\n";
    check(wire.compare(0, status_line.size(), status_line) == 0, "bad status line");
    std::size_t at = status_line.size();
    std::vector<std::string_view> lines;
    for (;;) {
        const std::size_t line_end = wire.find("\r\n", at);
        check(line_end != std::string::npos, "header block has no end");
        if (line_end == at) break;
        lines.emplace_back(wire.data() + at, line_end - at);
        at = line_end + 2;
    }
    check(lines.size() == 4, "not exactly four header lines");
    check(lines[0] == "Content-Length: " + std::to_string(body.size()),
          "Content-Length is not the length of the answer's body");
    check(lines[1] == "Content-Type: " + std::string(type),
          "second header is not the Content-Type");
    check(lines[2].substr(0, 6) == "Date: " && lines[2].size() == 35 && lines[2].ends_with(" GMT"),
          "third header is not an IMF-fixdate Date");
    check(lines[3] == "Connection: close", "fourth header is not Connection: close");
    check(std::string_view(wire).substr(at + 2) == (head ? "" : body),
          head ? "HEAD answer carries a body" : "text does not end with the body");
}

// A chunked body decoded in two pieces cut anywhere gives what it gives whole.
void check_chunked(std::string_view coded) {
    std::string whole;
    Chunked_decoder one;
    const Chunked_step all = decode_chunked(one, coded, whole, max_body);
    check(all.consumed <= coded.size(), "consumed more than it was given");
    check(whole.size() <= max_body, "decoded past the body's limit");
    const std::size_t cut = coded.size() / 2;
    std::string parts;
    Chunked_decoder two;
    Chunked_step step = decode_chunked(two, coded.substr(0, cut), parts, max_body);
    if (step.result == Chunked_step::Result::need_more)
        step = decode_chunked(two, coded.substr(cut), parts, max_body);
    check(step.result == all.result, "a cut changed the decoding's result");
    if (all.result == Chunked_step::Result::complete)
        check(parts == whole, "a cut changed the body");
}

// Scans `input` as the first bytes of a connection; with a whole head, cuts
// it from a buffer of exactly its size and a NUL, so that a read past it
// lands outside the allocation, and checks the request, its route and answer.
void scan_and_answer(std::string_view input) {
    const Head_scan scan = scan_head(input, max_head);
    if (scan.state == Head_scan::State::incomplete) {
        check(input.size() <= max_head, "an incomplete head past the limit");
        return;
    }
    if (scan.state == Head_scan::State::refused) {
        check(is_refusal(scan.refusal), "the scan refused with an unknown status");
        return;
    }
    check(scan.size <= max_head && scan.size <= input.size(), "the head is past its limit");
    check(input.substr(scan.size - 4, 4) == "\r\n\r\n",
          "the head does not end with its blank line");
    check(input.substr(0, scan.size).find('\0') == std::string_view::npos, "a NUL in a whole head");
    const std::string_view head = input.substr(0, scan.size);

    std::vector<char> buffer(head.begin(), head.end());
    buffer.push_back('\0');
    Request request = request_constructor(buffer.data(), head.size());
    for (std::size_t i = 0; i < head.size(); ++i)
        check(buffer[i] == head[i] || buffer[i] == '\0', "a byte was changed other than by a NUL");
    check(request.method != nullptr, "method is absent");
    check(request.body_size == 0, "a head alone has a body");
    check(request.headers.size() <= max_request_headers, "more than 128 headers kept");
    check_field(request.method, buffer.data(), head, "method is not a piece of the head");
    check_field(request.path, buffer.data(), head, "path is not a piece of the head");
    check_field(request.version, buffer.data(), head, "version is not a piece of the head");
    for (const Header& header : request.headers)
        check(is_valid_header(header.key, header.value), "a kept header could not be sent");

    const bool head_method = std::string_view(request.method) == "HEAD";
    const Route* route = route_for(site(), request);
    if (request.refusal != nullptr) {
        check(is_refusal(request.refusal), "the cut refused with an unknown status");
        check(route == nullptr, "a refused request reached a route");
    } else {
        check(std::string_view(request.version).starts_with("HTTP/1."), "served a version not 1.x");
    }
    if (request.framing == Framing::chunked) check_chunked(input.substr(scan.size));
    const std::string_view rest = input.substr(scan.size);
    if (route != nullptr && request.framing == Framing::length &&
        request.content_length <= rest.size()) {
        request.body = rest.data();  // the body's bytes follow the head
        request.body_size = static_cast<std::size_t>(request.content_length);
    }

    // The route's text with 200, a 404 without one, or the refusal; neither
    // handler here ever fails.
    const Response response = answer_request(site(), request);
    std::string expected_body;
    std::string_view type = plain;
    if (route != nullptr) {
        check(response.status == "200 OK", "a route's answer is not 200");
        expected_body = *route->callback(request);
        type = route->content_type;
    } else if (request.refusal != nullptr) {
        check(response.status == request.refusal, "a refused request got another status");
        if (head_method) return;  // no body to hold its Content-Length against
        check(!response.body.empty(), "a refusal says nothing");
        expected_body = response.body;
    } else {
        check(response.status == "404 Not Found", "no route and no refusal, yet not a 404");
        expected_body = "Not found";
    }
    check_wire(response, type, expected_body, head_method);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > max_input) return -1;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    scan_and_answer(input);
    // Whatever the input's first segment, a cut of it is never complete
    // unless the input is: the scan keeps no state between calls.
    if (!input.empty() && scan_head(input, max_head).state == Head_scan::State::complete) {
        const std::size_t head_size = scan_head(input, max_head).size;
        check(
            scan_head(input.substr(0, head_size - 1), max_head).state != Head_scan::State::complete,
            "a head was complete before its blank line");
    }
    return 0;
}
