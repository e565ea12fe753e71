// A parsed HTTP request: where its head ends in the bytes received so far, and
// the head cut in place into its fields, checked as HTTP/1.1 requires.
#include <forkserve/request.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include "utils.hpp"

namespace forkserve {

namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view blank_line = "\r\n\r\n";

constexpr const char* bad_request = "400 Bad Request";
constexpr const char* uri_too_long = "414 URI Too Long";
constexpr const char* header_fields_too_large = "431 Request Header Fields Too Large";
constexpr const char* not_implemented = "501 Not Implemented";
constexpr const char* version_not_supported = "505 HTTP Version Not Supported";

// RFC 9112 section 2.2: a server should ignore empty lines received before
// the request line. Returns how many bytes they take.
std::size_t leading_empty_lines(std::string_view text) {
    std::size_t at = 0;
    while (text.substr(at, crlf.size()) == crlf) at += crlf.size();
    return at;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A visible ASCII byte, the only kind a request target may hold.
bool is_visible(char c) { return c > ' ' && c < '\x7F'; }

// A byte a field value may hold: anything but the control characters other
// than horizontal tab (RFC 9110 section 5.5).
bool is_field_value_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Cuts one "name: value" line in place and appends its header: the name up to
// the colon, which must be a token (so no whitespace before the colon, and no
// folded continuation line), and the value without the optional whitespace
// around it. False, and nothing appended, for a line that is no field.
bool add_field(std::vector<Header>& headers, char* line) {
    char* const colon = std::strchr(line, ':');
    if (colon == nullptr || !is_token({line, static_cast<std::size_t>(colon - line)})) return false;
    char* value = colon + 1;
    char* end = value + std::strlen(value);
    if (!std::all_of(static_cast<const char*>(value), static_cast<const char*>(end),
                     is_field_value_char))
        return false;
    while (value < end && is_blank(*value)) ++value;
    while (end > value && is_blank(end[-1])) --end;
    *colon = '\0';
    *end = '\0';
    headers.push_back(header_constructor(line, value));
    return true;
}

// Cuts the `lines` header lines at `fields` (null for none), one "\r\n" at a
// time. False for a line that is no field or for one line too many.
bool parse_headers(std::vector<Header>& headers, char* fields, std::size_t lines) {
    if (lines > max_request_headers) return false;
    if (fields == nullptr) return true;
    headers.reserve(lines);  // room for them all in one allocation
    for (char* line = strstrtok(fields, "\r\n"); line != nullptr; line = strstrtok(nullptr, "\r\n"))
        if (!add_field(headers, line)) return false;
    return true;
}

// How many "\r\n" `text` holds: in a head cut before its blank line, one
// for each header line.
std::size_t count_line_ends(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = text.find(crlf); at != std::string_view::npos;
         at = text.find(crlf, at + 2))
        ++count;
    return count;
}

// "HTTP/d.d": its major digit, or nullopt for any other text.
std::optional<char> version_major(const char* version) {
    const std::string_view text = version != nullptr ? version : "";
    if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || !is_digit(text[5]) || text[6] != '.' ||
        !is_digit(text[7]))
        return std::nullopt;
    return text[5];
}

// A Content-Length's digits as a number, saturated: any length past the
// largest number is past every limit anyway. nullopt for anything but digits.
std::optional<std::uint64_t> parse_length(std::string_view digits) {
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t length = 0;
    for (const char digit : digits) {
        const auto value = static_cast<std::uint64_t>(digit - '0');
        if (length > (most - value) / 10) return most;
        length = length * 10 + value;
    }
    return length;
}

// Whether a Transfer-Encoding list names chunked once and nothing else: the
// refusal for it otherwise (501 for a coding this server does not decode).
const char* check_transfer_codings(std::string_view list, bool& chunked) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view coding = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!coding.empty() && is_blank(coding.front())) coding.remove_prefix(1);
        while (!coding.empty() && is_blank(coding.back())) coding.remove_suffix(1);
        if (coding.empty()) continue;
        if (!equals_ignoring_case(coding, "chunked")) return not_implemented;
        if (chunked) return bad_request;
        chunked = true;
    }
    return chunked ? nullptr : bad_request;
}

// How the body is delimited (RFC 9112 section 6.3), refusing what could be
// read two ways, since a proxy in front may read it the other way: a length
// beside a transfer coding, two lengths that differ, a length that is not
// digits, a transfer coding in an HTTP/1.0 request.
const char* read_framing(Request& request, bool http_1_0) {
    std::optional<std::uint64_t> length;
    bool has_length = false, has_codings = false, chunked = false;
    for (const Header& header : request.headers) {
        if (equals_ignoring_case(header.key, "Content-Length")) {
            const std::optional<std::uint64_t> this_length = parse_length(header.value);
            if (!this_length || (has_length && this_length != length)) return bad_request;
            has_length = true;
            length = this_length;
        } else if (equals_ignoring_case(header.key, "Transfer-Encoding")) {
            has_codings = true;
            if (const char* refusal = check_transfer_codings(header.value, chunked)) return refusal;
        }
    }
    if (has_codings && (has_length || http_1_0)) return bad_request;
    if (has_codings) {
        request.framing = Framing::chunked;
    } else if (has_length) {
        request.framing = Framing::length;
        request.content_length = *length;
    }
    return nullptr;
}

// Why the cut head is not a request this server can answer, or null: the
// request line's form (method SP target SP HTTP/d.d), the version, the Host
// field (RFC 9112 section 3.2) and the body's framing.
const char* check_request(Request& request) {
    const std::string_view target = request.path != nullptr ? request.path : "";
    if (!is_token(request.method) || target.empty() ||
        !std::all_of(target.begin(), target.end(), is_visible))
        return bad_request;
    const std::optional<char> major = version_major(request.version);
    if (!major) return bad_request;
    if (*major != '1') return version_not_supported;
    const bool http_1_0 = request.version[7] == '0';
    const auto hosts =
        std::count_if(request.headers.begin(), request.headers.end(),
                      [](const Header& h) { return equals_ignoring_case(h.key, "Host"); });
    if (hosts > 1 || (hosts == 0 && !http_1_0)) return bad_request;
    return read_framing(request, http_1_0);
}

}  // namespace

Head_scan scan_head(std::string_view received, std::size_t max_head_size) {
    const auto refused = [](const char* status) {
        return Head_scan{Head_scan::State::refused, 0, status};
    };
    // Empty lines alone past the limit: no request line, and too much head.
    const std::size_t start = leading_empty_lines(received);
    if (start >= max_head_size) return refused(header_fields_too_large);
    bool request_line_ended = false;
    for (std::size_t i = start; i < received.size(); ++i) {
        if (i >= max_head_size)
            return refused(request_line_ended ? header_fields_too_large : uri_too_long);
        const char c = received[i];
        if (c == '\0') return refused(bad_request);
        if (c == '\r' && i + 1 < received.size() && received[i + 1] != '\n')
            return refused(bad_request);
        if (c != '\n') continue;
        if (i == 0 || received[i - 1] != '\r') return refused(bad_request);
        if (request_line_ended && received.substr(i - 3, blank_line.size()) == blank_line)
            return Head_scan{Head_scan::State::complete, i + 1, nullptr};
        request_line_ended = true;
    }
    return Head_scan{};
}

Request request_constructor(char* text, std::size_t size) {
    Request request{};
    const std::string_view whole(text, size);
    const std::size_t start = leading_empty_lines(whole);
    std::size_t head_end = whole.find(blank_line, start);
    if (head_end == std::string_view::npos) {
        request.refusal = bad_request;  // a text without the end of its head
        head_end = size;
        request.body = text + size;
    } else {
        request.body = text + head_end + blank_line.size();
        request.body_size = size - head_end - blank_line.size();
    }
    const std::string_view head = whole.substr(start, head_end - start);
    if (head.find('\0') != std::string_view::npos) request.refusal = bad_request;
    const std::size_t header_lines = count_line_ends(head);
    text[head_end] = '\0';

    // The request line is cut off first, so that a line with too few spaces
    // never runs on into the header lines.
    char* const line = text + start;
    char* fields = std::strstr(line, "\r\n");
    if (fields != nullptr) {
        *fields = '\0';
        fields += crlf.size();
    }
    request.method = strstrtok(line, " ");
    request.path = strstrtok(nullptr, " ");
    request.version = strstrtok(nullptr, "\r\n");
    const bool fields_ok = parse_headers(request.headers, fields, header_lines);
    if (request.refusal == nullptr)
        request.refusal = fields_ok ? check_request(request) : bad_request;
    return request;
}

Request request_constructor(char* text) { return request_constructor(text, std::strlen(text)); }

const Header* find_header(const Request& request, std::string_view name) {
    for (const Header& header : request.headers)
        if (equals_ignoring_case(header.key, name)) return &header;
    return nullptr;
}

std::string_view request_path(const Request& request) {
    std::string_view target = request.path != nullptr ? request.path : "";
    // The absolute form: a scheme, "://", an authority, then the path.
    const std::size_t scheme_end = target.find("://");
    if (!target.empty() && target.front() != '/' && scheme_end != std::string_view::npos &&
        target.substr(0, scheme_end).find_first_of("/?") == std::string_view::npos) {
        const std::size_t path_start = target.find_first_of("/?", scheme_end + 3);
        if (path_start == std::string_view::npos || target[path_start] == '?') return "/";
        target.remove_prefix(path_start);
    }
    return target.substr(0, target.find('?'));
}

std::optional<std::string_view> request_query(const Request& request) {
    const std::string_view target = request.path != nullptr ? request.path : "";
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    return target.substr(mark + 1);
}

}  // namespace forkserve
