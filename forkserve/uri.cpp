// The parts of a URI that a request's head carries, as RFC 3986 writes them:
// the Host field's value and the four forms of a request's target.
#include "uri.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace forkserve {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || std::string_view("-._~").find(c) != std::string_view::npos;
}
bool is_sub_delim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// reg-name = *( unreserved / pct-encoded / sub-delims ); empty included.
bool is_reg_name(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size() || !is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2]))
                return false;
            i += 2;
        } else if (!is_unreserved(text[i]) && !is_sub_delim(text[i])) {
            return false;
        }
    }
    return true;
}

// IPv6address, as the C library reads one (it takes RFC 4291's forms, which
// RFC 3986 section 3.2.2 names).
bool is_ipv6_address(std::string_view text) {
    std::array<char, 64> copy{};  // NUL-terminated for inet_pton
    if (text.empty() || text.size() >= copy.size()) return false;
    std::copy(text.begin(), text.end(), copy.begin());
    std::array<unsigned char, 16> address{};
    return inet_pton(AF_INET6, copy.data(), address.data()) == 1;
}

// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool is_ipv_future(std::string_view text) {
    if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == text.size()) return false;
    const std::string_view version = text.substr(1, dot - 1), rest = text.substr(dot + 1);
    return std::all_of(version.begin(), version.end(), is_hex_digit) &&
           std::all_of(rest.begin(), rest.end(),
                       [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
}

// uri-host [ ":" port ], the port's digits required when `port_required`.
bool is_host_and_port(std::string_view text, bool port_required) {
    std::string_view port;
    bool has_port = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view literal = text.substr(1, close - 1);
        if (!is_ipv6_address(literal) && !is_ipv_future(literal)) return false;
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        has_port = !rest.empty();
        port = has_port ? rest.substr(1) : rest;
    } else {
        // A reg-name or an IPv4 address holds no colon: the first one starts the port.
        const std::size_t colon = text.find(':');
        if (!is_reg_name(text.substr(0, colon))) return false;
        has_port = colon != std::string_view::npos;
        if (has_port) port = text.substr(colon + 1);
    }
    if (port_required && (!has_port || port.empty())) return false;
    return all_digits(port);
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool is_scheme(std::string_view text) {
    return !text.empty() && is_alpha(text.front()) &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
           });
}

// scheme "://" authority path-abempty [ "?" query ], the authority a host
// with no userinfo (RFC 9110 section 4.2.4 has a recipient treat one as an
// error) and not empty (section 4.2.1: an http URI has a host).
bool is_absolute_form(std::string_view target) {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || !is_scheme(target.substr(0, scheme_end)))
        return false;
    const std::string_view rest = target.substr(scheme_end + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    return !authority.empty() && authority.front() != ':' && is_host_and_port(authority, false);
}

}  // namespace

bool is_valid_host(std::string_view value) { return is_host_and_port(value, false); }

Target_form target_form(std::string_view target) {
    if (!target.empty() && target.front() == '/') return Target_form::origin;
    if (target == "*") return Target_form::asterisk;
    if (is_absolute_form(target)) return Target_form::absolute;
    // authority-form: uri-host ":" port, with a host and the port's digits.
    if (!target.empty() && target.front() != ':' && is_host_and_port(target, true))
        return Target_form::authority;
    return Target_form::none;
}

}  // namespace forkserve
