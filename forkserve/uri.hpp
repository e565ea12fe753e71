// The parts of a URI that a request's head carries, as RFC 3986 writes them:
// the Host field's value and the four forms of a request's target.
#pragma once

#include <string_view>

namespace forkserve {

// Whether `value` is uri-host [ ":" port ] (RFC 9112 section 3.2, RFC 3986
// section 3.2.2): a reg-name, possibly empty, an IPv4 address or a bracketed
// IPv6 or future address, then optionally a colon and digits.
bool is_valid_host(std::string_view value);

// The form of a request target (RFC 9112 section 3.2): origin-form
// ("/path?query"), absolute-form ("scheme://host[:port]/path?query", with a
// host), authority-form ("host:port", digits in the port) or asterisk-form
// ("*"); none for any other text. Within a path and a query any visible
// ASCII byte is taken, as clients send some that RFC 3986 would have encoded.
enum class Target_form { none, origin, absolute, authority, asterisk };
Target_form target_form(std::string_view target);

}  // namespace forkserve
