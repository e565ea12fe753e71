// Confinement from inside a child: each of the host's routes tries one thing
// a confined child must not do, which the confined host refuses and the
// unconfined one does, and the server goes on answering. Then the same on a
// kernel whose Landlock is hidden (one line on stderr, the system call filter
// still applied) and one without seccomp filters (a confined host refused,
// an unconfined one served).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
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

std::string without_landlock_line() {
    return std::string("server: confine: without Landlock (") + std::strerror(ENOSYS) +
           "): files, TCP and signals are confined by the system call filter alone\n";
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
