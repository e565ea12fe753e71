// The road of one connection, in the child that answers it: the request read
// whole within the server's limits and times, its answer, the answer sent,
// the log line, and the lingering close.
#pragma once

#include <chrono>

#include <forkserve/request.hpp>
#include <forkserve/response.hpp>
#include <forkserve/server.hpp>

namespace forkserve {

// Returns the answer to `request` as it goes on the wire: the request's
// refusal when it has one; else the route_for's text with 200, a 404 when no
// route takes it, a 500 when the route's callback gives no text. Then the
// headers Content-Length (the body's length), Content-Type (the route's type;
// plain text for every other answer), Date (now) and Connection: close. A
// HEAD request gets its status and headers with an empty body. Runs the
// route's callback.
Response answer_request(const Server& server, const Request& request);

// The answer a request gets in place of its route's, with `status`, such as
// "408 Request Timeout", and a short plain-text body that says it; without
// the body for a HEAD request. Headers as answer_request gives them.
Response refusal_response(std::string_view status, const Request& request);

// Reads one request from `client_fd` and answers it, in the child process
// that owns the connection; returns the child's exit status: 1 when the
// answer could not be sent, else 0. The head may take the server's
// limits.head_timeout in all from `accepted`, when the connection was accepted, each piece of a
// body limits.body_timeout, each piece of the answer limits.send_timeout. While the request is
// incomplete the child also watches `lifeline` (-1 for none), whose end of
// file means the server is stopping: the request then has half a second
// more to come whole, or the child ends without an answer. A
// connection that sends nothing gets nothing and leaves no log line; every
// answer leaves its line on standard output after it has been sent.
int serve_connection(const Server& server, int client_fd, int lifeline,
                     std::chrono::steady_clock::time_point accepted);

}  // namespace forkserve
