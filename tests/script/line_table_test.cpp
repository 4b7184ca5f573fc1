#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <stdexcept>

#include "ostrelx/script/compiled_script.h"

namespace {

using ost::script::LineTable;

// Entries added out of code order, or twice for one address, read as an ordered
// map would hold them: sorted by address, the first line added for an address kept.
TEST(LineTable, ReadsAsAnOrderedMapWhateverTheOrderOfAdding) {
    std::array<std::uint8_t, 8> code{};
    LineTable table;
    table.emplace(&code[4], 40);
    table.emplace(&code[1], 10);
    table.emplace(&code[6], 60);
    table.emplace(&code[1], 11);
    table.emplace(&code[2], 20);
    EXPECT_EQ(table, (LineTable{{&code[1], 10}, {&code[2], 20}, {&code[4], 40}, {&code[6], 60}}));

    EXPECT_EQ(table.at(&code[4]), 40);
    EXPECT_THROW(table.at(&code[3]), std::out_of_range);
    EXPECT_EQ(table.find(&code[5]), table.end());
    // The instruction that holds a byte is the last entry at or before it.
    EXPECT_EQ(std::prev(table.upper_bound(&code[5]))->second, 40);
    EXPECT_EQ(table.upper_bound(&code[0]), table.begin());
}

}  // namespace
