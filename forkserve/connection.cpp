// The road of one connection, in the child that answers it: the request read
// whole within the server's limits and times, its answer, the answer sent,
// the log line, and the lingering close.
#include "connection.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "chunked.hpp"
#include "messages.hpp"

namespace forkserve {

namespace {

using clock = std::chrono::steady_clock;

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

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

// How long a request still has to come whole once the server is stopping: a
// client whose connection was accepted just before the stop, and whose
// request is on its way, is still answered; one that sends nothing ends a
// moment later.
constexpr std::chrono::milliseconds stop_grace{500};

// ---- Answers ----

bool is_head(const Request& request) {
    return request.method != nullptr && std::string_view(request.method) == "HEAD";
}

// The short text each refusal's body says.
std::string_view refusal_body(std::string_view status) {
    static constexpr std::pair<std::string_view, std::string_view> bodies[] = {
        {"400 Bad Request", "Bad request"},
        {"404 Not Found", "Not found"},
        {"408 Request Timeout", "Request timeout"},
        {"413 Content Too Large", "Content too large"},
        {"414 URI Too Long", "URI too long"},
        {"431 Request Header Fields Too Large", "Request header fields too large"},
        {"500 Internal Server Error", "Internal server error"},
        {"501 Not Implemented", "Not implemented"},
        {"505 HTTP Version Not Supported", "HTTP version not supported"},
    };
    for (const auto& [known, body] : bodies)
        if (known == status) return body;
    return status;
}

// Adds the headers every answer has and drops a HEAD's body. A type that
// could split the answer makes it a 500 in its place.
Response finish(Response response, std::string_view content_type, const Request& request) {
    if (!is_valid_header("Content-Type", content_type)) {
        write_error("server: refused the route's Content-Type, which holds CR, LF or NUL\n");
        response = response_constructor("HTTP/1.1", "500 Internal Server Error",
                                        refusal_body("500 Internal Server Error"));
        content_type = default_content_type;
    }
    response.headers.reserve(4);  // the four below, in one allocation
    add_header(response, "Content-Length", std::to_string(response.body.size()));
    // Clients that do not sniff (text browsers) show an untyped page as its
    // source; browsers that do would render a client's echoed text as HTML.
    add_header(response, "Content-Type", content_type);
    add_header(response, "Date", http_date(std::time(nullptr)));
    // Every connection carries one exchange; an HTTP/1.1 client keeps its
    // connection for another request unless it is told otherwise.
    add_header(response, "Connection", "close");
    if (is_head(request)) response.body.clear();  // the head alone, its Content-Length unchanged
    return response;
}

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
// _exit would drop, and then "method target -> status" and its line end with
// one write, whatever its length, so that the lines of children logging at
// once into one file stay whole (stdio would split a long line at its
// buffer's size). Gives up when standard output has not taken them within
// output_timeout.
void log_request(const Request& request, const std::string& status) {
    constexpr std::string_view arrow = " -> ";
    const std::size_t size = log_escaped_size(request.method) + 1 + log_escaped_size(request.path) +
                             arrow.size() + status.size() + 1;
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
    *end = '\n';

    write_log_line({line, size});
}

// ---- Sending ----

// Sends every byte of `text`, resuming after partial sends and
// interruptions; false once a send fails, or once the client has taken
// nothing for `timeout` (errno is then EAGAIN). Each send takes what the
// socket has room for at once, so that the time limit runs from the last
// progress, not from the start of a long send.
bool send_all(int fd, std::string_view text, std::chrono::milliseconds timeout) {
    while (!text.empty()) {
        const ssize_t sent = send(fd, text.data(), text.size(), send_flags);
        if (sent >= 0) {
            text.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd writable{fd, POLLOUT, 0};
        const int ready = poll(&writable, 1, static_cast<int>(timeout.count()));
        if (ready == 0) {
            errno = EAGAIN;
            return false;
        }
        if (ready == -1 && errno != EINTR) return false;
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
        (void)send_all(STDOUT_FILENO, line, output_timeout);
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
    std::optional<clock::time_point> deadline;
    for (;;) {
        auto left = linger_total_timeout;
        if (deadline)
            left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
        if (left.count() <= 0) return;
        pollfd readable{fd, POLLIN, 0};
        const auto wait = std::min(left, linger_read_timeout);
        const int ready = poll(&readable, 1, static_cast<int>(wait.count()));
        if (ready == -1 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t got = recv(fd, discard.data(), discard.size(), 0);
        if (got == -1 && errno == EINTR) continue;
        if (got <= 0) return;
        if (!deadline) deadline = clock::now() + linger_total_timeout;
    }
}

// Sends `response`, ends the sending side, writes the log line and lingers;
// returns the child's exit status, 1 if the send failed. The answer and the
// end of sending leave before the log line, so a slow or stalled standard
// output can delay or lose a line, never an answer.
int send_answer(int fd, std::chrono::milliseconds send_timeout, const Request& request,
                const Response& response, std::span<char> discard, bool linger) {
    const bool sent = send_all(fd, response_to_string(response), send_timeout);
    const int send_error = errno;
    if (sent) shutdown(fd, SHUT_WR);
    log_request(request, response.status);
    if (!sent) {
        // A standard error whose reader has gone must fail the report, not
        // end the child; SIGPIPE is ignored only now, so that the host's
        // callback ran, and started its programs, with the action it had.
        (void)set_signal_action(SIGPIPE, SIG_IGN);
        errno = send_error;
        report_errno("send content");
        return 1;
    }
    if (linger) drain_before_close(fd, discard);
    return 0;
}

// ---- Reading ----

// How one receive ended.
enum class Receive { bytes, closed, timed_out, stopped, failed };

struct Received {
    Receive how;
    std::size_t size = 0;  // with bytes
};

// The connection being read, within the time the server allows each phase.
struct Reader {
    int fd;
    int lifeline;
    const Limits& limits;
    std::span<char> room;  // where each receive puts its bytes
    // When the head's time is up: its time limit after the accept.
    clock::time_point head_deadline;
    // Once the server is stopping: when the request's last moment is.
    std::optional<clock::time_point> stop_deadline;
    // Whether bytes came after the request's end (and were dropped).
    bool surplus = false;
    // Whether the last receive filled the room: more may wait in the socket.
    bool room_filled = false;
};

// Waits at most `timeout` for `fd` to be readable or closed (bytes), or ends
// the wait: timed_out, or stopped once the server's stop has left the
// request stop_grace to come whole. The client's bytes go first, so that a
// request already in the socket when the stop comes is still answered.
Receive wait_readable(Reader& reader, std::chrono::milliseconds timeout) {
    if (reader.stop_deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *reader.stop_deadline - clock::now());
        if (left.count() <= 0) return Receive::stopped;
        timeout = std::min(timeout, left);
    }
    pollfd watched[] = {{reader.fd, POLLIN, 0}, {reader.lifeline, POLLIN, 0}};
    const nfds_t count = reader.lifeline == -1 ? 1 : 2;
    const int ready =
        poll(watched, count, static_cast<int>(std::max<long long>(timeout.count(), 0)));
    if (ready == -1) return errno == EINTR ? Receive::bytes : Receive::failed;  // bytes: try again
    if (ready == 0) {
        const bool stopped = reader.stop_deadline && clock::now() >= *reader.stop_deadline;
        return stopped ? Receive::stopped : Receive::timed_out;
    }
    if (watched[0].revents == 0 && count == 2 && watched[1].revents != 0) {
        reader.stop_deadline = clock::now() + stop_grace;
        reader.lifeline = -1;
    }
    return Receive::bytes;  // try the receive again
}

// Receives the bytes that have come, waiting for them for at most the time
// `timeout_for` gives: the head's time left, or a body's time per piece.
template <typename Timeout>
Received receive(Reader& reader, Timeout timeout_for) {
    for (;;) {
        const ssize_t got = recv(reader.fd, reader.room.data(), reader.room.size(), MSG_DONTWAIT);
        if (got > 0) {
            reader.room_filled = static_cast<std::size_t>(got) == reader.room.size();
            return {Receive::bytes, static_cast<std::size_t>(got)};
        }
        if (got == 0) return {Receive::closed};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {Receive::failed};
        if (const Receive waited = wait_readable(reader, timeout_for(reader));
            waited != Receive::bytes)
            return {waited};
    }
}

std::chrono::milliseconds head_time_left(const Reader& reader) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(reader.head_deadline -
                                                                 clock::now());
}

std::chrono::milliseconds body_time(const Reader& reader) { return reader.limits.body_timeout; }

// What reading a request came to: the request whole, a refusal to answer it
// with, or nothing to answer at all.
struct Reading {
    std::optional<std::string_view> refusal;
    bool answer = true;  // false: end without an answer or a log line
};

// The status for a request that stopped coming: 408 when its time ran out,
// 400 when the client closed its side before the end; nothing when the
// server is stopping or the connection failed.
Reading incomplete(Receive how) {
    if (how == Receive::timed_out) return {"408 Request Timeout"};
    if (how == Receive::closed) return {"400 Bad Request"};
    return {std::nullopt, false};
}

// Receives until `received` holds a whole head, a refused one, or nothing
// more comes; the head's size in `scan`.
Reading read_head(Reader& reader, std::string& received, Head_scan& scan) {
    for (;;) {
        const Received got = receive(reader, head_time_left);
        if (got.how != Receive::bytes) {
            // A connection that sent nothing has asked for nothing.
            if (received.empty()) return {std::nullopt, false};
            return incomplete(got.how);
        }
        received.append(reader.room.data(), got.size);
        scan = scan_head(received, reader.limits.max_head_size);
        if (scan.state == Head_scan::State::refused) return {scan.refusal};
        if (scan.state == Head_scan::State::complete) return {};
    }
}

// Whether the client waits for a 100 Continue before it sends the body it
// declared (RFC 9110 section 10.1.1); only an HTTP/1.1 client may.
bool expects_continue(const Request& request) {
    const Header* expect = find_header(request, "Expect");
    return expect != nullptr && std::string_view(request.version) != "HTTP/1.0" &&
           equals_ignoring_case(expect->value, "100-continue");
}

// Adds to `body` the rest of a body of `length` bytes, of which it holds
// the first ones, and any bytes after them; those belong to no request here
// and are dropped.
Reading read_length_body(Reader& reader, std::uint64_t length, std::string& body) {
    if (length > reader.limits.max_body_size) return {"413 Content Too Large"};
    const auto size = static_cast<std::size_t>(length);
    if (body.size() >= size) {
        reader.surplus = body.size() > size;
        body.resize(size);
        return {};
    }
    while (body.size() < size) {
        const Received got = receive(reader, body_time);
        if (got.how != Receive::bytes) return incomplete(got.how);
        reader.surplus = got.size > size - body.size();
        body.append(reader.room.data(), std::min(got.size, size - body.size()));
    }
    return {};
}

Reading chunked_outcome(Chunked_step::Result result) {
    if (result == Chunked_step::Result::too_large) return {"413 Content Too Large"};
    if (result == Chunked_step::Result::invalid) return {"400 Bad Request"};
    return {};
}

// Decodes a chunked body into `body`, which holds the first bytes that came
// after the head, still coded.
Reading read_chunked_body(Reader& reader, std::string& body) {
    const std::string first = std::exchange(body, std::string());
    Chunked_decoder decoder;
    Chunked_step step = decode_chunked(decoder, first, body, reader.limits.max_body_size);
    std::size_t piece = first.size();
    while (step.result == Chunked_step::Result::need_more) {
        const Received got = receive(reader, body_time);
        if (got.how != Receive::bytes) return incomplete(got.how);
        piece = got.size;
        step = decode_chunked(decoder, {reader.room.data(), got.size}, body,
                              reader.limits.max_body_size);
    }
    reader.surplus = step.result == Chunked_step::Result::complete && step.consumed < piece;
    return chunked_outcome(step.result);
}

// Reads the body that `request`'s head declares into `body`, which holds what
// came after the head, after a 100 Continue where the client waits for one.
Reading read_body(Reader& reader, const Request& request, std::string& body) {
    if (request.framing == Framing::none) {
        reader.surplus = !body.empty();
        body.clear();  // bytes after a head without a body are no part of it
        return {};
    }
    if (request.framing == Framing::length && request.content_length > reader.limits.max_body_size)
        return {"413 Content Too Large"};
    const bool more_to_come =
        request.framing == Framing::chunked || body.size() < request.content_length;
    if (more_to_come && expects_continue(request))
        (void)send_all(reader.fd, continue_line, reader.limits.send_timeout);
    if (request.framing == Framing::length)
        return read_length_body(reader, request.content_length, body);
    return read_chunked_body(reader, body);
}

}  // namespace

// ---- The close ----

// Whether the client may still be sending once its answer has gone, so that
// the close must linger (drain_before_close): a request answered before it
// was read to its end, or one the client sent more bytes after, or whose last
// receive filled the room (more may wait behind it). A request read whole
// with nothing after it leaves the client nothing to send, and its
// connection closes at once, as nginx's heuristic closes it.
bool client_may_still_send(bool read_to_its_end, bool bytes_after_it, bool room_filled) {
    return !read_to_its_end || bytes_after_it || room_filled;
}

// ---- Answers ----

namespace {

// The answer to `request` once route_for has given its `route`: its
// refusal, a 404 without a route, else the route's text.
Response answer_by_route(const Route* route, const Request& request) {
    if (request.refusal != nullptr) return refusal_response(request.refusal, request);
    if (route == nullptr) return refusal_response("404 Not Found", request);
    std::optional<std::string> body = route->callback(request);
    if (!body) return refusal_response("500 Internal Server Error", request);
    // The page is moved in, not copied: it is the largest allocation a child makes.
    Response response = response_constructor("HTTP/1.1", "200 OK", {});
    response.body = std::move(*body);
    return finish(std::move(response), route->content_type, request);
}

}  // namespace

Response answer_request(const Server& server, const Request& request) {
    return answer_by_route(route_for(server, request), request);
}

Response refusal_response(std::string_view status, const Request& request) {
    return finish(response_constructor("HTTP/1.1", status, refusal_body(status)),
                  default_content_type, request);
}

// ---- One connection ----

int serve_connection(const Server& server, int client_fd, int lifeline,
                     std::chrono::steady_clock::time_point accepted) {
    std::array<char, receive_size> room;
    Reader reader{
        client_fd,    lifeline, server.limits, room, accepted + server.limits.head_timeout,
        std::nullopt, false,    false};
    const auto answer = [&](const Request& request, const Response& response,
                            bool read_to_its_end = false) {
        return send_answer(
            client_fd, server.limits.send_timeout, request, response, room,
            client_may_still_send(read_to_its_end, reader.surplus, reader.room_filled));
    };

    std::string received;
    Head_scan scan;
    const Reading head = read_head(reader, received, scan);
    if (!head.answer) return 0;
    if (head.refusal) return answer(Request{}, refusal_response(*head.refusal, Request{}));

    // The head is cut in place; what came after it goes to the body.
    std::string body = received.substr(scan.size);
    received.resize(scan.size);
    Request request = request_constructor(received.data(), received.size());
    // A refused request, and one no route takes, is answered at once (route_for
    // gives no route for either): its body, if any, is left to the lingering close.
    const Route* route = route_for(server, request);
    if (route == nullptr) {
        const bool read_whole = request.refusal == nullptr && request.framing == Framing::none;
        reader.surplus = !body.empty();
        return answer(request, answer_by_route(route, request), read_whole);
    }

    const Reading read = read_body(reader, request, body);
    if (!read.answer) return 0;
    if (read.refusal) return answer(request, refusal_response(*read.refusal, request));
    request.body = body.c_str();
    request.body_size = body.size();
    return answer(request, answer_by_route(route, request), true);
}

}  // namespace forkserve
