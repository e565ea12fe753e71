// A parsed HTTP request: its head cut in place into its fields, checked as
// HTTP/1.1 requires, and what routes read of its target.
#include <forkserve/request.hpp>

#include <cstring>
#include <limits>

#include "head.hpp"

namespace forkserve {

Request request_constructor(char* text, std::size_t size) {
    Head_parser parser;
    (void)scan_head(parser, {text, size}, std::numeric_limits<std::size_t>::max());
    return request_from_head(parser, text, size);
}

Request request_constructor(char* text) { return request_constructor(text, std::strlen(text)); }

const Header_view* find_header(const Request& request, std::string_view name) {
    for (const Header_view& header : request.headers)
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
