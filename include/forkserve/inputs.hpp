// The usual inputs of a request, decoded: a query's and a form's fields, and
// the client's address.
#pragma once

#include <forkserve/request.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace forkserve {

// The first value named `name` in `text`, fields of the
// application/x-www-form-urlencoded form ("a=1&b=x+y"): names and values
// percent-decoded, "+" as a space; a field without "=" has the empty value; a
// "%" not followed by two hex digits stays as it is. nullopt when no field
// has that name.
std::optional<std::string> urlencoded_value(std::string_view text, std::string_view name);

// The first value of `name` in the request's query (request_query), decoded
// as urlencoded_value does; nullopt without a query or such a field.
std::optional<std::string> query_param(const Request& request, std::string_view name);

// The first value of `name` in a body of type
// application/x-www-form-urlencoded (parameters after the type allowed),
// decoded as urlencoded_value does; nullopt for a body of another type or
// without such a field.
std::optional<std::string> form_field(const Request& request, std::string_view name);

// The client's address as text: "127.0.0.1", "::1" (an IPv4 client of an
// IPv6 socket as its IPv4 address), or empty for a Unix socket's client and
// for a request without a connection.
std::string peer_address(const Request& request);

}  // namespace forkserve
