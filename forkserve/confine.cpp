// Confinement: Landlock for files, TCP and signals, a seccomp allow-list for
// system calls, both applied once in the parent and inherited through fork.
#include "confine.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
    SYS_setsockopt, SYS_getsockopt, SYS_poll, SYS_ppoll,
    // The parent: accepting (accept where SOCK_CLOEXEC's accept4 is not
    // built), forking (clone, below), reaping, backing off.
    SYS_accept4, SYS_accept, SYS_wait4, SYS_nanosleep, SYS_clock_nanosleep,
    // Their waits: on the listener and the signals, and for the accepting
    // processes' ends in the one in charge of them.
    SYS_epoll_create1, SYS_epoll_ctl, SYS_epoll_wait, SYS_epoll_pwait, SYS_signalfd4,
    SYS_rt_sigtimedwait, SYS_close_range, SYS_pread64,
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
};
// clang-format on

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

constexpr std::uint64_t fs_read_file = 1ULL << 2;
constexpr std::uint64_t fs_read_dir = 1ULL << 3;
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
    if (abi < 6) add("scoped signals and abstract Unix sockets");
    return missing;
}

// Adds a rule that allows reading beneath `folder`; a folder that does not
// exist is left out. Returns the failure, or an empty text.
std::string allow_reading(int ruleset, const std::string& folder) {
    const Unique_fd opened(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened) {
        if (errno == ENOENT) return {};
        return error_text("confine: " + folder, errno);
    }
    const Path_beneath_attributes rule{fs_read_file | fs_read_dir, opened.get()};
    if (syscall(SYS_landlock_add_rule, ruleset, rule_path_beneath, &rule, 0) == -1)
        return error_text("confine: Landlock rule for " + folder, errno);
    return {};
}

// Restricts the calling thread with Landlock as far as the kernel's ABI goes.
// Returns the failure; says in `shortfall` what the kernel lacks.
std::string restrict_with_landlock(const Confinement& confinement, std::string& shortfall) {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
    if (abi == -1) {
        // ENOSYS: a kernel without it; EOPNOTSUPP: built, but off at boot.
        shortfall = std::string("confine: without Landlock (") + std::strerror(errno) +
                    "): files, TCP and signals are confined by the system call filter alone";
        return {};
    }
    if (abi < newest_known_abi)
        shortfall =
            "confine: Landlock ABI " + std::to_string(abi) + " is without " + missing_at(abi);

    const Ruleset_attributes handled = handled_by(abi);
    const Unique_fd ruleset(
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &handled, sizeof handled, 0)));
    if (!ruleset) return error_text("confine: Landlock ruleset", errno);
    for (const std::string& folder : confinement.readable_folders)
        if (std::string failure = allow_reading(ruleset.get(), folder); !failure.empty())
            return failure;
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

// The filter: the architecture first (a system call of another ABI, x32's
// numbers among them, would mean something else by the same number), then
// the calls allowed, each a comparison followed by its allow. A refused call
// fails with EPERM rather than killing the process: the caller, and a test,
// sees the error, and a host's callback can answer with it.
std::vector<sock_filter> filter_for(const std::vector<int>& calls) {
    std::vector<sock_filter> filter{
        statement(load_word, field(offsetof(seccomp_data, arch))),
        jump(if_equal, audit_architecture, 1, 0),
        fail_with(EPERM),
        statement(load_word, field(offsetof(seccomp_data, nr))),
        jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1),  // x32's bit
        fail_with(EPERM),
    };
#if defined(__x86_64__) && !defined(__ILP32__)
    // clone: allowed without the namespace flags, read from the low half of
    // its first argument.
    filter.push_back(jump(if_equal, SYS_clone, 0, 4));
    filter.push_back(statement(load_word, field(offsetof(seccomp_data, args))));
    filter.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, namespace_flags, 0, 1));
    filter.push_back(fail_with(EPERM));
    filter.push_back(statement(give, SECCOMP_RET_ALLOW));
    filter.push_back(jump(if_equal, SYS_clone3, 0, 1));
    filter.push_back(fail_with(ENOSYS));
#endif
    for (const int call : calls) {
        filter.push_back(jump(if_equal, static_cast<std::uint32_t>(call), 0, 1));
        filter.push_back(statement(give, SECCOMP_RET_ALLOW));
    }
    filter.push_back(fail_with(EPERM));
    return filter;
}

std::string install_filter(const Confinement& confinement) {
    if (!architecture_known) return "confine: no system call table for this architecture";
    std::vector<int> calls = allowed_system_calls();
    calls.insert(calls.end(), confinement.extra_system_calls.begin(),
                 confinement.extra_system_calls.end());
    std::vector<sock_filter> filter = filter_for(calls);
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
