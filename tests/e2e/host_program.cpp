// A host program on the core whose callbacks use the process as a host's own
// code would: they start programs with popen and wait for them with pclose,
// list the descriptors such a program inherits, and write to stdout through
// stdio; and handlers that throw, crash and tell the client's address. Before launch it registers
// an exit handler and leaves a line in stdio's buffer. Listens on port 3000, as the end-to-end
// fixture expects.
#include <forkserve/inputs.hpp>
#include <forkserve/server.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

// Runs `command` through popen and returns its output and what pclose says
// of it: "status N" for its exit status, or pclose's error.
std::string run_program(const char* command) {
    // The shell is the point: a host's callback that starts a program this way.
    FILE* pipe = popen(command, "r");  // NOLINT(cert-env33-c)
    if (pipe == nullptr) return std::string("popen: ") + std::strerror(errno);
    std::string output;
    char chunk[512];
    for (std::size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        output.append(chunk, got);
    const int status = pclose(pipe);
    if (status == -1) return output + "pclose: " + std::strerror(errno);
    if (!WIFEXITED(status)) return output + "pclose: not an exit";
    return output + "status " + std::to_string(WEXITSTATUS(status));
}

std::optional<std::string> popen_route(Request /*request*/) {
    return run_program("echo from the program; exit 7");
}

// What a started program holds open: one line per descriptor of the shell
// that popen starts, the target its /proc link names (the descriptor the glob
// read the folder with is gone by then, hence the silenced failure).
std::optional<std::string> descriptors_route(Request /*request*/) {
    return run_program("for fd in /proc/$$/fd/*; do readlink \"$fd\"; done 2>/dev/null; exit 0");
}

std::optional<std::string> print_route(Request /*request*/) {
    std::printf("printed by a callback\n");  // left in stdio's buffer: stdout is a file
    return "printed";
}

void at_exit() {
    constexpr char line[] = "host: the exit handler ran\n";
    (void)!write(STDERR_FILENO, line, sizeof line - 1);
}

// A handler whose database is down, one whose child crashes, and one that
// says who its client is.
Response throwing_handler(const Request& /*request*/) { throw std::runtime_error("db down"); }

// abort, as a failed assertion ends a process: a SIGSEGV would be taken by
// AddressSanitizer's own handler in the sanitized build.
Response crashing_handler(const Request& /*request*/) { std::abort(); }

Response peer_handler(const Request& request) { return reply(200, peer_address(request)); }

}  // namespace

int main() {
    if (std::atexit(at_exit) != 0) return 2;
    std::printf("host: before launch\n");  // still buffered when launch forks
    Server server = server_constructor("3000");
    add_route(server, "GET", "/popen", popen_route);
    add_route(server, "GET", "/descriptors", descriptors_route);
    add_route(server, "GET", "/print", print_route);
    add_handler(server, "GET", "/throw", throwing_handler);
    add_handler(server, "GET", "/crash", crashing_handler);
    add_handler(server, "GET", "/peer", peer_handler);
    launch(server);
}
