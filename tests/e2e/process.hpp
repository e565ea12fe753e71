// The programs an end-to-end test starts: spawned with their output in
// files, waited for within a limit, stopped by their pid, and their children
// found in /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Starts `argv` (looked up in PATH) in `dir` with standard input from
// /dev/null and standard output and error in <name>.stdout and <name>.stderr
// there, and returns its pid. The program is killed if this process dies
// first, so that a test killed at its time limit leaves nothing running.
// Throws std::runtime_error when it cannot fork.
pid_t spawn(const std::vector<std::string>& argv, const std::string& dir, std::string_view name);

// Reaps `pid` once it ends within `limit` and returns its wait status;
// nothing if it is still running then.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::steady_clock::duration limit);

// Sends `pid` SIGTERM, and SIGKILL if it has not ended within `limit`, and
// reaps it.
void stop(pid_t pid, std::chrono::steady_clock::duration limit);

// A wait status as a shell gives it: the exit status, 128 + the signal for a
// killed program, -1 for none.
int shell_exit_code(std::optional<int> status);

struct Child {
    pid_t pid;
    char state;  // the letter in /proc/PID/stat: 'R', 'S', 'Z' for a zombie, ...
};

// The children of `pid` now, zombies included until their parent reaps them.
// Read from /proc/PID/task/PID/children (the children of the main thread,
// which for the single-threaded server are all of them) and each child's
// /proc/CHILD/stat, until two reads in a row agree: the kernel builds that
// list while children come and go, and can skip one whose older sibling was
// reaped meanwhile. The stress suite reads the same files the same way
// (harness/procs.py).
std::vector<Child> children_of(pid_t pid);

// The children that answer the connections of the server `server`: its own,
// or where it runs several accepting processes (one per CPU of its affinity
// mask, more than one) those of each of its children.
std::vector<Child> connection_children(pid_t server);

// The bytes of the file at `path`, as many as can be read: none when it cannot
// be opened, as happens to the stat of a process that has just been reaped.
std::string read_whole(const std::filesystem::path& path);
