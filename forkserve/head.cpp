// A request's head read in one pass as its bytes arrive: where it ends, why
// it is refused, and its fields as offsets into the bytes received, made into
// a Request once it is whole.
#include "head.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "uri.hpp"

namespace forkserve {

namespace {

using State = Head_parser::State;
constexpr std::size_t none = Head_parser::none;

constexpr const char* bad_request = "400 Bad Request";
constexpr const char* uri_too_long = "414 URI Too Long";
constexpr const char* header_fields_too_large = "431 Request Header Fields Too Large";
constexpr const char* not_implemented = "501 Not Implemented";
constexpr const char* version_not_supported = "505 HTTP Version Not Supported";

// Room for the fields of nearly every request in the first allocation.
constexpr std::size_t usual_field_lines = 16;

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

bool expects_lf(State state) {
    return state == State::empty_line_lf || state == State::request_line_lf ||
           state == State::field_lf || state == State::blank_line_lf;
}

// ---- The pass ----

void refuse(Head_parser& p, const char* status) {
    p.state = State::refused;
    p.refusal = status;
}

// The refusal for a byte past the limit: the request line's own while it
// has not ended (a target too long), else the head's.
const char* size_refusal(State state) {
    switch (state) {
        case State::method:
        case State::target:
        case State::version:
        case State::request_line_lf:
            return uri_too_long;
        default:
            return header_fields_too_large;
    }
}

// A byte of the version: a prefix of "HTTP/d.d" so far, or not.
void take_version_byte(Head_parser& p, char c) {
    static constexpr std::string_view pattern = "HTTP/d.d";
    const std::size_t at = p.version_bytes++;
    const bool fits = at < pattern.size() && (pattern[at] == 'd' ? is_digit(c) : c == pattern[at]);
    p.version_ok = p.version_ok && fits;
}

// Ends the request line's part that began at `start` with the byte `c` at
// `at`: a space, after which the part `next` begins, or the line's CR. An
// empty part makes the request malformed.
void end_part(Head_parser& p, char c, std::size_t at, std::size_t start, std::size_t& end,
              std::size_t& next_start, State next) {
    end = at;
    p.malformed = p.malformed || at == start;
    if (c == ' ') next_start = at + 1;
    p.state = c == ' ' ? next : State::request_line_lf;
}

// The request line: method SP target SP version, a part that is no token,
// no visible text or no version making the request malformed.
void take_request_line_byte(Head_parser& p, char c, std::size_t at) {
    const bool ends_part = c == ' ' || c == '\r';
    switch (p.state) {
        case State::method:
            if (ends_part) return end_part(p, c, at, p.line, p.method_end, p.target, State::target);
            p.malformed = p.malformed || !is_token_char(c);
            return;
        case State::target:
            if (ends_part)
                return end_part(p, c, at, p.target, p.target_end, p.version, State::version);
            p.malformed = p.malformed || !is_visible(c);
            return;
        default:  // the version, which runs to the CR
            if (c == '\r') {
                p.version_end = at;
                p.state = State::request_line_lf;
            } else {
                take_version_byte(p, c);
            }
            return;
    }
}

// A field line: a token, a colon, then a value whose whitespace around it is
// no part of it. A line without its colon, or one past the most a request may
// have, makes the request malformed.
void take_field_byte(Head_parser& p, char c, std::size_t at) {
    Head_parser::Field& field = p.field;
    if (p.state == State::name) {
        if (c == ':') {
            p.malformed = p.malformed || at == field.name;
            field.colon = at;
            field.value = none;
            p.state = State::value;
        } else if (c == '\r') {
            p.malformed = true;  // no colon: no field
            p.state = State::field_lf;
        } else if (!is_token_char(c)) {
            p.malformed = true;
        }
        return;
    }
    if (c == '\r') {
        if (field.value == none) field.value = field.value_end = at;
        p.state = State::field_lf;
        return;
    }
    if (!is_field_value_char(c)) p.malformed = true;
    if (is_blank(c)) return;
    if (field.value == none) field.value = at;
    field.value_end = at + 1;
}

void end_field_line(Head_parser& p) {
    ++p.field_lines;
    if (p.field_lines > max_request_headers) {
        p.malformed = true;
    } else if (p.field.colon != none) {
        if (p.fields.empty()) p.fields.reserve(usual_field_lines);
        p.fields.push_back(p.field);
    }
    p.state = State::line_start;
}

// Takes the byte `c` at offset `at` of the received bytes.
void take_byte(Head_parser& p, char c, std::size_t at, std::size_t max_head_size) {
    const bool lf_due = expects_lf(p.state);
    // A CR's LF is checked before the limit: a CR without one is refused as
    // such wherever it stands.
    if (lf_due && c != '\n') return refuse(p, bad_request);
    if (at >= max_head_size) return refuse(p, size_refusal(p.state));
    if (c == '\0' || (c == '\n' && !lf_due)) return refuse(p, bad_request);
    switch (p.state) {
        case State::empty_line:
            if (c == '\r') {
                p.state = State::empty_line_lf;
                return;
            }
            p.line = at;
            p.state = State::method;
            return take_request_line_byte(p, c, at);
        case State::empty_line_lf:
            // RFC 9112 section 2.2: empty lines before the request line are
            // skipped, and they count towards the head.
            p.line = at + 1;
            p.state = State::empty_line;
            if (p.line >= max_head_size) refuse(p, header_fields_too_large);
            return;
        case State::method:
        case State::target:
        case State::version:
            return take_request_line_byte(p, c, at);
        case State::request_line_lf:
            p.malformed = p.malformed || p.version == none || !p.version_ok ||
                          p.version_bytes != std::string_view("HTTP/d.d").size();
            p.state = State::line_start;
            return;
        case State::line_start:
            if (c == '\r') {
                p.state = State::blank_line_lf;
                return;
            }
            p.field = {at, none, none, none};
            p.state = State::name;
            return take_field_byte(p, c, at);
        case State::name:
        case State::value:
            return take_field_byte(p, c, at);
        case State::field_lf:
            return end_field_line(p);
        case State::blank_line_lf:
            p.state = State::complete;
            return;
        case State::complete:
        case State::refused:
            return;
    }
}

// ---- The checks of a whole head ----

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

// The codings of every Transfer-Encoding line, read as one list.
struct Codings {
    bool present = false;          // a Transfer-Encoding line was sent
    bool last_chunked = false;     // the list ends with chunked
    bool chunked_earlier = false;  // chunked stands before the end too
    bool other = false;            // a coding other than chunked
};

void add_codings(Codings& codings, std::string_view list) {
    codings.present = true;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view coding = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!coding.empty() && is_blank(coding.front())) coding.remove_prefix(1);
        while (!coding.empty() && is_blank(coding.back())) coding.remove_suffix(1);
        if (coding.empty()) continue;  // an empty element of a list counts for nothing
        codings.chunked_earlier = codings.chunked_earlier || codings.last_chunked;
        codings.last_chunked = equals_ignoring_case(coding, "chunked");
        codings.other = codings.other || !codings.last_chunked;
    }
}

// How the body is delimited (RFC 9112 section 6.3), refusing what could be
// read two ways, since a proxy in front may read it the other way: a length
// beside a transfer coding, two lengths that differ, a length that is not
// digits, a transfer coding in an HTTP/1.0 request; and a list of codings
// that does not end in chunked once (400: the body's end cannot be found), or
// names one this server does not decode (501).
const char* read_framing(Request& request, bool http_1_0) {
    std::optional<std::uint64_t> length;
    bool has_length = false;
    Codings codings;
    for (const Header_view& header : request.headers) {
        if (equals_ignoring_case(header.key, "Content-Length")) {
            const std::optional<std::uint64_t> this_length = parse_length(header.value);
            if (!this_length || (has_length && this_length != length)) return bad_request;
            has_length = true;
            length = this_length;
        } else if (equals_ignoring_case(header.key, "Transfer-Encoding")) {
            add_codings(codings, header.value);
        }
    }
    if (codings.present) {
        if (!codings.last_chunked || codings.chunked_earlier || has_length || http_1_0)
            return bad_request;
        if (codings.other) return not_implemented;
        request.framing = Framing::chunked;
    } else if (has_length) {
        request.framing = Framing::length;
        request.content_length = *length;
    }
    return nullptr;
}

// Whether the target's form is one the method may use (RFC 9112 section
// 3.2): the authority form for CONNECT alone, which may use no other; the
// asterisk form for OPTIONS alone.
bool target_fits_method(std::string_view method, std::string_view target) {
    const bool connect = method == "CONNECT";
    switch (target_form(target)) {
        case Target_form::origin:
        case Target_form::absolute:
            return !connect;
        case Target_form::authority:
            return connect;
        case Target_form::asterisk:
            return method == "OPTIONS";
        case Target_form::none:
            break;
    }
    return false;
}

// Why a head that is well formed is not a request this server can answer, or
// null: the version's major number, the target's form, the Host field (once
// in every HTTP/1.1 request, never twice, and a host; RFC 9112 section 3.2)
// and the body's framing.
const char* check_request(Request& request) {
    if (request.version[5] != '1') return version_not_supported;
    const bool http_1_0 = request.version[7] == '0';
    if (!target_fits_method(request.method, request.path)) return bad_request;
    std::size_t hosts = 0;
    for (const Header_view& header : request.headers) {
        if (!equals_ignoring_case(header.key, "Host")) continue;
        if (++hosts > 1 || !is_valid_host(header.value)) return bad_request;
    }
    if (hosts == 0 && !http_1_0) return bad_request;
    return read_framing(request, http_1_0);
}

}  // namespace

Head_scan scan_head(Head_parser& parser, std::string_view received, std::size_t max_head_size) {
    while (parser.scanned < received.size() && parser.state != State::complete &&
           parser.state != State::refused) {
        const std::size_t at = parser.scanned++;
        ++parser.examined;
        take_byte(parser, received[at], at, max_head_size);
    }
    if (parser.state == State::complete)
        return Head_scan{Head_scan::State::complete, parser.scanned, nullptr};
    if (parser.state == State::refused)
        return Head_scan{Head_scan::State::refused, 0, parser.refusal};
    return Head_scan{};
}

Request request_from_head(const Head_parser& parser, char* text, std::size_t size) {
    Request request{};
    const bool whole = parser.state == State::complete;
    // A part still being read ends where the pass stopped: at the byte it
    // refused, or at the end of the bytes it was given.
    const std::size_t stop = parser.state == State::refused ? parser.scanned - 1 : parser.scanned;
    const auto cut = [&](std::size_t start, std::size_t end) -> const char* {
        if (start == none) return nullptr;
        text[end != none ? end : std::max(start, stop)] = '\0';
        return text + start;
    };
    request.method = cut(parser.line, parser.method_end);
    request.path = cut(parser.target, parser.target_end);
    request.version = cut(parser.version, parser.version_end);
    request.headers.reserve(parser.fields.size());
    for (const Head_parser::Field& field : parser.fields) {
        text[field.colon] = '\0';
        text[field.value_end] = '\0';
        request.headers.push_back({{text + field.name, field.colon - field.name},
                                   {text + field.value, field.value_end - field.value}});
    }
    const std::size_t head_size = whole ? parser.scanned : size;
    request.body = text + head_size;
    request.body_size = size - head_size;
    if (!whole)
        request.refusal = parser.state == State::refused ? parser.refusal : bad_request;
    else if (parser.malformed)
        request.refusal = bad_request;
    else
        request.refusal = check_request(request);
    return request;
}

}  // namespace forkserve
