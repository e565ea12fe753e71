// Runs a program as a kernel without one of the features confinement uses
// would run it, by a seccomp filter of its own that answers that feature's
// system calls as such a kernel does, then executes the program:
//   kernel_without landlock PROGRAM [ARG]...  landlock_* fail with ENOSYS
//   kernel_without seccomp PROGRAM [ARG]...   seccomp filters fail with EINVAL
// (a kernel built without CONFIG_SECCOMP_FILTER). Every other call is allowed.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

sock_filter statement(std::uint16_t code, std::uint32_t value) { return {code, 0, 0, value}; }

sock_filter jump(std::uint16_t code, std::uint32_t value, std::uint8_t if_true,
                 std::uint8_t if_false) {
    return {code, if_true, if_false, value};
}

// A filter that fails each of `calls` with `error` and allows the rest.
std::vector<sock_filter> failing(const std::vector<int>& calls, int error) {
    constexpr std::uint16_t load_word = BPF_LD | BPF_W | BPF_ABS;
    constexpr std::uint16_t give = BPF_RET | BPF_K;
    std::vector<sock_filter> filter{
        statement(load_word, static_cast<std::uint32_t>(offsetof(seccomp_data, arch))),
        jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        statement(give, SECCOMP_RET_ALLOW),
        statement(load_word, static_cast<std::uint32_t>(offsetof(seccomp_data, nr))),
    };
    for (const int call : calls) {
        filter.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        filter.push_back(statement(give, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)));
    }
    filter.push_back(statement(give, SECCOMP_RET_ALLOW));
    return filter;
}

int usage() {
    constexpr char text[] = "usage: kernel_without landlock|seccomp PROGRAM [ARG]...\n";
    (void)!write(STDERR_FILENO, text, sizeof text - 1);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view feature = argv[1];
    std::vector<sock_filter> filter;
    if (feature == "landlock") {
        filter = failing(
            {SYS_landlock_create_ruleset, SYS_landlock_add_rule, SYS_landlock_restrict_self},
            ENOSYS);
    } else if (feature == "seccomp") {
        // The system call through which confine attaches its filter.
        filter = failing({SYS_seccomp}, EINVAL);
    } else {
        return usage();
    }
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == -1) {
        std::perror("kernel_without: seccomp");
        return 1;
    }
    execv(argv[2], argv + 2);
    std::perror("kernel_without: execv");
    return 127;
}
