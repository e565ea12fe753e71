// The usual inputs of a request, decoded: a query's and a form's fields, and
// the client's address.
#include <forkserve/header.hpp>
#include <forkserve/inputs.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace forkserve {

namespace {

// Looks up one field by name in URL-encoded text, taken from a request's query or its form body,
// and gives the client's address as text. Both lookups end in the same scan, which decodes names
// and values field by field. Nothing is kept between calls, so each lookup starts again at the
// front of the text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
            continue;
        }
        // Both digits must lie inside the text, so a '%' with fewer than two characters after it
        // stays as it is. The low digit is read only once the high one is valid, which also proves
        // that i + 2 is in range.
        const int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
        if (low < 0) {
            decoded += text[i];
            continue;
        }
        // "%2B" gives 2 * 16 + 11 = 43, a '+', which is not looked at again and so never becomes a
        // space.
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

}  // namespace

std::optional<std::string> urlencoded_value(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('&'), text.size());
        const std::string_view field = text.substr(0, end);
        // The last field has no '&' after it, so the cut is capped: removing more than the view
        // holds is undefined.
        text.remove_prefix(std::min(end + 1, text.size()));
        if (field.empty()) continue;
        const std::size_t equals = field.find('=');
        // The name is decoded before it is compared, so "a%62=1" answers to "ab". The first match
        // wins: "a=1&a=2" gives "1".
        if (form_decoded(field.substr(0, equals)) != name) continue;
        // A bare name is present but empty, unlike nullopt for an absent one. Without this return,
        // npos + 1 would wrap to 0 and give the name as its own value.
        if (equals == std::string_view::npos) return std::string();
        return form_decoded(field.substr(equals + 1));
    }
    return std::nullopt;
}

std::optional<std::string> query_param(const Request& request, std::string_view name) {
    const std::optional<std::string_view> query = request_query(request);
    if (!query) return std::nullopt;
    return urlencoded_value(*query, name);
}

std::optional<std::string> form_field(const Request& request, std::string_view name) {
    constexpr std::string_view form_type = "application/x-www-form-urlencoded";
    const Header_view* type = find_header(request, "Content-Type");
    if (type == nullptr || request.body == nullptr) return std::nullopt;
    const std::string_view value = type->value;
    const std::string_view media = value.substr(0, std::min(value.find(';'), value.size()));
    // Blanks before the ';' are trimmed; for an all-blank type, npos + 1 wraps to 0 and leaves an
    // empty text, which does not match.
    if (!equals_ignoring_case(media.substr(0, media.find_last_not_of(" \t") + 1), form_type))
        return std::nullopt;
    // The body is bounded by its size, so a NUL byte inside it does not end the scan.
    return urlencoded_value({request.body, request.body_size}, name);
}

std::string peer_address(const Request& request) {
    if (request.client_fd < 0) return {};
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getpeername(request.client_fd, reinterpret_cast<sockaddr*>(&address), &size) == -1)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
        return inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text) ? text : "";
    }
    if (address.ss_family == AF_INET6) {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
        // A mapped address carries the IPv4 one in its last four bytes, so such a client reads the
        // same as on an IPv4 socket.
        if (IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr))
            return inet_ntop(AF_INET, &ipv6.sin6_addr.s6_addr[12], text, sizeof text) ? text : "";
        return inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof text) ? text : "";
    }
    return {};  // a Unix socket's client has no address
}

}  // namespace forkserve
