// The server core: the route table, the listening socket and the
// fork-per-connection loop, plus the page loader that handlers use.
#include <forkserve/confine.hpp>
#include <forkserve/server.hpp>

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
#include <atomic>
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
#include "child.hpp"
#include "child_report.hpp"
#include "messages.hpp"
#include "scoreboard.hpp"
#include "unique_fd.hpp"

namespace forkserve {

namespace {

int sockfd = -1;  // no socket until launch sets one up; 0 would be standard input

// As long a queue as the system allows: at the bound on children a waiting
// connection sits there while the parent makes room, and one that found the
// queue full would have its SYN dropped and come back only a second later.
constexpr int listen_backlog = SOMAXCONN;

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

// The parent's wake-up: SIGTERM's handler, and SIGCHLD's while the parent
// waits for room for a child, write a byte into this pipe, and the parent
// waits for its read end together with the listener, so that a signal that
// comes at any moment, even just before the wait begins, ends the wait. Both
// ends are close-on-exec and non-blocking.
int wake_pipe[2] = {-1, -1};
// The children's lifeline: they watch its read end while their request is
// still coming, and its end of file, when the parent closes the write end at
// a stop (or dies), ends them. Close-on-exec, so that no program a callback
// starts holds it open.
int lifeline[2] = {-1, -1};
pid_t parent_pid = 0;
volatile std::sig_atomic_t stop_requested = 0;
// Children forked and not yet reaped; the handler lowers it.
std::atomic<int> live_children{0};
static_assert(std::atomic<int>::is_always_lock_free, "the SIGCHLD handler changes it");
// Set while the parent is at the bound on children and about to wait for one
// to end, the only wait that a child's end must cut short through the pipe:
// any other wait watches the listener, which a child's end does not concern.
volatile std::sig_atomic_t waiting_for_room = 0;
// Which child is where: made before the first fork, so that every child shares its slots.
Scoreboard scoreboard;
// The slot of the child being forked, for the child to find its own.
std::size_t forked_slot = 0;
// The child last ended to make room (one at a time): its SIGKILL is the
// parent's own doing, not a crash to report.
std::atomic<pid_t> evicted_child{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the SIGCHLD handler reads it");

void wake_parent() {
    const char byte = 1;
    // A full pipe has said it already.
    (void)!write(wake_pipe[1], &byte, 1);
}

// Reports a reaped child killed by a signal; not a SIGTERM once the server
// is stopping, which a stop of the server's whole process group sends to
// every child, nor the SIGKILL of a child ended to make room.
void report_reaped(pid_t child, int status) {
    if (stop_requested != 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) return;
    if (child == evicted_child.load() && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return;
    report_child_end(child, status);
}

// Reaps every finished child; several may end behind one SIGCHLD. errno is
// restored because the handler may run between a failed call in the parent
// and its report.
void sigchld_handler(int /*signal_number*/) {
    const int saved_errno = errno;
    int status = 0;
    for (pid_t child; (child = waitpid(-1, &status, WNOHANG)) > 0;) {
        note_reaped(scoreboard, child);
        live_children.fetch_sub(1);
        report_reaped(child, status);
    }
    if (waiting_for_room != 0) wake_parent();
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
        write_error("server: failed to bind to any available socket\n");
        std::exit(1);
    }
    sockfd = listener.release();

    if (listen(sockfd, listen_backlog) == -1) {
        report_errno("server: listen");
        std::exit(1);
    }
}

// A child that SIGTERM reaches before it has reset its signals ends as the
// default action would end it: the signal is raised again, with the default
// action, to be delivered as the handler returns.
void sigterm_handler(int signal_number) {
    if (getpid() == parent_pid) {
        const int saved_errno = errno;
        stop_requested = 1;
        wake_parent();
        errno = saved_errno;
        return;
    }
    // Neither can fail with a valid signal number and action.
    (void)signal(signal_number, SIG_DFL);
    (void)raise(signal_number);
}

// A pipe whose two ends are close-on-exec and, with `non_blocking`, non-blocking.
void open_pipe(int (&ends)[2], bool non_blocking) {
    const int status = non_blocking ? O_NONBLOCK : 0;
    if (pipe(ends) == -1 || !add_flags(ends[0], FD_CLOEXEC, status) ||
        !add_flags(ends[1], FD_CLOEXEC, status)) {
        report_errno("server: pipe");
        std::exit(1);
    }
}

// The signals the parent takes over. SIGTERM is caught: its default action
// would kill the parent with its answers unsent, and as the init of a PID
// namespace it would be dropped. SIGPIPE is ignored: a message to a standard
// error whose reader has gone must fail, not end the server. An interrupted
// call resumes after a child is reaped.
void take_signals() {
    parent_pid = getpid();
    open_pipe(wake_pipe, true);
    open_pipe(lifeline, false);
    if (!set_signal_action(SIGCHLD, sigchld_handler, SA_RESTART) ||
        !set_signal_action(SIGTERM, sigterm_handler) || !set_signal_action(SIGPIPE, SIG_IGN)) {
        report_errno("sigaction");
        std::exit(1);
    }
}

// Sets up sockfd, the reaping of children and the graceful stop. The socket is
// the one a service manager passed, else one listening on `port`. It does not
// block: a connection that is gone by the time of the accept must not hold the
// parent. Ends the process with status 1 on any failure.
void start(const Server& server) {
    const Activation passed = take_activated_socket();
    if (!passed.problem.empty()) {
        write_error("server: " + passed.problem + "\n");
        std::exit(1);
    }
    if (passed.fd != -1) {
        sockfd = passed.fd;  // bound and listening already
    } else {
        listen_on_port(server.port);
    }
    if (!add_flags(sockfd, 0, O_NONBLOCK)) {
        report_errno("server: fcntl");
        std::exit(1);
    }
    take_signals();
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

// The signals whose actions the parent sets, back to their defaults: a host's
// callback that waits for a child of its own (popen and pclose, waitpid) must
// not have it reaped by the parent's SIGCHLD handler first, SIGTERM ends a
// child at once, as it does any process, and the programs a callback starts
// get the SIGPIPE and SIGALRM they would get anywhere.
void reset_parent_signals() {
    for (const int signal_number : {SIGCHLD, SIGTERM, SIGPIPE, SIGALRM})
        (void)set_signal_action(signal_number, SIG_DFL);
}

// A confined server's child enters a domain of its own before it reads a
// byte of its request; one that cannot ends without an answer.
void confine_connection_child() {
    const std::string failure = confine_child();
    if (failure.empty()) return;
    write_error("server: " + failure + "\n");
    _exit(1);
}

// Runs in the child: answers one connection and ends the process.
[[noreturn]] void run_child(const Server& server, Unique_fd client,
                            std::chrono::steady_clock::time_point accepted) {
    reset_parent_signals();
    for (const int fd : {sockfd, wake_pipe[0], wake_pipe[1], lifeline[1]}) ::close(fd);
    raise_oom_score();
    if (server.confinement) confine_connection_child();
    const std::span<Slot> slots = scoreboard.slots.items();
    const int status = serve_connection(server.limits, server.routes, client.get(), lifeline[0],
                                        accepted, Child_view{slots, &slots[forked_slot]});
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

// Whether a failed accept concerns the one connection it would have given:
// the client gave up, or, as accept(2) says of Linux, a network error that is
// to be retried like EAGAIN. Any other error is the listener's own, and no
// retry can mend it.
bool accept_failed_one_connection(int error) {
    switch (error) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:  // a firewall rule refused it
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
#if defined(ENONET)
        case ENONET:
#endif
            return true;
        default:
            return false;
    }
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

// ---- The parent's wait and its stop ----

// A listener that has failed or was shut down by another holder of the
// socket accepts nothing ever again: the server says so once and ends, so
// that a service manager can start it anew.
[[noreturn]] void listener_failed() {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) {
        errno = error;
        report_errno("server: listening socket");
    } else {
        write_error("server: listening socket: hung up\n");
    }
    std::exit(1);
}

void empty_wake_pipe() {
    char bytes[64];
    while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

// Whether a child may be forked now. At the bound, the flag for SIGCHLD's
// handler is raised before the count is read again, so that a child that
// ends from here on wakes the wait that follows.
bool room_for_child(const Limits& limits) {
    if (live_children.load() < limits.max_children) return true;
    waiting_for_room = 1;
    const bool room = live_children.load() < limits.max_children;
    if (room) waiting_for_room = 0;
    return room;
}

// At the bound with a connection waiting: ends the child that has waited
// longest for its request, so that a client who sends its request at once is
// not kept behind clients who send theirs slowly or never. A child that has
// begun its answer is never chosen. One at a time: the next only once the
// last has been reaped.
void make_room() {
    if (scoreboard.evictions != 0) return;
    while (const std::optional<std::size_t> index = longest_waiting(scoreboard)) {
        if (!claim_for_eviction(scoreboard, *index)) continue;  // it answers now
        const pid_t child = scoreboard.entries.items()[*index].pid;
        evicted_child.store(child);
        (void)kill(child, SIGKILL);
        return;
    }
}

// Whether a child can be ended to make room at the bound: none is being
// ended already, and one is still waiting for its request.
bool room_can_be_made() {
    free_reaped(scoreboard);
    return scoreboard.evictions == 0 && longest_waiting(scoreboard).has_value();
}

// Waits until the listener has a connection to accept and a child may be
// forked for it (true), or a stop has been asked for (false). After an
// accept that gave a connection (`backlog_may_hold_more`) the backlog is
// tried again at once, without a wait. At the bound on children the listener
// is not watched, so connections wait in its backlog. A failed wait is
// reported and retried after the back-off.
// Waits for the wake-up pipe, and for the listener too with
// `watch_listener`; returns the listener's events, or -1 when the wait
// failed (reported, after the back-off) or was interrupted. `at_bound`: the
// parent is at the bound on children, its flag for SIGCHLD's handler raised.
int wait_once(bool watch_listener, bool at_bound, Backoff& backoff) {
    pollfd watched[] = {{wake_pipe[0], POLLIN, 0}, {sockfd, POLLIN, 0}};
    const int ready = poll(watched, watch_listener ? 2 : 1, -1);
    if (at_bound) waiting_for_room = 0;  // written only at the bound: each write copies the page
    if (ready == -1) {
        if (errno != EINTR) {
            report_errno("poll");
            pause_before_retry(backoff);
        }
        return -1;
    }
    if (watched[0].revents != 0) empty_wake_pipe();
    return watched[1].revents;
}

bool wait_for_connection(const Limits& limits, Backoff& backoff, bool backlog_may_hold_more) {
    for (;;) {
        if (stop_requested != 0) return false;
        const bool room = room_for_child(limits);
        if (room && backlog_may_hold_more) return true;
        // At the bound the listener is watched only while a child could be
        // ended for a waiting connection: else it would wake the wait at once.
        const bool watch_listener = room || room_can_be_made();
        const int listener = wait_once(watch_listener, !room, backoff);
        if (listener == -1) continue;
        if (!room) {
            if ((listener & POLLIN) != 0) make_room();
            continue;
        }
        if ((listener & (POLLERR | POLLHUP | POLLNVAL)) != 0) listener_failed();
        if ((listener & POLLIN) != 0 && stop_requested == 0) return true;
    }
}

// Accepts nothing more: connections still queued are refused when the
// listener closes, or wait for the next server on a socket that a service
// manager holds. The children still waiting for their request see the
// lifeline's end and end; every other child finishes its answer; then the
// parent exits 0.
[[noreturn]] void stop_gracefully() {
    ::close(sockfd);
    sockfd = -1;
    ::close(lifeline[1]);
    int status = 0;
    for (pid_t child; (child = waitpid(-1, &status, 0)) != -1 || errno == EINTR;)
        if (child > 0) report_reaped(child, status);
    std::exit(0);
}

// Ends the program when `mistake` says what makes a route unusable: one line
// naming the function and the route, before the server listens.
void refuse_mistaken_route(std::string_view function, std::string_view method,
                           std::string_view path, std::string_view mistake) {
    if (mistake.empty()) return;
    write_error(std::string(function) + ": " + escaped_for_message(method, 64) + " " +
                escaped_for_message(path, 200) + ": " + std::string(mistake) + "\n");
    std::exit(1);
}

}  // namespace

// ---- Route table ----

Server server_constructor(const char* port) { return Server{port, {}, Limits{}, std::nullopt}; }

void add_route(Server& server, std::string_view method, std::string_view path,
               Route_Callback callback, std::string_view content_type) {
    refuse_mistaken_route(
        "add_route", method, path,
        callback == nullptr ? "the callback is null" : route_mistake(method, path, content_type));
    server.routes.push_back(route_constructor(path, method, callback, content_type));
}

void add_handler(Server& server, std::string_view method, std::string_view path, Handler handler) {
    refuse_mistaken_route(
        "add_handler", method, path,
        handler ? route_mistake(method, path, default_content_type) : "the handler is empty");
    Route route = route_constructor(path, method, nullptr, default_content_type);
    route.handler = std::move(handler);
    server.routes.push_back(std::move(route));
}

const Route* match_route(const Server& server, std::string_view method, std::string_view path) {
    return match_route(server.routes, method, path);
}

const Route* match_route(const Server& server, const char* method, const char* path) {
    if (method == nullptr || path == nullptr) return nullptr;
    return match_route(server.routes, std::string_view(method), std::string_view(path));
}

const Route* route_for(const Server& server, const Request& request) {
    return route_for(server.routes, request);
}

// ---- Connection loop ----

int listening_socket() { return sockfd; }

void launch(Server& server) {
    if (const std::string fault = limits_fault(server.limits); !fault.empty()) {
        write_error("server: " + fault + "\n");
        std::exit(1);
    }
    // What the host has written but stdio still holds would otherwise be
    // copied into every child and written again by each. A failure leaves the
    // text where it was, and is not the server's to report.
    (void)std::fflush(nullptr);
    start(server);
    if (!make_scoreboard(scoreboard,
                         static_cast<std::size_t>(std::max(server.limits.max_children, 1)))) {
        report_errno("server: scoreboard");
        std::exit(1);
    }
    // Once, here: every child inherits it, where one applied in each child
    // would cost a filter's attach per connection.
    if (server.confinement) apply_confinement(*server.confinement);
    Backoff backoff;
    bool accepted_one = false;
    for (;;) {
        const bool waited = !accepted_one;
        if (!wait_for_connection(server.limits, backoff, accepted_one)) stop_gracefully();
        Unique_fd client = accept_client();
        accepted_one = static_cast<bool>(client);
        if (!client) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) continue;  // gone since the wait
            // Untried by a wait: the wait says first what the listener's state is.
            if (!waited) continue;
            report_errno("accept");
            if (accept_lacks_resources(error))
                pause_before_retry(backoff);
            else if (!accept_failed_one_connection(error))
                std::exit(1);
            continue;
        }
        // The head's time limit runs from here: the clock is read in the
        // parent, so that a child whose request is there at once reads none.
        const auto accepted = std::chrono::steady_clock::now();
        const std::optional<std::size_t> slot = take_slot(scoreboard);
        if (!slot) continue;  // cannot be: a slot is free below the bound
        forked_slot = *slot;
        const pid_t pid = fork();
        if (pid == 0) run_child(server, std::move(client), accepted);
        // The parent's copy of the connection closes here; the child holds its own.
        client.reset();
        if (pid == -1) {
            release_slot(scoreboard, *slot);
            report_errno("fork");
            pause_before_retry(backoff);
            continue;
        }
        record_child(scoreboard, *slot, pid, accepted);
        live_children.fetch_add(1);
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

}  // namespace forkserve
