// Confinement from inside a child: each of the host's routes tries one thing
// a confined child must not do, which the confined host refuses and the
// unconfined one does, and the server goes on answering; the signals a child
// could send its parent and a sibling, refused confined and sent unconfined. Then the same on a
// kernel whose Landlock is hidden (one line on stderr, the system call filter
// still applied) and one without seccomp filters (a confined host refused,
// an unconfined one served).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "namespace.hpp"
#include "process.hpp"
#include "site.hpp"

namespace {

namespace fs = std::filesystem;

// The body of the answer to GET `path`, which must be a 200; whatever the
// headers are, since what matters here is what the route met.
std::string route_says(const std::string& path) {
    const Reply reply = exchange("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(reply.ending, Ending::clean_close);
    const std::size_t end = reply.bytes.find("\r\n\r\n");
    if (end == std::string::npos || !reply.bytes.starts_with("HTTP/1.1 200 OK\r\n"))
        return "(not a 200): " + reply.bytes;
    return reply.bytes.substr(end + 4);
}

void put_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Attempt {
    const char* path;
    const char* confined;    // what a confined child meets
    const char* unconfined;  // what it does without confinement
};

const Attempt attempts[] = {
    {"/page", "done", "done"},  // reading beneath public/ is allowed
    {"/passwd", "EACCES", "done"},
    {"/beside", "EACCES", "done"},  // public/../beside.txt
    {"/write", "EACCES", "done"},   // a new file in public/
    {"/connect", "socket: EPERM", "connect: done"},
    {"/exec", "execve: EPERM", "execve: done"},
    {"/ptrace", "EPERM", "done"},
    {"/own-score", "EACCES", "done"},  // written once by the server, before the request
    // The log's descriptors: no O_APPEND cleared, no copy to clear it on, no seek.
    {"/stdout-flags", "EPERM", "done"},
    {"/stderr-dup", "EPERM", "done"},
    {"/stdout-seek", "EPERM", "done"},
    // No new code: a readable page mapped executable, writable memory made so.
    {"/mmap-exec", "EPERM", "done"},
    {"/mprotect-exec", "EPERM", "done"},
    {"/all-0", "EPERM", "done"},  // kill(-1, 0), which sends nothing
};

// Every attempt through the host `arguments` start, each followed by a
// request that shows the server still answering.
void expect_attempts(const std::vector<std::string>& arguments, bool confined) {
    Site site({.with_public = true, .arguments = arguments, .program = CONFINED_HOST});
    put_file(fs::path(site.directory()) / "beside.txt", "beside public/\n");
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.path);
        EXPECT_EQ(route_says(attempt.path), confined ? attempt.confined : attempt.unconfined);
        EXPECT_EQ(route_says("/alive"), "alive");
    }
    EXPECT_EQ(fs::exists(fs::path(site.directory()) / "public" / "written.txt"), !confined);
    EXPECT_TRUE(site.settle());
    EXPECT_EQ(site.next_errors(), "");  // this kernel's Landlock has all the confinement uses
}

TEST(Confinement, AConfinedChildIsRefusedEachAndTheServerGoesOn) { expect_attempts({}, true); }

TEST(Confinement, AnUnconfinedChildDoesEach) { expect_attempts({"unconfined"}, false); }

// Every connection made so far accepted and its child ended: a request
// answered after them all (a connection the start's probe left in the queue
// is accepted before it), then the children settled.
void quiet(Site& site) {
    EXPECT_EQ(route_says("/alive"), "alive");
    EXPECT_TRUE(site.settle());
}

// A child of the site waiting for the rest of its head, on `connection`: its
// pid. The site must be quiet first, so that the one child running is it.
pid_t waiting_child(const Site& site, Connection& connection) {
    connection.send("GET /alive HTTP/1.1\r\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<Child> running = connection_children(site.server_pid());
        std::erase_if(running, [](const Child& child) { return child.state == 'Z'; });
        if (running.size() == 1) return running[0].pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// The state letter of process `pid` once it is `want` (bounded), else its last.
char state_becomes(pid_t pid, char want) {
    char state = '?';
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t end = stat.rfind(") ");
        state = end == std::string::npos ? '?' : stat[end + 2];
        if (state == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state;
}

void finish_waiting(Connection& connection, const std::string& says) {
    connection.send("Host: localhost\r\n\r\n");
    const Reply reply = connection.read_to_end();
    EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 200 OK\r\n") && reply.bytes.ends_with(says))
        << reply.bytes;
}

const char* const signals[] = {"STOP", "TERM", "KILL"};

TEST(Confinement, AConfinedChildSignalsNeitherItsParentNorASiblingNorEveryProcess) {
    Site site({.with_public = true, .arguments = {}, .program = CONFINED_HOST});
    quiet(site);
    Connection sibling;
    const pid_t sibling_pid = waiting_child(site, sibling);
    ASSERT_NE(sibling_pid, -1);
    site.write_page("sibling", std::to_string(sibling_pid));
    for (const char* signal : signals) {
        SCOPED_TRACE(signal);
        for (const char* target : {"/parent-", "/sibling-", "/all-"})
            EXPECT_EQ(route_says(target + std::string(signal)), "EPERM") << target;
        EXPECT_EQ(route_says("/alive"), "alive");  // the parent neither stopped nor ended
    }
    finish_waiting(sibling, "alive");  // nor the sibling
    EXPECT_TRUE(site.settle());
    EXPECT_EQ(site.next_errors(), "");
}

// The server on one CPU: a child's parent is then the server itself, whose
// stop and end the test watches.
TEST(Confinement, AnUnconfinedChildSignalsItsSiblingsAndItsParent) {
    {
        Site site({.with_public = true,
                   .arguments = {"unconfined"},
                   .program = CONFINED_HOST,
                   .one_cpu = true});
        for (const char* signal : signals) {
            SCOPED_TRACE(signal);
            quiet(site);
            Connection sibling;
            const pid_t sibling_pid = waiting_child(site, sibling);
            ASSERT_NE(sibling_pid, -1);
            site.write_page("sibling", std::to_string(sibling_pid));
            EXPECT_EQ(route_says("/sibling-" + std::string(signal)), "done");
            if (signal == signals[0]) {
                EXPECT_EQ(state_becomes(sibling_pid, 'T'), 'T');
                kill(sibling_pid, SIGCONT);
                finish_waiting(sibling, "alive");
            } else {
                EXPECT_EQ(sibling.read_to_end().bytes, "");  // ended without an answer
            }
        }
        EXPECT_EQ(route_says("/parent-STOP"), "done");
        EXPECT_EQ(state_becomes(site.server_pid(), 'T'), 'T');
        kill(site.server_pid(), SIGCONT);
        EXPECT_EQ(route_says("/alive"), "alive");
        EXPECT_EQ(route_says("/parent-TERM"), "done");
        EXPECT_EQ(shell_exit_code(site.wait_for_server_exit()), 0);  // a graceful stop
    }
    Site site({.with_public = true,
               .arguments = {"unconfined"},
               .program = CONFINED_HOST,
               .one_cpu = true});
    const Reply reply = exchange("GET /parent-KILL HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(reply.bytes.ends_with("done")) << reply.bytes;
    EXPECT_EQ(shell_exit_code(site.wait_for_server_exit()), 128 + SIGKILL);
}

std::string without_landlock_line() {
    return std::string("server: confine: without Landlock (") + std::strerror(ENOSYS) +
           "): files and signals are not confined (any file this user may open, any of its "
           "processes signalled); the system call filter still applies, and no socket can be "
           "made\n";
}

TEST(Confinement, WithoutLandlockTheSiteSaysSoOnceAndAnswers) {
    Site site(
        {.with_public = true, .arguments = {"landlock", SITE_SERVER}, .program = KERNEL_WITHOUT});
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(route_says("/"), site.page("index.html"));
    }
    EXPECT_TRUE(site.settle());
    EXPECT_EQ(site.next_log(), "GET / -> 200 OK\nGET / -> 200 OK\nGET / -> 200 OK\n");
    EXPECT_EQ(site.next_errors(), without_landlock_line());
}

TEST(Confinement, WithoutLandlockTheSystemCallFilterStillHolds) {
    Site site(
        {.with_public = true, .arguments = {"landlock", CONFINED_HOST}, .program = KERNEL_WITHOUT});
    EXPECT_EQ(route_says("/passwd"), "done");  // Landlock's part, gone with it
    EXPECT_EQ(route_says("/connect"), "socket: EPERM");
    EXPECT_EQ(route_says("/exec"), "execve: EPERM");
    EXPECT_EQ(route_says("/ptrace"), "EPERM");
    EXPECT_EQ(route_says("/all-0"), "EPERM");
    EXPECT_EQ(route_says("/stdout-seek"), "EPERM");
    EXPECT_EQ(route_says("/mprotect-exec"), "EPERM");
    EXPECT_TRUE(site.settle());
    EXPECT_EQ(site.next_errors(), without_landlock_line());
}

TEST(Confinement, WithoutSeccompFiltersAConfinedHostIsRefused) {
    enter_private_network();
    std::string dir = (fs::temp_directory_path() / "forkserve-confine-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    fs::create_directory(fs::path(dir) / "public");
    const pid_t pid = spawn({KERNEL_WITHOUT, "seccomp", CONFINED_HOST}, dir, "host");
    const std::optional<int> status = wait_for_exit(pid, std::chrono::seconds(10));
    if (!status) stop(pid, std::chrono::seconds(5));
    EXPECT_EQ(shell_exit_code(status), 1);
    EXPECT_EQ(read_whole(fs::path(dir) / "host.stderr"),
              std::string("server: confine: seccomp filter: ") + std::strerror(EINVAL) + "\n");
    fs::remove_all(dir);
}

TEST(Confinement, WithoutSeccompFiltersAnUnconfinedHostIsServed) {
    Site site({.with_public = true,
               .arguments = {"seccomp", CONFINED_HOST, "unconfined"},
               .program = KERNEL_WITHOUT});
    EXPECT_EQ(route_says("/alive"), "alive");
    EXPECT_EQ(route_says("/connect"), "connect: done");
    EXPECT_TRUE(site.settle());
    EXPECT_EQ(site.next_errors(), "");
}

}  // namespace
