// Several accepting processes under one in charge: it starts them, starts
// again one that dies, passes a stop on and ends when all have ended.
#include "supervisor.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "child_report.hpp"
#include "messages.hpp"

namespace forkserve {

namespace {

using clock = std::chrono::steady_clock;

// An accepting process that lived less than this is started again only
// after as long: one that dies at once costs a line a second, not a spin.
constexpr std::chrono::seconds quick_death{1};

struct Acceptor_slot {
    pid_t pid = 0;  // 0 while not running
    clock::time_point started{};
    clock::time_point restart_at{};  // while not running and not stopping
};

struct Supervisor {
    const Supervision& supervision;
    std::vector<Acceptor_slot> slots;
    bool stopping = false;
    int exit_status = 0;
};

void start_slot(Supervisor& supervisor, int index) {
    const pid_t pid = fork();
    if (pid == 0) {
        supervisor.supervision.run(index);
        std::_Exit(1);  // run ends through exit; this is never reached
    }
    Acceptor_slot& slot = supervisor.slots[static_cast<std::size_t>(index)];
    if (pid == -1) {
        report_errno("server: fork of an accepting process");
        slot.restart_at = clock::now() + quick_death;
        return;
    }
    slot.pid = pid;
    slot.started = clock::now();
}

// Closes the held sockets and passes SIGTERM on to every accepting process.
void stop_all(Supervisor& supervisor, int exit_status) {
    if (supervisor.stopping) return;
    supervisor.stopping = true;
    supervisor.exit_status = exit_status;
    for (const int fd : supervisor.supervision.held) ::close(fd);
    for (const Acceptor_slot& slot : supervisor.slots)
        if (slot.pid != 0) (void)kill(slot.pid, SIGTERM);
}

std::string how_it_ended(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// One ended process: an accepting one, or a child of one that had died
// before it (this process is their subreaper).
void ended(Supervisor& supervisor, pid_t pid, int status) {
    const auto found = std::find_if(supervisor.slots.begin(), supervisor.slots.end(),
                                    [pid](const Acceptor_slot& slot) { return slot.pid == pid; });
    if (found == supervisor.slots.end()) {
        const Phase was = child_reaped(*supervisor.supervision.board, pid, 0);
        if (!ended_as_asked(status, supervisor.stopping, was == Phase::evicted))
            report_child_end(pid, status);
        return;
    }
    found->pid = 0;
    if (supervisor.stopping) return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
        stop_all(supervisor, 1);  // it has said why on standard error
        return;
    }
    const bool quick = clock::now() - found->started < quick_death;
    write_error("server: accepting process " + std::to_string(pid) + " " + how_it_ended(status) +
                "; starting another" + (quick ? " in a second\n" : "\n"));
    found->restart_at = quick ? clock::now() + quick_death : clock::now();
}

void reap(Supervisor& supervisor) {
    int status = 0;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) ended(supervisor, pid, status);
}

// Starts the slots whose time has come; returns how long until the next is due.
std::optional<std::chrono::milliseconds> restart_due(Supervisor& supervisor) {
    std::optional<std::chrono::milliseconds> next;
    for (std::size_t i = 0; i < supervisor.slots.size(); ++i) {
        Acceptor_slot& slot = supervisor.slots[i];
        if (slot.pid != 0 || supervisor.stopping) continue;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(slot.restart_at - clock::now());
        if (left.count() <= 0) {
            start_slot(supervisor, static_cast<int>(i));
            if (slot.pid != 0) continue;
        }
        const auto wait = std::max(left, std::chrono::milliseconds{1});
        next = next ? std::min(*next, wait) : wait;
    }
    return next;
}

bool any_running(const Supervisor& supervisor) {
    return std::any_of(supervisor.slots.begin(), supervisor.slots.end(),
                       [](const Acceptor_slot& slot) { return slot.pid != 0; });
}

// Waits for SIGCHLD or SIGTERM, at most `timeout` when one is given.
int wait_for_signal(std::optional<std::chrono::milliseconds> timeout) {
    sigset_t awaited;
    sigemptyset(&awaited);
    sigaddset(&awaited, SIGCHLD);
    sigaddset(&awaited, SIGTERM);
    if (!timeout) return sigwaitinfo(&awaited, nullptr);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*timeout);
    const timespec limit{static_cast<time_t>(seconds.count()),
                         static_cast<long>(std::chrono::nanoseconds(*timeout - seconds).count())};
    return sigtimedwait(&awaited, nullptr, &limit);
}

}  // namespace

int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == -1) return 1;
    return std::max(CPU_COUNT(&set), 1);
}

void adopt_orphans() { (void)prctl(PR_SET_CHILD_SUBREAPER, 1); }

void supervise(const Supervision& supervision) {
    Supervisor supervisor{supervision,
                          std::vector<Acceptor_slot>(static_cast<std::size_t>(supervision.count))};
    for (int i = 0; i < supervision.count; ++i) start_slot(supervisor, i);
    for (;;) {
        const auto next = restart_due(supervisor);
        if (supervisor.stopping && !any_running(supervisor)) {
            // The children of accepting processes that died are awaited too.
            while (waitpid(-1, nullptr, 0) != -1 || errno == EINTR) {
            }
            std::exit(supervisor.exit_status);
        }
        if (wait_for_signal(next) == SIGTERM) stop_all(supervisor, 0);
        reap(supervisor);
    }
}

}  // namespace forkserve
