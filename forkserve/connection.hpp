// One connection's exchange as a machine with no socket in it: it takes the
// bytes the client sends, the end of its sending and the passing of time, and
// says what to do next: send these bytes, wait for more until a deadline, or
// close. It reads the head and the body the head declares within the server's
// limits, says 100 Continue to a client that waits for it, answers by the
// route or with a refusal, and says what the close does: whether a log line
// is written and whether it lingers. The child's loop (child.hpp) does the
// input and output around it.
#pragma once

#include <forkserve/limits.hpp>
#include <forkserve/request.hpp>
#include <forkserve/route.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunked.hpp"
#include "head.hpp"
#include "scoreboard.hpp"

namespace forkserve {

using Clock = std::chrono::steady_clock;

// What the connection's loop does next.
struct Step {
    enum class Kind {
        receive,  // wait for more bytes until next_deadline, then hand them over
        send,     // send `bytes` and say how many the client took
        close     // the exchange is over: close as closing_logs and lingers say
    };
    Kind kind = Kind::receive;
    // With send: what is still to go. It points into the connection's keeping
    // and lives until the next call on the connection.
    std::string_view bytes;
};

// One connection, from the accept to its close. The request's texts point
// into `received`, so a connection stays where it was made.
struct Connection {
    enum class Phase {
        head,        // the head is still coming
        continuing,  // sending 100 Continue before the body
        body,        // the body is still coming
        answering,   // sending the answer
        closed       // over
    };

    // How an answer that did not go out whole ended.
    enum class Cut {
        none,
        stalled,   // the socket took nothing for send_timeout
        too_slow,  // the client took less than the answer's minimum rate allows
        failed     // a send failed
    };

    // `board`: the child's view of the scoreboard, for the body's share of
    // the server's budget (none: no budget).
    Connection(const Limits& limits, const std::vector<Route>& routes, Clock::time_point accepted,
               Child_view board = {});
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const Limits& limits;
    const std::vector<Route>& routes;
    Phase phase = Phase::head;
    // When the head's time is up: its time limit after the accept.
    Clock::time_point head_deadline;
    // Once the server is stopping: the request's last moment to come whole.
    std::optional<Clock::time_point> stop_deadline;
    std::string received;  // the head's bytes; once it is whole, cut in place
    Head_parser head;      // the pass over `received`, where it stopped
    Request request{};     // cut from `received` once the head is whole
    const Route* route = nullptr;
    std::string body;  // the body as it arrives, decoded
    Chunked_decoder decoder;
    std::string answer;           // the answer's wire text, once made
    std::string answer_status;    // its status, for the log line
    std::size_t answer_sent = 0;  // of its bytes, those the client took
    std::size_t continue_sent = 0;
    bool answer_failed = false;  // the client did not take the answer
    Cut cut = Cut::none;
    Child_view board;
    // A body's first wait, and its bytes so far as they came (coded, for a
    // chunked body): its minimum rate runs from the one and grows with the other.
    std::optional<Clock::time_point> body_started;
    std::uint64_t body_received = 0;
    // An answer's first wait for room, the end of its time without progress
    // (set at the first wait after the socket last took bytes, so that a
    // wake-up to look at the rate does not move it), and the bytes the
    // client has acknowledged.
    std::optional<Clock::time_point> send_started;
    std::optional<Clock::time_point> send_idle_deadline;
    std::uint64_t answer_acknowledged = 0;
    bool read_whole = false;  // the request was read to its end
    bool surplus = false;     // bytes came after the request's end (and were dropped)
    // The connection's socket, handed to the request for peer_address alone:
    // the machine itself does no I/O on it. -1 for none.
    int client_fd = -1;
};

// The bytes the client sent next; `bytes` is not kept.
Step take_bytes(Connection& connection, std::string_view bytes);

// The client ended its sending (closed), or receiving failed.
enum class Receive_end { closed, failed };
Step take_receive_end(Connection& connection, Receive_end how);

// `count` bytes of the last send's bytes were taken by the client.
Step take_sent(Connection& connection, std::size_t count);

// The last send failed for good.
Step take_send_failure(Connection& connection);

// The client has acknowledged `bytes` of the answer so far: what its TCP
// took, not what waits in the socket's buffers. The answer's minimum rate
// counts these.
void take_acknowledged(Connection& connection, std::uint64_t bytes);

// The deadline given by next_deadline has come, at `now`. An answer whose
// client has meanwhile acknowledged enough to keep its rate goes on.
Step take_time(Connection& connection, Clock::time_point now);

// The server is stopping, as seen at `now`: a request still coming has a
// moment (stop_grace) to come whole. Said once; the step stays as it was.
void take_stop(Connection& connection, Clock::time_point now);

// How long a request still has to come whole once the server is stopping: a
// client whose connection was accepted just before the stop, and whose
// request is on its way, is still answered; one that sends nothing ends a
// moment later.
inline constexpr std::chrono::milliseconds stop_grace{500};

// Until when the loop waits, from `now`, for what the step asks for: the
// head's deadline, a body's time from its last piece, an answer's from its
// last progress, and for a body and an answer no later than their minimum
// rates allow, counted from their first wait (which this records); never
// past the stop's deadline while the request is coming. Time is read only
// when there is something to wait for, so that a request that comes at once
// costs no clock read.
Clock::time_point next_deadline(Connection& connection, Clock::time_point now);

// Whether the loop watches for the server's stop: while the request is coming.
bool awaits_request(const Connection& connection);

// Whether an answer was made (its callback, if any, has run): the close then
// writes its log line, "method target -> status".
bool closing_logs(const Connection& connection);

// What the log line adds after the status of an answer that was not sent
// whole: ", cut after N of M bytes: stalled" (or too slow, send failed);
// nothing for one sent whole.
std::string closing_outcome(const Connection& connection);
// Whether the client may still be sending once its answer has gone: a
// request answered before it was read to its end, or one the client sent more
// bytes after, or one whose last receive filled the loop's room (more may wait
// behind it). A request read whole with nothing after it leaves the client
// nothing to send, and its connection closes at once, as nginx's heuristic
// closes it.
bool client_may_still_send(bool read_to_its_end, bool bytes_after_it, bool receive_filled_room);

// Whether the close lingers, reading and dropping what the client still
// sends before the socket closes, so that unread input cannot make the kernel
// reset the connection and destroy the answer: after an answer sent whole to
// a client that may still be sending (client_may_still_send), the loop saying
// whether its last receive filled its room.
bool lingers(const Connection& connection, bool receive_filled_room);

// The child's exit status once closed: 1 when the answer could not be sent.
int exit_status(const Connection& connection);

}  // namespace forkserve
