// The server core: the route table, the listening socket and the
// fork-per-connection loop, plus the page loader that handlers use.
#include "server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "activation.hpp"
#include "confine.hpp"
#include "response.hpp"
#include "unique_fd.hpp"

int sockfd = -1;  // no socket until launch sets one up; 0 would be standard input

namespace {

constexpr int listen_backlog = 128;
constexpr std::size_t receive_size = 2048;

// Lingering close: how long a child keeps reading what the client still sends.
constexpr std::chrono::milliseconds linger_read_timeout{2'000};
constexpr std::chrono::milliseconds linger_total_timeout{30'000};

// How long a child's last output (the host's buffered text, its log line) may
// wait for standard output to take it. The answer has left by then, so a
// stalled log reader costs only lines; without a limit every child would stay
// blocked in its write, each holding a process, until the reader woke up.
// After the first expiry the timer repeats at the short interval, so a write
// entered just after an expiry is interrupted too.
constexpr std::chrono::milliseconds output_timeout{2'000};
constexpr std::chrono::milliseconds output_retry_interval{100};

// The parent's pause after accept fails for want of descriptors or memory, or
// after a failed fork: 2 ms at first, doubling with each further failure up to
// 256 ms, and back to 2 ms once a connection reaches a child. While a shortage
// lasts that is a handful of error lines a second instead of a spinning CPU
// (the first seven pauses add up to a quarter of a second, then come about
// four a second: some 14 lines in the first two seconds), the waiting
// connections stay queued in the backlog, and service resumes within 256 ms
// of the shortage ending.
constexpr std::chrono::milliseconds backoff_first{2};
constexpr std::chrono::milliseconds backoff_cap{256};

// ---- Messages ----

// Set by the child's output deadline (below) once standard output has had its
// time; only a child's last output runs under that deadline.
volatile std::sig_atomic_t output_timed_out = 0;

// Writes `text` with one write call, so that a line never mixes with the lines
// of other processes writing to the same file, pipe or terminal; only a
// partial write (a full disk, a pipe past its atomic size) needs another.
// Gives up once an output deadline has passed.
void write_whole(int fd, std::string_view text) {
    while (!text.empty() && output_timed_out == 0) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written == -1 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere left to report it
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void write_error(std::string_view text) { write_whole(STDERR_FILENO, text); }

// What perror writes, "prefix: the system's error text\n", but in one write:
// stdio may hand stderr's pieces to the kernel one by one. A fixed buffer,
// because the failure being reported may be a lack of memory.
void report_errno(const char* prefix) {
    const int error = errno;
    char line[256];
    const int length = std::snprintf(line, sizeof line, "%s: %s\n", prefix, std::strerror(error));
    if (length < 0) return;
    write_error({line, std::min(static_cast<std::size_t>(length), sizeof line - 1)});
    errno = error;
}

// Sets the action for `signal_number` to `handler` with `flags`; without
// SA_RESTART an interrupted call returns with EINTR rather than resuming.
// False if the system refuses.
bool set_signal_action(int signal_number, void (*handler)(int), int flags = 0) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    return sigaction(signal_number, &sa, nullptr) == 0;
}

// ---- Listening socket ----

// The sockets the server opens are close-on-exec, so that a program a host's
// callback starts inherits neither the listening socket nor the client's.
// Where the system can, the flag is set as the socket is made, so that no
// fork can come between; elsewhere fcntl sets it just after.

// Adds `descriptor_flags` (FD_CLOEXEC) and `status_flags` (O_NONBLOCK) to
// those `fd` has; false if that fails.
bool add_flags(int fd, int descriptor_flags, int status_flags) {
    const int had_descriptor_flags = fcntl(fd, F_GETFD);
    const int had_status_flags = fcntl(fd, F_GETFL);
    return had_descriptor_flags != -1 && had_status_flags != -1 &&
           fcntl(fd, F_SETFD, had_descriptor_flags | descriptor_flags) != -1 &&
           fcntl(fd, F_SETFL, had_status_flags | status_flags) != -1;
}

// Takes ownership of `fd` and marks it close-on-exec; an empty owner if that fails.
[[maybe_unused]] Unique_fd close_on_exec(int fd) {
    Unique_fd owner(fd);
    if (owner && !add_flags(owner.get(), FD_CLOEXEC, 0)) return Unique_fd();
    return owner;
}

// socket() for one resolved address, close-on-exec.
Unique_fd open_socket(const addrinfo& entry) {
#if defined(SOCK_CLOEXEC)
    return Unique_fd(socket(entry.ai_family, entry.ai_socktype | SOCK_CLOEXEC, entry.ai_protocol));
#else
    return close_on_exec(socket(entry.ai_family, entry.ai_socktype, entry.ai_protocol));
#endif
}

// Reaps every finished child; several may end behind one SIGCHLD. errno is
// restored because the handler may run between a failed call in the parent
// and its report.
void sigchld_handler(int /*signal_number*/) {
    const int saved_errno = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved_errno;
}

// Returns a socket bound to the first entry of `list` that takes it, or an
// empty owner. Each failed step reports itself; a socket of a failed attempt
// is closed before the next one.
Unique_fd bind_first(const addrinfo* list) {
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        Unique_fd candidate = open_socket(*entry);
        if (!candidate) {
            report_errno("server: socket");
            continue;
        }
        const int yes = 1;
        if (setsockopt(candidate.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == -1) {
            report_errno("setsockopt");
            continue;
        }
        if (bind(candidate.get(), entry->ai_addr, entry->ai_addrlen) == -1) {
            report_errno("server: bind");
            continue;
        }
        return candidate;
    }
    return Unique_fd();
}

// Sets sockfd to a socket listening on `port` on every local IPv4 address.
// Ends the process with status 1 on any failure.
void listen_on_port(const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;

    addrinfo* found = nullptr;
    if (const int status = getaddrinfo(nullptr, port, &hints, &found); status != 0) {
        write_error(std::string("getaddrinfo: ") + gai_strerror(status) + "\n");
        std::exit(1);
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
    Unique_fd listener = bind_first(addresses.get());
    addresses.reset();
    if (!listener) {
        write_error("server: failed to bind to any available socket");
        std::exit(1);
    }
    sockfd = listener.release();

    if (listen(sockfd, listen_backlog) == -1) {
        report_errno("server: listen");
        std::exit(1);
    }
}

// The request for a graceful stop: SIGTERM's handler writes a byte into this
// pipe, and the parent waits for its read end together with the listener, so
// that a SIGTERM that comes at any moment, even just before the wait begins,
// ends the wait. Both ends are close-on-exec and non-blocking.
int stop_pipe[2] = {-1, -1};
pid_t parent_pid = 0;

// A child that SIGTERM reaches before it has reset its signals ends as the
// default action would end it: the signal is raised again, with the default
// action, to be delivered as the handler returns.
void sigterm_handler(int signal_number) {
    if (getpid() == parent_pid) {
        const int saved_errno = errno;
        const char byte = 1;
        // A full pipe has said it already.
        (void)!write(stop_pipe[1], &byte, 1);
        errno = saved_errno;
        return;
    }
    // Neither can fail with a valid signal number and action.
    (void)signal(signal_number, SIG_DFL);
    (void)raise(signal_number);
}

// SIGTERM is caught: its default action would kill the parent with its
// answers unsent, and as the init of a PID namespace it would be dropped.
void catch_sigterm() {
    parent_pid = getpid();
    if (pipe(stop_pipe) == -1 || !add_flags(stop_pipe[0], FD_CLOEXEC, O_NONBLOCK) ||
        !add_flags(stop_pipe[1], FD_CLOEXEC, O_NONBLOCK)) {
        report_errno("server: pipe");
        std::exit(1);
    }
    if (!set_signal_action(SIGTERM, sigterm_handler)) {
        report_errno("sigaction");
        std::exit(1);
    }
}

// Sets up sockfd, the reaping of children and the graceful stop. The socket is
// the one a service manager passed, else one listening on `port`. It does not
// block: a connection that is gone by the time of the accept must not hold the
// parent. Ends the process with status 1 on any failure.
void start(const char* port) {
    const Activation passed = take_activated_socket();
    if (!passed.problem.empty()) {
        write_error("server: " + passed.problem + "\n");
        std::exit(1);
    }
    if (passed.fd != -1) {
        sockfd = passed.fd;  // bound and listening already
    } else {
        listen_on_port(port);
    }
    if (!add_flags(sockfd, 0, O_NONBLOCK)) {
        report_errno("server: fcntl");
        std::exit(1);
    }

    // An interrupted call resumes after a child is reaped.
    if (!set_signal_action(SIGCHLD, sigchld_handler, SA_RESTART)) {
        report_errno("sigaction");
        std::exit(1);
    }
    catch_sigterm();
}

// Confines the parent, and so every child, as `confinement` says; what the
// kernel lacks is said in one line. Ends the process with status 1 when it
// cannot be applied.
void apply_confinement(const Confinement& confinement) {
    const Confine_result result = confine(confinement);
    if (!result.shortfall.empty()) write_error("server: " + result.shortfall + "\n");
    if (!result.failure.empty()) {
        write_error("server: " + result.failure + "\n");
        std::exit(1);
    }
}

// ---- Log lines ----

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

// ---- The child's output ----

void on_output_timeout(int /*signal_number*/) { output_timed_out = 1; }

// Bounds the child's writes to standard output while it lives: a write still
// blocked when the timer fires returns early (the handler has no SA_RESTART),
// and output_timed_out tells write_whole to stop retrying. Only the child uses
// SIGALRM, after the host's callback has run. Writes after it, such as a
// failed send's message, are not bounded.
struct Output_deadline {
    Output_deadline() {
        (void)set_signal_action(SIGALRM, on_output_timeout);
        itimerval timer{to_timeval(output_retry_interval), to_timeval(output_timeout)};
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~Output_deadline() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        // Written only when set, so that the common child dirties no page for
        // it: the test is the point, which cppcheck cannot see.
        // cppcheck-suppress duplicateConditionalAssign
        if (output_timed_out != 0) output_timed_out = 0;
    }
    Output_deadline(const Output_deadline&) = delete;
    Output_deadline& operator=(const Output_deadline&) = delete;

    static timeval to_timeval(std::chrono::milliseconds span) {
        return {static_cast<time_t>(span.count() / 1000),
                static_cast<suseconds_t>(span.count() % 1000 * 1000)};
    }
};

// Writes what the host's callback left in stdio's buffers, which the child's
// _exit would drop, and then "method path -> status" and its line end with one
// write, whatever its length, so that the lines of children logging at once
// into one file stay whole (stdio would split a long line at its buffer's
// size). Gives up when standard output has not taken them within output_timeout.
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

    const Output_deadline deadline;
    (void)std::fflush(nullptr);  // a failure has nowhere to be reported
    // A closed or failing standard output loses the line.
    write_whole(STDOUT_FILENO, {line, size});
}

// ---- One request ----

bool is_head(const Request& request) {
    return request.method != nullptr && std::string_view(request.method) == "HEAD";
}

// The route that answers `request`: the exact match, or, for a HEAD that no
// HEAD route takes, the GET route of the same path, since a HEAD must get the
// status and headers its GET would (RFC 9110 9.3.2).
const Route* route_for(const Server& server, const Request& request) {
    if (const Route* route = match_route(server, request.method, request.path)) return route;
    if (is_head(request)) return match_route(server, "GET", request.path);
    return nullptr;
}

// The response before its headers, and the type of its body.
struct Answer {
    Response response;
    std::string_view content_type = default_content_type;  // the 404's and the 500's
};

// The route's text, a 404 or a 500.
Answer answer(const Server& server, const Request& request) {
    const Route* route = route_for(server, request);
    if (route == nullptr) return {response_constructor("HTTP/1.1", "404 Not Found", "Not found")};
    std::optional<std::string> body = route->callback(request);
    if (!body)
        return {
            response_constructor("HTTP/1.1", "500 Internal Server Error", "Internal server error")};
    // The page is moved in, not copied: it is the largest allocation a child makes.
    Answer made{response_constructor("HTTP/1.1", "200 OK", {}), route->content_type};
    made.response.body = std::move(*body);
    return made;
}

// Sends every byte of `text`, resuming after partial sends and interruptions.
bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t sent = send(fd, text.data(), text.size(), 0);
        if (sent == -1) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Closing a socket that still has unread input makes the kernel reset the
// connection, and a reset can destroy the response before the client has read
// it. So, as nginx and Apache do, once the sending side is shut down, discard
// what the client still sends until it closes, within a time limit. `discard`
// takes what is read and thrown away.
void drain_before_close(int fd, std::span<char> discard) {
    using clock = std::chrono::steady_clock;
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

// Reads one request with a single receive and answers it; returns the child's
// exit status, 1 if the send failed. Bytes beyond that receive are never
// parsed. The answer and the end of sending leave before the log line, so a
// slow or stalled standard output can delay or lose a line, never an answer.
int respond(const Server& server, int client_fd) {
    char buf[receive_size + 1];  // room for the NUL after a full receive
    const ssize_t received = recv(client_fd, buf, receive_size, 0);
    if (received <= 0) return 0;  // the client sent nothing: there is nothing to answer
    buf[received] = '\0';

    const Request request = request_constructor(buf);
    const Response response = answer_request(server, request);

    // From here on a send to a reset connection, or a write to a standard
    // output whose reader has gone, must fail with an error instead of killing
    // the child; ignoring SIGPIPE does it for both, and only now, so that the
    // host's callback ran, and started its programs, with the action it had.
    (void)set_signal_action(SIGPIPE, SIG_IGN);
    const bool sent = send_all(client_fd, response_to_string(response));
    const int send_error = errno;
    if (sent) shutdown(client_fd, SHUT_WR);
    log_request(request, response.status);
    if (!sent) {
        errno = send_error;
        report_errno("send content");
        return 1;
    }
    // The request's buffer takes what is discarded: the request is answered,
    // and a child that touches less stack copies fewer pages of it.
    drain_before_close(client_fd, buf);
    return 0;
}

// The signals whose actions the parent sets, back to their defaults: a host's
// callback that waits for a child of its own (popen and pclose, waitpid) must
// not have it reaped by the parent's SIGCHLD handler first, and SIGTERM ends a
// child at once, as it does any process.
void reset_parent_signals() {
    (void)set_signal_action(SIGCHLD, SIG_DFL);
    (void)set_signal_action(SIGTERM, SIG_DFL);
}

// Runs in the child: answers one connection and ends the process.
[[noreturn]] void serve_connection(const Server& server, Unique_fd client) {
    reset_parent_signals();
    ::close(sockfd);
    ::close(stop_pipe[0]);
    ::close(stop_pipe[1]);
    const int status = respond(server, client.get());
    client.reset();
    // Not exit: the host's exit handlers and static destructors belong to its
    // own process and would run once per connection. Standard I/O has been
    // flushed with the log line, and a child that answered nothing ran none
    // of the host's code.
    _exit(status);
}

// Accepts the next connection, close-on-exec (accept4 where the system has it)
// and blocking, though the listener is not: accept4 takes no O_NONBLOCK from
// the listener, but the BSDs' accept does, so there it is cleared.
Unique_fd accept_client() {
#if defined(SOCK_CLOEXEC)
    return Unique_fd(accept4(sockfd, nullptr, nullptr, SOCK_CLOEXEC));
#else
    Unique_fd client = close_on_exec(accept(sockfd, nullptr, nullptr));
    const int flags = client ? fcntl(client.get(), F_GETFL) : -1;
    if (flags == -1 || fcntl(client.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) return Unique_fd();
    return client;
#endif
}

// ---- Back-off ----

// The pause that the next failure in a row waits.
struct Backoff {
    std::chrono::milliseconds next = backoff_first;
};

// Whether a failed accept means the process or the system lacks descriptors or
// memory: retrying at once cannot succeed until something is freed.
bool accept_lacks_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Sleeps for the back-off's pause, the whole of it even when SIGCHLD arrives
// meanwhile, and doubles the next one up to the cap.
void pause_before_retry(Backoff& backoff) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(backoff.next);
    timespec left{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::nanoseconds(backoff.next - seconds).count())};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
    backoff.next = std::min(backoff.next * 2, backoff_cap);
}

// ---- Graceful stop ----

// Waits until the listener has a connection to accept (true) or a stop has
// been asked for (false). A failed wait is reported and retried after the
// back-off.
bool wait_for_connection(Backoff& backoff) {
    pollfd watched[] = {{sockfd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    for (;;) {
        const int ready = poll(watched, 2, -1);
        if (ready > 0) return watched[1].revents == 0;
        if (ready == -1 && errno == EINTR) continue;
        report_errno("poll");
        pause_before_retry(backoff);
    }
}

// Accepts nothing more: connections still queued are refused when the
// listener closes, or wait for the next server on a socket that a service
// manager holds. Then every child finishes its answer, and the parent exits 0.
[[noreturn]] void stop_gracefully() {
    ::close(sockfd);
    sockfd = -1;
    while (waitpid(-1, nullptr, 0) != -1 || errno == EINTR) {
    }
    std::exit(0);
}

}  // namespace

// ---- Route table ----

Server server_constructor(const char* port) { return Server{port, {}, std::nullopt}; }

void add_route(Server& server, std::string_view method, std::string_view path,
               Route_Callback callback, std::string_view content_type) {
    server.routes.push_back(route_constructor(path, method, callback, content_type));
}

const Route* match_route(const Server& server, const char* method, const char* path) {
    if (method == nullptr || path == nullptr) return nullptr;
    for (const Route& route : server.routes)
        if (route.path == path && route.method == method) return &route;
    return nullptr;
}

// ---- Answers ----

Response answer_request(const Server& server, const Request& request) {
    Answer made = answer(server, request);
    // Moved out, so that the return below copies neither the page nor the headers.
    Response response = std::move(made.response);
    response.headers.reserve(3);  // the three below, in one allocation
    add_header(response, "Content-Length", std::to_string(response.body.size()));
    // Clients that do not sniff (text browsers) show an untyped page as its
    // source; browsers that do would render a client's echoed text as HTML.
    add_header(response, "Content-Type", made.content_type);
    // Every connection carries one exchange; an HTTP/1.1 client keeps its
    // connection for another request unless it is told otherwise.
    add_header(response, "Connection", "close");
    if (is_head(request)) response.body.clear();  // the head alone, its Content-Length unchanged
    return response;
}

// ---- Connection loop ----

void launch(Server& server) {
    // What the host has written but stdio still holds would otherwise be
    // copied into every child and written again by each. A failure leaves the
    // text where it was, and is not the server's to report.
    (void)std::fflush(nullptr);
    start(server.port);
    // Once, here: every child inherits it, where one applied in each child
    // would cost a filter's attach per connection.
    if (server.confinement) apply_confinement(*server.confinement);
    Backoff backoff;
    for (;;) {
        if (!wait_for_connection(backoff)) stop_gracefully();
        Unique_fd client = accept_client();
        if (!client) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;  // gone since the wait
            const bool shortage = accept_lacks_resources(errno);
            report_errno("accept");
            if (shortage) pause_before_retry(backoff);
            continue;
        }
        const pid_t pid = fork();
        if (pid == 0) serve_connection(server, std::move(client));
        // The parent's copy of the connection closes here; the child holds its own.
        client.reset();
        if (pid == -1) {
            report_errno("fork");
            pause_before_retry(backoff);
            continue;
        }
        backoff = Backoff{};
    }
}

// ---- Page files ----

std::optional<std::string> read_file(const char* path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer for ever;
    // the regular-file check below then refuses it. A regular file's reads
    // are not affected by the flag.
    Unique_fd file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        write_error(std::string("read_file: error opening file: ") + path + "\n");
        return std::nullopt;
    }
    // The size is taken once, before reading: a file that grows meanwhile
    // yields its first `size` bytes, one that shrinks is a short read. Only a
    // regular file has a size to take this way.
    struct stat info {};
    if (fstat(file.get(), &info) == -1 || !S_ISREG(info.st_mode)) {
        write_error("read_file: error reading file.\n");
        return std::nullopt;
    }
    std::string text;
    try {
        text.resize(static_cast<std::size_t>(info.st_size));
    } catch (const std::bad_alloc&) {
        write_error("read_file: memory allocation failed.\n");
        return std::nullopt;
    }
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = read(file.get(), text.data() + filled, text.size() - filled);
        if (got == -1 && errno == EINTR) continue;
        if (got <= 0) {
            write_error("read_file: error reading file.\n");
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    return text;
}
