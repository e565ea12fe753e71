// Confinement: what the server's processes can still reach once the parent
// listens, applied once in the parent and inherited by every child it forks,
// each child then entering a further domain of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace forkserve {

// What a confined server may still do besides answering its clients and
// writing its log. The defaults allow nothing more: no file can be opened, no
// socket made, no program started.
struct Confinement {
    // Folders beneath which files may be opened for reading (and listed),
    // absolute or relative to the working directory at the time of confine.
    // Nothing else on the file system can be opened, written, made or
    // removed. A folder that does not exist then is left out, so nothing
    // beneath it can be read even once it is made; one replaced by a rename
    // is no longer the folder the rule names.
    std::vector<std::string> readable_folders{};
    // System call numbers (SYS_socket, SYS_connect, ...) allowed besides
    // allowed_system_calls(): what a host's callbacks need beyond the server.
    std::vector<int> extra_system_calls{};
    // TCP ports a process may connect to (a database's); with none, connect
    // and bind are refused on TCP where the kernel's Landlock covers them.
    std::vector<std::uint16_t> connectable_ports{};
    // Whether memory may be mapped or made executable (mmap or mprotect with
    // PROT_EXEC). Off, no new code can run in a confined process, only the
    // program's own: a JIT, or a library loaded with dlopen after launch,
    // needs it on.
    bool executable_memory = false;
    // Folders beneath which files and folders may be read, made, written,
    // truncated, renamed and removed (a database's, a spool's), named as
    // readable_folders are and left out as they are when missing. No device,
    // FIFO, socket or symbolic link can be made there. Naming one also
    // allows the system calls that make, truncate, rename and remove files
    // (mkdir, unlink, ftruncate, rename and their *at forms), which Landlock
    // confines to these folders. Everywhere else the file system stays as
    // the other fields say.
    std::vector<std::string> writable_folders{};
};

// What confine did.
struct Confine_result {
    // Why the confinement could not be applied, as "what: error"; empty when
    // it was. The process may be partly confined then, and should end.
    std::string failure;
    // What this kernel lacks and the confinement does without, as one line's
    // text (no newline); empty when every part was applied.
    std::string shortfall;
};

// Confines the calling thread, and every process it forks from then on, for
// good: no new privileges; Landlock as `confinement` says, as far as the
// kernel's Landlock ABI reaches (none at all, or an older ABI, is a
// shortfall); signals and abstract Unix sockets scoped to these processes
// where the ABI has that; then a seccomp filter that fails every system call
// outside allowed_system_calls() and confinement.extra_system_calls with
// EPERM, and, whatever the list holds, fcntl's F_SETFL and F_DUPFD and lseek
// on standard output and error, kill(-1, ...), and executable memory unless
// confinement.executable_memory. A kernel without seccomp filters, or
// another architecture than x86-64, is a failure. Other threads of the
// process are confined by seccomp but not by Landlock: call it while the
// process has one thread.
Confine_result confine(const Confinement& confinement);

// The OOM score of a connection's child that waits: the highest, so that when
// memory runs out the kernel ends a child, the largest first, and never the
// parent while a child is left.
inline constexpr std::string_view child_oom_score_adj = "1000";

// In an accepting process: raises the oom_score_adj of `process`, a child
// that waits for its client, to child_oom_score_adj, where /proc lets it (a
// confined parent's domain allows that file to be written).
void raise_oom_score(pid_t process);

// Confines a connection's child further, just after fork, before it reads
// its request: a Landlock domain of its own beneath the one confine made, so
// that it can signal no process outside it (not the parent, not a sibling),
// reach no abstract Unix socket of theirs, and open no file for writing,
// /proc's included, so that it changes no process's OOM score. Without
// scoping where the kernel lacks it (confine's shortfall said so); nothing
// where the kernel lacks Landlock. Returns the failure, as "confine: what:
// error", or an empty text.
std::string confine_child();

// The system calls a confined process may make (the numbers of this
// architecture): those of the server's parent and children, of the C and C++
// libraries they use, and of the sanitizers' runtime. Empty where confine
// refuses the architecture.
const std::vector<int>& allowed_system_calls();

}  // namespace forkserve
