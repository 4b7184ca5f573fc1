#include "ostrelx/platform/large_stack.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

namespace ost::platform {
namespace {

// Room for a whole crash report, as the thread that installs the crash handling has:
// the symbol engine reads module files and debug information, and the demangler
// recurses.
constexpr std::size_t signal_stack_size = 1024 * 1024;

// Memory for a stack: reserved whole and taken page by page as it is used, with an
// inaccessible page at its low end, so that running off the end faults rather than
// writes over other memory.
class StackMemory {
public:
    explicit StackMemory(std::size_t size) {
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        mapping_size_ = (size + page_ - 1) / page_ * page_ + page_;
        mapping_ = ::mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapping_ == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "Cannot reserve a stack");
        if (::mprotect(mapping_, page_, PROT_NONE) != 0) {
            const int error = errno;
            ::munmap(mapping_, mapping_size_);
            throw std::system_error(error, std::generic_category(), "Cannot reserve a stack");
        }
    }
    ~StackMemory() { ::munmap(mapping_, mapping_size_); }
    StackMemory(const StackMemory&) = delete;
    StackMemory& operator=(const StackMemory&) = delete;

    void* base() const { return static_cast<char*>(mapping_) + page_; }
    std::size_t size() const { return mapping_size_ - page_; }

private:
    std::size_t page_ = 0;
    std::size_t mapping_size_ = 0;
    void* mapping_ = MAP_FAILED;
};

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

    // 0, or the error that keeps a thread from running on `stack`.
    int use_stack(const StackMemory& stack) {
        return made_ ? ::pthread_attr_setstack(&attributes_, stack.base(), stack.size()) : ENOMEM;
    }
    const pthread_attr_t* get() const { return &attributes_; }

private:
    pthread_attr_t attributes_{};
    bool made_;
};

}  // namespace

void run_on_large_stack(std::size_t stack_size, const std::function<void()>& work) {
    const StackMemory stack(stack_size);
    const StackMemory signal_stack(signal_stack_size);
    Assignment assignment{work, signal_stack, nullptr};
    ThreadAttributes attributes;
    int error = attributes.use_stack(stack);
    pthread_t thread{};
    if (error == 0) error = ::pthread_create(&thread, attributes.get(), carry_out, &assignment);
    if (error != 0) throw std::system_error(error, std::generic_category(), "Cannot start a thread");
    ::pthread_join(thread, nullptr);
    if (assignment.failure) std::rethrow_exception(assignment.failure);
}

}  // namespace ost::platform
