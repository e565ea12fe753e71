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
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// The child's own OOM score, opened to be written again: each child writes
// it once, before its request, and then takes the leave to write beneath
// /proc back.
std::optional<std::string> own_score(Request /*request*/) {
    return open_outcome("/proc/self/oom_score_adj", O_WRONLY);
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
    add_route(server, "GET", "/alive", alive);
    if (confined) server.confinement = Confinement{.readable_folders = {"public"}};
    launch(server);
}
