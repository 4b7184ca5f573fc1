#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// What the engine's clock needs of the machine: the processor's identification
// registers (CPUID), the processor affinity of the process and of the calling thread,
// the monotonic counter, and locks named across the processes of one user. The clock
// is written against this interface so that its choice of processor can be tested on
// made-up machines.
namespace ost::sys {

// The four registers that CPUID fills.
struct CpuidRegisters {
    std::uint32_t eax = 0;
    std::uint32_t ebx = 0;
    std::uint32_t ecx = 0;
    std::uint32_t edx = 0;
};

// Affinity masks of processors 0 to 31: those the process may run on, and those the
// system has.
struct AffinityMasks {
    std::uint32_t process = 0;
    std::uint32_t system = 0;
};

// The calling thread's whole processor set in the system's own encoding, saved to be
// given back unchanged. It may hold processors past 31, which the 32-bit masks above
// cannot name, so a thread is always restored from one of these, never from a mask.
struct ThreadAffinity {
    std::vector<std::uint8_t> set_bytes;
    friend bool operator==(const ThreadAffinity&, const ThreadAffinity&) = default;
};

// A lock that this process holds on a name. Released when the object goes, and by the
// system when the process dies, however it dies.
class NamedLock {
public:
    virtual ~NamedLock() = default;
};

class ProcessorServices {
public:
    virtual ~ProcessorServices() = default;

    // CPUID of `leaf` (and `subleaf`) on the processor the calling thread runs on; all
    // zero on a processor without the instruction.
    virtual CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) = 0;

    // The process and system masks; empty when they cannot be read.
    virtual std::optional<AffinityMasks> affinity_masks() = 0;

    // The calling thread's processor set; empty when it cannot be read.
    virtual std::optional<ThreadAffinity> thread_affinity() = 0;
    // Gives the calling thread a saved set back; false when the system refuses it.
    virtual bool set_thread_affinity(const ThreadAffinity& affinity) = 0;
    // Pins the calling thread to the processors of `mask`; false when the system
    // refuses it (the thread's set is then unchanged).
    virtual bool pin_thread(std::uint32_t mask) = 0;
    // Gives up the rest of the time slice, so that a thread just pinned runs on its
    // new processor before it reads anything there.
    virtual void yield_processor() = 0;

    // The monotonic counter in ticks, and its ticks per second; false on failure.
    virtual bool read_counter(std::int64_t& ticks) = 0;
    virtual bool read_frequency(std::int64_t& ticks_per_second) = 0;

    // Takes the lock called `name` without waiting; null when another holder has it or
    // when it cannot be made. The lock is shared by the processes of this user only.
    virtual std::unique_ptr<NamedLock> try_named_lock(std::string_view name) = 0;
};

// The machine this process runs on. Named locks are files in the folder that
// OSTREL_LOCK_DIR names, else in $XDG_RUNTIME_DIR, else in "/tmp/ostrel-<uid>" (made
// with mode 0700). A folder owned by another user, writable by group or others, or
// reached through a symbolic link is refused: a refused runtime folder gives way to the
// one under /tmp; when the folder named by OSTREL_LOCK_DIR or the one under /tmp is
// refused, no lock can be had.
ProcessorServices& machine_processor_services();

}  // namespace ost::sys
