// Small-block allocation and release: the bundler's slot allocator and the atlas
// program's allocator chain ("ours") against the C library's malloc and free ("peer"),
// on the same sequences of block sizes and in the same order. Each round allocates a batch of blocks, writes a byte into each, and frees
// them all, either newest first (LIFO) or in a shuffled order. Throughput is counted in
// blocks, one block being one allocation and its release.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/utility/memory.h"
#include "ostrelx/utility/small_object_allocators.h"

namespace {

constexpr std::size_t blocks_per_round = 1000;
constexpr std::uint32_t smallest_block = 4;
constexpr std::uint32_t largest_block = 512;

// One slot allocator for the whole run, set up as the program sets up its own: the
// program's size classes over address space reserved from the system.
ost::MultiSlotAllocator& slot_allocator() {
    static ost::MultiSlotAllocator slots{ost::Win32PageAllocator::instance()};
    static const bool ready = [] {
        for (const std::uint32_t block_size : ost::default_size_classes) slots.add_size_class(block_size);
        return slots.reserve_range(ost::default_slot_range_size);
    }();
    if (!ready) {
        std::fprintf(stderr, "allocator_bench: the system refused the slot allocator's address range\n");
        std::exit(1);
    }
    return slots;
}

struct SlotAllocation {
    static void* allocate(std::size_t size) { return slot_allocator().allocate(size); }
    static void release(void* block) { slot_allocator().deallocate(block); }
};

// The atlas program's chain (slot allocator, two small heaps, the C heap), asked as
// its allocation operators ask it: the first allocator that takes the size serves.
ost::AllocatorList& atlas_chain() {
    static ost::AllocatorList list;
    static ost::AtlasAllocatorChain chain{list, ost::Win32PageAllocator::instance()};
    return list;
}

struct AtlasChainAllocation {
    static void* allocate(std::size_t size) { return atlas_chain().allocate(size); }
    static void release(void* block) { atlas_chain().deallocate(block); }
};

struct MallocAllocation {
    static void* allocate(std::size_t size) { return std::malloc(size); }
    static void release(void* block) { std::free(block); }
};

// The blocks of one round: their sizes in allocation order, and the order in which they
// are freed (indices into the sizes).
struct Workload {
    std::string name;
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint32_t> release_order;
};

// A fixed seed: every run, and both allocators, see the same sequences.
std::mt19937 sequence_generator() { return std::mt19937{20240611u}; }

std::vector<std::uint32_t> fixed_sizes(std::uint32_t size) { return std::vector<std::uint32_t>(blocks_per_round, size); }

std::vector<std::uint32_t> mixed_sizes() {
    std::mt19937 generator = sequence_generator();
    std::uniform_int_distribution<std::uint32_t> size(smallest_block, largest_block);
    std::vector<std::uint32_t> sizes(blocks_per_round);
    for (std::uint32_t& block_size : sizes) block_size = size(generator);
    return sizes;
}

std::vector<std::uint32_t> newest_first() {
    std::vector<std::uint32_t> order(blocks_per_round);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(order.size() - 1 - i);
    return order;
}

std::vector<std::uint32_t> shuffled() {
    std::vector<std::uint32_t> order = newest_first();
    // Fisher-Yates by hand: std::shuffle's sequence may differ between library versions.
    std::mt19937 generator = sequence_generator();
    for (std::size_t i = order.size() - 1; i > 0; --i) std::swap(order[i], order[generator() % (i + 1)]);
    return order;
}

template <class Allocation>
void run_rounds(benchmark::State& state, const Workload& workload) {
    const std::size_t count = workload.sizes.size();
    std::vector<unsigned char*> blocks(count);
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) {
            auto* const block = static_cast<unsigned char*>(Allocation::allocate(workload.sizes[i]));
            if (block == nullptr) {
                state.SkipWithError("allocation failed");
                return;
            }
            // A program writes what it allocates; it also keeps the pair from being elided.
            block[0] = static_cast<unsigned char>(i);
            blocks[i] = block;
        }
        benchmark::DoNotOptimize(blocks.data());
        benchmark::ClobberMemory();
        for (const std::uint32_t index : workload.release_order) Allocation::release(blocks[index]);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

std::vector<Workload> workloads() {
    std::vector<Workload> all;
    for (const auto& [order_name, order] : {std::pair{"lifo", newest_first()}, std::pair{"random", shuffled()}}) {
        for (const std::uint32_t size : {4u, 64u, 512u}) {
            all.push_back({std::string("alloc ") + order_name + " " + std::to_string(size) + "B", fixed_sizes(size), order});
        }
        all.push_back({std::string("alloc ") + order_name + " 4-512B", mixed_sizes(), order});
    }
    return all;
}

// The atlas program's own pattern: many small strings, names and tree nodes, fewer
// records and buffers (six in ten blocks of 1-32 bytes, three of 33-128, one of 129-512).
std::vector<std::uint32_t> atlas_program_sizes() {
    std::mt19937 generator = sequence_generator();
    std::uniform_int_distribution<std::uint32_t> band(0, 9);
    std::uniform_int_distribution<std::uint32_t> small(1, 32), medium(33, 128), large(129, largest_block);
    std::vector<std::uint32_t> sizes(blocks_per_round);
    for (std::uint32_t& block_size : sizes) {
        const std::uint32_t which = band(generator);
        block_size = which < 6 ? small(generator) : which < 9 ? medium(generator) : large(generator);
    }
    return sizes;
}

std::vector<Workload> atlas_chain_workloads() {
    return {{"atlas chain lifo program mix", atlas_program_sizes(), newest_first()},
            {"atlas chain random program mix", atlas_program_sizes(), shuffled()},
            {"atlas chain random 4-512B", mixed_sizes(), shuffled()}};
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    slot_allocator();
    // Names end in "/ours" and "/peer" so that bench/run.sh can pair them.
    for (const Workload& workload : workloads()) {
        benchmark::RegisterBenchmark((workload.name + "/ours").c_str(),
                                     [workload](benchmark::State& state) { run_rounds<SlotAllocation>(state, workload); });
        benchmark::RegisterBenchmark((workload.name + "/peer").c_str(),
                                     [workload](benchmark::State& state) { run_rounds<MallocAllocation>(state, workload); });
    }
    atlas_chain();
    for (const Workload& workload : atlas_chain_workloads()) {
        benchmark::RegisterBenchmark((workload.name + "/ours").c_str(), [workload](benchmark::State& state) {
            run_rounds<AtlasChainAllocation>(state, workload);
        });
        benchmark::RegisterBenchmark((workload.name + "/peer").c_str(),
                                     [workload](benchmark::State& state) { run_rounds<MallocAllocation>(state, workload); });
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
