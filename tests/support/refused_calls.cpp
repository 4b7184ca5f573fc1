#include "support/refused_calls.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

bool refuse_calls(const RefusedCalls& refused) {
    constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
    const auto answer = [&](bool refuse, int error) { return refuse ? SECCOMP_RET_ERRNO | error : allow; };
    const std::uint32_t keeping_free_answer = answer(refused.rename_keeping_the_name_free, EINVAL);
    const std::uint32_t rename_answer = answer(refused.other_renames, EIO);
    // Each call is answered by the pair of instructions after its test: the test skips
    // them both when the number is another call's.
    std::vector<sock_filter> program{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    const auto answer_call = [&](long call, std::uint32_t result) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, result));
    };
    answer_call(SYS_linkat, answer(refused.hard_links, EPERM));
    answer_call(SYS_fchmod, answer(refused.permission_changes, ENOSYS));
    // Not every architecture has the older rename calls.
#ifdef SYS_rename
    answer_call(SYS_rename, rename_answer);
#endif
#ifdef SYS_renameat
    answer_call(SYS_renameat, rename_answer);
#endif
    // The flags are renameat2's fifth argument; their low word holds RENAME_NOREPLACE.
    // No architecture is checked: the filter stands in for a file system, it guards
    // nothing, and the test's own calls are all of the machine's own kind.
    program.insert(program.end(), {
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, keeping_free_answer),
        BPF_STMT(BPF_RET | BPF_K, rename_answer),
        BPF_STMT(BPF_RET | BPF_K, allow),
    });
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // Without new privileges, a process that is not root may filter its own calls.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace test_support
