// The child that answers one connection: the connection's machine driven by
// the socket, the log line and the lingering close.
#include <forkserve/request.hpp>

#include "child.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/tcp.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "connection.hpp"
#include "messages.hpp"

namespace forkserve {

namespace {

// One receive's room, on the stack: a whole ordinary request fits.
constexpr std::size_t receive_size = 4096;

// Lingering close: how long a child keeps reading what the client still sends.
constexpr std::chrono::milliseconds linger_read_timeout{2'000};
constexpr std::chrono::milliseconds linger_total_timeout{30'000};

// How long a child's last output (the host's buffered text, its log line) may
// wait for standard output to take it. The answer has left by then, so a
// stalled log reader costs only lines; without a limit every child would stay
// blocked in its write, each holding a process, until the reader woke up.
constexpr std::chrono::milliseconds output_timeout{2'000};

// A send to a connection the client has reset fails instead of raising
// SIGPIPE, which would end the child before its log line.
// Each send takes only what the socket has room for at once (MSG_DONTWAIT).
#if defined(MSG_NOSIGNAL)
constexpr int send_flags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int send_flags = MSG_DONTWAIT;
#endif

// ---- The log line ----

void write_log_line(std::string_view line);

// In a log line every byte outside printable ASCII, and the backslash, is
// written as \xHH, so that a request cannot forge log lines; an absent text
// is written as "-".
bool logs_as_is(unsigned char byte) { return byte >= 0x21 && byte <= 0x7E && byte != '\\'; }

// How many bytes `text` takes in a log line.
std::size_t log_escaped_size(const char* text) {
    if (text == nullptr) return 1;
    std::size_t size = 0;
    for (const char* c = text; *c != '\0'; ++c)
        size += logs_as_is(static_cast<unsigned char>(*c)) ? 1U : 4U;
    return size;
}

// Writes `text` as a log line shows it at `out`, log_escaped_size(text)
// bytes, and returns the end.
char* copy_log_escaped(char* out, const char* text) {
    if (text == nullptr) {
        *out++ = '-';
        return out;
    }
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    for (const char* c = text; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (logs_as_is(byte)) {
            *out++ = *c;
        } else {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = hex_digits[byte >> 4];
            *out++ = hex_digits[byte & 0x0F];
        }
    }
    return out;
}

// Writes what the host's callback left in stdio's buffers, which the child's
// _exit would drop, and then "method target -> status", the `outcome` after
// it (empty for an answer sent whole) and its line end with one write,
// whatever its length, so that the lines of children logging at once into one
// file stay whole (stdio would split a long line at its buffer's size). Gives
// up when standard output has not taken them within output_timeout.
void log_request(const Request& request, const std::string& status, std::string_view outcome) {
    constexpr std::string_view arrow = " -> ";
    const std::size_t size = log_escaped_size(request.method) + 1 + log_escaped_size(request.path) +
                             arrow.size() + status.size() + outcome.size() + 1;
    // Built on the stack when it fits, as nearly every line does: one
    // allocation fewer in every child.
    std::array<char, 512> small;
    std::string large;
    if (size > small.size()) large.resize(size);
    char* const line = size > small.size() ? large.data() : small.data();
    char* end = copy_log_escaped(line, request.method);
    *end++ = ' ';
    end = copy_log_escaped(end, request.path);
    end = std::copy(arrow.begin(), arrow.end(), end);
    end = std::copy(status.begin(), status.end(), end);
    end = std::copy(outcome.begin(), outcome.end(), end);
    *end = '\n';

    write_log_line({line, size});
}

// ---- Waiting ----

// How a wait ended.
enum class Wait { ready, timed_out, stopped, failed };

// Waits from `now` until `fd` has one of `events`, until `deadline`, or until
// `lifeline` (-1 for none) reaches its end of file: stopped. The client's
// bytes go first, so that a request already in the socket when the stop
// comes is still answered.
Wait wait_for(int fd, short events, int lifeline, Clock::time_point now,
              Clock::time_point deadline) {
    for (;;) {
        // Rounded up, so that the wait never ends before its deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (left.count() <= 0) return Wait::timed_out;
        pollfd watched[] = {{fd, events, 0}, {lifeline, POLLIN, 0}};
        const nfds_t count = lifeline == -1 ? 1 : 2;
        const int ready = poll(watched, count, static_cast<int>(left.count()));
        if (ready > 0) return watched[0].revents == 0 && count == 2 ? Wait::stopped : Wait::ready;
        if (ready == 0) return Wait::timed_out;
        if (errno != EINTR) return Wait::failed;
        now = Clock::now();
    }
}

// ---- The connection on its socket ----

// The connection, its socket and what its loop keeps between steps.
struct Socket_connection {
    Connection& connection;
    int fd;
    int lifeline;          // -1 once the stop has been seen, or without one
    std::span<char> room;  // where each receive puts its bytes
    int send_error = 0;    // errno of the failed send of the answer
    Child_view board;
    bool said_reading = false;  // whether the slot says this child waits for its client
    int score_requests = -1;    // where it asks for the children's OOM score; -1 for nowhere
    bool asked_for_score = false;
    // Whether the last receive filled the room: more may wait in the socket.
    bool room_filled = false;
};

// The bytes of the `sent` that the client has acknowledged: what it took, not
// what waits in the socket's buffers (which would credit a slow reader with up
// to megabytes it has not read). The bytes handed to the socket where the
// system does not say, as on a Unix socket.
std::uint64_t bytes_taken(int fd, std::size_t sent) {
#if defined(__linux__) && defined(TCP_INFO)
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        size >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return std::min<std::uint64_t>(info.tcpi_bytes_acked, sent);
#endif
    return sent;
}

// The first time the client keeps this child waiting, its slot says so: from
// then on the parent may end it to make room. A request that comes whole at
// once never touches the slot, so the common child pays no page fault for it.
void say_reading(Socket_connection& socket) {
    if (socket.said_reading || socket.board.own == nullptr) return;
    mark_reading(*socket.board.own);
    socket.said_reading = true;
}

// The first time the client keeps this child waiting, for its request, to
// take its answer or to close, it asks its accepting process to raise its
// OOM score to the children's (its pid on score_requests): a child that
// waits holds its connection's memory for as long as the client likes, and
// the OOM killer must take it before any process of the server's. A child
// answered at once never asks, so the common connection pays neither this
// call nor the lookup of its own /proc entry that a raise costs, the
// costliest step a child would take. A request lost to a full pipe leaves
// the child at its parent's score.
void ask_for_children_score(Socket_connection& socket) {
    if (socket.asked_for_score || socket.score_requests == -1) return;
    const pid_t self = getpid();
    (void)!write(socket.score_requests, &self, sizeof self);
    socket.asked_for_score = true;
}

// Receives what the client has sent, waiting for it until the connection's
// deadline, and gives the machine what came of it.
Step receive_step(Socket_connection& socket) {
    Connection& connection = socket.connection;
    for (;;) {
        const ssize_t got = recv(socket.fd, socket.room.data(), socket.room.size(), MSG_DONTWAIT);
        if (got > 0) {
            socket.room_filled = static_cast<std::size_t>(got) == socket.room.size();
            return take_bytes(connection, {socket.room.data(), static_cast<std::size_t>(got)});
        }
        if (got == 0) return take_receive_end(connection, Receive_end::closed);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return take_receive_end(connection, Receive_end::failed);
        say_reading(socket);
        ask_for_children_score(socket);
        const Clock::time_point now = Clock::now();
        const Clock::time_point deadline = next_deadline(connection, now);
        switch (wait_for(socket.fd, POLLIN, socket.lifeline, now, deadline)) {
            case Wait::ready:
                break;
            case Wait::timed_out:
                return take_time(connection, deadline);
            case Wait::stopped:
                take_stop(connection, Clock::now());
                socket.lifeline = -1;
                break;
            case Wait::failed:
                return take_receive_end(connection, Receive_end::failed);
        }
    }
}

// Sends what the client takes of `bytes` at once, waiting for room until the
// connection's deadline, and gives the machine what came of it.
Step send_step(Socket_connection& socket, std::string_view bytes) {
    Connection& connection = socket.connection;
    for (;;) {
        const ssize_t sent = send(socket.fd, bytes.data(), bytes.size(), send_flags);
        if (sent >= 0) return take_sent(connection, static_cast<std::size_t>(sent));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            socket.send_error = errno;
            return take_send_failure(connection);
        }
        ask_for_children_score(socket);
        const Clock::time_point now = Clock::now();
        take_acknowledged(connection, bytes_taken(socket.fd, connection.answer_sent));
        const Clock::time_point deadline = next_deadline(connection, now);
        const Wait waited = wait_for(socket.fd, POLLOUT, -1, now, deadline);
        if (waited == Wait::ready) continue;
        if (waited != Wait::timed_out) {
            socket.send_error = errno;
            return take_send_failure(connection);
        }
        take_acknowledged(connection, bytes_taken(socket.fd, connection.answer_sent));
        const Step step = take_time(connection, deadline);
        socket.send_error = connection.cut == Connection::Cut::too_slow ? ETIMEDOUT : EAGAIN;
        return step;
    }
}

// Sends every byte of `text` to `fd`, a socket, within `timeout` of the last
// progress; false once a send fails or the time is up. No send waits or
// raises SIGPIPE.
bool send_within(int fd, std::string_view text, std::chrono::milliseconds timeout) {
    while (!text.empty()) {
        const ssize_t sent = send(fd, text.data(), text.size(), send_flags);
        if (sent >= 0) {
            text.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const Clock::time_point now = Clock::now();
        if (wait_for(fd, POLLOUT, -1, now, now + timeout) != Wait::ready) return false;
    }
    return true;
}

// Writes the host's buffered text and then `line` on standard output. A
// closed or failing standard output loses them (a failure has nowhere to be
// reported). A regular file takes them at once; a socket takes the line by a
// send that neither waits past output_timeout nor raises SIGPIPE; anything
// else, or a socket behind the host's text, gets SIGPIPE ignored and the
// writes a deadline.
void write_log_line(std::string_view line) {
    const Output_kind kind = standard_output_kind();
    if (kind == Output_kind::file) {
        (void)std::fflush(nullptr);
        (void)write_whole(STDOUT_FILENO, line);
        return;
    }
    if (kind == Output_kind::socket && !stdio_holds_output()) {
        (void)send_within(STDOUT_FILENO, line, output_timeout);
        return;
    }
    (void)set_signal_action(SIGPIPE, SIG_IGN);
    const Write_deadline deadline(output_timeout);
    (void)std::fflush(nullptr);
    (void)write_whole(STDOUT_FILENO, line);
}

// Closing a socket that still has unread input makes the kernel reset the
// connection, and a reset can destroy the response before the client has read
// it. So, as nginx and Apache do, once the sending side is shut down, discard
// what the client still sends until it closes, within a time limit. `discard`
// takes what is read and thrown away.
void drain_before_close(int fd, std::span<char> discard) {
    // The total limit runs from the first discarded bytes, so a client that
    // just closes, the common case, costs no clock read (the clock's pages
    // would be faulted in anew in every child).
    std::optional<Clock::time_point> deadline;
    for (;;) {
        auto left = linger_total_timeout;
        if (deadline)
            left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return;
        pollfd readable{fd, POLLIN, 0};
        const auto wait = std::min(left, linger_read_timeout);
        const int ready = poll(&readable, 1, static_cast<int>(wait.count()));
        if (ready == -1 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t got = recv(fd, discard.data(), discard.size(), 0);
        if (got == -1 && errno == EINTR) continue;
        if (got <= 0) return;
        if (!deadline) deadline = Clock::now() + linger_total_timeout;
    }
}

// Ends the sending side after an answer sent whole, writes the log line and
// lingers; returns the child's exit status. The answer and the end of sending
// leave before the log line, so a slow or stalled standard output can delay
// or lose a line, never an answer.
int close_connection(Socket_connection& socket) {
    const Connection& connection = socket.connection;
    if (!closing_logs(connection)) return exit_status(connection);
    const bool sent = exit_status(connection) == 0;
    if (sent) shutdown(socket.fd, SHUT_WR);
    // An answer cut for its time is dropped with a reset: what the socket
    // still holds for a slow reader, up to megabytes, is freed at once rather
    // than left to go out after the child has ended.
    if (connection.cut == Connection::Cut::stalled || connection.cut == Connection::Cut::too_slow) {
        const linger drop{1, 0};
        (void)setsockopt(socket.fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
    }
    log_request(connection.request, connection.answer_status, closing_outcome(connection));
    if (!sent) {
        // A standard error whose reader has gone must fail the report, not
        // end the child; SIGPIPE is ignored only now, so that the host's
        // callback ran, and started its programs, with the action it had.
        (void)set_signal_action(SIGPIPE, SIG_IGN);
        errno = socket.send_error;
        report_errno("send content");
    }
    if (lingers(connection, socket.room_filled)) {
        ask_for_children_score(socket);
        drain_before_close(socket.fd, socket.room);
    }
    return exit_status(connection);
}

}  // namespace

int serve_connection(const Limits& limits, const std::vector<Route>& routes, int client_fd,
                     int lifeline, std::chrono::steady_clock::time_point accepted, Child_view board,
                     int score_requests) {
    std::array<char, receive_size> room;
    Connection connection(limits, routes, accepted, board);
    connection.client_fd = client_fd;
    Socket_connection socket{connection, client_fd, lifeline, room, 0, board};
    socket.score_requests = score_requests;
    bool answering = false;
    Step step{Step::Kind::receive, {}};
    while (step.kind != Step::Kind::close) {
        if (step.kind == Step::Kind::receive) {
            step = receive_step(socket);
            continue;
        }
        // The request is whole (or refused): from now on the parent does not
        // end this child to make room; one it has chosen already ends
        // without an answer.
        if (!answering && closing_logs(connection)) {
            answering = true;
            if (socket.said_reading && !mark_answering(*board.own)) return 0;
        }
        step = send_step(socket, step.bytes);
    }
    return close_connection(socket);
}

}  // namespace forkserve
