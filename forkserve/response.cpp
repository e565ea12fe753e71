// An HTTP response under construction and its text form on the wire.
#include <forkserve/response.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "messages.hpp"

namespace forkserve {

// Builds responses as plain values and turns them into the bytes to send. A handler starts from a
// ready-made reply or from its own three texts, then appends headers through a check that swaps
// the whole response for a 500 when a header cannot stand. The final rendering copies what it
// finds, with no check and no header of its own, so whatever else the answer needs must be in
// place before it. The date formatter stands apart and touches no response.
Response response_constructor(std::string_view version, std::string_view status,
                              std::string_view body) {
    return Response{std::string(version), std::string(status), std::string(body), {}};
}

std::string_view reason_phrase(int status) {
    // Every code of RFC 9110 section 15 but 306 and 418, which it keeps unused.
    static constexpr std::pair<int, std::string_view> phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {426, "Upgrade Required"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
    };
    for (const auto& [code, phrase] : phrases)
        if (code == status) return phrase;
    // An unlisted code gets an empty phrase, so reply(299, ...) has the status "299 "; HTTP wants
    // that space even when no reason follows.
    return {};
}

Response reply(int status, std::string_view body, std::string_view content_type) {
    std::string line = std::to_string(status);
    line.append(" ").append(reason_phrase(status));
    Response response{"HTTP/1.1", std::move(line), std::string(body), {}};
    // Pushed as given rather than through add_header: a type that cannot
    // stand is the server's to refuse, with the handler's route named.
    if (status != 204 && status != 304)
        response.headers.push_back(header_constructor("Content-Type", content_type));
    return response;
}

bool is_valid_header(std::string_view key, std::string_view value) {
    // The length 3 is given because a view made from the bare literal would stop at its NUL and
    // leave that byte unchecked. CR or LF in a value would end the header line early and let the
    // rest pass as further headers or as the body.
    return is_token(key) &&
           value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A refusal drops the status, the body and the headers added so far, keeping only the version.
// Later calls still append to the 500 that took their place, so a caller that goes on after false
// adds its headers to the error answer.
bool add_header(Response& response, std::string_view key, std::string_view value) {
    if (!is_valid_header(key, value)) {
        write_error(
            "add_header: refused a header whose name is not a token or whose value holds CR, LF or "
            "NUL\n");
        // The version is passed as a view into the response being overwritten; this works because
        // the new response holds its own copy before the assignment begins.
        response = response_constructor(response.version, "500 Internal Server Error",
                                        "Internal server error");
        return false;
    }
    response.headers.push_back(header_constructor(key, value));
    return true;
}

std::string response_to_string(const Response& response) {
    // One allocation: the exact length is known before anything is copied.
    std::size_t length =
        response.version.size() + 1 + response.status.size() + 2 + 2 + response.body.size();
    // The 2s stand for ": " and for the line end, and must follow the appends below. With
    // "HTTP/1.1", "200 OK", no headers and the body "hi" the sum is 8 + 1 + 6 + 2 + 2 + 2 = 21.
    for (const Header& header : response.headers)
        length += header.key.size() + 2 + header.value.size() + 2;

    std::string text;
    text.reserve(length);
    text.append(response.version).append(" ").append(response.status).append("\r\n");
    for (const Header& header : response.headers)
        text.append(header.key).append(": ").append(header.value).append("\r\n");
    text.append("\r\n").append(response.body);
    return text;
}

std::string http_date(std::time_t when) {
    using namespace std::chrono;
    static constexpr std::string_view weekdays = "SunMonTueWedThuFriSat";
    static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const sys_seconds moment{seconds{when}};
    // Rounds down, not toward zero, so the time of day is never negative: -1 falls on the day
    // before the epoch, at 23:59:59.
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{moment - day};
    // Written digit by digit rather than through snprintf, whose formatting
    // code every child would otherwise fault in for this one line.
    std::string text = "Thu, 01 Jan 1970 00:00:00 GMT";
    // Fills the places from right to left and pads with zeros, so 7 in two places is "07". Digits
    // beyond the given count are dropped, so the year must fit in four.
    const auto put = [&text](std::size_t at, unsigned value, std::size_t digits) {
        for (std::size_t i = digits; i-- > 0; value /= 10)
            text[at + i] = static_cast<char>('0' + value % 10);
    };
    // The encoding counts from Sunday as 0, hence the table's order: Thursday is 4, and 4 * 3 = 12
    // is where "Thu" starts. Names are swapped for others of the same length, which keeps the
    // fixed positions below right.
    text.replace(0, 3, weekdays.substr(std::size_t{weekday{day}.c_encoding()} * 3, 3));
    put(5, static_cast<unsigned>(date.day()), 2);
    // Months count from 1, so August reads from (8 - 1) * 3 = 21.
    text.replace(8, 3, months.substr(std::size_t{static_cast<unsigned>(date.month()) - 1} * 3, 3));
    put(12, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    put(17, static_cast<unsigned>(time.hours().count()), 2);
    put(20, static_cast<unsigned>(time.minutes().count()), 2);
    put(23, static_cast<unsigned>(time.seconds().count()), 2);
    return text;
}

}  // namespace forkserve
