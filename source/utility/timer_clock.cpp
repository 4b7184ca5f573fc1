#include "ostrelx/utility/timer_clock.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "ostrelx/utility/flavor.h"

namespace ost {
namespace {

constexpr std::uint32_t first_processor = 1;
constexpr std::uint32_t standard_leaf_vendor = 0;
constexpr std::uint32_t standard_leaf_features = 1;
constexpr std::uint32_t standard_leaf_cache_topology = 4;
constexpr std::uint32_t extended_leaf_max = 0x80000000;
constexpr std::uint32_t extended_leaf_address_sizes = 0x80000008;

// 0xFF shifted left by `shift`, kept to 8 bits: APIC id fields live in one byte, so a
// shift by 8 or more leaves nothing.
std::uint32_t byte_mask_above(unsigned shift) { return shift >= 8 ? 0 : (0xFFu << shift) & 0xFFu; }

std::uint32_t initial_apic_id(const sys::CpuidRegisters& features) { return features.ebx >> 24; }

}  // namespace

unsigned field_width(std::uint32_t count) {
    const auto below = static_cast<std::uint16_t>(count - 1);
    return below == 0 ? 0 : static_cast<unsigned>(std::bit_width(below));
}

TimerAffinity::TimerAffinity(sys::ProcessorServices& machine) : machine_(machine) {}

// --- CPUID readings -------------------------------------------------------------------

std::uint32_t TimerAffinity::cpuid_max_leaf() { return machine_.cpuid(standard_leaf_vendor, 0).eax; }

std::string TimerAffinity::cpu_vendor() {
    const sys::CpuidRegisters leaf = machine_.cpuid(standard_leaf_vendor, 0);
    std::string vendor;
    for (const std::uint32_t part : {leaf.ebx, leaf.edx, leaf.ecx})
        for (int byte = 0; byte < 4; ++byte) vendor += static_cast<char>((part >> (8 * byte)) & 0xFF);
    return vendor;
}

bool TimerAffinity::is_intel_cpu() {
    if (!is_intel_) is_intel_ = cpu_vendor() == "GenuineIntel";
    return *is_intel_;
}

bool TimerAffinity::is_amd_cpu() {
    if (!is_amd_) is_amd_ = cpu_vendor() == "AuthenticAMD";
    return *is_amd_;
}

bool TimerAffinity::has_multi_thread_flag() {
    if (cpuid_max_leaf() < standard_leaf_features) return false;
    return (machine_.cpuid(standard_leaf_features, 0).edx >> 28) & 1;
}

std::uint32_t TimerAffinity::logical_per_package() {
    if (!has_multi_thread_flag()) return 1;
    return (machine_.cpuid(standard_leaf_features, 0).ebx >> 16) & 0xFF;
}

std::uint32_t TimerAffinity::cores_per_package() {
    if (!has_multi_thread_flag() || cpuid_max_leaf() < standard_leaf_cache_topology) return 1;
    return (machine_.cpuid(standard_leaf_cache_topology, 0).eax >> 26) + 1;
}

sys::AffinityMasks TimerAffinity::affinity_masks_or_first_processor() {
    return machine_.affinity_masks().value_or(sys::AffinityMasks{first_processor, first_processor});
}

// --- Core counts ----------------------------------------------------------------------

void TimerAffinity::count_intel_cores() {
    if (intel_core_count_ != 0) return;
    intel_core_count_ = 1;
    if (cpuid_max_leaf() == 0) return;
    const sys::AffinityMasks masks = affinity_masks_or_first_processor();
    // A process kept to some processors cannot see the whole topology.
    if (masks.process != masks.system) return;

    const std::uint32_t logical = logical_per_package();
    const std::uint32_t cores = cores_per_package();
    const unsigned thread_width = field_width(logical / cores);
    const unsigned core_width = field_width(cores);
    const unsigned logical_width = field_width(logical);
    const std::uint32_t core_field_mask = byte_mask_above(thread_width + core_width) ^ byte_mask_above(thread_width);
    const std::uint32_t package_field_mask = byte_mask_above(logical_width);

    // The initial APIC id is that of the processor the thread runs on, so the walk
    // moves the thread to each processor in turn. It gets its own set back afterwards.
    const std::optional<sys::ThreadAffinity> own_set = machine_.thread_affinity();
    std::vector<std::uint32_t> keys;  // package field | core field, per table entry
    for (unsigned bit = 0; bit < 32; ++bit) {
        const std::uint32_t mask = std::uint32_t{1} << bit;
        if (mask > masks.system) break;
        if (!machine_.pin_thread(mask)) continue;  // a processor the system lacks
        machine_.yield_processor();
        const std::uint32_t apic_id = initial_apic_id(machine_.cpuid(standard_leaf_features, 0));
        const std::uint32_t core_field = apic_id & core_field_mask;
        core_table_.push_back({core_field, mask});
        keys.push_back((apic_id & package_field_mask) | core_field);
    }
    if (own_set) machine_.set_thread_affinity(*own_set);
    machine_.yield_processor();

    // Processors with the same package and core field are threads of one core.
    std::vector<std::uint32_t> distinct;
    for (const std::uint32_t key : keys)
        if (std::find(distinct.begin(), distinct.end(), key) == distinct.end()) distinct.push_back(key);
    if (!distinct.empty()) intel_core_count_ = static_cast<std::uint32_t>(distinct.size());
}

int TimerAffinity::count_amd_cores() {
    if (amd_core_count_ > 0) return amd_core_count_;
    if (cpuid_max_leaf() == 0) return 1;
    if (machine_.cpuid(extended_leaf_max, 0).eax < extended_leaf_address_sizes) return 1;
    const int cores_per_package = static_cast<int>(machine_.cpuid(extended_leaf_address_sizes, 0).ecx & 0xFF) + 1;
    // A processor that reports no logical processors per package has one; dividing by
    // its zero would end the process.
    const std::uint32_t logical = std::max<std::uint32_t>(logical_per_package(), 1);
    const sys::AffinityMasks masks = affinity_masks_or_first_processor();
    if (masks.process != masks.system)
        amd_core_count_ = cores_per_package;
    else
        amd_core_count_ = static_cast<int>(std::popcount(masks.process) / logical) * cores_per_package;
    return amd_core_count_;
}

// --- Slot claim -----------------------------------------------------------------------

unsigned TimerAffinity::claim_timer_slot(unsigned count) {
    if (claimed_slot_ != 0) return claimed_slot_;
    for (unsigned index = 0; index < count; ++index) {
        char name[256];
        std::snprintf(name, sizeof name, "OstrelTimerAffinity_%d", static_cast<int>(index));
        if (auto lock = machine_.try_named_lock(name)) {
            claim_lock_ = std::move(lock);
            claimed_slot_ = index + 1;
            return claimed_slot_;
        }
    }
    // Every slot is taken: share the first with whoever has it.
    claimed_slot_ = 1;
    return claimed_slot_;
}

void TimerAffinity::release_claim() { claim_lock_.reset(); }

// --- Timer processor ------------------------------------------------------------------

std::uint32_t TimerAffinity::timer_processor_mask() {
    if (const std::uint32_t chosen = timer_mask_.load(std::memory_order_acquire)) return chosen;
    const std::lock_guard guard(choice_lock_);
    if (timer_mask_.load(std::memory_order_relaxed) == 0)
        timer_mask_.store(choose_timer_processor_mask(), std::memory_order_release);
    return timer_mask_.load(std::memory_order_relaxed);
}

std::uint32_t TimerAffinity::choose_timer_processor_mask() {
    const bool intel = is_intel_cpu();
    std::uint32_t cores = 0;
    if (intel) {
        count_intel_cores();
        cores = intel_core_count_;
    } else if (is_amd_cpu()) {
        // A count of 0 claims among no slots and lands on slot 1.
        cores = static_cast<std::uint32_t>(std::max(count_amd_cores(), 0));
    } else {
        return first_processor;
    }
    if (cores == 1) return first_processor;

    const unsigned slot = claim_timer_slot(cores);
    std::uint32_t mask = first_processor;
    if (intel) {
        for (const CoreMaskEntry& entry : core_table_)
            if (entry.core_field == slot - 1) {
                mask = entry.mask;
                break;
            }
    } else {
        mask = std::uint32_t{1} << ((slot - 1) % 32);
    }
    mask &= ~mask + 1;  // the lowest set bit
    mask &= affinity_masks_or_first_processor().process;
    return mask != 0 ? mask : first_processor;
}

// --- Pinned reads ---------------------------------------------------------------------

bool TimerAffinity::read_pinned(std::uint32_t mask, bool (sys::ProcessorServices::*read)(std::int64_t&),
                                std::int64_t* out) {
    if (out == nullptr) return false;
    // Without the thread's own set there is nothing to give back, so the thread is not
    // moved; when pinning is refused the read runs wherever the thread is.
    const std::optional<sys::ThreadAffinity> own_set = machine_.thread_affinity();
    const bool pinned = own_set && machine_.pin_thread(mask);
    const bool result = (machine_.*read)(*out);
    if (pinned) machine_.set_thread_affinity(*own_set);
    return result;
}

bool TimerAffinity::query_performance_counter(std::int64_t* out) {
    const std::uint32_t mask = current_flavor() == Flavor::quiltmake ? first_processor : timer_processor_mask();
    return read_pinned(mask, &sys::ProcessorServices::read_counter, out);
}

bool TimerAffinity::query_performance_frequency(std::int64_t* out) {
    if (current_flavor() == Flavor::quiltmake) return out != nullptr && machine_.read_frequency(*out);
    return read_pinned(timer_processor_mask(), &sys::ProcessorServices::read_frequency, out);
}

// --- The process's clock --------------------------------------------------------------

TimerAffinity& process_timer_affinity() {
    // Never destroyed, so the clock still works while other static objects go; the
    // claimed slot is given back at exit for the next process.
    static TimerAffinity& affinity = [] () -> TimerAffinity& {
        auto* created = new TimerAffinity(sys::machine_processor_services());
        std::atexit([] { process_timer_affinity().release_claim(); });
        return *created;
    }();
    return affinity;
}

bool query_performance_counter(std::int64_t* out) { return process_timer_affinity().query_performance_counter(out); }
bool query_performance_frequency(std::int64_t* out) { return process_timer_affinity().query_performance_frequency(out); }
std::uint32_t timer_processor_mask() { return process_timer_affinity().timer_processor_mask(); }
std::string cpu_vendor() { return process_timer_affinity().cpu_vendor(); }
bool is_intel_cpu() { return process_timer_affinity().is_intel_cpu(); }
bool is_amd_cpu() { return process_timer_affinity().is_amd_cpu(); }

}  // namespace ost
