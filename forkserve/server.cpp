// The server core: the route table, the listening socket and the
// fork-per-connection loop, plus the page loader that handlers use.
#include <forkserve/confine.hpp>
#include <forkserve/server.hpp>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "activation.hpp"
#include "child.hpp"
#include "child_report.hpp"
#include "messages.hpp"
#include "scoreboard.hpp"
#include "supervisor.hpp"
#include "unique_fd.hpp"

namespace forkserve {

namespace {

int sockfd = -1;  // no socket until launch sets one up; 0 would be standard input

// The listen queue as deep as the system allows: every kernel cuts the
// figure down to its own limit (Linux's net.core.somaxconn, 4,096 by
// default), so that a burst of connections waits there instead of being
// dropped and retried by its clients a second later.
constexpr int listen_backlog = std::numeric_limits<int>::max();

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

// The children's lifeline: they watch its read end while their request is
// still coming, and its end of file, when every accepting process has closed
// its write end at a stop (or died), ends them. Close-on-exec, so that no
// program a callback starts holds it open.
int lifeline[2] = {-1, -1};
// With several accepting processes, the one in charge holds the write end of
// this pipe and the accepting ones watch its read end: its end of file, when
// the one in charge has died, stops them as SIGTERM would.
int supervisor_alive[2] = {-1, -1};
// The accepting process takes SIGCHLD and SIGTERM through this descriptor, and
// waits on `wait_fd` for it and the listener together. The signals are
// blocked rather than caught, so that a child has no handler to undo: it
// sets back the host's mask, `host_mask`, in one call. SIGPIPE is blocked too,
// so that a message to a standard error whose reader has gone fails instead
// of ending the server; the child's mask lets it through again.
int signal_fd = -1;
int wait_fd = -1;
sigset_t host_mask;
// Where the children of every accepting process are counted, each in a
// slot of its own: made before the first fork, so that every process shares
// it.
Scoreboard scoreboard;
// Where this accepting process's part of the slots begins: it looks there
// first for a free one, and for the slot of a child it has reaped.
std::size_t first_own_slot = 0;
// The slot of the child being forked, for the child to find its own; none
// for a connection served without one.
std::optional<std::size_t> forked_slot;
// The descriptors a child closes at its start, in one close_range when they
// are numbered one after another (gather_dropped arranges it).
std::vector<int> dropped_in_child;
// Each accepting process's pipe on which its children ask for the
// children's OOM score: the read end its own, the write end every child's
// (the first time a child waits for its client, it writes its pid there).
// Both ends non-blocking: a request is a few bytes, and a full pipe would
// lose one rather than hold a child.
int score_requests[2] = {-1, -1};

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

// Returns a socket listening on `port` on every local IPv4 address. Every
// accepting process takes its connections from this one queue, in the order
// they came: with a socket each (SO_REUSEPORT) the kernel would hash each
// connection to one of them as it comes, whatever the process behind it is
// doing, and the connections of one that had fallen behind its siblings
// would wait while they had none. Ends the process with status 1 on any
// failure.
Unique_fd listen_on_port(const char* port) {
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
    if (!listener) {
        write_error("server: failed to bind to any available socket\n");
        std::exit(1);
    }
    if (listen(listener.get(), listen_backlog) == -1) {
        report_errno("server: listen");
        std::exit(1);
    }
    return listener;
}

// A pipe whose two ends are close-on-exec.
void open_pipe(int (&ends)[2]) {
    if (pipe(ends) == -1 || !add_flags(ends[0], FD_CLOEXEC, 0) ||
        !add_flags(ends[1], FD_CLOEXEC, 0)) {
        report_errno("server: pipe");
        std::exit(1);
    }
}

// The signals the server takes over, blocked before the first fork: SIGTERM,
// whose default action would kill the server with its answers unsent (and
// as the init of a PID namespace would be dropped, which a blocked signal
// never is), SIGCHLD, and SIGPIPE (above).
void block_signals() {
    sigset_t taken;
    sigemptyset(&taken);
    for (const int signal_number : {SIGCHLD, SIGTERM, SIGPIPE}) sigaddset(&taken, signal_number);
    if (sigprocmask(SIG_BLOCK, &taken, &host_mask) == -1) {
        report_errno("sigprocmask");
        std::exit(1);
    }
}

// The listening socket every accepting process shares: the one a service
// manager passed, or else the server's own on `port`. Non-blocking: a
// connection that is gone by the time of the accept must not hold an
// accepting process. Ends the process with status 1 on any failure.
Unique_fd open_listener(const char* port) {
    Activation passed = take_activated_socket();
    if (!passed.problem.empty()) {
        write_error("server: " + passed.problem + "\n");
        std::exit(1);
    }
    // A passed socket is bound and listening already.
    Unique_fd listener = passed.fd != -1 ? Unique_fd(passed.fd) : listen_on_port(port);
    if (!add_flags(listener.get(), 0, O_NONBLOCK)) {
        report_errno("server: fcntl");
        std::exit(1);
    }
    return listener;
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

// Moves `fd` to the lowest free number from `lowest` on, close-on-exec.
void renumber(int& fd, int lowest) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    if (moved == -1) {
        report_errno("server: fcntl");
        std::exit(1);
    }
    ::close(fd);
    fd = moved;
}

// Whether a descriptor has the number `fd`.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Renumbers the server's descriptors from the lowest of them on, `kept` (a
// child keeps them) at the lowest free numbers and `dropped` (a child closes
// them) one after another above every other process's or module's
// descriptor among them (a host's, the confinement's ruleset), which stay
// where they are: a child closes the dropped ones in one close_range, and
// no number is left free among them where the kept ones can fill it.
void arrange_descriptors(const std::vector<int*>& kept, const std::vector<int*>& dropped) {
    std::vector<int*> all = kept;
    all.insert(all.end(), dropped.begin(), dropped.end());
    const auto [low, high] = std::minmax_element(
        all.begin(), all.end(), [](const int* a, const int* b) { return *a < *b; });
    const int first = **low, last = **high;
    int above_others = first;
    for (int fd = first; fd <= last; ++fd)
        if (std::none_of(all.begin(), all.end(), [fd](const int* ours) { return *ours == fd; }) &&
            is_open(fd))
            above_others = fd + 1;
    // Out of the way first, above them all; then each takes the lowest.
    for (int* fd : all) renumber(*fd, last + 1);
    for (int* fd : kept) renumber(*fd, first);
    for (int* fd : dropped) renumber(*fd, above_others);
    dropped_in_child.clear();
    for (const int* fd : dropped) dropped_in_child.push_back(*fd);
}

// Closes the server's descriptors in a child: one call where they are
// numbered one after another, as they nearly always are.
void close_dropped() {
    const auto [low, high] = std::minmax_element(dropped_in_child.begin(), dropped_in_child.end());
    const bool one_range = static_cast<std::size_t>(*high - *low) + 1 == dropped_in_child.size();
#if defined(SYS_close_range)
    if (one_range && syscall(SYS_close_range, *low, *high, 0) == 0) return;
#else
    (void)one_range;
#endif
    for (const int fd : dropped_in_child) ::close(fd);
}

// A confined server's child enters a domain of its own before it reads a
// byte of its request; one that cannot ends without an answer.
void confine_connection_child() {
    const std::string failure = confine_child();
    if (failure.empty()) return;
    write_error("server: " + failure + "\n");
    _exit(1);
}

// Runs in the child: answers one connection and ends the process. The
// server's signals are only blocked, not caught, so the host's mask given
// back leaves a host's callback, and the programs it starts, the signal
// actions they would have anywhere: SIGTERM ends the child at once, a child
// of the callback's own is not reaped behind its back, and SIGPIPE is not
// ignored. A SIGTERM that came since the fork is delivered then.
[[noreturn]] void run_child(const Server& server, Unique_fd client,
                            std::chrono::steady_clock::time_point accepted) {
    (void)sigprocmask(SIG_SETMASK, &host_mask, nullptr);
    close_dropped();
    if (server.confinement) confine_connection_child();
    const std::span<Slot> slots = scoreboard.slots.items();
    const Child_view board{slots, forked_slot ? &slots[*forked_slot] : nullptr};
    const int status = serve_connection(server.limits, server.routes, client.get(), lifeline[0],
                                        accepted, board, score_requests[1]);
    // Not exit: the host's exit handlers and static destructors belong to its
    // own process and would run once per connection. Standard I/O has been
    // flushed with the log line, and a child that answered nothing ran none
    // of the host's code. The connection closes with the process.
    (void)client.release();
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
    if (scoreboard.shared().listener_failure_told.exchange(true)) std::exit(1);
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

// Set once SIGTERM has come, or the process in charge has died.
bool stop_requested = false;
// More than one accepting process: they share the listener, and the bound's
// room is also freed by the others' children, which this one is not told of.
bool several_acceptors = false;
// How often an accepting process at the bound looks whether another's child
// has ended.
constexpr int room_recheck_ms = 10;

// A child reaped: its slot and room given back, and its end reported when a
// signal the server did not send killed it.
void reaped(pid_t child, int status) {
    const Phase was = child_reaped(scoreboard, child, first_own_slot);
    if (!ended_as_asked(status, stop_requested, was == Phase::evicted))
        report_child_end(child, status);
}

void reap_one() {
    int status = 0;
    if (const pid_t child = waitpid(-1, &status, WNOHANG); child > 0) reaped(child, status);
}

// Reaps every finished child; several may end behind one SIGCHLD.
void reap_children() {
    int status = 0;
    for (pid_t child; (child = waitpid(-1, &status, WNOHANG)) > 0;) reaped(child, status);
}

// Takes what the signal descriptor holds: notes a SIGTERM, and reaps the
// children that have ended.
void take_pending_signals() {
    // One read takes them all: each of the two is pending at most once.
    signalfd_siginfo taken[2];
    const ssize_t got = read(signal_fd, taken, sizeof taken);
    for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof taken[0]); ++i)
        if (taken[i].ssi_signo == SIGTERM) stop_requested = true;
    reap_children();
}

// An accepting process whose backlog never empties never waits: after this
// many connections in a row it looks, without waiting, whether a stop has
// been asked for.
constexpr int look_every = 32;

// Whether `pid` is a child of this process's still running: waitid reaps
// nothing with WNOWAIT, and fails for a pid that is not a child.
bool is_running_child(pid_t pid) {
    siginfo_t found{};
    return pid > 0 &&
           waitid(P_PID, static_cast<id_t>(pid), &found, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           found.si_pid == 0;
}

// Raises the OOM score of each child that has asked for the children's, once
// it is known for a running child of this process's: the pids come from the
// children, and a compromised one must not get any other process's score
// raised, the parent's above all.
void take_score_requests() {
    std::array<pid_t, 64> asked{};
    for (;;) {
        const ssize_t got = read(score_requests[0], asked.data(), sizeof asked);
        if (got <= 0) return;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(pid_t); ++i)
            if (is_running_child(asked[i])) raise_oom_score(asked[i]);
    }
}

// What every poll of an accepting process watches, first and in this order:
// its signals, the end of the process in charge, and its children's requests
// for their OOM score.
constexpr std::size_t own_events = 3;
using Own_events = std::span<pollfd, own_events>;
void watch_own_events(Own_events watched) {
    watched[0] = {signal_fd, POLLIN, 0};
    watched[1] = {supervisor_alive[0], POLLIN, 0};
    watched[2] = {score_requests[0], POLLIN, 0};
}

// Takes what a poll found on the descriptors watch_own_events set.
void take_own_events(Own_events watched) {
    if (watched[1].revents != 0) stop_requested = true;
    if (watched[0].revents != 0) take_pending_signals();
    if (watched[2].revents != 0) take_score_requests();
}

// Takes the signals, the end of the process in charge and the children's
// requests for their OOM score that have come meanwhile, without waiting.
void look_for_stop() {
    std::array<pollfd, own_events> watched{};
    watch_own_events(watched);
    if (poll(watched.data(), watched.size(), 0) > 0) take_own_events(watched);
}

// A child is ended to make room only once it has waited this long for its
// request since its connection was accepted: one that has just begun to wait
// most likely has its request on the way, and under a burst of quick
// clients at the bound it would be ended for nothing.
constexpr std::chrono::milliseconds eviction_min_wait{1'000};

// How long until a child may be ended to make room: zero when one may be
// now, none when none is waiting for its request or one is being ended
// already (the next only once the last has been reaped).
std::optional<std::chrono::milliseconds> until_room_can_be_made() {
    if (scoreboard.shared().evictions.load() != 0) return std::nullopt;
    const std::optional<std::size_t> index = longest_waiting(scoreboard);
    if (!index) return std::nullopt;
    const auto waited = std::chrono::steady_clock::now() - accepted_at(scoreboard, *index);
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(eviction_min_wait - waited),
                    std::chrono::milliseconds{0});
}

// At the bound with a connection waiting: ends the child that has waited
// longest for its request, whichever accepting process forked it, so that a
// client who sends its request at once is not kept behind clients who send
// theirs slowly or never. A child that has begun its answer is never chosen,
// nor one that has waited less than eviction_min_wait. Its own accepting
// process reaps it, and so gives its room back.
void make_room() {
    while (until_room_can_be_made() == std::chrono::milliseconds{0}) {
        const std::size_t index = *longest_waiting(scoreboard);
        const std::optional<pid_t> child = claim_for_eviction(scoreboard, index);
        if (!child) continue;  // it answers now, or has ended
        (void)kill(*child, SIGKILL);
        return;
    }
}

// The wait at the bound: every few milliseconds with several accepting
// processes (the others' children are not this one's to hear of), and no
// longer than until a child may be ended to make room.
int room_wait_ms(std::optional<std::chrono::milliseconds> until_room) {
    int timeout = several_acceptors ? room_recheck_ms : -1;
    if (!until_room || until_room->count() == 0) return timeout;
    const int until = static_cast<int>(until_room->count());
    return timeout == -1 ? until : std::min(timeout, until);
}

// Waits until a child may be forked (true) or a stop has been asked for
// (false). The listener is not watched meanwhile, so connections wait in its
// backlog, except while a child could be ended to make room: a connection
// waiting then ends the child that has waited longest for its request. So
// does the connection in hand, when `holding` one: with several accepting
// processes, another may have taken the last room between this one's look
// and its accept. This process's own children say that they have ended
// through the signal descriptor; with several accepting processes, those of
// the others are seen by looking again every few milliseconds.
bool wait_for_room(const Limits& limits, Backoff& backoff, bool holding = false) {
    for (;;) {
        if (stop_requested) return false;
        if (has_room(scoreboard, limits.max_children)) return true;
        const std::optional<std::chrono::milliseconds> until_room = until_room_can_be_made();
        const bool may_make_room = until_room == std::chrono::milliseconds{0};
        if (may_make_room && holding) {
            make_room();
            continue;  // then waits for the child's end, or looks for another
        }
        const bool watch_listener = may_make_room;
        std::array<pollfd, own_events + 1> watched{};
        watch_own_events(Own_events(watched.data(), own_events));
        pollfd& listener = watched.back();
        listener = {sockfd, POLLIN, 0};
        const nfds_t count = own_events + (watch_listener ? 1 : 0);
        const int ready = poll(watched.data(), count, room_wait_ms(until_room));
        if (ready == -1 && errno != EINTR) {
            report_errno("poll");
            pause_before_retry(backoff);
        }
        take_own_events(Own_events(watched.data(), own_events));
        if ((listener.revents & POLLIN) != 0 && !stop_requested) make_room();
    }
}

// Waits until the listener has a connection to accept (true), or a stop has
// been asked for (false); reaps the children that end meanwhile. A failed
// wait is reported and retried after the back-off.
bool wait_for_listener(Backoff& backoff) {
    for (;;) {
        if (stop_requested) return false;
        epoll_event events[4];
        const int ready = epoll_wait(wait_fd, events, 4, -1);
        if (ready == -1) {
            if (errno == EINTR) continue;
            report_errno("epoll_wait");
            pause_before_retry(backoff);
            continue;
        }
        bool listener_ready = false;
        for (int i = 0; i < ready; ++i) {
            const epoll_event& event = events[i];
            if (event.data.fd == signal_fd) {
                take_pending_signals();
            } else if (event.data.fd == supervisor_alive[0]) {
                stop_requested = true;
            } else if (event.data.fd == score_requests[0]) {
                take_score_requests();
            } else {
                if ((event.events & (EPOLLERR | EPOLLHUP)) != 0) listener_failed();
                listener_ready = true;
            }
        }
        if (listener_ready && !stop_requested) return true;
    }
}

// Accepts nothing more: connections still queued are refused when the
// listener closes, or wait for the next server on a socket that a service
// manager holds. The children still waiting for their request see the
// lifeline's end and end; every other child finishes its answer; then the
// process exits 0.
[[noreturn]] void stop_gracefully() {
    ::close(sockfd);
    sockfd = -1;
    ::close(lifeline[1]);
    int status = 0;
    for (pid_t child; (child = waitpid(-1, &status, 0)) != -1 || errno == EINTR;)
        if (child > 0) reaped(child, status);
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

void watch(int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (epoll_ctl(wait_fd, EPOLL_CTL_ADD, fd, &event) == -1) {
        report_errno("server: epoll_ctl");
        std::exit(1);
    }
}

// The signal descriptor, the pipe of the children's requests for their OOM
// score, and the wait on them and the listener, whose descriptors a child
// closes at once with the others (it keeps the pipe's write end). A listener
// shared by several accepting processes wakes one of them for a connection,
// not all.
void prepare_wait() {
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGCHLD);
    sigaddset(&taken, SIGTERM);
    signal_fd = signalfd(-1, &taken, SFD_NONBLOCK | SFD_CLOEXEC);
    wait_fd = epoll_create1(EPOLL_CLOEXEC);
    if (signal_fd == -1 || wait_fd == -1) {
        report_errno("server: signalfd");
        std::exit(1);
    }
    if (pipe2(score_requests, O_NONBLOCK | O_CLOEXEC) == -1) {
        report_errno("server: pipe");
        std::exit(1);
    }
    std::vector<int*> dropped = {&sockfd, &signal_fd, &wait_fd, &lifeline[1], &score_requests[0]};
    if (supervisor_alive[0] != -1) dropped.push_back(&supervisor_alive[0]);
    arrange_descriptors({&lifeline[0], &score_requests[1]}, dropped);
    watch(signal_fd, EPOLLIN);
    watch(score_requests[0], EPOLLIN);
    watch(sockfd, several_acceptors ? EPOLLIN | EPOLLEXCLUSIVE : EPOLLIN);
    if (supervisor_alive[0] != -1) watch(supervisor_alive[0], EPOLLIN);
}

// Leaves the scoreboard's counts and records out of the children this
// process forks. Ends the process with status 1 when the system refuses.
void keep_scoreboard_from_children() {
    if (keep_from_children(scoreboard)) return;
    report_errno("server: madvise");
    std::exit(1);
}

// What a failed accept, with `error`, leads to: nothing for a connection
// gone since the wait or a failure untried by a wait (the wait says first what
// the listener's state is, and the accept is tried again after it); else a
// line, and the back-off's pause for a shortage, or the end of the process
// for an error of the listener's own.
void after_failed_accept(int error, bool waited, Backoff& backoff) {
    if (error == EAGAIN || error == EWOULDBLOCK || !waited) return;
    report_errno("accept");
    if (accept_lacks_resources(error))
        pause_before_retry(backoff);
    else if (!accept_failed_one_connection(error))
        std::exit(1);
}

// The accepting process's loop: accepts each connection and forks its child,
// until SIGTERM. After an accept that gave a connection the backlog is tried
// again at once, without a wait (every look_every connections it looks for a
// stop); each fork is followed by one reap, so that under load the children
// end about as fast as they start, without a wait for their signal.
[[noreturn]] void accept_connections(const Server& server) {
    prepare_wait();
    keep_scoreboard_from_children();
    Backoff backoff;
    bool must_wait = true;
    int in_a_row = 0;  // connections accepted without a wait
    for (;;) {
        if (must_wait)
            in_a_row = 0;
        else if (++in_a_row % look_every == 0)
            look_for_stop();
        if (!wait_for_room(server.limits, backoff)) stop_gracefully();
        if (must_wait && !wait_for_listener(backoff)) stop_gracefully();
        const bool waited = must_wait;
        Unique_fd client = accept_client();
        must_wait = !client;
        if (!client) {
            after_failed_accept(errno, waited, backoff);
            continue;
        }
        // Another accepting process may have taken the last room since the
        // look above: this connection then waits for the next.
        while (!take_room(scoreboard, server.limits.max_children))
            if (!wait_for_room(server.limits, backoff, true)) stop_gracefully();
        // The head's time limit runs from here: the clock is read in the
        // parent, so that a child whose request is there at once reads none.
        const auto accepted = std::chrono::steady_clock::now();
        // Below the bound a slot is free, unless an accepting process was
        // killed between a fork and its record: the connection is then
        // served without one, neither chosen to make room nor counted in
        // the body budget.
        forked_slot = take_slot(scoreboard, first_own_slot, accepted);
        const pid_t pid = fork();
        if (pid == 0) run_child(server, std::move(client), accepted);
        // The parent's copy of the connection closes here; the child holds its own.
        client.reset();
        if (pid == -1) {
            report_errno("fork");
            if (forked_slot) release_slot(scoreboard, *forked_slot);
            release_room(scoreboard);
            // Children that have ended hold their processes until reaped.
            reap_children();
            pause_before_retry(backoff);
            continue;
        }
        if (forked_slot) record_child(scoreboard, *forked_slot, pid);
        backoff = Backoff{};
        reap_one();
        // The children started before, where any wait for this CPU, run
        // before the next accept: the connections then wait in the listen
        // queue, taken in the order they came, and not as children that the
        // scheduler runs in an order of its own; left to accept at will under
        // a burst, the accepting processes fill the run queues with children,
        // lose the CPU to them, and the queue's wait swings with it.
        (void)sched_yield();
    }
}

// Accepting process `index` of `count`: it shares the listener with the
// others, takes its children's slots from its own part of the scoreboard
// first, and stops when the process in charge does, or dies.
[[noreturn]] void become_acceptor(const Server& server, int index, int count) {
    first_own_slot = scoreboard.slots.items().size() * static_cast<std::size_t>(index) /
                     static_cast<std::size_t>(count);
    ::close(supervisor_alive[1]);
    several_acceptors = true;
    accept_connections(server);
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
    const int count = server.limits.acceptors > 0 ? server.limits.acceptors : usable_cpus();
    Unique_fd listener = open_listener(server.port);
    if (!make_scoreboard(scoreboard, static_cast<std::size_t>(server.limits.max_children))) {
        report_errno("server: scoreboard");
        std::exit(1);
    }
    learn_standard_output();
    block_signals();
    if (count > 1) adopt_orphans();
    // Once, here: every child inherits it, where one applied in each child
    // would cost a filter's attach per connection. Before the server's other
    // descriptors, so that the one it keeps for the children's own domains
    // comes below them.
    if (server.confinement) apply_confinement(*server.confinement);
    open_pipe(lifeline);
    if (count > 1) open_pipe(supervisor_alive);
    sockfd = listener.get();
    if (count == 1) {
        (void)listener.release();
        accept_connections(server);
    }
    Supervision supervision;
    supervision.count = count;
    supervision.run = [&server, count](int index) { become_acceptor(server, index, count); };
    supervision.held = {listener.get(), lifeline[1]};
    supervision.board = &scoreboard;
    supervise(supervision);
}

// ---- Page files ----

namespace {

// A page shorter than this is read in one call, with no fstat first. Its
// room is on the stack, and a larger one would reach below the stack pages
// a child has written by then: a page fault more in every child.
constexpr std::size_t small_page = 1024;

// Reads what `file`, a regular file, holds from `offset` to its end as
// fstat gives it; false on failure.
bool read_rest(int file, std::string& text) {
    struct stat info {};
    if (fstat(file, &info) == -1 || !S_ISREG(info.st_mode)) return false;
    const std::size_t size = std::max(static_cast<std::size_t>(info.st_size), text.size());
    std::size_t filled = text.size();
    try {
        text.resize(size);
    } catch (const std::bad_alloc&) {
        write_error("read_file: memory allocation failed.\n");
        return false;
    }
    while (filled < text.size()) {
        const ssize_t got =
            pread(file, text.data() + filled, text.size() - filled, static_cast<off_t>(filled));
        if (got == -1 && errno == EINTR) continue;
        if (got <= 0) return false;
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

std::optional<std::string> read_file(const char* path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer for ever;
    // pread then refuses it (a FIFO has no offset to read at). A regular
    // file's reads are not affected by the flag.
    Unique_fd file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        write_error(std::string("read_file: error opening file: ") + path + "\n");
        return std::nullopt;
    }
    // A page shorter than the room is the whole file, read in one call: a
    // regular file's read falls short only at its end. A read that fills the
    // room, or gives nothing (an empty file, or a device such as /dev/null),
    // is followed by fstat, which says whether it is a regular file and what
    // its size is: a file that grows meanwhile yields its first bytes up to
    // that size, one that shrinks is a short read.
    // The text then takes only the page's own size on the heap.
    std::array<char, small_page> room;
    const ssize_t got = pread(file.get(), room.data(), room.size(), 0);
    std::string text(room.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    if (got > 0 && static_cast<std::size_t>(got) < room.size()) return text;
    if (got == -1 || !read_rest(file.get(), text)) {
        write_error("read_file: error reading file.\n");
        return std::nullopt;
    }
    return text;
}

}  // namespace forkserve
