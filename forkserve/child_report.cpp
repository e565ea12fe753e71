// The parent's word on a child that did not end by itself.
#include "child_report.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string_view>
#include <utility>

namespace forkserve {

namespace {

// The names of the signals that end a faulty or killed child; strsignal is
// not safe in a signal handler, and its wording is the C library's.
std::string_view signal_name(int signal_number) {
    static constexpr std::pair<int, std::string_view> names[] = {
        {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"},
        {SIGILL, "SIGILL"},   {SIGSYS, "SIGSYS"},   {SIGKILL, "SIGKILL"}, {SIGTERM, "SIGTERM"},
        {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
        {SIGINT, "SIGINT"},   {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"}, {SIGTRAP, "SIGTRAP"},
    };
    for (const auto& [number, name] : names)
        if (number == signal_number) return name;
    return {};
}

// Writes the digits of `value` at `out` and returns the end.
char* put_number(char* out, long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && count < 24);
    while (count > 0) *out++ = digits[--count];
    return out;
}

char* put_text(char* out, std::string_view text) {
    for (const char c : text) *out++ = c;
    return out;
}

}  // namespace

void report_child_end(pid_t pid, int wait_status) {
    if (!WIFSIGNALED(wait_status)) return;
    const int signal_number = WTERMSIG(wait_status);
    char line[128];
    char* end = put_text(line, "server: child ");
    end = put_number(end, pid);
    end = put_text(end, " was killed by signal ");
    end = put_number(end, signal_number);
    if (const std::string_view name = signal_name(signal_number); !name.empty()) {
        end = put_text(end, " (");
        end = put_text(end, name);
        end = put_text(end, ")");
    }
    *end++ = '\n';
    // One write of a short line, which a pipe takes whole; a failure has
    // nowhere to be reported.
    (void)!write(STDERR_FILENO, line, static_cast<std::size_t>(end - line));
}

bool ended_as_asked(int wait_status, bool stopping, bool evicted) {
    if (!WIFSIGNALED(wait_status)) return false;
    const int signal = WTERMSIG(wait_status);
    return (stopping && signal == SIGTERM) || (evicted && signal == SIGKILL);
}

}  // namespace forkserve
