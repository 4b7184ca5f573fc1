#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "ostrelx/script/text_table.h"

namespace {

using ost::script::TextTable;

TEST(TextTable, EachDistinctTextIsKeptOnceWithAZeroByteAfterIt) {
    TextTable table;
    std::string name = "value_1";
    const std::uint32_t first = table.add(name);
    name.back() = '2';
    const std::uint32_t second = table.add(name);
    EXPECT_NE(first, second);
    EXPECT_EQ(table.add(std::string("value_1")), first);
    EXPECT_EQ(table.add(""), table.add(std::string()));
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.text(first), "value_1");
    EXPECT_EQ(table.text(second), "value_2");
    EXPECT_EQ(table.text(first).data()[7], '\0');

    // Enough texts to grow the search slots several times; all still found.
    for (int i = 0; i < 5000; ++i) table.add("t" + std::to_string(i));
    for (int i = 0; i < 5000; i += 499) EXPECT_EQ(table.text(table.add("t" + std::to_string(i))), "t" + std::to_string(i));
    EXPECT_EQ(table.add("value_2"), second);
}

TEST(TextTable, TextsThatDifferOnlyInsideKeepTheirOwnNumbers) {
    // Same length and same first, middle and last characters: told apart by the rest.
    TextTable table;
    const std::string_view alike[] = {"axcxe", "aycye", "azcze", "axcxe", "aycye", "azcze", "axcxe"};
    const std::uint32_t ids[] = {table.add(alike[0]), table.add(alike[1]), table.add(alike[2])};
    EXPECT_EQ(table.size(), 3u);
    for (std::size_t i = 0; i < std::size(alike); ++i) {
        EXPECT_EQ(table.add(std::string(alike[i])), ids[i % 3]) << alike[i];
        EXPECT_EQ(table.text(ids[i % 3]), alike[i]);
    }
    EXPECT_EQ(table.size(), 3u);
}

TEST(TextTable, OwnTextsAreKnownByPlaceAndPartsOfThemAreNot) {
    TextTable table;
    const std::uint32_t whole = table.add("abcdef");
    const std::string_view kept = table.text(whole);
    EXPECT_EQ(table.add_kept(kept), whole);
    // A part of a kept text is a text of its own, however the bytes before it look.
    const std::uint32_t tail = table.add_kept(kept.substr(2));
    EXPECT_NE(tail, whole);
    EXPECT_EQ(table.text(tail), "cdef");
    const std::uint32_t head = table.add_kept(kept.substr(0, 3));
    EXPECT_EQ(table.text(head), "abc");
    EXPECT_EQ(table.add_kept(std::string("abcdef")), whole);

    // A text larger than a block of the table is kept whole all the same.
    const std::string large(100000, 'x');
    const std::uint32_t large_id = table.add(large);
    EXPECT_EQ(table.text(large_id), large);
    EXPECT_EQ(table.add_kept(table.text(large_id)), large_id);
}

}  // namespace
