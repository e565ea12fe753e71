// The answers a connection gives: a route's, and the refusals in its place,
// as they go on the wire.
#pragma once

#include <forkserve/request.hpp>
#include <forkserve/response.hpp>
#include <forkserve/route.hpp>

#include <string_view>

namespace forkserve {

// The answer to `request` by `route`, the one route_for gave it: the route's
// text with 200, or a 500 when the callback gives no text or throws. Then the headers
// Content-Length (the body's length), Content-Type (the route's type; plain
// text for a 500), Date (now) and Connection: close. A HEAD request gets its
// status and headers with an empty body. Runs the route's callback; a
// handler's route gets run_handler's answer (handler.hpp), or a 500.
Response route_answer(const Route& route, const Request& request);

// The answer a request gets in place of its route's, with `status`, such as
// "408 Request Timeout", and a short plain-text body that says it; without
// the body for a HEAD request. Headers as route_answer gives them.
Response refusal_response(std::string_view status, const Request& request);

}  // namespace forkserve
