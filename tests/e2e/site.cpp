// The end-to-end fixture: a scratch directory holding a site, the real server
// started there from this test process, and the server's output files.
#include "site.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "client.hpp"

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto start_limit = 10s;   // from spawning the server to its first accepted connection
constexpr auto settle_limit = 10s;  // for the server's children to end
constexpr auto stop_limit = 5s;     // for the server to end after SIGTERM
constexpr auto run_limit = 20s;     // for a program that Site::run starts
constexpr auto poll_step = 2ms;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The bytes of the file at `path`, as many as can be read: none when it cannot
// be opened, as happens to the stat of a process that has just been reaped.
std::string read_whole(const fs::path& path) {
    std::string bytes;
    const Unique_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(file.get(), buffer, sizeof buffer);
        if (got == -1 && errno == EINTR) continue;
        if (got <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// True when this process now has a network namespace of its own, with lo up;
// false when it may not make one.
bool make_private_network() {
    if (unshare(CLONE_NEWNET) == -1) return false;
    Unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (!fd || ioctl(fd.get(), SIOCGIFFLAGS, &lo) == -1) fail("SIOCGIFFLAGS lo");
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (ioctl(fd.get(), SIOCSIFFLAGS, &lo) == -1) fail("SIOCSIFFLAGS lo");
    return true;
}

// Whether the server could bind port 3000 now: binds it the way the server does.
bool port_is_free() {
    Unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int yes = 1;
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == -1)
        fail("probe socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Starts `argv` in `dir` with standard input from /dev/null and standard
// output and error in <name>.stdout and <name>.stderr there. The program is
// killed if this process dies first, so that a test killed at its time limit
// leaves no server running.
pid_t spawn(const std::vector<std::string>& argv, const std::string& dir, std::string_view name) {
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
    const int out_fd = open(out.c_str(), create, 0644), err_fd = open(err.c_str(), create, 0644);
    if (in_fd == -1 || out_fd == -1 || err_fd == -1 || dup2(in_fd, STDIN_FILENO) == -1 ||
        dup2(out_fd, STDOUT_FILENO) == -1 || dup2(err_fd, STDERR_FILENO) == -1 ||
        chdir(dir.c_str()) == -1 || prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != parent)
        _exit(127);
    execvp(args[0], args.data());
    constexpr std::string_view message = "spawn: exec failed\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message.data(), message.size());
    _exit(127);
}

// Reaps `pid` once it ends within `limit` and returns its wait status.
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

}  // namespace

void enter_private_network() {
    static const bool isolated = make_private_network();
    if (!isolated && !port_is_free()) {
        throw std::runtime_error(
            "port 3000 is taken; run as root so the test can use its own network namespace");
    }
}

Site::Site(Site_options options) {
    enter_private_network();
    std::string pattern = (fs::temp_directory_path() / "forkserve-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    dir_ = pattern;
    try {
        if (options.with_public) {
            fs::create_directory(fs::path(dir_) / "public");
            for (const char* name : {"index.html", "clicked.html"})
                fs::copy_file(fs::path(SITE_PAGES) / name, fs::path(dir_) / "public" / name);
        }
        std::vector<std::string> argv{SERVER_BINARY};
        argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
        pid_ = spawn(argv, dir_, "server");
        wait_until_listening();
    } catch (...) {
        stop_server();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        throw;
    }
}

Site::~Site() {
    settle();
    stop_server();
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_, error)) {
        if (entry.path().extension() != ".stderr") continue;
        const std::string text = read_whole(entry.path());
        for (const char* marker : {"AddressSanitizer", "LeakSanitizer", "runtime error"}) {
            if (text.find(marker) != std::string::npos) {
                ADD_FAILURE() << entry.path().filename() << " holds a sanitizer report:\n" << text;
                break;
            }
        }
    }
    if (testing::Test::HasFailure()) {
        std::cerr << "server's stderr:\n"
                  << read_whole(fs::path(dir_) / "server.stderr").substr(0, 4096) << '\n';
    }
    fs::remove_all(dir_, error);
}

std::string Site::page(std::string_view name) const {
    return read_whole(fs::path(dir_) / "public" / name);
}

void Site::write_page(std::string_view name, std::string_view bytes) const {
    std::ofstream out(fs::path(dir_) / "public" / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write page " + std::string(name));
}

void Site::remove_page(std::string_view name) const {
    fs::remove(fs::path(dir_) / "public" / name);
}

std::vector<std::string> Site::children() const {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid ...", where comm may hold spaces and parentheses
        const std::string stat = read_whole(it->path() / "stat");
        const std::size_t comm_end = stat.rfind(')');
        if (comm_end == std::string::npos) continue;  // the process is gone
        std::istringstream fields(stat.substr(comm_end + 1));
        char state = '?';
        pid_t ppid = 0;
        if (fields >> state >> ppid && ppid == pid_) found.push_back(pid + " " + state);
    }
    return found;
}

bool Site::settle() const {
    const auto deadline = clock_type::now() + settle_limit;
    for (;;) {
        std::vector<std::string> left = children();
        std::erase_if(left, [](const std::string& child) { return child.ends_with(" Z"); });
        if (left.empty()) return true;
        if (clock_type::now() >= deadline) {
            std::string list;
            for (const std::string& child : left) list += "\n  " + child;
            ADD_FAILURE() << "the server's children (pid state) still running after "
                          << std::chrono::seconds(settle_limit).count() << " s:" << list;
            return false;
        }
        std::this_thread::sleep_for(poll_step);
    }
}

std::vector<std::string> Site::lasting_zombies() const {
    const auto deadline = clock_type::now() + settle_limit;
    for (;;) {
        std::vector<std::string> zombies;
        for (const std::string& child : children())
            if (child.ends_with(" Z")) zombies.push_back(child.substr(0, child.find(' ')));
        if (zombies.empty() || clock_type::now() >= deadline) return zombies;
        std::this_thread::sleep_for(poll_step);
    }
}

std::string Site::next_log() { return take_new("server.stdout", log_taken_); }

std::string Site::next_errors() { return take_new("server.stderr", errors_taken_); }

std::string Site::take_new(std::string_view name, std::size_t& taken) const {
    settle();
    const std::string text = read_whole(fs::path(dir_) / name);
    std::string fresh = text.substr(std::min(taken, text.size()));
    taken = text.size();
    return fresh;
}

Finished Site::run(const std::vector<std::string>& argv, std::string_view name) const {
    const pid_t pid = spawn(argv, dir_, name);
    std::optional<int> status = wait_for_exit(pid, run_limit);
    if (!status) {
        kill(pid, SIGKILL);
        status = wait_for_exit(pid, stop_limit);
    }
    const int code = !status              ? -1
                     : WIFEXITED(*status) ? WEXITSTATUS(*status)
                                          : 128 + WTERMSIG(*status);
    const fs::path base = fs::path(dir_) / name;
    return Finished{code, read_whole(base.string() + ".stdout"),
                    read_whole(base.string() + ".stderr")};
}

void Site::wait_until_listening() {
    const auto deadline = clock_type::now() + start_limit;
    while (!server_accepts()) {
        if (wait_for_exit(pid_, 0s)) {
            pid_ = -1;
            throw std::runtime_error("the server ended before it listened; its stderr: " +
                                     read_whole(fs::path(dir_) / "server.stderr"));
        }
        if (clock_type::now() >= deadline)
            throw std::runtime_error("the server does not accept connections on port 3000");
        std::this_thread::sleep_for(poll_step);
    }
}

void Site::stop_server() {
    if (pid_ == -1) return;
    kill(pid_, SIGTERM);
    if (!wait_for_exit(pid_, stop_limit)) {
        kill(pid_, SIGKILL);
        wait_for_exit(pid_, stop_limit);
    }
    pid_ = -1;
}

void expect_exchange(Site& site, std::string_view request, std::string_view response,
                     std::string_view log) {
    const Reply reply = exchange(request);
    EXPECT_TRUE(same_bytes(reply.bytes, response));
    EXPECT_EQ(reply.ending, Ending::clean_close);
    EXPECT_TRUE(same_bytes(site.next_log(), log)) << "in the log";
}

void expect_answers(Site& site, const std::vector<Answer_case>& cases) {
    for (const Answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string response = c.page ? ok_response(site.page(c.page)) : not_found_response;
        expect_exchange(site, c.request, response, c.log);
    }
}
