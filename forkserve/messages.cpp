// The server's own output: messages on standard error and the children's log
// lines, each in one write and within a time limit, so that lines never mix
// and a stalled reader never stops the server.
#include "messages.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#endif

namespace forkserve {

namespace {

// After a first expiry the timer repeats at this interval, so that a write
// entered just after an expiry is interrupted too.
constexpr std::chrono::milliseconds retry_interval{100};

// Set once the current write's time is up.
volatile std::sig_atomic_t timed_out = 0;

void on_timeout(int /*signal_number*/) { timed_out = 1; }

// Other until learn_standard_output says more: the kind that takes every care.
Output_kind standard_output = Output_kind::other;

bool is_dev_null(const struct stat& info) {
    return S_ISCHR(info.st_mode) && major(info.st_rdev) == 1 && minor(info.st_rdev) == 3;
}

timeval to_timeval(std::chrono::milliseconds span) {
    return {static_cast<time_t>(span.count() / 1000),
            static_cast<suseconds_t>(span.count() % 1000 * 1000)};
}

}  // namespace

Write_deadline::Write_deadline(std::chrono::milliseconds timeout) {
    struct sigaction sa {};
    sa.sa_handler = on_timeout;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGALRM, &sa, &saved_action_);
    const itimerval timer{to_timeval(retry_interval), to_timeval(timeout)};
    setitimer(ITIMER_REAL, &timer, &saved_timer_);
}

Write_deadline::~Write_deadline() {
    setitimer(ITIMER_REAL, &saved_timer_, nullptr);
    (void)sigaction(SIGALRM, &saved_action_, nullptr);
    // Written only when set, so that the common child dirties no page for it:
    // the test is the point, which cppcheck cannot see.
    // cppcheck-suppress duplicateConditionalAssign
    if (timed_out != 0) timed_out = 0;
}

bool write_whole(int fd, std::string_view text) {
    while (!text.empty() && timed_out == 0) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written == -1 && errno == EINTR) continue;
        if (written <= 0) return false;  // nowhere left to report it
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return text.empty();
}

void write_error(std::string_view text) {
    const int saved_errno = errno;
    const Write_deadline deadline(message_timeout);
    (void)write_whole(STDERR_FILENO, text);
    errno = saved_errno;
}

void report_errno(const char* prefix) {
    // A fixed buffer, because the failure being reported may be a lack of memory.
    const int error = errno;
    char line[256];
    const int length = std::snprintf(line, sizeof line, "%s: %s\n", prefix, std::strerror(error));
    if (length > 0)
        write_error({line, std::min(static_cast<std::size_t>(length), sizeof line - 1)});
    errno = error;
}

void learn_standard_output() {
    struct stat info {};
    const bool known = fstat(STDOUT_FILENO, &info) == 0;
    if (known && (S_ISREG(info.st_mode) || is_dev_null(info)))
        standard_output = Output_kind::file;
    else if (known && S_ISSOCK(info.st_mode))
        standard_output = Output_kind::socket;
    else
        standard_output = Output_kind::other;
}

Output_kind standard_output_kind() { return standard_output; }

bool stdio_holds_output() {
#if __has_include(<stdio_ext.h>)
    return __fpending(stdout) != 0;
#else
    return true;  // unknown: the flush is then always given its time limit
#endif
}

std::string escaped_for_message(std::string_view text, std::size_t max_size) {
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : text.substr(0, max_size)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E && byte != '\\') {
            escaped += c;
        } else {
            escaped.append("\\x")
                .append(1, hex_digits[byte >> 4])
                .append(1, hex_digits[byte & 0x0F]);
        }
    }
    if (text.size() > max_size) escaped += "...";
    return escaped;
}

bool set_signal_action(int signal_number, void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    return sigaction(signal_number, &sa, nullptr) == 0;
}

}  // namespace forkserve
