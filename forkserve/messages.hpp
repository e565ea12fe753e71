// The server's own output: messages on standard error and the children's log
// lines, each in one write and within a time limit, so that lines never mix
// and a stalled reader never stops the server.
#pragma once

#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace forkserve {

// How long one message may wait for standard error to take it.
inline constexpr std::chrono::milliseconds message_timeout{1'000};

// While it lives, a write that has waited for `timeout` returns early and
// write_whole gives up: SIGALRM interrupts the write (its handler has no
// SA_RESTART). SIGALRM's action and timer are given back as they were when
// it ends. One at a time in a process.
class Write_deadline {
public:
    explicit Write_deadline(std::chrono::milliseconds timeout);
    ~Write_deadline();
    Write_deadline(const Write_deadline&) = delete;
    Write_deadline& operator=(const Write_deadline&) = delete;

private:
    // Kept on the stack, not in a static, so that a child dirties no page for them.
    struct sigaction saved_action_ {};
    itimerval saved_timer_{};
};

// Writes `text` to `fd` with one write call where the system takes it whole,
// resuming after a partial write until a Write_deadline in force has passed.
// False when not all of it was written.
bool write_whole(int fd, std::string_view text);

// Writes `text`, which ends with its line end, on standard error within
// message_timeout.
void write_error(std::string_view text);

// Writes "prefix: the system's error text" for errno and its line end, as
// perror would but in one write, and leaves errno as it was.
void report_errno(const char* prefix);

// Where standard output goes, as far as a write's cost depends on it: a
// regular file or /dev/null (a write never waits and never raises SIGPIPE),
// a socket (send can say both), or anything else (a pipe, a terminal).
enum class Output_kind { file, socket, other };

// Looks once at what standard output is, for standard_output_kind; the
// server does it before its first fork, so that no child pays for it.
void learn_standard_output();
Output_kind standard_output_kind();

// Whether stdio holds text for standard output not yet written: the host's
// own, which the child flushes before its log line.
bool stdio_holds_output();
// `text` as one line of a message can hold it: every byte outside printable
// ASCII, and the backslash, as \xHH, so that no text can forge a line; cut
// after `max_size` bytes of `text`, with "..." to say so.
std::string escaped_for_message(std::string_view text, std::size_t max_size);

// Sets the action for `signal_number` to `handler` with `flags`; without
// SA_RESTART an interrupted call returns with EINTR rather than resuming.
// False if the system refuses.
bool set_signal_action(int signal_number, void (*handler)(int), int flags = 0);

}  // namespace forkserve
