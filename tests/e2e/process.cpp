// The programs an end-to-end test starts: spawned with their output in
// files, waited for within a limit, stopped by their pid, and their children
// found in /proc.
#include <forkserve/unique_fd.hpp>

#include "process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The pause between two looks in wait_for_exit, so an exit is noticed about this much late at
// worst.
constexpr auto poll_step = 2ms;

// Reads errno, so call it straight after the failed call, before anything else can change it.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// One pass, which may be incomplete. A child reaped after the listing was read has an empty stat
// and is left out.
std::vector<Child> read_children_once(pid_t pid) {
    const std::string self = "/proc/" + std::to_string(pid);
    std::istringstream listing(read_whole(self + "/task/" + std::to_string(pid) + "/children"));
    std::vector<Child> found;
    for (pid_t child = 0; listing >> child;) {
        // "pid (comm) state ...", where comm may hold spaces and parentheses
        const std::string stat = read_whole("/proc/" + std::to_string(child) + "/stat");
        // The last ')' ends comm, since only the state letter and numbers follow it. In "42 (a) b)
        // S 1" it is at index 8, and the state at index 10.
        const std::size_t comm_end = stat.rfind(')');
        if (comm_end == std::string::npos || comm_end + 2 >= stat.size()) continue;  // reaped
        found.push_back({child, stat[comm_end + 2]});
    }
    return found;
}

// The lengths must match too. States are ignored, as a child may go from 'R' to 'S' between reads
// while the set stays the same.
bool same_pids(const std::vector<Child>& a, const std::vector<Child>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Child& x, const Child& y) { return x.pid == y.pid; });
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const std::string& dir, std::string_view name) {
    // Everything that allocates is done before the fork. The pointers refer to the strings in
    // argv.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const std::string base = dir + "/" + std::string(name);
    const std::string out = base + ".stdout", err = base + ".stderr";
    constexpr int create = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == -1) fail("fork");
    if (pid != 0) return pid;
    // The child: only async-signal-safe calls from here to the exec.
    const int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Opened before the chdir, so that a relative `dir` is not applied twice.
    const int out_fd = open(out.c_str(), create, 0644), err_fd = open(err.c_str(), create, 0644);
    // The death signal covers only a parent that dies after prctl. If it died earlier, getppid no
    // longer returns the pid taken before the fork, and the child gives up.
    if (in_fd == -1 || out_fd == -1 || err_fd == -1 || dup2(in_fd, STDIN_FILENO) == -1 ||
        dup2(out_fd, STDOUT_FILENO) == -1 || dup2(err_fd, STDERR_FILENO) == -1 ||
        chdir(dir.c_str()) == -1 || prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != parent)
        _exit(127);
    // Returns only on failure; the message then lands in the .stderr file.
    execvp(args[0], args.data());
    constexpr std::string_view message = "spawn: exec failed\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message.data(), message.size());
    _exit(127);
}

// `pid` must be an unreaped child of this process, or waitpid's ECHILD throws. The status is
// checked before the deadline, so even a zero limit looks once.
std::optional<int> wait_for_exit(pid_t pid, clock_type::duration limit) {
    const auto deadline = clock_type::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got == -1 && errno != EINTR) fail("waitpid");
        if (clock_type::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(poll_step);
    }
}

void stop(pid_t pid, clock_type::duration limit) {
    kill(pid, SIGTERM);
    if (!wait_for_exit(pid, limit)) {
        kill(pid, SIGKILL);
        // SIGKILL cannot be caught, but the zombie must still be reaped. The whole stop may take
        // twice `limit`.
        wait_for_exit(pid, limit);
    }
}

// Death by SIGKILL (9) gives 137; a wait that ran out gives -1, which no exit status can equal.
int shell_exit_code(std::optional<int> status) {
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

std::vector<Child> children_of(pid_t pid) {
    constexpr int attempts = 5;
    std::vector<Child> previous = read_children_once(pid);
    for (int i = 0; i < attempts; ++i) {
        std::vector<Child> current = read_children_once(pid);
        if (same_pids(current, previous)) return current;
        previous = std::move(current);
    }
    // No two successive reads agreed, so the latest is the best guess.
    return previous;
}

std::vector<Child> connection_children(pid_t server) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(server, sizeof set, &set) == -1 || CPU_COUNT(&set) <= 1)
        return children_of(server);
    std::vector<Child> found;
    // The acceptors themselves are left out of the result; only their children count.
    for (const Child& acceptor : children_of(server)) {
        std::vector<Child> its = children_of(acceptor.pid);
        found.insert(found.end(), its.begin(), its.end());
    }
    return found;
}

std::string read_whole(const std::filesystem::path& path) {
    std::string bytes;
    const Unique_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(file.get(), buffer, sizeof buffer);
        if (got == -1 && errno == EINTR) continue;
        // End of file and a read error both end here, with the bytes gathered so far.
        if (got <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}
