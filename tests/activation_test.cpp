/*
 * Checks take_activated_socket(), which takes over a listening socket that a parent such as
 * systemd passes at descriptor 3 and describes in LISTEN_* variables. Each round makes a
 * descriptor, copies it to 3, sets the variables and then compares the returned descriptor and
 * problem text. Three outcomes are told apart: a socket to serve, nothing passed (-1 and no
 * problem), and something passed that cannot be served (-1 and a problem). Descriptor 3 and the
 * environment belong to the whole process, so the fixture saves and restores the first and clears
 * the second.
 */
#include <forkserve/activation.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "forkserve/unique_fd.hpp"

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

constexpr int passed_fd = 3;

// Bound to a free loopback port. With `listening` false it stops after bind, which gives a stream
// socket that cannot accept. An empty Unique_fd reports failure, and the tests assert on it before
// going on.
Unique_fd tcp_socket(bool listening) {
    Unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // port 0: any free one
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1 ||
        (listening && listen(fd.get(), 1) == -1))
        return Unique_fd();
    return fd;
}

// An abstract-namespace Unix socket: nothing to remove from the file system.
Unique_fd unix_listener() {
    Unique_fd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "forkserve-activation-test-" + std::to_string(getpid());
    // Writing starts at the second byte: the first stays zero from the initialisation above, and
    // that leading zero is what makes the name abstract.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // In an abstract name each byte within the length counts, so the length covers the zero byte
    // and the name but not the rest of sun_path. Passing sizeof address would make the trailing
    // zeros part of the name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == -1 ||
        listen(fd.get(), 1) == -1)
        return Unique_fd();
    return fd;
}

Unique_fd pipe_end() {
    int ends[2];
    if (pipe(ends) == -1) return Unique_fd();
    // The read end stays a valid open descriptor without its writer, which is enough for a
    // descriptor that is no socket.
    close(ends[1]);
    return Unique_fd(ends[0]);
}

// Puts a descriptor of the test's choosing at 3, where the protocol passes
// the socket, and gives back whatever the test runner had there.
class Passed : public ::testing::Test {
protected:
    // Asks for the lowest free number from 10 up, well clear of 3. If nothing is open at 3 the
    // call gives -1, saved_ counts as empty, and TearDown closes 3 instead of restoring it.
    void SetUp() override { saved_ = Unique_fd(fcntl(passed_fd, F_DUPFD_CLOEXEC, 10)); }
    void TearDown() override {
        if (saved_) {
            dup2(saved_.get(), passed_fd);
        } else {
            close(passed_fd);
        }
        for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) unsetenv(name);
    }
    // dup2 closes whatever was at 3 first, so each round of a loop replaces the previous round's
    // descriptor. The caller's own descriptor stays open beside the copy.
    static void pass(const Unique_fd& fd) { ASSERT_EQ(dup2(fd.get(), passed_fd), passed_fd); }
    // Sets all three names, so that a later variables_unset() shows they were removed and not
    // merely absent from the start.
    static void set_variables(const std::string& pid, const char* count) {
        setenv("LISTEN_PID", pid.c_str(), 1);
        setenv("LISTEN_FDS", count, 1);
        setenv("LISTEN_FDNAMES", "forkserve.socket", 1);
    }
    static std::string own_pid() { return std::to_string(getpid()); }
    static bool variables_unset() {
        return std::getenv("LISTEN_PID") == nullptr && std::getenv("LISTEN_FDS") == nullptr &&
               std::getenv("LISTEN_FDNAMES") == nullptr;
    }

private:
    Unique_fd saved_;
};

TEST_F(Passed, ServesOneListeningSocketOfEitherFamilyAndHidesItFromPrograms) {
    struct Case {
        const char* family;
        Unique_fd (*make)();
    };
    const Case cases[] = {
        {"TCP", [] { return tcp_socket(true); }},
        {"Unix", unix_listener},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        const Unique_fd listener = c.make();
        ASSERT_TRUE(listener);
        pass(listener);
        // Passed without close-on-exec, as systemd passes it.
        ASSERT_EQ(fcntl(passed_fd, F_SETFD, 0), 0);
        set_variables(own_pid(), "1");
        const Activation passed = take_activated_socket();
        EXPECT_EQ(passed.fd, passed_fd);
        EXPECT_EQ(passed.problem, "");
        // The flag was cleared just before the call, so finding it here means
        // take_activated_socket() set it.
        EXPECT_EQ(fcntl(passed_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_TRUE(variables_unset());
    }
}

TEST_F(Passed, VariablesNotForThisProcessPassNothingAndAreUnsetAnyway) {
    const Unique_fd listener = tcp_socket(true);
    ASSERT_TRUE(listener);
    // A good listener sits at 3 throughout, so the variables alone decide that nothing is taken.
    pass(listener);
    struct Case {
        std::string pid;
        const char* count;
    };
    // The pid has to match as a whole: strtol, for one, would read both the form with a trailing x
    // and the one with a leading blank as this process's pid.
    const Case cases[] = {
        {std::to_string(getppid()), "1"},  // another process's
        {"", "1"},
        {own_pid() + "x", "1"},
        {" " + own_pid(), "1"},
        {"-" + own_pid(), "1"},
        {own_pid(), ""},
        {own_pid(), "0"},
        {own_pid(), "-1"},
        {own_pid(), "one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("LISTEN_PID=" + c.pid + " LISTEN_FDS=" + c.count);
        set_variables(c.pid, c.count);
        const Activation passed = take_activated_socket();
        EXPECT_EQ(passed.fd, -1);
        EXPECT_EQ(passed.problem, "");
        EXPECT_TRUE(variables_unset());
    }
    // The last round's call has already removed the variables, so this call finds none.
    SCOPED_TRACE("no variables at all");
    const Activation passed = take_activated_socket();
    EXPECT_EQ(passed.fd, -1);
    EXPECT_EQ(passed.problem, "");
}

TEST_F(Passed, WhatCannotBeServedIsAProblemNotAFallbackToThePort) {
    struct Case {
        const char* what;
        const char* count;
        Unique_fd (*make)();
        const char* problem;
    };
    // In the first case descriptor 3 is itself a good listener, and the count of 2 alone is the
    // reason to refuse. In the other two the count is right and the descriptor is at fault.
    const Case cases[] = {
        {"two sockets", "2", [] { return tcp_socket(true); },
         "LISTEN_FDS=2: expected one listening socket"},
        {"a bound socket that does not listen", "1", [] { return tcp_socket(false); },
         "the passed descriptor 3 is not a listening stream socket"},
        {"a pipe", "1", pipe_end, "the passed descriptor 3 is not a listening stream socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Unique_fd fd = c.make();
        ASSERT_TRUE(fd);
        pass(fd);
        set_variables(own_pid(), c.count);
        const Activation passed = take_activated_socket();
        EXPECT_EQ(passed.fd, -1);
        EXPECT_EQ(passed.problem, c.problem);
        EXPECT_TRUE(variables_unset());
    }
    SCOPED_TRACE("nothing at descriptor 3");
    // Leaves the number 3 naming no open descriptor while the variables still announce one.
    close(passed_fd);
    set_variables(own_pid(), "1");
    EXPECT_EQ(take_activated_socket().problem,
              "the passed descriptor 3 is not a listening stream socket");
}

}  // namespace
