// The server core: the route table, the listening socket and the
// fork-per-connection loop, plus the page loader that handlers use.
#include "server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "activation.hpp"
#include "response.hpp"
#include "unique_fd.hpp"

int sockfd = -1;  // no socket until launch sets one up; 0 would be standard input

namespace {

constexpr int listen_backlog = 128;
constexpr std::size_t receive_size = 2048;

// Lingering close: how long a child keeps reading what the client still sends.
constexpr std::chrono::milliseconds linger_read_timeout{2'000};
constexpr std::chrono::milliseconds linger_total_timeout{30'000};

// The parent's pause after accept fails for want of descriptors or memory, or
// after a failed fork: 2 ms at first, doubling with each further failure up to
// 256 ms, and back to 2 ms once a connection reaches a child. While a shortage
// lasts that is at most 4 error lines a second instead of a spinning CPU, the
// waiting connections stay queued in the backlog, and service resumes within
// 256 ms of the shortage ending.
constexpr std::chrono::milliseconds backoff_first{2};
constexpr std::chrono::milliseconds backoff_cap{256};

// ---- Messages ----

// Writes `text` with one write call, so that a line never mixes with the lines
// of other processes writing to the same file, pipe or terminal; only a
// partial write (a full disk, a pipe past its atomic size) needs another.
void write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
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

// ---- Listening socket ----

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
        Unique_fd candidate(socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol));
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

// Set by SIGTERM, the request for a graceful stop.
volatile std::sig_atomic_t stop_requested = 0;

void sigterm_handler(int /*signal_number*/) { stop_requested = 1; }

// SIGTERM is caught (the default action would kill the parent with its
// answers unsent, and as the init of a PID namespace it would be dropped) and
// blocked except while the parent waits for a connection: a SIGTERM that comes
// at any other moment is held until that wait begins, so none is lost between
// the look at stop_requested and the wait. Returns the mask to wait with.
sigset_t catch_sigterm() {
    struct sigaction sa {};
    sa.sa_handler = sigterm_handler;
    sigemptyset(&sa.sa_mask);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t waiting;
    if (sigprocmask(SIG_BLOCK, &term, &waiting) == -1 || sigaction(SIGTERM, &sa, nullptr) == -1) {
        report_errno("sigaction");
        std::exit(1);
    }
    sigdelset(&waiting, SIGTERM);
    return waiting;
}

// Sets up sockfd, the reaping of children and the graceful stop. The socket is
// the one a service manager passed, else one listening on `port`. It does not
// block: a connection that is gone by the time of the accept must not hold the
// parent. Ends the process with status 1 on any failure; returns the signal
// mask to wait for connections with.
sigset_t start(const char* port) {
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
    const int flags = fcntl(sockfd, F_GETFL);
    if (flags == -1 || fcntl(sockfd, F_SETFL, flags | O_NONBLOCK) == -1) {
        report_errno("server: fcntl");
        std::exit(1);
    }

    struct sigaction sa {};
    sa.sa_handler = sigchld_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // the blocking accept resumes after a child is reaped
    if (sigaction(SIGCHLD, &sa, nullptr) == -1) {
        report_errno("sigaction");
        std::exit(1);
    }
    return catch_sigterm();
}

// ---- One request ----

// Appends `text` to `out` with every byte outside printable ASCII, and the
// backslash, written as \xHH, so that a request cannot forge log lines.
void append_log_escaped(std::string& out, const char* text) {
    if (text == nullptr) {
        out += '-';
        return;
    }
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    for (const char* c = text; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte >= 0x21 && byte <= 0x7E && byte != '\\') {
            out += *c;
        } else {
            out += "\\x";
            out += hex_digits[byte >> 4];
            out += hex_digits[byte & 0x0F];
        }
    }
}

// Writes "method path -> status" and its line end with one write, whatever its
// length, so that the lines of children logging at once into one file stay
// whole (stdio would split a long line at its buffer's size).
void log_request(const Request& request, const std::string& status) {
    std::string line;
    append_log_escaped(line, request.method);
    line += ' ';
    append_log_escaped(line, request.path);
    line.append(" -> ").append(status).append("\n");
    write_whole(STDOUT_FILENO, line);
}

// The response before its headers: the route's text, a 404 or a 500.
Response answer(const Server& server, const Request& request) {
    const Route* route = match_route(server, request.method, request.path);
    if (route == nullptr) return response_constructor("HTTP/1.1", "404 Not Found", "Not found");
    const std::optional<std::string> body = route->callback(request);
    if (!body) {
        return response_constructor("HTTP/1.1", "500 Internal Server Error",
                                    "Internal server error");
    }
    return response_constructor("HTTP/1.1", "200 OK", *body);
}

// A send to a peer that has reset the connection must fail with an error
// return, not raise a SIGPIPE that would kill the child by a signal, with no
// "send content" message and no exit status of its own. MSG_NOSIGNAL does that
// per send (Linux, the BSDs); where send lacks it, SO_NOSIGPIPE does it for the
// socket (macOS); failing both, the child ignores SIGPIPE, which it can afford,
// as it ends after this one connection.
#if defined(MSG_NOSIGNAL)
constexpr int send_flags = MSG_NOSIGNAL;
bool forbid_sigpipe(int /*fd*/) { return true; }
#elif defined(SO_NOSIGPIPE)
constexpr int send_flags = 0;
bool forbid_sigpipe(int fd) {
    const int yes = 1;
    return setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes) == 0;
}
#else
constexpr int send_flags = 0;
bool forbid_sigpipe(int /*fd*/) { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }
#endif

// Sends every byte of `text`, resuming after partial sends and interruptions.
bool send_all(int fd, std::string_view text) {
    if (!forbid_sigpipe(fd)) return false;
    while (!text.empty()) {
        const ssize_t sent = send(fd, text.data(), text.size(), send_flags);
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
// it. So, as nginx and Apache do, stop writing and discard what the client
// still sends until it closes, within a time limit.
void drain_before_close(int fd) {
    using clock = std::chrono::steady_clock;
    shutdown(fd, SHUT_WR);
    // The total limit runs from the first discarded bytes, so a client that
    // just closes, the common case, costs no clock read (the clock's pages
    // would be faulted in anew in every child).
    std::optional<clock::time_point> deadline;
    char discard[4096];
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
        const ssize_t got = recv(fd, discard, sizeof discard, 0);
        if (got == -1 && errno == EINTR) continue;
        if (got <= 0) return;
        if (!deadline) deadline = clock::now() + linger_total_timeout;
    }
}

// Reads one request with a single receive and answers it. Bytes beyond that
// receive are never parsed. Ends the process with status 1 if the send fails.
void respond(const Server& server, int client_fd) {
    char buf[receive_size + 1];  // room for the NUL after a full receive
    const ssize_t received = recv(client_fd, buf, receive_size, 0);
    if (received <= 0) return;  // the client sent nothing: there is nothing to answer
    buf[received] = '\0';

    const Request request = request_constructor(buf);
    const Response response = answer_request(server, request);
    log_request(request, response.status);

    if (!send_all(client_fd, response_to_string(response))) {
        report_errno("send content");
        std::exit(1);
    }
    drain_before_close(client_fd);
}

// A child is stopped by SIGTERM at once, as any process is: it gets the
// default action back, and then the signal unblocked.
void restore_default_sigterm() {
    signal(SIGTERM, SIG_DFL);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
}

// Runs in the child: answers one connection and ends the process.
[[noreturn]] void serve_connection(const Server& server, Unique_fd client) {
    restore_default_sigterm();
    ::close(sockfd);
    respond(server, client.get());
    client.reset();
    std::exit(0);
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
// been asked for (false). SIGTERM is let in only inside ppoll, which it
// interrupts. A failed wait is reported and retried after the back-off.
bool wait_for_connection(const sigset_t& waiting, Backoff& backoff) {
    pollfd listener{sockfd, POLLIN, 0};
    while (stop_requested == 0) {
        if (ppoll(&listener, 1, nullptr, &waiting) > 0) return true;
        if (errno == EINTR) continue;
        report_errno("poll");
        pause_before_retry(backoff);
    }
    return false;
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

Server server_constructor(const char* port) { return Server{port, {}}; }

void add_route(Server& server, std::string_view method, std::string_view path,
               Route_Callback callback) {
    server.routes.push_back(route_constructor(path, method, callback));
}

const Route* match_route(const Server& server, const char* method, const char* path) {
    if (method == nullptr || path == nullptr) return nullptr;
    for (const Route& route : server.routes)
        if (route.path == path && route.method == method) return &route;
    return nullptr;
}

// ---- Answers ----

Response answer_request(const Server& server, const Request& request) {
    Response response = answer(server, request);
    add_header(response, "Content-Length", std::to_string(response.body.size()));
    // Every connection carries one exchange; an HTTP/1.1 client keeps its
    // connection for another request unless it is told otherwise.
    add_header(response, "Connection", "close");
    if (request.method != nullptr && std::string_view(request.method) == "HEAD")
        response.body.clear();  // the answer's head alone, its Content-Length unchanged
    return response;
}

// ---- Connection loop ----

void launch(Server& server) {
    const sigset_t waiting = start(server.port);
    Backoff backoff;
    for (;;) {
        if (!wait_for_connection(waiting, backoff)) stop_gracefully();
        Unique_fd client(accept(sockfd, nullptr, nullptr));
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
    Unique_fd file(open(path, O_RDONLY | O_CLOEXEC));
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
