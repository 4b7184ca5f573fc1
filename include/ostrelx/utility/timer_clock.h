#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostrelx/platform/processor.h"

// The engine's clock. Counter reads are made with the calling thread pinned to one
// processor, the timer processor, and the thread gets its own processor set back after
// every read. The timer processor is chosen once per process. Engine processes that run
// at the same time take different timer processors: each claims the lowest free slot of
// the named locks "OstrelTimerAffinity_0", "OstrelTimerAffinity_1" ..., one per core,
// and the slot is turned into a processor through the CPUID topology (Intel) or
// directly (AMD). Other vendors, single-core machines and everything that cannot be
// settled use the first processor (mask 1). The atlas tool's flavour pins every counter
// read to the first processor and reads the frequency unpinned.
namespace ost {

// One processor that the Intel topology walk could pin: the core field of its initial
// APIC id, left in place (not shifted down), and its one-bit affinity mask.
struct CoreMaskEntry {
    std::uint32_t core_field = 0;
    std::uint32_t mask = 0;
    friend bool operator==(const CoreMaskEntry&, const CoreMaskEntry&) = default;
};

// The number of bits that an APIC id field needs for `count` values: 0 for 1, else the
// position of the highest set bit of count - 1 (as a 16-bit value) plus one; 0 gives 16.
unsigned field_width(std::uint32_t count);

// The choice of timer processor and the pinned reads, on one machine. The process keeps
// one of these (process_timer_affinity); tests make their own on made-up machines.
class TimerAffinity {
public:
    explicit TimerAffinity(sys::ProcessorServices& machine);
    TimerAffinity(const TimerAffinity&) = delete;
    TimerAffinity& operator=(const TimerAffinity&) = delete;

    // The counter and its ticks per second, read on the timer processor; false when
    // the read fails. The thread's processor set is as before afterwards.
    bool query_performance_counter(std::int64_t* out);
    bool query_performance_frequency(std::int64_t* out);

    // The one-bit mask of the timer processor, chosen on the first call.
    std::uint32_t timer_processor_mask();

    // The claimed slot, 1 to `count`, or 1 when none could be claimed. The lock of a
    // claimed slot is held until release_claim or until this object goes.
    unsigned claim_timer_slot(unsigned count);
    void release_claim();

    // The 12 vendor characters of CPUID leaf 0, and the vendor tests, each run once.
    std::string cpu_vendor();
    bool is_intel_cpu();
    bool is_amd_cpu();

    // Walks the processors once and fills the core table and the Intel core count.
    void count_intel_cores();
    std::uint32_t intel_core_count() const { return intel_core_count_; }
    const std::vector<CoreMaskEntry>& core_table() const { return core_table_; }

    // The AMD core count; stored once it is greater than 0.
    int count_amd_cores();

    // CPUID readings: the highest standard leaf, logical processors per package and
    // cores per package.
    std::uint32_t cpuid_max_leaf();
    std::uint32_t logical_per_package();
    std::uint32_t cores_per_package();

private:
    bool has_multi_thread_flag();
    std::uint32_t choose_timer_processor_mask();
    sys::AffinityMasks affinity_masks_or_first_processor();
    // Runs `read` pinned to `mask` and gives the thread its own set back.
    bool read_pinned(std::uint32_t mask, bool (sys::ProcessorServices::*read)(std::int64_t&), std::int64_t* out);

    sys::ProcessorServices& machine_;

    std::atomic<std::uint32_t> timer_mask_{0};
    std::mutex choice_lock_;  // held while the mask is chosen, so two first reads agree
    std::optional<bool> is_intel_;
    std::optional<bool> is_amd_;
    std::uint32_t intel_core_count_ = 0;
    std::vector<CoreMaskEntry> core_table_;
    int amd_core_count_ = -1;
    unsigned claimed_slot_ = 0;
    std::unique_ptr<sys::NamedLock> claim_lock_;
};

// The process's own timer choice on the real machine. Its claimed slot is released when
// the process exits.
TimerAffinity& process_timer_affinity();

// The engine clock of this process (see TimerAffinity).
bool query_performance_counter(std::int64_t* out);
bool query_performance_frequency(std::int64_t* out);
std::uint32_t timer_processor_mask();
std::string cpu_vendor();
bool is_intel_cpu();
bool is_amd_cpu();

}  // namespace ost
