// An HTTP response under construction and its text form on the wire.
#include "response.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "messages.hpp"

Response response_constructor(std::string_view version, std::string_view status,
                              std::string_view body) {
    return Response{std::string(version), std::string(status), std::string(body), {}};
}

bool is_valid_header(std::string_view key, std::string_view value) {
    return is_token(key) &&
           value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool add_header(Response& response, std::string_view key, std::string_view value) {
    if (!is_valid_header(key, value)) {
        write_error(
            "add_header: refused a header whose name is not a token or whose value holds CR, LF or "
            "NUL\n");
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
    static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_seconds moment{seconds{when}};
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{moment - day};
    char text[32];
    const int length = std::snprintf(
        text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
        weekdays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
        months[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()));
    return {text, static_cast<std::size_t>(std::max(length, 0))};
}
