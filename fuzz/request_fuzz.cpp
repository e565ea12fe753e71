// Drives the connection's machine with arbitrary received bytes, whole and
// in pieces as receives may cut them, and checks what must hold for any
// input: the head's scan and cut, the route taken, and the answer's text.
// Above all: a refused request (400, 413, 414, 431, 501, 505) is answered with
// its refusal, and no route's callback runs for it; and how the bytes were
// cut into receives changes nothing.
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

// How many times a route's callback ran for the current input, and the
// text the last one gave.
int callbacks_run = 0;
std::string callback_text;

// The handlers answer with a text that depends on the request, so that the
// response body shows which handler ran and that the whole body reached it.
std::optional<std::string> home(Request request) {
    ++callbacks_run;
    check(request.body != nullptr && request.body[request.body_size] == '\0',
          "a callback's body is not NUL-terminated");
    callback_text.assign(request.body, request.body_size);
    return callback_text;
}

std::optional<std::string> clicked(Request request) {
    ++callbacks_run;
    callback_text = "clicked " + std::to_string(request.header_count());
    return callback_text;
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

// The short text each answer that is not a route's carries: its status's
// reason phrase as a sentence, the words after the first in lower case but
// for an abbreviation ("414 URI Too Long" says "URI too long"). Only the
// statuses a connection may answer with in place of a route have one.
std::string body_of(std::string_view status) {
    check(
        one_of(std::string(status).c_str(),
               {"400 Bad Request", "404 Not Found", "408 Request Timeout", "413 Content Too Large",
                "414 URI Too Long", "431 Request Header Fields Too Large", "501 Not Implemented",
                "505 HTTP Version Not Supported"}),
        "an answer's status that no refusal has");
    std::string body(status.substr(status.find(' ') + 1));
    std::size_t word = body.find(' ');
    while (word != std::string::npos) {
        const std::size_t start = word + 1;
        word = body.find(' ', start);
        const std::size_t end = word == std::string::npos ? body.size() : word;
        const bool abbreviation = std::all_of(body.begin() + static_cast<std::ptrdiff_t>(start),
                                              body.begin() + static_cast<std::ptrdiff_t>(end),
                                              [](char c) { return c >= 'A' && c <= 'Z'; });
        if (!abbreviation) body[start] = static_cast<char>(body[start] | 0x20);
    }
    return body;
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
void check_answer(std::string_view wire, std::string_view status, std::string_view type,
                  std::string_view full_body, bool head) {
    const std::string status_line = "HTTP/1.1 " + std::string(status) + "\r\n";
    check(wire.substr(0, status_line.size()) == status_line, "bad status line");
    std::size_t at = status_line.size();
    std::vector<std::string_view> lines;
    for (;;) {
        const std::size_t line_end = wire.find("\r\n", at);
        check(line_end != std::string_view::npos, "header block has no end");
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
    check(wire.substr(at) == (head ? std::string_view() : full_body),
          head ? "HEAD answer carries a body" : "text does not end with the body");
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

// What a connection did with an input.
struct Driven {
    std::string sent;    // every byte it sent
    std::string status;  // its answer's status; empty for none
    int callbacks = 0;
};

constexpr Clock::time_point accepted{};

// Drives a connection with `input` in receives of at most `piece` bytes, the
// client taking every byte sent to it, and then the client's close.
Driven drive(Connection& connection, std::string_view input, std::size_t piece) {
    callbacks_run = 0;
    Driven driven;
    const auto send_all = [&](Step step) {
        while (step.kind == Step::Kind::send) {
            check(!step.bytes.empty(), "a send of nothing");
            driven.sent.append(step.bytes);
            step = take_sent(connection, step.bytes.size());
        }
        return step;
    };
    Step step{Step::Kind::receive, {}};
    for (std::size_t at = 0; at < input.size() && step.kind == Step::Kind::receive; at += piece)
        step = send_all(take_bytes(connection, input.substr(at, piece)));
    if (step.kind == Step::Kind::receive)
        step = send_all(take_receive_end(connection, Receive_end::closed));
    check(step.kind == Step::Kind::close, "a connection not closed at the client's close");
    check(exit_status(connection) == 0, "a connection whose every byte was taken failed");
    check(!lingers(connection, false) || closing_logs(connection),
          "a close lingering without an answer");
    check(lingers(connection, true) == closing_logs(connection),
          "an answer sent whole, its last receive filling the room, without lingering");
    driven.status = connection.answer_status;
    check(closing_logs(connection) == !driven.status.empty(), "a log line without an answer");
    driven.callbacks = callbacks_run;
    return driven;
}

// The wire text without its Date line, the one part that may differ between
// two answers to the same bytes.
std::string without_date(std::string wire) {
    const std::size_t date = wire.find("\r\nDate: ");
    if (date != std::string::npos) wire.erase(date + 2, 6 + 29 + 2);
    return wire;
}

// The scanned head, as the connection found it.
void check_scan(const Head_scan& scan, std::string_view input) {
    if (scan.state == Head_scan::State::incomplete) {
        check(input.size() <= max_head, "a head past its limit still incomplete");
        return;
    }
    if (scan.state == Head_scan::State::refused) {
        check(one_of(scan.refusal, {"400 Bad Request", "414 URI Too Long",
                                    "431 Request Header Fields Too Large"}),
              "a refusal the scan may not give");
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
}

// The answer a connection gave `input`, taken whole, against its head.
void check_exchange(const Connection& connection, const Driven& driven, std::string_view input) {
    check(input.empty() == driven.status.empty(), "an answer for nothing, or none for a request");
    if (input.empty()) return;
    Head_parser parser;
    const Head_scan scan = scan_head(parser, input, max_head);
    check_scan(scan, input);
    const Request& request = connection.request;
    const bool is_head = equals(request.method, "HEAD");
    std::string_view wire = driven.sent;
    if (scan.state == Head_scan::State::complete) {
        const std::string_view head = input.substr(0, scan.size);
        // Cutting writes NULs between fields and changes nothing else.
        check(connection.received.size() == head.size(), "the cut head is not the head's bytes");
        for (std::size_t i = 0; i < head.size(); ++i)
            check(connection.received[i] == head[i] || connection.received[i] == '\0',
                  "a byte was changed other than by a NUL");
        check_cut(request, connection.received.data(), head);
        const Route* expected = nullptr;
        if (request.refusal == nullptr) {
            const std::string_view path = request_path(request);
            expected = match_route(site(), request.method, path);
            if (expected == nullptr && is_head) expected = match_route(site(), "GET", path);
        }
        check(connection.route == expected, "route_for found the wrong route");
        constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
        if (wire.substr(0, continue_line.size()) == continue_line) {
            check(expected != nullptr && find_header(request, "Expect") != nullptr,
                  "a 100 Continue for a request that did not ask for one");
            wire.remove_prefix(continue_line.size());
        }
    }
    if (driven.status != "200 OK") {
        check(driven.callbacks == 0, "a callback ran for a request it did not answer");
        check(request.refusal == nullptr || driven.status == request.refusal,
              "a refused request not answered with its refusal");
        check(scan.state != Head_scan::State::refused || driven.status == scan.refusal,
              "a refused head not answered with its refusal");
        check_answer(wire, driven.status, plain, body_of(driven.status), is_head);
        return;
    }
    check(scan.state == Head_scan::State::complete && request.refusal == nullptr &&
              connection.route != nullptr,
          "a 200 without a routed request");
    check(driven.callbacks == 1, "the route's callback did not run once");
    if (request.framing == Framing::length && connection.route->callback == home)
        check(callback_text ==
                  input.substr(scan.size, static_cast<std::size_t>(request.content_length)),
              "the body is not the declared length of bytes after the head");
    check_answer(wire, "200 OK", connection.route->content_type, callback_text, is_head);
}

void parse_and_answer(std::string_view input) {
    Connection connection(site().limits, site().routes, accepted);
    const Driven driven = drive(connection, input, input.size() + 1);
    check_exchange(connection, driven, input);

    // The same bytes in receives of a size the input's first byte picks,
    // from one byte up: the same answer, the same callbacks.
    const std::size_t piece = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 16;
    Connection cut(site().limits, site().routes, accepted);
    const Driven in_pieces = drive(cut, input, piece);
    check(in_pieces.status == driven.status && in_pieces.callbacks == driven.callbacks &&
              without_date(in_pieces.sent) == without_date(driven.sent),
          "receives cut elsewhere changed the answer");
    check(cut.head.examined == connection.head.examined,
          "receives cut elsewhere made the head's pass read a byte again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > max_input) return -1;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    parse_and_answer(input);

    // The scan goes on where it stopped: the input in two pieces scans as it
    // does whole, and a head is never complete before its blank line.
    Head_parser whole;
    const Head_scan scan = scan_head(whole, input, max_head);
    Head_parser in_two;
    const Head_scan first = scan_head(in_two, input.substr(0, input.size() / 2), max_head);
    const Head_scan second = scan_head(in_two, input, max_head);
    check(first.state != Head_scan::State::complete || first.size == scan.size,
          "a head complete in its first piece at another size");
    check(second.state == scan.state && second.size == scan.size && second.refusal == scan.refusal,
          "a cut changed the head's scan");
    if (scan.state == Head_scan::State::complete) {
        Head_parser shorter;
        check(scan_head(shorter, input.substr(0, scan.size - 1), max_head).state !=
                  Head_scan::State::complete,
              "a head was complete before its blank line");
    }

    // The cut on a NUL-terminated text of any form, the head's end or not:
    // never a fault, and without the blank line always a refusal.
    std::vector<char> text(input.begin(), input.end());
    text.push_back('\0');
    const bool ends_head = std::string_view(text.data()).find("\r\n\r\n") != std::string_view::npos;
    const Request request = request_constructor(text.data());
    check(ends_head || request.refusal != nullptr, "a text without the end of its head taken");
    return 0;
}
