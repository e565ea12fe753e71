// Confinement: Landlock for files, TCP and signals, a seccomp allow-list for
// system calls, both applied once in the parent and inherited through fork;
// then in each child a Landlock domain of its own, which scopes its signals.
#include <forkserve/confine.hpp>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define FORKSERVE_LEAK_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FORKSERVE_LEAK_SANITIZER 1
#endif
#endif
#if defined(FORKSERVE_LEAK_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

// The filter is written by hand rather than with libseccomp: the site links
// statically and the core depends on nothing but the C and C++ libraries, and
// an allow-list of one architecture is a short, linear BPF program that reads
// the same as the table it comes from.

namespace forkserve {

namespace {

// ---- The system calls a confined process may make ----

#if defined(__x86_64__) && !defined(__ILP32__)
constexpr bool architecture_known = true;
constexpr std::uint32_t audit_architecture = AUDIT_ARCH_X86_64;

// Every system call the parent and its children make, with the C library's
// fork, stdio and malloc beneath them and AddressSanitizer's runtime in the
// sanitized build, as `strace -f` of the site shows them; anything else fails
// with EPERM. clone is checked apart (below), clone3 fails with ENOSYS.
// Extend this table when the server's processes start to make a new call.
// One row per purpose reads better than one call per line:
// clang-format off
constexpr int allowed_calls[] = {
    // The connection: the request, the answer, its time limits, the log line.
    SYS_read, SYS_write, SYS_writev, SYS_recvfrom, SYS_sendto, SYS_shutdown,
    SYS_setsockopt, SYS_getsockopt, SYS_poll, SYS_ppoll, SYS_getpeername,
    // The parent: accepting (accept where SOCK_CLOEXEC's accept4 is not
    // built), forking (clone, below), reaping, backing off.
    SYS_accept4, SYS_accept, SYS_wait4, SYS_nanosleep, SYS_clock_nanosleep,
    // Their waits: on the listener and the signals, and for the accepting
    // processes' ends in the one in charge of them.
    SYS_epoll_create1, SYS_epoll_ctl, SYS_epoll_wait, SYS_epoll_pwait, SYS_signalfd4,
    SYS_rt_sigtimedwait, SYS_close_range, SYS_pread64, SYS_waitid,
    // Descriptors and the pages: which files open is Landlock's to say.
    SYS_openat, SYS_close, SYS_fstat, SYS_newfstatat, SYS_lseek, SYS_fcntl, SYS_pipe2,
    // Memory: malloc, the C++ library, the sanitizers' allocator.
    SYS_brk, SYS_mmap, SYS_munmap, SYS_mremap, SYS_madvise, SYS_mprotect,
    // Signals and timers: SIGCHLD and SIGTERM, the output deadline, abort and
    // raise, the return from every handler and from an interrupted sleep.
    SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_rt_sigreturn, SYS_restart_syscall,
    SYS_sigaltstack, SYS_setitimer, SYS_kill, SYS_tgkill, SYS_getpid, SYS_gettid,
    // Time, when the vDSO does not answer it.
    SYS_clock_gettime, SYS_gettimeofday, SYS_time,
    // The C library's threads, locks and randomness, and the end of a process.
    SYS_futex, SYS_rseq, SYS_set_robust_list, SYS_getrandom, SYS_prlimit64, SYS_sched_yield,
    SYS_exit, SYS_exit_group,
    // Each child's own Landlock domain (confine_child), from the ruleset
    // made before the filter: a domain can only narrow what a process may
    // do, never widen it.
    SYS_landlock_restrict_self,
};
// clang-format on

// What files beneath a writable folder need besides: made, truncated, moved
// and removed (Landlock says where). Allowed only when a folder is named.
constexpr int writing_calls[] = {
    SYS_mkdir,  SYS_mkdirat,  SYS_rmdir,     SYS_unlink,    SYS_unlinkat,
    SYS_rename, SYS_renameat, SYS_renameat2, SYS_ftruncate,
};

// clone, fork's system call, is allowed without these flags: a new namespace
// (a user namespace above all) is kernel surface a confined process has no
// use for. clone3 passes its flags in memory, which a filter cannot read; it
// fails with ENOSYS, on which the C library falls back to clone.
constexpr std::uint32_t namespace_flags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                          CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                          CLONE_NEWNET;
#else
constexpr bool architecture_known = false;
constexpr std::uint32_t audit_architecture = 0;
constexpr int allowed_calls[] = {-1};
constexpr int writing_calls[] = {-1};
#endif

// ---- Landlock, declared here: Debian 12's headers describe its ABI 2 only ----

struct Ruleset_attributes {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;  // ABI 4
    std::uint64_t scoped;              // ABI 6
};

struct [[gnu::packed]] Path_beneath_attributes {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

struct Net_port_attributes {
    std::uint64_t allowed_access;
    std::uint64_t port;
};

constexpr std::uint32_t create_ruleset_version = 1U << 0;
constexpr std::uint32_t rule_path_beneath = 1;
constexpr std::uint32_t rule_net_port = 2;

constexpr std::uint64_t fs_write_file = 1ULL << 1;
constexpr std::uint64_t fs_read_file = 1ULL << 2;
constexpr std::uint64_t fs_read_dir = 1ULL << 3;
constexpr std::uint64_t fs_remove_dir = 1ULL << 4;
constexpr std::uint64_t fs_remove_file = 1ULL << 5;
constexpr std::uint64_t fs_make_dir = 1ULL << 7;
constexpr std::uint64_t fs_make_reg = 1ULL << 8;
constexpr std::uint64_t fs_rights_abi_1 = (1ULL << 13) - 1;      // execute to make_sym
constexpr std::uint64_t fs_refer = 1ULL << 13;                   // ABI 2
constexpr std::uint64_t fs_truncate = 1ULL << 14;                // ABI 3
constexpr std::uint64_t fs_ioctl_dev = 1ULL << 15;               // ABI 5
constexpr std::uint64_t net_bind_tcp = 1ULL << 0;                // ABI 4
constexpr std::uint64_t net_connect_tcp = 1ULL << 1;             // ABI 4
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t scope_signal = 1ULL << 1;                // ABI 6

// The newest ABI whose rights this code names; a newer kernel's further rights
// are left as they are.
constexpr long newest_known_abi = 6;

// The ruleset of each child's own domain, made once by confine: scoping
// where the kernel has it, and the one access right that the child gives
// up, opening a file for writing, which the parent's domain allows beneath
// /proc alone, for the children's OOM scores (raise_oom_score); so that a child
// keeps the files and ports of the domain it inherits but that. A ruleset
// serves any number of landlock_restrict_self calls, so a child makes only
// that call (confine_child). Set once, before the first fork; every child
// has a copy.
Unique_fd child_ruleset;

std::string error_text(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// What a ruleset handles on a kernel with Landlock ABI `abi`: every right
// this code knows and that ABI has.
Ruleset_attributes handled_by(long abi) {
    Ruleset_attributes handled{fs_rights_abi_1, 0, 0};
    if (abi >= 2) handled.handled_access_fs |= fs_refer;
    if (abi >= 3) handled.handled_access_fs |= fs_truncate;
    if (abi >= 5) handled.handled_access_fs |= fs_ioctl_dev;
    if (abi >= 4) handled.handled_access_net = net_bind_tcp | net_connect_tcp;
    if (abi >= 6) handled.scoped = scope_abstract_unix_socket | scope_signal;
    return handled;
}

// What an ABI older than the newest known one goes without, as a list.
std::string missing_at(long abi) {
    std::string missing;
    const auto add = [&missing](std::string_view part) {
        if (!missing.empty()) missing += ", ";
        missing += part;
    };
    if (abi < 3) add("truncation rules");
    if (abi < 4) add("TCP bind and connect rules");
    if (abi < 5) add("device ioctl rules");
    if (abi < 6)
        add("scoped signals and abstract Unix sockets (a child can signal the parent, its "
            "siblings and every process of this user)");
    return missing;
}

bool allows_call(const Confinement& confinement, int call) {
    const std::vector<int>& extra = confinement.extra_system_calls;
    return std::find(extra.begin(), extra.end(), call) != extra.end();
}

// The line for a kernel without Landlock: what the system call filter still
// confines there, and what nothing does.
std::string without_landlock(const Confinement& confinement, int error) {
    // Without a socket of their own, the processes have no TCP to confine.
    const bool tcp = allows_call(confinement, SYS_socket);
    return std::string("confine: without Landlock (") + std::strerror(error) +
           "): " + (tcp ? "files, TCP and signals" : "files and signals") +
           " are not confined (any file this user may open, any of its processes signalled); "
           "the system call filter still applies" +
           (tcp ? "" : ", and no socket can be made");
}

// What a writable folder allows, of what the ruleset handles: regular files
// and folders read, made, written, truncated, moved and removed.
std::uint64_t writing_rights(std::uint64_t handled) {
    return handled & (fs_read_file | fs_read_dir | fs_write_file | fs_remove_dir | fs_remove_file |
                      fs_make_dir | fs_make_reg | fs_refer | fs_truncate);
}

// Adds a rule that allows `rights` beneath `folder`; a folder that does not
// exist is left out. Returns the failure, or an empty text.
std::string allow_beneath(int ruleset, const std::string& folder, std::uint64_t rights) {
    const Unique_fd opened(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened) {
        if (errno == ENOENT) return {};
        return error_text("confine: " + folder, errno);
    }
    const Path_beneath_attributes rule{rights, opened.get()};
    if (syscall(SYS_landlock_add_rule, ruleset, rule_path_beneath, &rule, 0) == -1)
        return error_text("confine: Landlock rule for " + folder, errno);
    return {};
}

// Lets the parent's domain open files beneath /proc for writing: a child's
// OOM score is /proc/CHILD/oom_score_adj, a file that does not exist when
// the domain is made, so no narrower rule can name it. Its accepting process
// writes it; the child gives the right up (child_ruleset) before it reads a
// byte of its request. Without /proc there is nothing to allow.
std::string allow_proc_writes(int ruleset) {
    const Unique_fd opened(open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return errno == ENOENT ? std::string() : error_text("confine: /proc", errno);
    const Path_beneath_attributes rule{fs_write_file, opened.get()};
    if (syscall(SYS_landlock_add_rule, ruleset, rule_path_beneath, &rule, 0) == -1)
        return error_text("confine: Landlock rule for /proc", errno);
    return {};
}

// Restricts the calling thread with Landlock as far as the kernel's ABI goes.
// Returns the failure; says in `shortfall` what the kernel lacks.
std::string restrict_with_landlock(const Confinement& confinement, std::string& shortfall) {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
    if (abi == -1) {
        // ENOSYS: a kernel without it; EOPNOTSUPP: built, but off at boot.
        shortfall = without_landlock(confinement, errno);
        return {};
    }
    if (abi < newest_known_abi)
        shortfall =
            "confine: Landlock ABI " + std::to_string(abi) + " is without " + missing_at(abi);

    const Ruleset_attributes handled = handled_by(abi);
    // The children's first, while the descriptors below it are taken: made
    // after the parent's, it would leave that one's number free below it.
    // Without the scoping's fields where the kernel has none, whose older
    // ABI refuses their size.
    const Ruleset_attributes for_children{fs_write_file, 0, handled.scoped};
    const std::size_t children_size =
        handled.scoped != 0 ? sizeof for_children : sizeof for_children.handled_access_fs;
    child_ruleset.reset(
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &for_children, children_size, 0)));
    if (!child_ruleset) return error_text("confine: Landlock ruleset of the children", errno);
    const Unique_fd ruleset(
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &handled, sizeof handled, 0)));
    if (!ruleset) return error_text("confine: Landlock ruleset", errno);
    for (const std::string& folder : confinement.readable_folders)
        if (std::string failure = allow_beneath(ruleset.get(), folder, fs_read_file | fs_read_dir);
            !failure.empty())
            return failure;
    for (const std::string& folder : confinement.writable_folders) {
        if (std::string failure =
                allow_beneath(ruleset.get(), folder, writing_rights(handled.handled_access_fs));
            !failure.empty())
            return failure;
        // The children keep writing there: their own domain takes back the
        // writes beneath /proc alone.
        if (std::string failure = allow_beneath(child_ruleset.get(), folder, fs_write_file);
            !failure.empty())
            return failure;
    }
    if (std::string failure = allow_proc_writes(ruleset.get()); !failure.empty()) return failure;
    if (handled.handled_access_net != 0) {
        for (const std::uint16_t port : confinement.connectable_ports) {
            const Net_port_attributes rule{net_connect_tcp, port};
            if (syscall(SYS_landlock_add_rule, ruleset.get(), rule_net_port, &rule, 0) == -1)
                return error_text("confine: Landlock rule for port " + std::to_string(port), errno);
        }
    }
    if (syscall(SYS_landlock_restrict_self, ruleset.get(), 0) == -1)
        return error_text("confine: Landlock", errno);
    return {};
}

// ---- The seccomp filter ----

sock_filter statement(std::uint16_t code, std::uint32_t value) { return {code, 0, 0, value}; }

sock_filter jump(std::uint16_t code, std::uint32_t value, std::uint8_t if_true,
                 std::uint8_t if_false) {
    return {code, if_true, if_false, value};
}

constexpr std::uint16_t load_word = BPF_LD | BPF_W | BPF_ABS;
constexpr std::uint16_t if_equal = BPF_JMP | BPF_JEQ | BPF_K;
constexpr std::uint16_t give = BPF_RET | BPF_K;

sock_filter fail_with(int error) {
    return statement(give,
                     SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA));
}

std::uint32_t field(std::size_t offset) { return static_cast<std::uint32_t>(offset); }

// The low half of argument `index`: the whole of an int or unsigned int
// argument, which the kernel reads as 32 bits whatever the upper half holds.
sock_filter load_argument(std::size_t index) {
    return statement(load_word,
                     field(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t)));
}

sock_filter allow() { return statement(give, SECCOMP_RET_ALLOW); }

#if defined(__x86_64__) && !defined(__ILP32__)
// A block for `call`: `body` when the number is that call's, which must end
// in an allow or a refusal on every way through; the next block otherwise.
void add_checked(std::vector<sock_filter>& filter, int call,
                 std::initializer_list<sock_filter> body) {
    filter.push_back(jump(if_equal, static_cast<std::uint32_t>(call), 0,
                          static_cast<std::uint8_t>(body.size())));
    filter.insert(filter.end(), body);
}

// clone: allowed without the namespace flags, read from the low half of its
// first argument. clone3 fails with ENOSYS.
void check_clone(std::vector<sock_filter>& filter) {
    add_checked(filter, SYS_clone,
                {load_argument(0), jump(BPF_JMP | BPF_JSET | BPF_K, namespace_flags, 0, 1),
                 fail_with(EPERM), allow()});
    add_checked(filter, SYS_clone3, {fail_with(ENOSYS)});
}

// fcntl and lseek on standard output and error: no call may clear O_APPEND
// (F_SETFL), make a second descriptor of theirs to clear it on (F_DUPFD), or
// move their offset, so a child cannot write over the log. Every other
// descriptor, and every other fcntl command, is allowed.
void check_standard_streams(std::vector<sock_filter>& filter) {
    add_checked(filter, SYS_lseek,
                {load_argument(0), jump(if_equal, STDOUT_FILENO, 1, 0),
                 jump(if_equal, STDERR_FILENO, 0, 1), fail_with(EPERM), allow()});
    add_checked(
        filter, SYS_fcntl,
        {load_argument(0), jump(if_equal, STDOUT_FILENO, 2, 0), jump(if_equal, STDERR_FILENO, 1, 0),
         allow(), load_argument(1), jump(if_equal, F_SETFL, 3, 0), jump(if_equal, F_DUPFD, 2, 0),
         jump(if_equal, F_DUPFD_CLOEXEC, 1, 0), allow(), fail_with(EPERM)});
}

// kill(-1, ...): every process the caller may signal. Landlock's scoping
// already keeps the signal from every process outside the child's domain,
// yet the call would succeed; refused here, it fails, and does so where a
// kernel lacks the scoping too.
void check_kill(std::vector<sock_filter>& filter) {
    add_checked(filter, SYS_kill,
                {load_argument(0), jump(if_equal, static_cast<std::uint32_t>(-1), 0, 1),
                 fail_with(EPERM), allow()});
}

// mmap and mprotect without PROT_EXEC in their third argument: no code but
// the program's own, mapped before confine, can run.
void check_no_executable_memory(std::vector<sock_filter>& filter) {
    for (const int call : {SYS_mmap, SYS_mprotect})
        add_checked(filter, call,
                    {load_argument(2), jump(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 0, 1),
                     fail_with(EPERM), allow()});
}
#endif

// The filter: the architecture first (a system call of another ABI, x32's
// numbers among them, would mean something else by the same number), then
// the calls allowed, each a comparison followed by its allow. A refused call
// fails with EPERM rather than killing the process: the caller, and a test,
// sees the error, and a host's callback can answer with it.
// The calls whose arguments are checked come before the list, each ending in
// its own allow or refusal.
std::vector<sock_filter> filter_for(const std::vector<int>& calls, bool executable_memory) {
    std::vector<sock_filter> filter{
        statement(load_word, field(offsetof(seccomp_data, arch))),
        jump(if_equal, audit_architecture, 1, 0),
        fail_with(EPERM),
        statement(load_word, field(offsetof(seccomp_data, nr))),
        jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1),  // x32's bit
        fail_with(EPERM),
    };
#if defined(__x86_64__) && !defined(__ILP32__)
    check_clone(filter);
    check_standard_streams(filter);
    check_kill(filter);
    if (!executable_memory) check_no_executable_memory(filter);
#else
    (void)executable_memory;
#endif
    for (const int call : calls) {
        filter.push_back(jump(if_equal, static_cast<std::uint32_t>(call), 0, 1));
        filter.push_back(allow());
    }
    filter.push_back(fail_with(EPERM));
    return filter;
}

std::string install_filter(const Confinement& confinement) {
    if (!architecture_known) return "confine: no system call table for this architecture";
    std::vector<int> calls = allowed_system_calls();
    calls.insert(calls.end(), confinement.extra_system_calls.begin(),
                 confinement.extra_system_calls.end());
    if (!confinement.writable_folders.empty())
        calls.insert(calls.end(), std::begin(writing_calls), std::end(writing_calls));
    std::vector<sock_filter> filter = filter_for(calls, confinement.executable_memory);
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // TSYNC: every thread of the process gets the filter, or none does.
    const long installed =
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program);
    if (installed == -1) return error_text("confine: seccomp filter", errno);
    if (installed != 0)
        return "confine: seccomp filter: thread " + std::to_string(installed) +
               " could not take it";
    return {};
}

}  // namespace

const std::vector<int>& allowed_system_calls() {
    static const std::vector<int> calls =
        architecture_known ? std::vector<int>(std::begin(allowed_calls), std::end(allowed_calls))
                           : std::vector<int>();
    return calls;
}

void raise_oom_score(pid_t process) {
    const std::string path = "/proc/" + std::to_string(process) + "/oom_score_adj";
    const Unique_fd score(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    // Where /proc is not there, or refuses, the child keeps the parent's score.
    if (score) (void)!write(score.get(), child_oom_score_adj.data(), child_oom_score_adj.size());
}

std::string confine_child() {
    // Where the kernel's Landlock lacks scoping, or confine found none,
    // confine's shortfall has said so and there is nothing to add.
    if (!child_ruleset) return {};
    if (syscall(SYS_landlock_restrict_self, child_ruleset.get(), 0) == -1)
        return error_text("confine: Landlock domain of a child", errno);
    // The copy of the ruleset stays open until the child ends: closing it
    // would write to this page of data, a copy-on-write fault per child, and
    // it serves only to narrow a process further.
    return {};
}

Confine_result confine(const Confinement& confinement) {
    Confine_result result;
    if (!architecture_known) {
        result.failure = "confine: no system call table for this architecture";
        return result;
    }
#if defined(FORKSERVE_LEAK_SANITIZER)
    // LeakSanitizer's check at exit reads /proc and ptraces the process,
    // which a confined process may not: it would spin for ever. The check is
    // made now instead, and no more at exit.
    __lsan_do_leak_check();
#endif
    // Both Landlock and an unprivileged seccomp filter need it; it also keeps
    // a set-user-ID program from gaining anything, though none can be started.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1) {
        result.failure = error_text("confine: no_new_privs", errno);
        return result;
    }
    // Landlock first: its own system calls are not on the filter's list.
    result.failure = restrict_with_landlock(confinement, result.shortfall);
    if (result.failure.empty()) result.failure = install_filter(confinement);
    return result;
}

}  // namespace forkserve
