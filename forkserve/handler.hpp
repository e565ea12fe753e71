// A route's own part of an answer: its callback or handler run, an exception
// caught, and a handler's answer checked and framed for the wire.
#pragma once

#include <forkserve/request.hpp>
#include <forkserve/response.hpp>
#include <forkserve/route.hpp>

#include <optional>
#include <string>

namespace forkserve {

// Runs the callback of `route` for `request`: its text, or nullopt when it
// gave none or threw (which one line on standard error then says).
std::optional<std::string> run_callback(const Route& route, const Request& request);

// Runs the handler of `route` for `request` and returns its answer as it
// goes on the wire: status line HTTP/1.1, the handler's headers in its order,
// a plain-text Content-Type if it set none, then Content-Length (not for 204
// and 304, which carry no body), Date and Connection: close; a HEAD request
// gets the head alone. nullopt, answered 500 by the caller, when the handler
// threw or made a mistake (a status outside 200 to 599, a header that cannot
// stand, or one of the framing headers the server sets); one line on
// standard error says which, naming the route.
std::optional<Response> run_handler(const Route& route, const Request& request);

}  // namespace forkserve
