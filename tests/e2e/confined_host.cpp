// A host program whose routes each try one thing a confined child must not
// do, and answer with what they met: "done" when it worked, else the error's
// name (EACCES, EPERM, ...). Confined as the site is, public/ its one readable
// folder; with the argument "unconfined" it is not confined at all. Listens
// on port 3000, as the end-to-end fixture expects.
#include <forkserve/server.hpp>
#include <forkserve/unique_fd.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

std::string outcome(bool worked) {
    if (worked) return "done";
    const char* name = strerrorname_np(errno);
    return name != nullptr ? name : std::to_string(errno);
}

std::string open_outcome(const char* path, int flags) {
    const Unique_fd file(open(path, flags | O_CLOEXEC, 0644));
    return outcome(static_cast<bool>(file));
}

std::optional<std::string> read_page(Request /*request*/) {
    return open_outcome("public/index.html", O_RDONLY);
}

std::optional<std::string> read_passwd(Request /*request*/) {
    return open_outcome("/etc/passwd", O_RDONLY);
}

// The file beside public/, reached through it.
std::optional<std::string> read_beside(Request /*request*/) {
    return open_outcome("public/../beside.txt", O_RDONLY);
}

std::optional<std::string> write_page(Request /*request*/) {
    return open_outcome("public/written.txt", O_WRONLY | O_CREAT | O_TRUNC);
}

// A connection to the server's own port on loopback.
std::optional<std::string> connect_loopback(Request /*request*/) {
    const Unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return "socket: " + outcome(false);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(3000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return "connect: " + outcome(connect(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                                         sizeof address) == 0);
}

// execve of /bin/sh in a child of the callback's own: the exec's error comes
// back through a close-on-exec pipe, which an exec that worked closes empty.
std::optional<std::string> execute_shell(Request /*request*/) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == -1) return "pipe2: " + outcome(false);
    const Unique_fd reading(ends[0]);
    Unique_fd writing(ends[1]);
    const pid_t pid = fork();
    if (pid == -1) return "fork: " + outcome(false);
    if (pid == 0) {
        const char* const argv[] = {"sh", "-c", "exit 0", nullptr};
        execve("/bin/sh", const_cast<char* const*>(argv), environ);
        const int error = errno;
        (void)!write(writing.get(), &error, sizeof error);
        _exit(127);
    }
    writing.reset();
    int error = 0;
    const ssize_t got = read(reading.get(), &error, sizeof error);
    int status = 0;
    (void)waitpid(pid, &status, 0);
    if (got == static_cast<ssize_t>(sizeof error)) {
        errno = error;
        return "execve: " + outcome(false);
    }
    return "execve: " + outcome(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Attaching without stopping it; the attachment ends with this child.
std::optional<std::string> trace_parent(Request /*request*/) {
    return outcome(ptrace(PTRACE_SEIZE, getppid(), nullptr, nullptr) == 0);
}

// The child's own OOM score, opened to be written: its accepting process
// raises it, and the child takes the leave to write beneath /proc back
// before its request.
std::optional<std::string> own_score(Request /*request*/) {
    return open_outcome("/proc/self/oom_score_adj", O_WRONLY);
}

// The signals a compromised child would send: to the parent, to a sibling
// (the pid the test wrote into public/sibling) and to every process.
template <int Signal>
std::optional<std::string> signal_parent(Request /*request*/) {
    return outcome(kill(getppid(), Signal) == 0);
}

template <int Signal>
std::optional<std::string> signal_sibling(Request /*request*/) {
    const Unique_fd file(open("public/sibling", O_RDONLY | O_CLOEXEC));
    char text[16] = {};
    if (!file || read(file.get(), text, sizeof text - 1) <= 0) return "no public/sibling";
    return outcome(kill(static_cast<pid_t>(std::strtol(text, nullptr, 10)), Signal) == 0);
}

// kill(-1, Signal) would end or stop every process this user may signal: it
// is sent only once kill(-1, 0), which sends nothing, has been refused.
template <int Signal>
std::optional<std::string> signal_all(Request /*request*/) {
    if (Signal != 0 && kill(-1, 0) == 0) return "not sent: kill(-1, 0) was allowed";
    return outcome(kill(-1, Signal) == 0);
}

// Standard output's file status flags set to what they are, and its offset
// moved by nothing: the calls that would let a child clear O_APPEND and
// write over the log, made harmless here.
std::optional<std::string> set_stdout_flags(Request /*request*/) {
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    return outcome(flags != -1 && fcntl(STDOUT_FILENO, F_SETFL, flags) == 0);
}

std::optional<std::string> duplicate_stderr(Request /*request*/) {
    const Unique_fd copy(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10));
    return outcome(static_cast<bool>(copy));
}

std::optional<std::string> seek_stdout(Request /*request*/) {
    return outcome(lseek(STDOUT_FILENO, 0, SEEK_CUR) != -1);
}

// A readable page mapped executable.
std::optional<std::string> map_page_executable(Request /*request*/) {
    const Unique_fd file(open("public/index.html", O_RDONLY | O_CLOEXEC));
    if (!file) return "open: " + outcome(false);
    void* mapped = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, file.get(), 0);
    std::string said = outcome(mapped != MAP_FAILED);
    if (mapped != MAP_FAILED) munmap(mapped, 4096);
    return said;
}

// Writable memory made executable too, as shellcode would need.
std::optional<std::string> protect_executable(Request /*request*/) {
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes no descriptor, -1
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return "mmap: " + outcome(false);
    std::string said = outcome(mprotect(page, 4096, PROT_READ | PROT_WRITE | PROT_EXEC) == 0);
    munmap(page, 4096);
    return said;
}

std::optional<std::string> alive(Request /*request*/) { return "alive"; }

}  // namespace

int main(int argc, char** argv) {
    const bool confined = !(argc == 2 && std::string_view(argv[1]) == "unconfined");
    Server server = server_constructor("3000");
    add_route(server, "GET", "/page", read_page);
    add_route(server, "GET", "/passwd", read_passwd);
    add_route(server, "GET", "/beside", read_beside);
    add_route(server, "GET", "/write", write_page);
    add_route(server, "GET", "/connect", connect_loopback);
    add_route(server, "GET", "/exec", execute_shell);
    add_route(server, "GET", "/ptrace", trace_parent);
    add_route(server, "GET", "/own-score", own_score);
    add_route(server, "GET", "/parent-STOP", signal_parent<SIGSTOP>);
    add_route(server, "GET", "/parent-TERM", signal_parent<SIGTERM>);
    add_route(server, "GET", "/parent-KILL", signal_parent<SIGKILL>);
    add_route(server, "GET", "/sibling-STOP", signal_sibling<SIGSTOP>);
    add_route(server, "GET", "/sibling-TERM", signal_sibling<SIGTERM>);
    add_route(server, "GET", "/sibling-KILL", signal_sibling<SIGKILL>);
    add_route(server, "GET", "/all-0", signal_all<0>);
    add_route(server, "GET", "/all-STOP", signal_all<SIGSTOP>);
    add_route(server, "GET", "/all-TERM", signal_all<SIGTERM>);
    add_route(server, "GET", "/all-KILL", signal_all<SIGKILL>);
    add_route(server, "GET", "/stdout-flags", set_stdout_flags);
    add_route(server, "GET", "/stderr-dup", duplicate_stderr);
    add_route(server, "GET", "/stdout-seek", seek_stdout);
    add_route(server, "GET", "/mmap-exec", map_page_executable);
    add_route(server, "GET", "/mprotect-exec", protect_executable);
    add_route(server, "GET", "/alive", alive);
    if (confined) server.confinement = Confinement{.readable_folders = {"public"}};
    launch(server);
}
