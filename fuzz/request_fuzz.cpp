// Drives the message layer with arbitrary received bytes as a connection's
// child takes them: the head's scan, the cut of the head, the body's framing
// and chunked decoding, the route lookup and the answer's text, checking what
// must hold for any input. Above all: a refused request (400, 413, 414, 431,
// 501, 505) is answered with its refusal, and no route's callback runs for it.
#include <forkserve/chunked.hpp>
#include <forkserve/connection.hpp>
#include <forkserve/head.hpp>
#include <forkserve/request.hpp>
#include <forkserve/response.hpp>
#include <forkserve/server.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

// The most bytes the fuzzer hands over; longer inputs are kept out of the
// corpus. Small limits, so that inputs of that size reach past them.
constexpr std::size_t max_input = 4096;
constexpr std::size_t max_head = 1024;
constexpr std::size_t max_body = 512;

// Always on, whatever NDEBUG says: a broken invariant is a crash libFuzzer keeps.
void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    __builtin_trap();
}

// How many times a route's callback ran for the current input.
int callbacks_run = 0;

// The handlers answer with a text that depends on the request, so that the
// response body shows which handler ran and that the whole body reached it.
std::optional<std::string> home(Request request) {
    ++callbacks_run;
    check(request.body != nullptr && request.body[request.body_size] == '\0',
          "a callback's body is not NUL-terminated");
    return std::string(request.body, request.body_size);
}

std::optional<std::string> clicked(Request request) {
    ++callbacks_run;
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
        s.limits.max_head_size = max_head;
        s.limits.max_body_size = max_body;
        return s;
    }();
    return server;
}

bool equals(const char* field, std::string_view text) { return field != nullptr && field == text; }

bool one_of(const char* status, std::initializer_list<std::string_view> statuses) {
    return status != nullptr &&
           std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// The short text each answer that is not a route's carries.
std::string_view body_of(std::string_view status) {
    constexpr std::pair<std::string_view, std::string_view> bodies[] = {
        {"400 Bad Request", "Bad request"},
        {"404 Not Found", "Not found"},
        {"413 Content Too Large", "Content too large"},
        {"414 URI Too Long", "URI too long"},
        {"431 Request Header Fields Too Large", "Request header fields too large"},
        {"501 Not Implemented", "Not implemented"},
        {"505 HTTP Version Not Supported", "HTTP version not supported"},
    };
    for (const auto& [known, body] : bodies)
        if (known == status) return body;
    check(false, "an answer's status that has no text of its own");
    return {};
}

bool is_host(std::string_view key) {
    return key.size() == 4 && std::equal(key.begin(), key.end(), "host",
                                         [](char a, char b) { return (a | 0x20) == b; });
}

// `field`, when present, must point into [start, start + text.size()], and
// its bytes must be the text's bytes at the same place: cutting writes NULs
// between fields and changes nothing inside them.
void check_field(const char* field, const char* start, std::string_view text, const char* what) {
    if (field == nullptr) return;
    check(field >= start && field <= start + text.size(), what);
    const auto offset = static_cast<std::size_t>(field - start);
    const std::size_t length = std::strlen(field);
    check(offset + length <= text.size() && text.compare(offset, length, field) == 0, what);
}

// The path a route matches, as the request's target gives it: up to its
// first "?", and for an absolute form (scheme "://" authority) what follows
// the authority, "/" when nothing does.
std::string_view expected_path(std::string_view target) {
    const std::size_t scheme_end = target.find("://");
    if (!target.empty() && target[0] != '/' && scheme_end != std::string_view::npos &&
        target.substr(0, scheme_end).find_first_of("/?") == std::string_view::npos) {
        const std::size_t path = target.find_first_of("/?", scheme_end + 3);
        if (path == std::string_view::npos || target[path] == '?') return "/";
        target.remove_prefix(path);
    }
    return target.substr(0, target.find('?'));
}

bool is_imf_fixdate(std::string_view date) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": the fixed places of its fixed letters.
    constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (date.size() != 29 || date.substr(3, 2) != ", " || date.substr(25) != " GMT") return false;
    if (std::find(std::begin(days), std::end(days), date.substr(0, 3)) == std::end(days) ||
        std::find(std::begin(months), std::end(months), date.substr(8, 3)) == std::end(months))
        return false;
    for (const std::size_t at : {5U, 6U, 12U, 13U, 14U, 15U, 17U, 18U, 20U, 21U, 23U, 24U})
        if (date[at] < '0' || date[at] > '9') return false;
    return date[7] == ' ' && date[11] == ' ' && date[16] == ' ' && date[19] == ':' &&
           date[22] == ':';
}

// The answer's wire text read back as a client would: its status line, then
// exactly Content-Length (of `full_body`), Content-Type, Date and Connection:
// close, then the body, which a HEAD answer leaves out.
void check_answer(const Response& response, std::string_view status, std::string_view type,
                  std::string_view full_body, bool head) {
    check(response.status == status, "the answer's status is not the one due");
    const std::string wire = response_to_string(response);
    const std::string status_line = "HTTP/1.1 " + std::string(status) + "\r\n";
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
    at += 2;
    check(lines.size() == 4, "not exactly four header lines");
    check(lines[0] == "Content-Length: " + std::to_string(full_body.size()),
          "Content-Length is not the length of the answer's body");
    check(lines[1] == "Content-Type: " + std::string(type),
          "second header is not the Content-Type due");
    check(lines[2].substr(0, 6) == "Date: " && is_imf_fixdate(lines[2].substr(6)),
          "third header is not a Date in the IMF-fixdate form");
    check(lines[3] == "Connection: close", "fourth header is not Connection: close");
    check(std::string_view(wire).substr(at) == (head ? std::string_view() : full_body),
          head ? "HEAD answer carries a body" : "text does not end with the body");
}

// The body a request's framing takes from `rest`, the bytes after its head:
// the body, its refusal (400 or 413), or nullopt while more bytes are due.
struct Body_reading {
    std::optional<std::string> body;
    const char* refusal = nullptr;
};

std::optional<Body_reading> read_body(const Request& request, std::string_view rest) {
    switch (request.framing) {
        case Framing::none:
            return Body_reading{std::string(), nullptr};
        case Framing::length:
            if (request.content_length > max_body)
                return Body_reading{std::nullopt, "413 Content Too Large"};
            if (rest.size() < request.content_length) return std::nullopt;
            return Body_reading{
                std::string(rest.substr(0, static_cast<std::size_t>(request.content_length))),
                nullptr};
        case Framing::chunked: {
            // Whole, and in two pieces cut anywhere, as receives may cut it:
            // the same result and the same body.
            std::string body;
            Chunked_decoder whole;
            const Chunked_step all = decode_chunked(whole, rest, body, max_body);
            check(all.consumed <= rest.size(), "consumed more than it was given");
            check(body.size() <= max_body, "a decoded body passed its limit");
            std::string parts;
            Chunked_decoder two;
            const std::size_t cut = rest.size() / 2;
            Chunked_step step = decode_chunked(two, rest.substr(0, cut), parts, max_body);
            if (step.result == Chunked_step::Result::need_more) {
                check(step.consumed == cut, "a chunked piece was not used whole");
                step = decode_chunked(two, rest.substr(cut), parts, max_body);
            }
            check(step.result == all.result, "a cut changed the decoding's result");
            check(step.result != Chunked_step::Result::complete || parts == body,
                  "a cut changed the body");
            if (step.result == Chunked_step::Result::need_more) return std::nullopt;
            if (step.result == Chunked_step::Result::invalid)
                return Body_reading{std::nullopt, "400 Bad Request"};
            if (step.result == Chunked_step::Result::too_large)
                return Body_reading{std::nullopt, "413 Content Too Large"};
            return Body_reading{body, nullptr};
        }
    }
    return std::nullopt;
}

// The cut head: its fields are pieces of it, and the refusals and routes
// are what the head's form makes them.
void check_cut(const Request& request, const char* start, std::string_view head) {
    check(request.header_count() >= 0 &&
              static_cast<std::size_t>(request.header_count()) == request.headers.size(),
          "header_count differs from headers.size()");
    check(request.refusal == nullptr ||
              one_of(request.refusal,
                     {"400 Bad Request", "501 Not Implemented", "505 HTTP Version Not Supported"}),
          "a refusal the cut may not give");
    check_field(request.method, start, head, "method is not a piece of the head");
    check_field(request.path, start, head, "path is not a piece of the head");
    check_field(request.version, start, head, "version is not a piece of the head");
    if (request.refusal != nullptr) return;
    check(request.headers.size() <= max_request_headers, "more than 128 headers taken");
    check(request.method != nullptr && request.path != nullptr && request.version != nullptr,
          "a request taken without its three parts");
    check(std::string_view(request.version).substr(0, 7) == "HTTP/1.",
          "a version other than 1 taken");
    std::size_t hosts = 0;
    for (const Header_view& header : request.headers) {
        check(head.find(header.key) != std::string_view::npos, "header key not in the head");
        check(is_valid_header(header.key, header.value), "a kept header could not be sent");
        check(
            header.value.empty() || (header.value.front() != ' ' && header.value.front() != '\t' &&
                                     header.value.back() != ' ' && header.value.back() != '\t'),
            "a header value keeps its surrounding whitespace");
        hosts += is_host(header.key);
    }
    check(hosts <= 1, "a request with two Hosts taken");
    check(hosts == 1 || equals(request.version, "HTTP/1.0"),
          "an HTTP/1.1 request without Host taken");
    check(request_path(request) == expected_path(request.path),
          "request_path is not the target's path");
}

void parse_and_answer(std::string_view input) {
    callbacks_run = 0;
    Head_parser parser;
    const Head_scan scan = scan_head(parser, input, max_head);
    if (scan.state == Head_scan::State::incomplete) {
        check(input.size() <= max_head, "a head past its limit still incomplete");
        return;
    }
    if (scan.state == Head_scan::State::refused) {
        check(one_of(scan.refusal, {"400 Bad Request", "414 URI Too Long",
                                    "431 Request Header Fields Too Large"}),
              "a refusal the scan may not give");
        check_answer(refusal_response(scan.refusal, Request{}), scan.refusal, plain,
                     body_of(scan.refusal), false);
        check(callbacks_run == 0, "a callback ran for a refused head");
        return;
    }
    check(scan.size >= 4 && scan.size <= input.size() && scan.size <= max_head,
          "a complete head of an impossible size");
    const std::string_view head = input.substr(0, scan.size);
    check(head.substr(head.size() - 4) == "\r\n\r\n",
          "a complete head that does not end in a blank line");
    check(head.find('\0') == std::string_view::npos, "a complete head holds a NUL");
    for (std::size_t i = 0; i < head.size(); ++i) {
        check(head[i] != '\r' || (i + 1 < head.size() && head[i + 1] == '\n'),
              "a complete head holds a bare CR");
        check(head[i] != '\n' || (i > 0 && head[i - 1] == '\r'), "a complete head holds a bare LF");
    }

    // The head alone in a buffer of exactly its size and a NUL, as the child
    // cuts it, so that a read past it lands outside the allocation.
    std::vector<char> buffer(head.begin(), head.end());
    buffer.push_back('\0');
    Request request = request_constructor(buffer.data(), head.size());
    for (std::size_t i = 0; i < head.size(); ++i)
        check(buffer[i] == head[i] || buffer[i] == '\0', "a byte was changed other than by a NUL");
    check(buffer[head.size()] == '\0', "the terminating NUL was overwritten");
    check_cut(request, buffer.data(), head);

    const bool is_head = equals(request.method, "HEAD");
    const Route* route = route_for(site(), request);
    if (request.refusal != nullptr) {
        check(route == nullptr, "a route found for a refused request");
        check_answer(answer_request(site(), request), request.refusal, plain,
                     body_of(request.refusal), is_head);
        check(callbacks_run == 0, "a callback ran for a refused request");
        return;
    }
    const std::string_view path = request_path(request);
    const Route* expected = match_route(site(), request.method, path);
    if (expected == nullptr && is_head) expected = match_route(site(), "GET", path);
    check(route == expected, "route_for found the wrong route");
    if (route == nullptr) {
        check_answer(answer_request(site(), request), "404 Not Found", plain,
                     body_of("404 Not Found"), is_head);
        check(callbacks_run == 0, "a callback ran for a request no route takes");
        return;
    }

    const std::optional<Body_reading> reading = read_body(request, input.substr(scan.size));
    if (!reading) return;  // the rest of the body would come in later receives
    if (reading->refusal != nullptr) {
        check_answer(refusal_response(reading->refusal, request), reading->refusal, plain,
                     body_of(reading->refusal), is_head);
        check(callbacks_run == 0, "a callback ran for a refused body");
        return;
    }
    request.body = reading->body->c_str();
    request.body_size = reading->body->size();
    const Response response = answer_request(site(), request);
    check(callbacks_run == 1, "the route's callback did not run once");
    // Neither handler fails: the answer is the route's own text, which the
    // home route makes of every byte of the body.
    const std::string full_body = route->callback == home
                                      ? *reading->body
                                      : "clicked " + std::to_string(request.header_count());
    check_answer(response, "200 OK", route->content_type, full_body, is_head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > max_input) return -1;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    parse_and_answer(input);

    // The scan goes on where it stopped: the input cut in two pieces, as two
    // receives bring it, scans as it does whole, and each byte is read once.
    Head_parser whole;
    const Head_scan scan = scan_head(whole, input, max_head);
    Head_parser in_two;
    const Head_scan first = scan_head(in_two, input.substr(0, input.size() / 2), max_head);
    const Head_scan second = scan_head(in_two, input, max_head);
    check(first.state != Head_scan::State::complete || first.size == scan.size,
          "a head complete in its first piece at another size");
    check(second.state == scan.state && second.size == scan.size && second.refusal == scan.refusal,
          "a cut changed the head's scan");
    check(in_two.examined == whole.examined, "a cut made the scan read a byte twice");

    // The cut on a NUL-terminated text of any form, the head's end or not:
    // never a fault, and without the blank line always a refusal.
    std::vector<char> text(input.begin(), input.end());
    text.push_back('\0');
    const bool ends_head = std::string_view(text.data()).find("\r\n\r\n") != std::string_view::npos;
    const Request request = request_constructor(text.data());
    check(ends_head || request.refusal != nullptr, "a text without the end of its head taken");
    return 0;
}
