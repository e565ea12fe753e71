// The end-to-end fixture: a scratch directory holding a site, the real server
// started there from this test process, and the server's output files.
#include "site.hpp"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "client.hpp"
#include "namespace.hpp"
#include "process.hpp"

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto start_limit = 10s;   // from spawning the server to its first accepted connection
constexpr auto settle_limit = 10s;  // for the server's children to end
constexpr auto stop_limit = 5s;     // for a program to end after SIGTERM or SIGKILL
constexpr auto run_limit = 20s;     // for a program that Site::run starts
constexpr auto poll_step = 2ms;

// Reads errno, so call it straight after the call that failed, before anything else can overwrite
// the value.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The status at the end of a log line, "GET / -> 404 Not Found\n".
std::string_view logged_status(std::string_view log) {
    constexpr std::string_view arrow = " -> ";
    // Searches from the end, so an arrow inside the target is not mistaken for the one before the
    // status. "GET / -> 404 Not Found\n" has 23 bytes with the arrow at 5, so 23 - 1 - 5 - 4 = 13
    // bytes are kept: "404 Not Found". The result points into `log`, which must outlive it.
    const std::size_t at = log.rfind(arrow);
    if (at == std::string_view::npos || !log.ends_with('\n'))
        throw std::invalid_argument("not a log line: " + std::string(log));
    return log.substr(at + arrow.size(), log.size() - 1 - at - arrow.size());
}

// The lowest CPU this process may run on.
int first_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == -1) fail("sched_getaffinity");
    // CPU 0 may be outside the set this process was given, so the number for taskset is looked up,
    // not assumed.
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) return static_cast<int>(cpu);
    fail("sched_getaffinity: no CPU");
}

}  // namespace

Site::Site(Site_options options) {
    // Comes before the spawn because a child process inherits the network namespace of its parent.
    enter_private_network();
    std::string pattern = (fs::temp_directory_path() / "forkserve-e2e-XXXXXX").string();
    // mkdtemp writes the final name over the X's in `pattern`, so dir_ is set only afterwards. A
    // failure here leaves nothing to remove, which is why it stays outside the try.
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    dir_ = pattern;
    // The destructor does not run for a constructor that throws, so the handler below has to undo
    // the directory and the process itself.
    try {
        if (options.with_public) {
            fs::create_directory(fs::path(dir_) / "public");
            for (const char* name : {"index.html", "clicked.html"})
                fs::copy_file(fs::path(SITE_PAGES) / name, fs::path(dir_) / "public" / name);
        }
        std::vector<std::string> argv;
        // taskset replaces itself with the program it starts, so pid_ is still the server's own
        // pid.
        if (options.one_cpu) argv = {"taskset", "-c", std::to_string(first_cpu())};
        argv.push_back(options.program.empty() ? SERVER_BINARY : options.program);
        argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
        pid_ = spawn(argv, dir_, "server");
        wait_until_listening();
    } catch (...) {
        // The server goes first, since it runs in the directory about to be removed. If it was
        // never spawned, or was already reaped, pid_ is -1 and this does nothing.
        stop_server();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        throw;
    }
}

Site::~Site() {
    // The order matters: children are looked up through the server's pid, so they settle before it
    // is stopped. The reports are searched after the stop, because LeakSanitizer writes at exit,
    // and the files are read before the directory goes.
    EXPECT_TRUE(settle()) << "at the end of the test";
    stop_server();
    expect_no_sanitizer_report();
    if (testing::Test::HasFailure()) {
        std::cerr << "server's stderr:\n"
                  << read_whole(fs::path(dir_) / "server.stderr").substr(0, 4096) << '\n';
    }
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    fs::remove_all(dir_, error);
}

void Site::expect_no_sanitizer_report() const {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_, error)) {
        // Covers server.stderr and the <name>.stderr of every Site::run alike.
        if (entry.path().extension() != ".stderr") continue;
        const std::string text = read_whole(entry.path());
        for (const char* marker : {"AddressSanitizer", "LeakSanitizer", "runtime error"}) {
            if (text.find(marker) != std::string::npos) {
                ADD_FAILURE() << entry.path().filename() << " holds a sanitizer report:\n" << text;
                // One failure per file is enough, as the message already carries the whole text.
                break;
            }
        }
    }
}

std::string Site::page(std::string_view name) const {
    return read_whole(fs::path(dir_) / "public" / name);
}

void Site::write_page(std::string_view name, std::string_view bytes) const {
    std::ofstream out(fs::path(dir_) / "public" / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream buffers, so a failed write may show only at the flush. A file that could not be
    // opened ends up here too.
    if (!out.flush()) throw std::runtime_error("cannot write page " + std::string(name));
}

void Site::remove_page(std::string_view name) const {
    fs::remove(fs::path(dir_) / "public" / name);
}

testing::AssertionResult Site::settle() const {
    const auto deadline = clock_type::now() + settle_limit;
    for (;;) {
        std::vector<Child> left = connection_children(pid_);
        std::erase_if(left, [](const Child& child) { return child.state == 'Z'; });
        if (left.empty()) return testing::AssertionSuccess();
        // Tested after the look at the children, so they are examined at least once, and once more
        // after the last sleep.
        if (clock_type::now() >= deadline) {
            testing::AssertionResult failure = testing::AssertionFailure();
            failure << "the server's children (pid state) still running after "
                    << std::chrono::seconds(settle_limit).count() << " s:";
            for (const Child& child : left) failure << "\n  " << child.pid << ' ' << child.state;
            return failure;
        }
        std::this_thread::sleep_for(poll_step);
    }
}

// Children still running are not counted: with only those left the result is empty at once, though
// they may turn into zombies later. Settle first where that matters.
std::vector<std::string> Site::lasting_zombies() const {
    const auto deadline = clock_type::now() + settle_limit;
    for (;;) {
        std::vector<std::string> zombies;
        for (const Child& child : connection_children(pid_))
            if (child.state == 'Z') zombies.push_back(std::to_string(child.pid));
        if (zombies.empty() || clock_type::now() >= deadline) return zombies;
        std::this_thread::sleep_for(poll_step);
    }
}

std::string Site::next_log() { return take_new("server.stdout", log_taken_); }

std::string Site::next_errors() { return take_new("server.stderr", errors_taken_); }

std::string Site::take_new(std::string_view name, std::size_t& taken) const {
    const std::string text = read_whole(fs::path(dir_) / name);
    // After a first log line of 16 bytes, `taken` is 16 and the next call starts there. The min
    // covers a file that has become shorter than that, where substr would otherwise throw.
    std::string fresh = text.substr(std::min(taken, text.size()));
    taken = text.size();
    return fresh;
}

// `name` must not be "server", whose output files belong to the server and are read by offset.
Finished Site::run(const std::vector<std::string>& argv, std::string_view name) const {
    const pid_t pid = spawn(argv, dir_, name);
    std::optional<int> status = wait_for_exit(pid, run_limit);
    if (!status) {
        // The second wait reaps the killed program, so that its status is known: 128 + 9 = 137 as
        // an exit code.
        kill(pid, SIGKILL);
        status = wait_for_exit(pid, stop_limit);
    }
    const fs::path base = fs::path(dir_) / name;
    return Finished{shell_exit_code(status), read_whole(base.string() + ".stdout"),
                    read_whole(base.string() + ".stderr")};
}

void Site::wait_until_listening() {
    const auto deadline = clock_type::now() + start_limit;
    while (!server_accepts()) {
        // A zero limit only asks whether the server has ended, so a crash at start is reported at
        // once and not after the whole start limit.
        if (wait_for_exit(pid_, 0s)) {
            // The pid is reaped and may be reused, so the constructor's cleanup must not signal
            // it.
            pid_ = -1;
            throw std::runtime_error("the server ended before it listened; its stderr: " +
                                     read_whole(fs::path(dir_) / "server.stderr"));
        }
        if (clock_type::now() >= deadline)
            throw std::runtime_error("the server does not accept connections on port 3000");
        std::this_thread::sleep_for(poll_step);
    }
}

std::optional<int> Site::wait_for_server_exit() {
    const std::optional<int> status = wait_for_exit(pid_, stop_limit);
    // Without a status the server still runs, and keeping pid_ lets the destructor stop it.
    if (status) pid_ = -1;
    return status;
}

void Site::stop_server() {
    // Besides making a second call harmless, this keeps -1 from being used as a pid: kill would
    // take it to mean every process it may signal.
    if (pid_ == -1) return;
    stop(pid_, stop_limit);
    pid_ = -1;
}

void expect_exchange(Site& site, std::string_view request, std::string_view response,
                     std::string_view log) {
    const Reply reply = exchange(request);
    EXPECT_TRUE(same_answer(reply.bytes, response));
    EXPECT_EQ(reply.ending, Ending::clean_close);
    // The log is read only once the children have ended, or the line might not be written yet.
    // next_log also returns lines left unread by earlier requests, so those would fail the
    // comparison here.
    EXPECT_TRUE(site.settle());
    EXPECT_TRUE(same_bytes(site.next_log(), log)) << "in the log";
}

void expect_answers(Site& site, const std::vector<Answer_case>& cases) {
    for (const Answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no page, the expected status is taken from the expected log line, so each case
        // states it once. Pages are read from the site's own copy, so a page the test rewrote is
        // compared in its new form.
        const std::string response =
            c.page ? ok_response(site.page(c.page)) : refusal_response(logged_status(c.log));
        expect_exchange(site, c.request, response, c.log);
    }
}
