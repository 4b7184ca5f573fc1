#include "ostrelx/platform/large_stack.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

namespace ost::platform {
namespace {

// Room for a whole crash report, as the thread that installs the crash handling has:
// the symbol engine reads module files and debug information, and the demangler
// recurses.
constexpr std::size_t signal_stack_size = 1024 * 1024;

// Under an address-space limit the stacks take at least this part of the room the
// limit leaves, and no more than this part where the work fails beside a larger
// stack: the work that runs beside them needs the rest. Measured over whole exports
// of generated models of a million and two million triangles, in OBJ, Collada and
// glTF, the model reader's peak leaves at least 21% of the room the export needs
// unused (Collada; OBJ 25%, glTF 57%): the plug-in takes it after the import, once
// the stacks are gone. An eighth stays well inside that. With a usual thread stack of
// 8 MiB an eighth of the room holds no thread until the limit passes some 90 MiB:
// below that, the work runs on the calling thread.
constexpr std::size_t room_share_divisor = 8;

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Memory for a stack: reserved whole and taken page by page as it is used, with an
// inaccessible page at its low end, so that running off the end faults rather than
// writes over other memory.
class StackMemory {
public:
    // The memory, or nothing when the system refuses it.
    static std::optional<StackMemory> reserve(std::size_t size) {
        const std::size_t page = page_size();
        const std::size_t mapping_size = (size + page - 1) / page * page + page;
        void* const mapping = ::mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED) return std::nullopt;
        StackMemory memory(mapping, mapping_size, page);
        if (::mprotect(mapping, page, PROT_NONE) != 0) return std::nullopt;
        return memory;
    }
    ~StackMemory() {
        if (mapping_ != MAP_FAILED) ::munmap(mapping_, mapping_size_);
    }
    StackMemory(StackMemory&& other) noexcept
        : page_(other.page_),
          mapping_size_(other.mapping_size_),
          mapping_(std::exchange(other.mapping_, MAP_FAILED)) {}
    StackMemory(const StackMemory&) = delete;
    StackMemory& operator=(const StackMemory&) = delete;
    StackMemory& operator=(StackMemory&&) = delete;

    void* base() const { return static_cast<char*>(mapping_) + page_; }
    std::size_t size() const { return mapping_size_ - page_; }

private:
    StackMemory(void* mapping, std::size_t mapping_size, std::size_t page)
        : page_(page), mapping_size_(mapping_size), mapping_(mapping) {}

    std::size_t page_;
    std::size_t mapping_size_;
    void* mapping_;
};

// The address space this process has mapped, as the address-space limit counts it;
// 0 when it cannot be read.
std::size_t address_space_in_use() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    std::size_t pages = 0;
    if (got <= 0 || std::from_chars(text, text + got, pages).ec != std::errc{}) return 0;
    return pages * page_size();
}

// The room an address-space limit leaves this process beyond what it has mapped;
// nothing without a limit.
std::optional<std::size_t> room_left_by_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const std::size_t in_use = address_space_in_use();
    return limit.rlim_cur > in_use ? static_cast<std::size_t>(limit.rlim_cur) - in_use : 0;
}

// The stack a new thread is given when it asks for none.
std::size_t default_thread_stack_size() {
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (::pthread_attr_init(&attributes) != 0) return 0;
    ::pthread_attr_getstacksize(&attributes, &size);
    ::pthread_attr_destroy(&attributes);
    return size;
}

// A stack of `wanted` bytes where it can be had, else the largest that can, halving
// down to a thread's usual stack, with no more than `ceiling` bytes. Nothing when not
// even that much can be had.
std::optional<StackMemory> reserve_stack(std::size_t wanted, std::size_t ceiling) {
    const std::size_t least = std::min(wanted, default_thread_stack_size());
    for (std::size_t size = std::min(wanted, ceiling); size >= least && size > 0;) {
        if (auto stack = StackMemory::reserve(size)) return stack;
        if (size == least) break;
        size = std::max(size / 2, least);
    }
    return std::nullopt;
}

// What the new thread runs, and what it hands back.
struct Assignment {
    const std::function<void()>& work;
    const StackMemory& signal_stack;
    std::exception_ptr failure;
};

// The alternate signal stack of the calling thread for as long as it lives; the one
// before comes back after.
class SignalStackInUse {
public:
    explicit SignalStackInUse(const StackMemory& memory) {
        stack_t own{};
        own.ss_sp = memory.base();
        own.ss_size = memory.size();
        in_use_ = ::sigaltstack(&own, &previous_) == 0;
    }
    ~SignalStackInUse() {
        if (!in_use_) return;
        if (previous_.ss_sp == nullptr) previous_.ss_flags = SS_DISABLE;
        ::sigaltstack(&previous_, nullptr);
    }
    SignalStackInUse(const SignalStackInUse&) = delete;
    SignalStackInUse& operator=(const SignalStackInUse&) = delete;

private:
    stack_t previous_{};
    bool in_use_ = false;
};

void* carry_out(void* argument) {
    Assignment& assignment = *static_cast<Assignment*>(argument);
    const SignalStackInUse signal_stack(assignment.signal_stack);
    try {
        assignment.work();
    } catch (...) {
        assignment.failure = std::current_exception();
    }
    return nullptr;
}

// Thread attributes, destroyed on every way out.
class ThreadAttributes {
public:
    ThreadAttributes() : made_(::pthread_attr_init(&attributes_) == 0) {}
    ~ThreadAttributes() {
        if (made_) ::pthread_attr_destroy(&attributes_);
    }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;

    // Whether a thread can run on `stack`.
    bool use_stack(const StackMemory& stack) {
        return made_ && ::pthread_attr_setstack(&attributes_, stack.base(), stack.size()) == 0;
    }
    const pthread_attr_t* get() const { return &attributes_; }

private:
    pthread_attr_t attributes_{};
    bool made_;
};

// Runs `work` on a thread of its own with a stack of up to `stack_size` bytes, its
// stacks and their guard pages taking no more than `budget` bytes together, and says
// whether it did; false when no such thread could be started.
bool run_on_own_thread(std::size_t stack_size, std::size_t budget, const std::function<void()>& work) {
    const std::size_t guard_pages = 2 * page_size();
    if (budget < signal_stack_size + guard_pages) return false;
    auto signal_stack = StackMemory::reserve(signal_stack_size);
    if (!signal_stack) return false;
    auto stack = reserve_stack(stack_size, budget - signal_stack_size - guard_pages);
    if (!stack) return false;
    ThreadAttributes attributes;
    if (!attributes.use_stack(*stack)) return false;
    Assignment assignment{work, *signal_stack, nullptr};
    pthread_t thread{};
    if (::pthread_create(&thread, attributes.get(), carry_out, &assignment) != 0) return false;
    ::pthread_join(thread, nullptr);
    if (assignment.failure) std::rethrow_exception(assignment.failure);
    return true;
}

void run_within(std::size_t stack_size, std::size_t budget, const std::function<void()>& work) {
    if (!run_on_own_thread(stack_size, budget, work)) work();
}

}  // namespace

void run_on_large_stack(const StackRequest& request, const std::function<void()>& work) {
    const std::optional<std::size_t> room = room_left_by_limit();
    if (!room) return run_within(request.size, std::numeric_limits<std::size_t>::max(), work);
    const std::size_t stack_size = std::min(request.size, request.most_used);
    if (stack_size <= default_thread_stack_size()) return work();
    // The room is measured once: memory that a first run took and gave back stays
    // mapped for the second run to use again.
    const std::size_t share = *room / room_share_divisor;
    const std::size_t budget = std::max(share, *room > request.room_beside ? *room - request.room_beside : 0);
    if (budget > share && request.may_run_again) {
        try {
            return run_within(stack_size, budget, work);
        } catch (...) {
            // The stack may have left the work too little room: once more with the share.
        }
        return run_within(stack_size, share, work);
    }
    run_within(stack_size, budget, work);
}

}  // namespace ost::platform
