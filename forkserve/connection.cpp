// One connection's exchange as a machine with no socket in it: the head and
// the body read within the server's limits, 100 Continue, the answer, and
// what the close does.
#include <forkserve/header.hpp>
#include <forkserve/response.hpp>

#include "connection.hpp"

#include <algorithm>
#include <utility>

#include "answer.hpp"
#include "rate.hpp"

namespace forkserve {

namespace {

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr Step receive_more{Step::Kind::receive, {}};
constexpr Step close_now{Step::Kind::close, {}};

// What the connection waits for in its phase, without a new event.
Step current_step(const Connection& connection) {
    switch (connection.phase) {
        case Connection::Phase::head:
        case Connection::Phase::body:
            return receive_more;
        case Connection::Phase::continuing:
            return {Step::Kind::send, continue_line.substr(connection.continue_sent)};
        case Connection::Phase::answering:
            return {Step::Kind::send,
                    std::string_view(connection.answer).substr(connection.answer_sent)};
        case Connection::Phase::closed:
            break;
    }
    return close_now;
}

// Ends the exchange without an answer or a log line.
Step close_silently(Connection& connection) {
    connection.phase = Connection::Phase::closed;
    return close_now;
}

Step answer_with(Connection& connection, Response response) {
    connection.answer = response_to_string(response);
    connection.answer_status = std::move(response.status);
    connection.phase = Connection::Phase::answering;
    return current_step(connection);
}

Step refuse(Connection& connection, std::string_view status) {
    return answer_with(connection, refusal_response(status, connection.request));
}

// The request whole: its route answers it, with its body.
Step answer_by_route(Connection& connection) {
    connection.read_whole = true;
    connection.request.body = connection.body.c_str();
    connection.request.body_size = connection.body.size();
    connection.request.client_fd = connection.client_fd;
    return answer_with(connection, route_answer(*connection.route, connection.request));
}

// Whether the client waits for a 100 Continue before it sends the body it
// declared (RFC 9110 section 10.1.1); only an HTTP/1.1 client may.
bool expects_continue(const Request& request) {
    const Header_view* expect = find_header(request, "Expect");
    return expect != nullptr && std::string_view(request.version) != "HTTP/1.0" &&
           equals_ignoring_case(expect->value, "100-continue");
}

// The body's next bytes, as its framing delimits them: bytes past a
// declared length belong to no request here and are dropped.
Step take_body_bytes(Connection& connection, std::string_view bytes) {
    connection.body_received += bytes.size();
    if (connection.request.framing == Framing::length) {
        const auto size = static_cast<std::size_t>(connection.request.content_length);
        connection.surplus = bytes.size() > size - connection.body.size();
        connection.body.append(bytes.substr(0, size - connection.body.size()));
        return connection.body.size() < size ? receive_more : answer_by_route(connection);
    }
    const Chunked_step step =
        decode_chunked(connection.decoder, bytes, connection.body, connection.limits.max_body_size);
    switch (step.result) {
        case Chunked_step::Result::need_more:
            return receive_more;
        case Chunked_step::Result::complete:
            connection.surplus = step.consumed < bytes.size();
            return answer_by_route(connection);
        case Chunked_step::Result::too_large:
            return refuse(connection, "413 Content Too Large");
        case Chunked_step::Result::invalid:
            break;
    }
    return refuse(connection, "400 Bad Request");
}

// Whether a body still to come may be read within the server's body budget:
// it is counted at its declared length, a chunked one at the largest.
bool reserve_share(const Connection& connection) {
    const Limits& limits = connection.limits;
    if (limits.body_budget == 0 || connection.board.own == nullptr) return true;
    const std::uint64_t bytes = connection.request.framing == Framing::length
                                    ? connection.request.content_length
                                    : limits.max_body_size;
    return reserve_body(connection.board.slots, *connection.board.own, bytes, limits.body_budget);
}

// The head has come whole, `head_size` bytes of what was received: it is cut
// and routed, and the bytes after it start its body.
Step start_request(Connection& connection, std::size_t head_size) {
    const std::string after = connection.received.substr(head_size);
    connection.received.resize(head_size);
    connection.request = request_from_head(connection.head, connection.received.data(), head_size);
    connection.route = route_for(connection.routes, connection.request);
    // A refused request, and one no route takes, is answered at once
    // (route_for gives no route for either): its body, if any, is left to the
    // lingering close. Bytes after a head without a body are no part of it.
    if (connection.request.refusal != nullptr)
        return refuse(connection, connection.request.refusal);
    if (connection.route == nullptr) return refuse(connection, "404 Not Found");
    const Request& request = connection.request;
    if (request.framing == Framing::none) {
        connection.surplus = !after.empty();
        return answer_by_route(connection);
    }
    if (request.framing == Framing::length &&
        request.content_length > connection.limits.max_body_size)
        return refuse(connection, "413 Content Too Large");
    connection.phase = Connection::Phase::body;
    const Step step = take_body_bytes(connection, after);
    if (step.kind != Step::Kind::receive) return step;
    // A body still to come draws on the server's budget; one that came whole
    // with its head is in memory already.
    if (!reserve_share(connection)) return refuse(connection, "503 Service Unavailable");
    // Its room at once, at the length it declares: grown by doubling, a body
    // would be copied at each step, and held half as much again at the last.
    if (request.framing == Framing::length)
        connection.body.reserve(static_cast<std::size_t>(request.content_length));
    if (!expects_continue(request)) return step;
    connection.phase = Connection::Phase::continuing;
    return current_step(connection);
}

Step take_head_bytes(Connection& connection, std::string_view bytes) {
    connection.received.append(bytes);
    // Each byte is read once, however many receives bring the head.
    const Head_scan scan =
        scan_head(connection.head, connection.received, connection.limits.max_head_size);
    if (scan.state == Head_scan::State::refused) return refuse(connection, scan.refusal);
    if (scan.state == Head_scan::State::complete) return start_request(connection, scan.size);
    return receive_more;
}

}  // namespace

Connection::Connection(const Limits& limits_, const std::vector<Route>& routes_,
                       Clock::time_point accepted, Child_view board_)
    : limits(limits_),
      routes(routes_),
      head_deadline(accepted + limits_.head_timeout),
      board(board_) {}

Step take_bytes(Connection& connection, std::string_view bytes) {
    if (connection.phase == Connection::Phase::head) return take_head_bytes(connection, bytes);
    if (connection.phase == Connection::Phase::body) return take_body_bytes(connection, bytes);
    return current_step(connection);
}

Step take_receive_end(Connection& connection, Receive_end how) {
    if (!awaits_request(connection)) return current_step(connection);
    // A connection that sent nothing has asked for nothing, and one whose
    // receive failed cannot be answered.
    if (how == Receive_end::failed || connection.received.empty())
        return close_silently(connection);
    return refuse(connection, "400 Bad Request");  // it closed before the request's end
}

Step take_sent(Connection& connection, std::size_t count) {
    if (connection.phase == Connection::Phase::continuing) {
        connection.continue_sent += count;
        if (connection.continue_sent < continue_line.size()) return current_step(connection);
        connection.phase = Connection::Phase::body;
        return receive_more;
    }
    if (connection.phase != Connection::Phase::answering) return current_step(connection);
    connection.answer_sent += count;
    if (count > 0) connection.send_idle_deadline.reset();
    if (connection.answer_sent < connection.answer.size()) return current_step(connection);
    connection.phase = Connection::Phase::closed;
    return close_now;
}

Step take_send_failure(Connection& connection) {
    // The 100 Continue is a courtesy: a client that does not take it may
    // still send its body.
    if (connection.phase == Connection::Phase::continuing) {
        connection.phase = Connection::Phase::body;
        return receive_more;
    }
    if (connection.phase != Connection::Phase::answering) return current_step(connection);
    connection.answer_failed = true;
    if (connection.cut == Connection::Cut::none) connection.cut = Connection::Cut::failed;
    connection.phase = Connection::Phase::closed;
    return close_now;
}

void take_acknowledged(Connection& connection, std::uint64_t bytes) {
    connection.answer_acknowledged = std::max(connection.answer_acknowledged, bytes);
}

namespace {

Min_rate body_rate(const Limits& limits) { return {limits.body_grace, limits.body_min_rate}; }
Min_rate send_rate(const Limits& limits) { return {limits.send_grace, limits.send_min_rate}; }

// When the answer's rate runs out, at what the client has acknowledged.
Clock::time_point answer_rate_deadline(const Connection& connection) {
    if (!connection.send_started) return Clock::time_point::max();
    return rate_deadline(send_rate(connection.limits), connection.answer_acknowledged,
                         *connection.send_started);
}

// An answer's wait has ended at `now` without room: it goes on while both
// its time without progress and its rate allow, else it is cut.
Step answer_time(Connection& connection, Clock::time_point now) {
    const bool stalled = connection.send_idle_deadline && now >= *connection.send_idle_deadline;
    if (!stalled && now < answer_rate_deadline(connection)) return current_step(connection);
    connection.cut = stalled ? Connection::Cut::stalled : Connection::Cut::too_slow;
    return take_send_failure(connection);
}

}  // namespace

Step take_time(Connection& connection, Clock::time_point now) {
    if (awaits_request(connection) && connection.stop_deadline && now >= *connection.stop_deadline)
        return close_silently(connection);
    switch (connection.phase) {
        case Connection::Phase::head:
            if (connection.received.empty()) return close_silently(connection);
            return refuse(connection, "408 Request Timeout");
        case Connection::Phase::body:
            return refuse(connection, "408 Request Timeout");
        case Connection::Phase::continuing:
            return take_send_failure(connection);
        case Connection::Phase::answering:
            return answer_time(connection, now);
        case Connection::Phase::closed:
            break;
    }
    return close_now;
}

void take_stop(Connection& connection, Clock::time_point now) {
    if (!connection.stop_deadline) connection.stop_deadline = now + stop_grace;
}

Clock::time_point next_deadline(Connection& connection, Clock::time_point now) {
    Clock::time_point deadline = now;
    switch (connection.phase) {
        case Connection::Phase::head:
            deadline = connection.head_deadline;
            break;
        case Connection::Phase::body:
            if (!connection.body_started) connection.body_started = now;
            deadline = std::min(now + connection.limits.body_timeout,
                                rate_deadline(body_rate(connection.limits),
                                              connection.body_received, *connection.body_started));
            break;
        case Connection::Phase::continuing:
            deadline = now + connection.limits.send_timeout;
            break;
        case Connection::Phase::answering:
            if (!connection.send_started) connection.send_started = now;
            if (!connection.send_idle_deadline)
                connection.send_idle_deadline = now + connection.limits.send_timeout;
            deadline = std::min(*connection.send_idle_deadline, answer_rate_deadline(connection));
            break;
        case Connection::Phase::closed:
            break;
    }
    if (awaits_request(connection) && connection.stop_deadline)
        deadline = std::min(deadline, *connection.stop_deadline);
    return deadline;
}

bool awaits_request(const Connection& connection) {
    return connection.phase == Connection::Phase::head ||
           connection.phase == Connection::Phase::continuing ||
           connection.phase == Connection::Phase::body;
}

bool closing_logs(const Connection& connection) { return !connection.answer_status.empty(); }

std::string closing_outcome(const Connection& connection) {
    static constexpr std::string_view why[] = {"", "stalled", "too slow", "send failed"};
    if (connection.cut == Connection::Cut::none) return {};
    return ", cut after " + std::to_string(connection.answer_sent) + " of " +
           std::to_string(connection.answer.size()) +
           " bytes: " + std::string(why[static_cast<int>(connection.cut)]);
}

bool client_may_still_send(bool read_to_its_end, bool bytes_after_it, bool receive_filled_room) {
    return !read_to_its_end || bytes_after_it || receive_filled_room;
}

bool lingers(const Connection& connection, bool receive_filled_room) {
    return closing_logs(connection) && !connection.answer_failed &&
           client_may_still_send(connection.read_whole, connection.surplus, receive_filled_room);
}

int exit_status(const Connection& connection) { return connection.answer_failed ? 1 : 0; }

}  // namespace forkserve
