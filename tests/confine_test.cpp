/*
 * Checks a process confinement from the inside. Limits laid on a process stay on it, so each check
 * runs in a forked child, which confines itself, tries some calls and sends back a line of "ok"
 * and error names through a pipe. The unconfined parent compares that line with the expected one,
 * and in some tests looks at the disk as well. The fixture gives each such test a fresh folder
 * tree with a file inside the readable folder and one beside it. In the expected lines, EPERM
 * marks a system call refused as such, while EACCES marks a path or port that Landlock refuses.
 */
#include <forkserve/confine.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "forkserve/unique_fd.hpp"

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

namespace fs = std::filesystem;

TEST(AllowedSystemCalls, HoldNoneOfTheForbidden) {
    const int forbidden[] = {
        SYS_execve,
        SYS_execveat,
        SYS_socket,
        SYS_connect,
        SYS_bind,
        SYS_listen,
        SYS_ptrace,
        SYS_process_vm_readv,
        SYS_process_vm_writev,
        SYS_io_uring_setup,
        SYS_io_uring_enter,
        SYS_io_uring_register,
        SYS_memfd_create,
        SYS_mount,
        SYS_keyctl,
        SYS_bpf,
        SYS_unshare,
        SYS_setns,
        SYS_clone3,
        SYS_open_by_handle_at,
    };
    const std::vector<int>& allowed = allowed_system_calls();
    // An empty list would let the loop below pass without having checked anything.
    ASSERT_FALSE(allowed.empty());
    for (const int call : forbidden) {
        SCOPED_TRACE(call);
        EXPECT_EQ(std::count(allowed.begin(), allowed.end(), call), 0);
    }
}

// What `check` returns in a child of this process confined by `confinement`,
// or the confinement's failure.
std::string in_confined_child(const Confinement& confinement,
                              const std::function<std::string()>& check) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == -1) return "pipe2 failed";
    // Both ends are owned from here on, so the return after a failed fork closes them too.
    Unique_fd reading(ends[0]), writing(ends[1]);
    const pid_t pid = fork();
    if (pid == -1) return "fork failed";
    if (pid == 0) {
        reading.reset();
        // Confining after the fork limits the child alone. The pipe is already open by then, so
        // the report can still be written under the confinement.
        const Confine_result result = confine(confinement);
        // A failed confinement skips the check, so its calls are not tried in an unconfined child
        // and mistaken for results.
        const std::string said = result.failure.empty() ? check() : "failure: " + result.failure;
        (void)!write(writing.get(), said.data(), said.size());
        // _exit leaves out the exit handlers and stream buffers copied from the test process,
        // which would otherwise run or be flushed a second time.
        _exit(0);
    }
    // The parent has to drop its own write end first: while one stays open, the loop below would
    // never see the end of the pipe and would hang.
    writing.reset();
    std::string said;
    char chunk[512];
    for (ssize_t got = 0; (got = read(reading.get(), chunk, sizeof chunk)) > 0;)
        said.append(chunk, static_cast<std::size_t>(got));
    // Waiting comes after the pipe is drained. The other way round, a child whose report overfills
    // the pipe would block in write while the parent blocks here.
    int status = 0;
    (void)waitpid(pid, &status, 0);
    // A child ended by a signal, say for a forbidden call, may have sent a right-looking report
    // before. The added words make the comparison fail all the same.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) said += " (the child did not exit 0)";
    return said;
}

// "ok", or the name of the error the last call failed with.
std::string result_of(bool worked) {
    if (worked) return "ok";
    // errno still belongs to the tested call only if nothing runs between the two, so callers pass
    // the call itself as the argument or take the result before any clean-up.
    const char* name = strerrorname_np(errno);
    return name != nullptr ? name : std::to_string(errno);
}

// Tries only the open, not a read. The temporary descriptor is closed after result_of has
// returned, so closing it cannot disturb errno.
std::string read_result(const fs::path& path) {
    return result_of(static_cast<bool>(Unique_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC))));
}

class Confined : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's in place, so the string must be modifiable,
        // and dir_ takes it only after the call has succeeded.
        std::string pattern = (fs::temp_directory_path() / "forkserve-confine-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "pages" / "inner");
        std::ofstream(dir_ / "pages" / "inner" / "page.html") << "page";
        std::ofstream(dir_ / "beside.html") << "beside";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The base the tests start from: one readable folder, with nothing else granted. A test that
    // needs more copies it and adds to the copy.
    Confinement pages() const {
        return Confinement{.readable_folders = {(dir_ / "pages").string()}};
    }

    fs::path dir_;
};

TEST_F(Confined, ReadsBeneathItsFoldersAndNothingElse) {
    const std::string said = in_confined_child(pages(), [this] {
        DIR* listing = opendir((dir_ / "pages" / "inner").c_str());
        // Taken before closedir, which could change errno.
        const std::string listed = result_of(listing != nullptr);
        if (listing != nullptr) closedir(listing);
        // The path with ".." starts with the readable folder's name but leads to the file beside
        // it, so a check of the path's prefix alone would let it through.
        return read_result(dir_ / "pages" / "inner" / "page.html") + " " + listed + " " +
               read_result(dir_ / "pages" / ".." / "beside.html") + " " +
               read_result("/proc/self/maps") + " " +
               result_of(static_cast<bool>(Unique_fd(open((dir_ / "pages" / "new.html").c_str(),
                                                          O_WRONLY | O_CREAT | O_CLOEXEC, 0644))));
    });
    EXPECT_EQ(said, "ok ok EACCES EACCES EACCES");
    // Looked up by the unconfined parent: the refused open must not have left a file behind.
    EXPECT_FALSE(fs::exists(dir_ / "pages" / "new.html"));
}

TEST_F(Confined, RefusesCallsOffTheListWithEpermAndClone3WithEnosys) {
    const std::string said = in_confined_child(pages(), [] {
        const std::string made_socket =
            result_of(syscall(SYS_socket, AF_INET, SOCK_STREAM, 0) != -1);
        // Plain clone has to stay allowed for fork, so here it is the namespace flag that gets the
        // call refused.
        const std::string new_user =
            result_of(syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0) != -1);
        // A kernel that has clone3 answers a size of 0 with EINVAL, so ENOSYS here comes from the
        // confinement. It is also the error that makes a C library trying clone3 first fall back
        // to clone.
        const std::string clone3 = result_of(syscall(SYS_clone3, nullptr, 0) != -1);
        // getuid cannot fail by itself, so an error here can only be the confinement's.
        const std::string uid = result_of(syscall(SYS_getuid) != -1);
        // Forking still works: the server's children do it.
        const pid_t pid = fork();
        // Leaves at once; otherwise this copy would return from the check too and write a second
        // report into the same pipe.
        if (pid == 0) _exit(0);
        int status = 0;
        const std::string forked =
            result_of(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status));
        return made_socket + " " + new_user + " " + clone3 + " " + uid + " " + forked;
    });
    EXPECT_EQ(said, "EPERM EPERM ENOSYS EPERM ok");
}

TEST_F(Confined, RefusesExecutableMemoryUnlessTheHostAllowsIt) {
    // An anonymous page made executable, then one mapped so.
    const auto make_executable = [] {
        // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes no descriptor, -1
        void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return "mmap: " + result_of(false);
        // Both results are taken before munmap is called, so errno is still that of the tested
        // call. The two steps cover both ways to executable memory: changing a page's protection
        // and mapping it so from the start.
        std::string said = result_of(mprotect(page, 4096, PROT_READ | PROT_EXEC) == 0);
        munmap(page, 4096);
        // cppcheck-suppress invalidFunctionArg ; as above
        page = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        said += " " + result_of(page != MAP_FAILED);
        if (page != MAP_FAILED) munmap(page, 4096);
        return said;
    };
    EXPECT_EQ(in_confined_child(pages(), make_executable), "EPERM EPERM");
    // The second run gets a child of its own, so the refusals of the first do not carry over.
    Confinement allowing = pages();
    allowing.executable_memory = true;
    EXPECT_EQ(in_confined_child(allowing, make_executable), "ok ok");
}

// A child of the confined process in a domain of its own: it cannot signal
// the process it came from, which can still end it.
TEST_F(Confined, AChildInItsOwnDomainCannotSignalItsParentWhichEndsIt) {
    const std::string said = in_confined_child(pages(), [] {
        // The first pipe carries the inner child's result up. Nothing is ever written to the
        // second, which only keeps that child alive until it is killed.
        int ends[2], hold[2];
        if (pipe2(ends, O_CLOEXEC) == -1 || pipe2(hold, O_CLOEXEC) == -1)
            return std::string("pipe2");
        const Unique_fd reading(ends[0]), writing(ends[1]), held(hold[0]), holding(hold[1]);
        const pid_t child = fork();
        if (child == 0) {
            // Adds to the confinement inherited through fork. If it fails, its message travels up
            // in place of the signal's result.
            const std::string failure = confine_child();
            const std::string met =
                failure.empty() ? result_of(kill(getppid(), SIGTERM) == 0) : failure;
            (void)!write(writing.get(), met.data(), met.size());
            char byte = 0;
            (void)!read(held.get(), &byte, 1);  // until the parent ends it
            _exit(0);
        }
        char met[128] = {};
        // This read also sets the order: the kill below comes only once the inner child has tried
        // its own signal and reported.
        const ssize_t got = read(reading.get(), met, sizeof met - 1);
        const std::string ended = result_of(kill(child, SIGKILL) == 0);
        int status = 0;
        (void)waitpid(child, &status, 0);
        return std::string(met, got > 0 ? static_cast<std::size_t>(got) : 0) + " " + ended + " " +
               (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "killed" : "not killed");
    });
    EXPECT_EQ(said, "EPERM ok killed");
}

// A listener on an unused loopback port; its port through `port`.
Unique_fd listener(std::uint16_t& port) {
    Unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port is left at 0, so bind picks a free one and getsockname reads it back. On a failure
    // `port` stays as it was and the empty descriptor tells the caller.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1 ||
        listen(fd.get(), 4) == -1 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == -1)
        return Unique_fd();
    port = ntohs(address.sin_port);
    return fd;
}

std::string connect_result(std::uint16_t port) {
    const Unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return "socket: " + result_of(false);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes a loopback connection from the listener's backlog, so this returns
    // although nobody calls accept.
    return result_of(
        connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
}

TEST_F(Confined, AHostExtendsItWithCallsAndPorts) {
    std::uint16_t database = 0, other = 0;
    // Both ports have a listener, so the refusal of the second cannot be a mere ECONNREFUSED.
    const Unique_fd database_listener = listener(database), other_listener = listener(other);
    ASSERT_TRUE(database_listener && other_listener);
    Confinement confinement = pages();
    // The calls must be on the list before the port rule can matter: without SYS_connect, both
    // ports would fail with EPERM.
    confinement.extra_system_calls = {SYS_socket, SYS_connect, SYS_getuid};
    confinement.connectable_ports = {database};
    const std::string said = in_confined_child(confinement, [database, other] {
        return result_of(syscall(SYS_getuid) != -1) + " " + connect_result(database) + " " +
               connect_result(other);
    });
    EXPECT_EQ(said, "ok ok EACCES");  // the other port is Landlock's to refuse
}

// A writable folder takes new files and folders, writes, truncation and
// removal beneath it; the readable folder beside it and the folder around
// both still take none of them.
TEST_F(Confined, WritesBeneathItsWritableFoldersAndNowhereElse) {
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "old.db") << "old";
    Confinement confinement = pages();
    confinement.writable_folders = {(dir_ / "data").string()};
    const fs::path data = dir_ / "data";
    const std::string said = in_confined_child(confinement, [this, data] {
        const auto made = [](const fs::path& path) {
            return result_of(static_cast<bool>(
                Unique_fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))));
        };
        const std::string created = made(data / "new.db");
        const Unique_fd old(open((data / "old.db").c_str(), O_RDWR | O_CLOEXEC));
        // && stops at the first step that fails, so the error named is that step's. The write
        // needs all 3 bytes taken before the file is cut to 2.
        const std::string written =
            result_of(old && write(old.get(), "new", 3) == 3 && ftruncate(old.get(), 2) == 0);
        // One step after another: the operands of + may be evaluated in any order.
        std::string folder = result_of(mkdir((data / "inner").c_str(), 0755) == 0);
        folder += "," + made(data / "inner" / "x");
        // The file has to go first, since rmdir takes only an empty folder.
        folder += "," + result_of(unlink((data / "inner" / "x").c_str()) == 0);
        folder += "," + result_of(rmdir((data / "inner").c_str()) == 0);
        const std::string removed = result_of(unlink((data / "old.db").c_str()) == 0);
        const std::string fifo = result_of(mkfifo((data / "fifo").c_str(), 0600) == 0);
        const std::string link = result_of(symlink("/etc/passwd", (data / "l").c_str()) == 0);
        const std::string outside = made(dir_ / "pages" / "new.html") + " " +
                                    made(dir_ / "new.db") + " " +
                                    result_of(unlink((dir_ / "beside.html").c_str()) == 0);
        return created + " " + written + " " + folder + " " + removed + " " + fifo + " " + link +
               " " + outside;
    });
    // A FIFO and a link need calls no writable folder allows.
    EXPECT_EQ(said, "ok ok ok,ok,ok,ok ok EPERM EPERM EACCES EACCES EACCES");
    // The parent confirms on disk what the child reported: the allowed creation and removal took
    // place, the refused ones did not.
    EXPECT_TRUE(fs::exists(data / "new.db"));
    EXPECT_FALSE(fs::exists(data / "old.db"));
    EXPECT_FALSE(fs::exists(dir_ / "new.db"));
    EXPECT_TRUE(fs::exists(dir_ / "beside.html"));
}

TEST_F(Confined, AFolderThatIsNotThereIsLeftOutAndAFileIsAFailure) {
    Confinement confinement = pages();
    // The missing folder stands next to one that exists, so the "ok" shows that the remaining
    // folders still take effect.
    confinement.readable_folders.push_back((dir_ / "not-there").string());
    EXPECT_EQ(
        in_confined_child(confinement,
                          [this] { return read_result(dir_ / "pages" / "inner" / "page.html"); }),
        "ok");
    // The check would answer "confined" if a plain file were accepted as a folder. The expected
    // line instead names the file and the text of ENOTDIR.
    const fs::path file = dir_ / "beside.html";
    EXPECT_EQ(in_confined_child(Confinement{.readable_folders = {file.string()}},
                                [] { return std::string("confined"); }),
              "failure: confine: " + file.string() + ": " + std::strerror(ENOTDIR));
}

}  // namespace
