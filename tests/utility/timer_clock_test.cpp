/*
 * Tests how TimerAffinity picks one processor for timer reads and claims it through named slot
 * locks. It runs against a scripted FakeMachine and against the real machine. FakeMachine answers
 * CPUID from its fields for whichever processor the thread is pinned to, refuses pins outside the
 * process and system masks, and records every pin, counter read and lock name tried, so each test
 * can compare the walk with a table. The choice is made on first use and kept. The slot locks are
 * either held in memory or forwarded to the machine's real locks under a temporary
 * OSTREL_LOCK_DIR, so separate processes can meet them.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostrelx/platform/processor.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/timer_clock.h"
#include "support/temp_dir.h"

namespace {

using ost::CoreMaskEntry;
using ost::TimerAffinity;
namespace sys = ost::sys;

// Packs four vendor characters with the first in the low byte, as CPUID leaf 0 returns them; parts
// 0, 1 and 2 go to EBX, EDX and ECX. The vendor string needs at least twelve characters. Example:
// for "GenuineIntel", part 0 is "Genu", with 'G' in bits 0 to 7.
std::uint32_t vendor_register(const std::string& vendor, int part) {
    std::uint32_t value = 0;
    for (int byte = 0; byte < 4; ++byte)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(vendor[part * 4 + byte])) << (8 * byte);
    return value;
}

// Writes the mask as four bytes, low byte first, so 0x80000001 becomes {0x01, 0, 0, 0x80}.
sys::ThreadAffinity encode(std::uint32_t mask) {
    return {{static_cast<std::uint8_t>(mask), static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask >> 16),
             static_cast<std::uint8_t>(mask >> 24)}};
}

// Reads back at most the first four bytes, so any higher processors in a larger set are dropped
// from the mask.
std::uint32_t decode(const sys::ThreadAffinity& affinity) {
    std::uint32_t mask = 0;
    for (std::size_t byte = 0; byte < 4 && byte < affinity.set_bytes.size(); ++byte)
        mask |= std::uint32_t{affinity.set_bytes[byte]} << (8 * byte);
    return mask;
}

// A made-up machine: CPUID answers for the processor the thread is on, affinity that
// refuses processors the process may not use, and named locks held in memory (or the
// machine's real ones, to meet other processes).
class FakeMachine : public sys::ProcessorServices {
public:
    std::string vendor = "GenuineIntel";
    std::uint32_t max_leaf = 4;
    bool multi_thread = true;
    // Goes into bits 16 to 23 of leaf 1 EBX; only its low eight bits survive.
    std::uint32_t logical = 1;  // logical processors per package
    std::uint32_t cores = 1;    // cores per package
    // Indexed by the lowest processor in thread_set; a processor past the end reports APIC ID 0.
    std::vector<std::uint8_t> apic_ids{0};  // by processor number
    std::uint32_t max_extended_leaf = 0x80000008;
    std::uint32_t amd_cores_minus_one = 0;
    std::uint32_t process_mask = 1;
    std::uint32_t system_mask = 1;
    // Bit n set means the thread may run on processor n; pin_thread and set_thread_affinity
    // rewrite it.
    std::uint32_t thread_set = 1;  // the thread's current processors
    std::set<std::string> held_elsewhere;
    sys::ProcessorServices* real_locks = nullptr;

    // What happened.
    std::vector<std::string> locks_tried;
    std::vector<std::uint32_t> pins_tried;
    std::vector<std::uint32_t> counter_read_on;
    int restores = 0;

    // Gives a package of four cores whose APIC IDs equal the processor numbers, with every
    // processor allowed; threads_per_core 2 gives 8 logical processors and masks of 0xFF.
    void four_core_intel(std::uint32_t threads_per_core) {
        logical = 4 * threads_per_core;
        cores = 4;
        apic_ids.clear();
        for (std::uint32_t cpu = 0; cpu < logical; ++cpu) apic_ids.push_back(static_cast<std::uint8_t>(cpu));
        process_mask = system_mask = thread_set = (1u << logical) - 1;
    }

    sys::CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t) override {
        sys::CpuidRegisters r;
        if (leaf == 0) {
            r.eax = max_leaf;
            r.ebx = vendor_register(vendor, 0);
            r.edx = vendor_register(vendor, 1);
            r.ecx = vendor_register(vendor, 2);
        } else if (leaf == 1) {
            // Leaf 1 describes the processor the thread is on, taken as the lowest set bit; an
            // empty set gives 32, which lies past apic_ids.
            const auto cpu = static_cast<std::size_t>(std::countr_zero(thread_set));
            // The APIC ID goes in bits 24 to 31 and the logical count in bits 16 to 23. EDX bit 28
            // carries the multi-thread flag.
            r.ebx = (std::uint32_t{cpu < apic_ids.size() ? apic_ids[cpu] : 0u} << 24) | ((logical & 0xFF) << 16);
            r.edx = multi_thread ? 1u << 28 : 0;
        } else if (leaf == 4) {
            // Leaf 4 reports cores per package minus one in EAX bits 26 to 31.
            r.eax = (cores - 1) << 26;
        } else if (leaf == 0x80000000) {
            r.eax = max_extended_leaf;
        } else if (leaf == 0x80000008) {
            // The extended leaf reports cores minus one in ECX; it is reachable only while
            // max_extended_leaf is at least 0x80000008.
            r.ecx = amd_cores_minus_one;
        }
        return r;
    }
    std::optional<sys::AffinityMasks> affinity_masks() override { return sys::AffinityMasks{process_mask, system_mask}; }
    std::optional<sys::ThreadAffinity> thread_affinity() override { return encode(thread_set); }
    bool set_thread_affinity(const sys::ThreadAffinity& affinity) override {
        ++restores;
        thread_set = decode(affinity);
        return true;
    }
    bool pin_thread(std::uint32_t mask) override {
        pins_tried.push_back(mask);
        // A pin is refused for an empty mask or for any bit outside both masks. Every attempt is
        // recorded first, refused or not.
        if (mask == 0 || (mask & process_mask & system_mask) != mask) return false;
        thread_set = mask;
        return true;
    }
    void yield_processor() override {}
    // Returns the number of reads so far, so the ticks strictly increase. It records the set the
    // thread was pinned to at that moment.
    bool read_counter(std::int64_t& ticks) override {
        counter_read_on.push_back(thread_set);
        ticks = static_cast<std::int64_t>(counter_read_on.size());
        return true;
    }
    bool read_frequency(std::int64_t& ticks_per_second) override {
        ticks_per_second = 1'000'000'000;
        return true;
    }

    class MemoryLock : public sys::NamedLock {
    public:
        MemoryLock(std::set<std::string>& held, std::string name) : held_(held), name_(std::move(name)) {}
        // Dropping the lock frees its name for the next try_named_lock.
        ~MemoryLock() override { held_.erase(name_); }

    private:
        std::set<std::string>& held_;
        std::string name_;
    };
    std::set<std::string> held_here;

    std::unique_ptr<sys::NamedLock> try_named_lock(std::string_view name) override {
        locks_tried.emplace_back(name);
        // With real_locks set, the name is still recorded but the lock is taken from the machine's
        // services.
        if (real_locks) return real_locks->try_named_lock(name);
        // A name already held in this process fails exactly like one held elsewhere, which is how
        // two TimerAffinity objects in one process avoid each other.
        if (held_elsewhere.count(std::string(name)) || held_here.count(std::string(name))) return nullptr;
        held_here.emplace(name);
        return std::make_unique<MemoryLock>(held_here, std::string(name));
    }
};

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // Stores the name pointer without copying it, so the name must outlive the object; string
    // literals are used here.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // Puts back the earlier value, or removes the variable if there was none.
    ~ScopedEnv() {
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// The lock file on disk is this name plus ".lock" inside OSTREL_LOCK_DIR.
std::string slot_name(int index) { return "OstrelTimerAffinity_" + std::to_string(index); }

TEST(TimerClock, FieldWidthOfCounts) {
    // The width is the number of bits needed to number count items: 5 needs 3 bits and 9 needs 4.
    // A count of 0 gives 16.
    const std::pair<std::uint32_t, unsigned> cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {0, 16}};
    for (const auto& [count, width] : cases) EXPECT_EQ(ost::field_width(count), width) << "count " << count;
}

TEST(TimerClock, IntelTopologyTables) {
    struct Case {
        const char* name;
        void (*setup)(FakeMachine&);
        std::vector<std::uint32_t> core_fields;
        std::uint32_t core_count;
    };
    // Core fields come from the APIC ID with the thread bits cleared. With two threads per core,
    // IDs 0 to 7 give 0,0,2,2,4,4,6,6, which is four distinct cores.
    const Case cases[] = {
        {"four cores", [](FakeMachine& m) { m.four_core_intel(1); }, {0, 1, 2, 3}, 4},
        {"four cores, two threads each", [](FakeMachine& m) { m.four_core_intel(2); }, {0, 0, 2, 2, 4, 4, 6, 6}, 4},
        {"processor 2 missing",
         [](FakeMachine& m) {
             m.four_core_intel(1);
             m.process_mask = m.system_mask = m.thread_set = 0b1011;
         },
         {0, 1, 3}, 3},
        {"multi-thread flag clear: every core field is 0",
         [](FakeMachine& m) {
             m.four_core_intel(1);
             m.multi_thread = false;
         },
         {0, 0, 0, 0}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine machine;
        c.setup(machine);
        TimerAffinity affinity(machine);
        affinity.count_intel_cores();
        std::vector<std::uint32_t> fields;
        for (const CoreMaskEntry& entry : affinity.core_table()) fields.push_back(entry.core_field);
        EXPECT_EQ(fields, c.core_fields);
        EXPECT_EQ(affinity.intel_core_count(), c.core_count);
    }
}

// Processors 0 and 31 are allowed. The walk still tries all 32 pins, so the bit 31 entry is found
// with mask 0x80000000, and the thread ends on its original set.
TEST(TimerClock, IntelWalkCoversBit31AndGivesTheThreadItsSetBack) {
    FakeMachine machine;
    machine.logical = machine.cores = 2;
    machine.apic_ids.assign(32, 0);
    machine.apic_ids[31] = 1;
    machine.process_mask = machine.system_mask = 0x80000001;
    machine.thread_set = 0x80000001;
    TimerAffinity affinity(machine);
    affinity.count_intel_cores();
    EXPECT_EQ(machine.pins_tried.size(), 32u);
    EXPECT_EQ(affinity.core_table(), (std::vector<CoreMaskEntry>{{0, 1}, {1, 0x80000000}}));
    EXPECT_EQ(machine.thread_set, 0x80000001u);
}

// The whole choice on made-up machines, with other processes holding some slots.
TEST(TimerClock, TimerProcessorChoiceTable) {
    struct Case {
        const char* name;
        void (*setup)(FakeMachine&);
        std::set<std::string> held_elsewhere;
        std::uint32_t mask;
        std::vector<std::string> locks_tried;
        bool holds_slot;
    };
    const auto amd = [](FakeMachine& m) {
        m.vendor = "AuthenticAMD";
        m.logical = 4;
        m.amd_cores_minus_one = 3;
        m.process_mask = m.system_mask = m.thread_set = 0xF;
    };
    // Slot index k is lock slot_name(k) and selects core field k. The mask is the lowest processor
    // with that field, or 1 if none has it, even though the slot stays held. The case names count
    // slots from 1.
    const Case cases[] = {
        {"single-core Intel", [](FakeMachine& m) { m.multi_thread = false; }, {}, 1, {}, false},
        {"Intel without leaves", [](FakeMachine& m) {
             m.four_core_intel(1);
             m.max_leaf = 0;
         }, {}, 1, {}, false},
        {"four-core Intel, first slot free", [](FakeMachine& m) { m.four_core_intel(1); }, {}, 1, {slot_name(0)}, true},
        {"four-core Intel, slot 1 taken", [](FakeMachine& m) { m.four_core_intel(1); }, {slot_name(0)}, 2,
         {slot_name(0), slot_name(1)}, true},
        {"two threads per core, slot 2 has no core", [](FakeMachine& m) { m.four_core_intel(2); }, {slot_name(0)}, 1,
         {slot_name(0), slot_name(1)}, true},
        {"two threads per core, slot 3 is core 2", [](FakeMachine& m) { m.four_core_intel(2); },
         {slot_name(0), slot_name(1)}, 4, {slot_name(0), slot_name(1), slot_name(2)}, true},
        {"Intel process kept to some processors",
         [](FakeMachine& m) {
             m.four_core_intel(1);
             m.process_mask = m.thread_set = 0b0110;
         },
         {}, 1, {}, false},
        {"Intel, every slot taken: share slot 1", [](FakeMachine& m) { m.four_core_intel(1); },
         {slot_name(0), slot_name(1), slot_name(2), slot_name(3)}, 1,
         {slot_name(0), slot_name(1), slot_name(2), slot_name(3)}, false},
        {"AMD slot 3", amd, {slot_name(0), slot_name(1)}, 4, {slot_name(0), slot_name(1), slot_name(2)}, true},
        {"AMD slot outside the process mask",
         [](FakeMachine& m) {
             m.vendor = "AuthenticAMD";
             m.logical = 4;
             m.amd_cores_minus_one = 3;
             m.system_mask = 0xF;
             m.process_mask = m.thread_set = 0b0011;
         },
         {slot_name(0), slot_name(1)}, 1, {slot_name(0), slot_name(1), slot_name(2)}, true},
        {"AMD count 0 tries no name",
         [](FakeMachine& m) {
             m.vendor = "AuthenticAMD";
             m.logical = 8;
             m.amd_cores_minus_one = 3;
             m.process_mask = m.system_mask = m.thread_set = 0xF;
         },
         {}, 1, {}, false},
        {"AMD reporting no logical processors",
         [](FakeMachine& m) {
             m.vendor = "AuthenticAMD";
             m.logical = 0;
             m.amd_cores_minus_one = 1;
             m.process_mask = m.system_mask = m.thread_set = 0b11;
         },
         {slot_name(0)}, 2, {slot_name(0), slot_name(1)}, true},
        {"AMD without the extended leaf",
         [](FakeMachine& m) {
             m.vendor = "AuthenticAMD";
             m.max_extended_leaf = 0x80000004;
             m.process_mask = m.system_mask = m.thread_set = 0xF;
         },
         {}, 1, {}, false},
        {"another vendor", [](FakeMachine& m) {
             m.four_core_intel(1);
             m.vendor = "CentaurHauls";
         }, {}, 1, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine machine;
        c.setup(machine);
        machine.held_elsewhere = c.held_elsewhere;
        TimerAffinity affinity(machine);
        EXPECT_EQ(affinity.timer_processor_mask(), c.mask);
        EXPECT_EQ(machine.locks_tried, c.locks_tried);
        EXPECT_EQ(!machine.held_here.empty(), c.holds_slot);
    }
}

// The pin and lock counts are taken after the first choice. The counter read, a repeated mask
// query and claim_timer_slot must add one pin and no lock tries. claim_timer_slot returns the slot
// counted from 1.
TEST(TimerClock, ChoiceIsMadeOnceAndTheSlotHeldUntilRelease) {
    FakeMachine machine;
    machine.four_core_intel(1);
    machine.held_elsewhere = {slot_name(0)};
    TimerAffinity first(machine);
    EXPECT_EQ(first.timer_processor_mask(), 2u);
    const auto pins = machine.pins_tried.size();
    const auto locks = machine.locks_tried.size();
    std::int64_t ticks = 0;
    EXPECT_TRUE(first.query_performance_counter(&ticks));
    EXPECT_EQ(first.timer_processor_mask(), 2u);
    EXPECT_EQ(first.claim_timer_slot(4), 2u);
    EXPECT_EQ(machine.locks_tried.size(), locks);
    EXPECT_EQ(machine.pins_tried.size(), pins + 1);  // only the read's own pin

    // A second holder in the same process meets the first one's lock.
    TimerAffinity second(machine);
    // slot_name(1) is in held_here, so the second object takes index 2, which is processor 2 and
    // mask 4.
    EXPECT_EQ(second.timer_processor_mask(), 4u);
    first.release_claim();
    TimerAffinity third(machine);
    EXPECT_EQ(third.timer_processor_mask(), 2u);
}

TEST(TimerClock, ReadsArePinnedAndGiveTheThreadItsSetBack) {
    FakeMachine machine;
    machine.four_core_intel(1);
    machine.held_elsewhere = {slot_name(0)};
    machine.thread_set = 0b1100;
    TimerAffinity affinity(machine);
    std::int64_t ticks = 0;
    std::int64_t frequency = 0;
    ASSERT_TRUE(affinity.query_performance_counter(&ticks));
    ASSERT_TRUE(affinity.query_performance_frequency(&frequency));
    // The counter is read on processor 1 (mask 2). The frequency query needs no pin, and the
    // thread's 0b1100 set is given back.
    EXPECT_EQ(machine.counter_read_on, std::vector<std::uint32_t>{2});
    EXPECT_EQ(frequency, 1'000'000'000);
    EXPECT_EQ(machine.thread_set, 0b1100u);

    // A pin the system refuses: the read runs where the thread is, which stays as it was.
    machine.process_mask = 0b1101;
    const int restores = machine.restores;
    ASSERT_TRUE(affinity.query_performance_counter(&ticks));
    EXPECT_EQ(machine.counter_read_on.back(), 0b1100u);
    EXPECT_EQ(machine.restores, restores);
    EXPECT_EQ(machine.thread_set, 0b1100u);
}

TEST(TimerClock, AtlasFlavourPinsCounterToFirstProcessorOnly) {
    // In this flavour the read is pinned straight to processor 0. No slot lock is tried and there
    // is no topology walk.
    const ost::ScopedFlavor flavor(ost::Flavor::quiltmake);
    FakeMachine machine;
    machine.four_core_intel(1);
    machine.thread_set = 0b1000;
    TimerAffinity affinity(machine);
    std::int64_t ticks = 0;
    std::int64_t frequency = 0;
    ASSERT_TRUE(affinity.query_performance_counter(&ticks));
    ASSERT_TRUE(affinity.query_performance_frequency(&frequency));
    EXPECT_EQ(machine.counter_read_on, std::vector<std::uint32_t>{1});
    EXPECT_EQ(machine.pins_tried, std::vector<std::uint32_t>{1});  // no topology walk, no pin for the frequency
    EXPECT_TRUE(machine.locks_tried.empty());
    EXPECT_EQ(machine.thread_set, 0b1000u);
}

// --- The real machine -------------------------------------------------------------------

TEST(TimerClock, RealCounterIsMonotonicAndRestoresTheThreadSet) {
    // The real locks go into a private temporary folder, so they cannot meet locks of other runs.
    test_support::TempDir locks;
    const ScopedEnv lock_dir("OSTREL_LOCK_DIR", locks.path().string());
    sys::ProcessorServices& real = sys::machine_processor_services();
    const std::optional<sys::ThreadAffinity> original = real.thread_affinity();
    ASSERT_TRUE(original);

    // Narrow the thread to one processor that is not processor 0 where there is one,
    // so a read pinned elsewhere has something to give back.
    const sys::AffinityMasks masks = real.affinity_masks().value();
    const std::uint32_t allowed = masks.process & ~1u;
    if (allowed != 0) {
        // allowed & (~allowed + 1) keeps only the lowest set bit. For example, 0b1110 gives
        // 0b0010.
        ASSERT_TRUE(real.pin_thread(allowed & (~allowed + 1)));
    }
    const sys::ThreadAffinity narrowed = real.thread_affinity().value();

    TimerAffinity affinity(real);
    std::int64_t previous = 0;
    // Each of the 200 reads must not go backwards and must leave the thread on the narrowed set.
    for (int read = 0; read < 200; ++read) {
        std::int64_t ticks = 0;
        ASSERT_TRUE(affinity.query_performance_counter(&ticks));
        EXPECT_GE(ticks, previous);
        previous = ticks;
        EXPECT_EQ(real.thread_affinity().value(), narrowed);
    }
    std::int64_t frequency = 0;
    ASSERT_TRUE(affinity.query_performance_frequency(&frequency));
    EXPECT_EQ(frequency, 1'000'000'000);
    EXPECT_EQ(real.thread_affinity().value(), narrowed);
    EXPECT_EQ(std::popcount(affinity.timer_processor_mask()), 1);

    ASSERT_TRUE(real.set_thread_affinity(*original));
    std::int64_t first = 0;
    std::int64_t second = 0;
    ASSERT_TRUE(ost::query_performance_counter(&first));
    ASSERT_TRUE(ost::query_performance_counter(&second));
    EXPECT_LE(first, second);
    // A null output pointer makes the free function return false.
    EXPECT_FALSE(ost::query_performance_counter(nullptr));
}

// A slot claimed by one process is skipped by the next, and comes free when the holder
// dies, even by SIGKILL.
TEST(TimerClock, ProcessesClaimDifferentSlots) {
    test_support::TempDir locks;
    const ScopedEnv lock_dir("OSTREL_LOCK_DIR", locks.path().string());
    const auto amd_machine = [](FakeMachine& m) {
        m.vendor = "AuthenticAMD";
        m.logical = 4;
        m.amd_cores_minus_one = 3;
        m.process_mask = m.system_mask = m.thread_set = 0xF;
        m.real_locks = &sys::machine_processor_services();
    };

    // The child writes its claimed slot through report. It then stays alive reading hold until the
    // parent closes hold's write end or kills it.
    int report[2];
    int hold[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ::close(hold[1]);
        FakeMachine machine;
        amd_machine(machine);
        TimerAffinity affinity(machine);
        // No slot is taken yet, so the child claims slot 1, index 0; its character is '1'.
        const char slot = static_cast<char>('0' + affinity.claim_timer_slot(4));
        if (::write(report[1], &slot, 1) != 1) ::_exit(2);
        char ignored;
        // The read returns 0 once every write end is closed, which only happens when the parent
        // lets go.
        while (::read(hold[0], &ignored, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    char child_slot = 0;
    ASSERT_EQ(::read(report[0], &child_slot, 1), 1);
    EXPECT_EQ(child_slot, '1');

    FakeMachine machine;
    amd_machine(machine);
    TimerAffinity parent(machine);
    // The child's lock is held, so the parent takes index 1 and gets processor mask 2.
    EXPECT_EQ(parent.timer_processor_mask(), 2u);

    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(report[0]);
    ::close(hold[1]);

    FakeMachine after_machine;
    amd_machine(after_machine);
    TimerAffinity after(after_machine);
    // SIGKILL gives the child no chance to clean up, yet its lock is gone, so slot index 0 and
    // mask 1 come back.
    EXPECT_EQ(after.timer_processor_mask(), 1u);
}

TEST(TimerClock, UnsafeLockFoldersAreRefused) {
    test_support::TempDir root;
    const auto make = [&](const char* name, mode_t mode) {
        const std::filesystem::path path = root.make_directory(name);
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::filesystem::path safe = make("safe", 0700);
    const std::filesystem::path link = root / "link";
    std::filesystem::create_directory_symlink(safe, link);

    struct Case {
        const char* name;
        std::filesystem::path folder;
        std::filesystem::path lock_file;
    };
    // Each folder has to be refused without any lock file appearing in it. A link is judged as a
    // link, even though it points at a folder that passes.
    std::vector<Case> cases = {
        {"writable by others", make("open", 0777), root / "open" / "OstrelTimerAffinity_0.lock"},
        {"writable by the group", make("group", 0770), root / "group" / "OstrelTimerAffinity_0.lock"},
        {"reached through a link", link, safe / "OstrelTimerAffinity_0.lock"},
        {"missing", root / "missing", root / "missing" / "OstrelTimerAffinity_0.lock"},
    };
    // chown needs root, so the case with a foreign owner only runs as root; 65534 is just some
    // other user.
    if (::geteuid() == 0) {
        const std::filesystem::path foreign = make("foreign", 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({"owned by another user", foreign, foreign / "OstrelTimerAffinity_0.lock"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv lock_dir("OSTREL_LOCK_DIR", c.folder.string());
        EXPECT_EQ(sys::machine_processor_services().try_named_lock(slot_name(0)), nullptr);
        EXPECT_FALSE(std::filesystem::exists(c.lock_file));
    }

    const ScopedEnv lock_dir("OSTREL_LOCK_DIR", safe.string());
    auto lock = sys::machine_processor_services().try_named_lock(slot_name(0));
    EXPECT_NE(lock, nullptr);
    EXPECT_TRUE(std::filesystem::exists(safe / "OstrelTimerAffinity_0.lock"));
    // A second try on a held name fails even inside the same process, and a name that climbs out
    // of the folder is refused.
    EXPECT_EQ(sys::machine_processor_services().try_named_lock(slot_name(0)), nullptr);
    EXPECT_EQ(sys::machine_processor_services().try_named_lock("../escape"), nullptr);
    lock.reset();
    // Releasing the lock frees the name at once.
    EXPECT_NE(sys::machine_processor_services().try_named_lock(slot_name(0)), nullptr);
}

}  // namespace
