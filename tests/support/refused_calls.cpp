#include "support/refused_calls.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace test_support {

bool refuse_calls(const RefusedCalls& refused) {
    constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
    const std::uint32_t rename_answer = refused.rename_keeping_the_name_free ? SECCOMP_RET_ERRNO | EINVAL : allow;
    const std::uint32_t link_answer = refused.hard_links ? SECCOMP_RET_ERRNO | EPERM : allow;
    // The flags are renameat2's fifth argument; their low word holds RENAME_NOREPLACE.
    // No architecture is checked: the filter stands in for a file system, it guards
    // nothing, and the test's own calls are all of the machine's own kind.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, rename_answer),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, link_answer),
        BPF_STMT(BPF_RET | BPF_K, allow),
    };
    const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // Without new privileges, a process that is not root may filter its own calls.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace test_support
