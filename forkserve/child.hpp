// The child that answers one connection: the connection's machine
// (connection.hpp) driven by the socket, the log line and the lingering close.
#pragma once

#include <forkserve/limits.hpp>
#include <forkserve/route.hpp>

#include <chrono>
#include <vector>

#include "scoreboard.hpp"

namespace forkserve {

// Reads one request from `client_fd` and answers it by `routes`, in the
// child process that owns the connection; returns the child's exit status: 1
// when the answer could not be sent, else 0. The head may take the limits'
// head_timeout in all from `accepted`, when the connection was accepted, each
// piece of a body body_timeout, each piece of the answer send_timeout, and
// the body and the answer in all no longer than their minimum rates allow.
// `board` is the child's view of the scoreboard: its slot says when the
// child first waits for its client and when its request is whole, and holds
// the body's share of the server's budget; a child the parent has chosen to
// make room ends without an answer. While
// the request is incomplete the child also watches `lifeline` (-1 for none),
// whose end of file means the server is stopping: the request then has half
// a second more to come whole, or the child ends without an answer. A
// connection that sends nothing gets nothing and leaves no log line; every
// answer leaves its line on standard output after it has been sent.
int serve_connection(const Limits& limits, const std::vector<Route>& routes, int client_fd,
                     int lifeline, std::chrono::steady_clock::time_point accepted,
                     Child_view board = {}, int score_requests = -1);

}  // namespace forkserve
