/*
 * Checks SymbolTable, the process-wide table that interns texts as consecutive int32 ids, along
 * with Symbol, its id handle, and SymbolTable::Index, its hash index. The table is one shared
 * instance, so tests intern fresh texts and compare ids and counts against the count they started
 * from, never against fixed numbers. The tests cover the hash, the id rules, when the index
 * rebuilds, growth that keeps stored texts in place, the flavour-dependent report and dump when
 * the table fills, and interning from many threads at once.
 */
#include "ostrelx/utility/symbol_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ostrelx/utility/debug_channels.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/flavor.h"
#include "support/temp_dir.h"

namespace {

using ost::Symbol;
using ost::SymbolTable;
using namespace std::string_literals;

// Texts nothing has interned yet, so each test (and each repeat of it) sees its
// own names arrive new.
std::vector<std::string> fresh_texts(const std::string& prefix, int how_many) {
    // Texts are "prefix<batch>-<i>". The first call with "a-" and 2 gives "a-0-0" and "a-0-1", and
    // the next call gives "a-1-0" and "a-1-1".
    static int batch = 0;
    const std::string stem = prefix + std::to_string(batch++) + "-";
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(how_many));
    for (int i = 0; i < how_many; ++i) texts.push_back(stem + std::to_string(i));
    return texts;
}

TEST(SymbolTableHash, KnownValues) {
    const std::pair<std::string, std::uint32_t> cases[] = {
        {"", 0u},
        {"a", 100u},
        {"\xE9", 24u},  // bytes above 0x7F count as negative
        {"a\0b"s, 100u},  // only the bytes before a zero byte count
        {"fypbz7", 0x80000000u},  // sums to INT_MIN before the absolute value
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(SymbolTable::hash(text), expected) << '"' << text << '"';
}

// Id 0 stands for the empty text whether it comes from a default Symbol, an empty constructor
// argument or intern.
TEST(SymbolTable, EmptyNameIsIdZero) {
    EXPECT_EQ(Symbol().id(), 0);
    EXPECT_EQ(Symbol("").id(), 0);
    EXPECT_EQ(SymbolTable::instance().intern("").id(), 0);
    EXPECT_EQ(Symbol().text(), "");
}

// Ids follow the exact bytes, so a change of case gives a different id.
TEST(SymbolTable, SameTextSameIdAndCaseMatters) {
    const Symbol root("Root");
    EXPECT_EQ(Symbol("Root"), root);
    EXPECT_EQ(Symbol(std::string("Root")), root);
    EXPECT_NE(Symbol("root"), root);
    EXPECT_EQ(root.text(), "Root");
    EXPECT_EQ(Symbol("root").text(), "root");
}

// The hash stops at a zero byte, so all three texts hash alike, yet interning compares the whole
// text and gives each its own id.
TEST(SymbolTable, TextsDifferingAfterZeroByteGetTheirOwnIds) {
    const Symbol ab("zero-a\0b"s);
    const Symbol ac("zero-a\0c"s);
    const Symbol a("zero-a");
    EXPECT_NE(ab, ac);
    EXPECT_NE(ab, a);
    EXPECT_EQ(ab.text(), "zero-a\0b"s);
    EXPECT_EQ(ac.text(), "zero-a\0c"s);
    EXPECT_EQ(Symbol("zero-a\0c"s), ac);
}

// Each new text gets the count at the time it arrives as its id. Interning a known text again
// returns its old id and leaves the count unchanged.
TEST(SymbolTable, NewIdsAreConsecutive) {
    SymbolTable& table = SymbolTable::instance();
    const std::int32_t first = table.count();
    const auto texts = fresh_texts("consecutive-", 5);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(table.intern(texts[i]).id(), first + static_cast<std::int32_t>(i));
    }
    EXPECT_EQ(table.count(), first + 5);
    EXPECT_EQ(table.intern(texts[2]).id(), first + 2);
    EXPECT_EQ(table.count(), first + 5);
}

// The ids tried are negative, the first unissued id (the current count) and the int32 extremes.
// Both lookups must throw ErrorWithCStack for each of them.
TEST(SymbolTable, IdNeverIssuedRaisesInsteadOfReading) {
    SymbolTable& table = SymbolTable::instance();
    for (const std::int32_t id : {-1, table.count(), std::numeric_limits<std::int32_t>::max(),
                                  std::numeric_limits<std::int32_t>::min()}) {
        EXPECT_THROW(table.string_of(Symbol(id)), ost::ErrorWithCStack) << id;
        EXPECT_THROW(Symbol(id).text(), ost::ErrorWithCStack) << id;
    }
}

// A fresh Index starts with 1000 slots. Each rebuild comes on the insert that would pass half of
// the current size: with 1000 slots the 501st insert rebuilds, and with 1211 slots the 606th
// insert does (1211 / 2 = 605.5).
TEST(SymbolTableIndex, RebuildsBeforePassingHalfFullAndKeepsEveryId) {
    // The texts live in the process-wide table; the index under test is a fresh one.
    std::vector<Symbol> ids;
    for (const auto& text : fresh_texts("rebuild-", 1300)) ids.push_back(Symbol(text));

    SymbolTable::Index index;
    EXPECT_EQ(index.size(), 1000);
    EXPECT_EQ(index.find(ids[0].text()), -1);

    std::vector<std::pair<int, std::int32_t>> rebuilds;  // (insert number, new size)
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::int32_t before = index.size();
        index.insert(ids[i]);
        // Records the 1-based insert number and the new size whenever an insert changed the size.
        if (index.size() != before) rebuilds.emplace_back(static_cast<int>(i) + 1, index.size());
    }
    const std::vector<std::pair<int, std::int32_t>> expected = {
        {501, 1211}, {606, 1464}, {733, 1767}, {884, 2131}, {1066, 2568}, {1285, 3092}};
    EXPECT_EQ(rebuilds, expected);
    EXPECT_EQ(index.entries(), 1300);

    // find returns the id stored for a text, and -1 for a text never inserted.
    for (const Symbol id : ids) EXPECT_EQ(index.find(id.text()), id.id());
    EXPECT_EQ(index.find("rebuild-not-inserted"), -1);

    // An id whose text is already stored takes that slot; the index holds no more ids.
    index.insert(ids[7]);
    EXPECT_EQ(index.entries(), 1300);
    // An id that was never issued is refused with an error, not stored.
    EXPECT_THROW(index.insert(Symbol(-1)), ost::ErrorWithCStack);
}

// Passing capacity adds capacity_step slots, and a reference to a text taken before the growth
// must still point at the same string afterwards.
TEST(SymbolTable, GrowsPastItsStartCapacityWithoutMovingTexts) {
    SymbolTable& table = SymbolTable::instance();
    const Symbol early("growth-early");
    const std::string& early_text = table.string_of(early);
    const std::string* const early_address = &early_text;

    const std::int32_t capacity = table.capacity();
    // The exact starting capacity can be checked only if no earlier test has already made the
    // table grow.
    if (table.count() <= SymbolTable::initial_capacity) {
        EXPECT_EQ(capacity, SymbolTable::initial_capacity);
    }

    // Fill the array to its capacity, then one text more.
    std::vector<Symbol> ids;
    // Interns until the count passes the capacity read before the loop, so the last text gets id
    // equal to that capacity and exactly one growth happens.
    for (int i = 0; table.count() <= capacity; ++i) ids.push_back(table.intern("growth-" + std::to_string(i)));
    EXPECT_EQ(table.count(), capacity + 1);
    EXPECT_EQ(table.capacity(), capacity + SymbolTable::capacity_step);
    EXPECT_EQ(ids.back().id(), capacity);

    EXPECT_EQ(&table.string_of(early), early_address);
    EXPECT_EQ(early_text, "growth-early");
    // Spot-checks every 997th text to keep the check cheap; the last text is checked separately.
    for (std::size_t i = 0; i < ids.size(); i += 997) EXPECT_EQ(ids[i].text(), "growth-" + std::to_string(i));
    EXPECT_EQ(ids.back().text(), "growth-" + std::to_string(ids.size() - 1));
    EXPECT_EQ(table.intern("growth-early"), early);
    // The table's index stays at most half full.
    EXPECT_LE(table.count(), table.index_size() / 2);
}

// Interns new texts until the table has just grown past its capacity.
void fill_until_grown(SymbolTable& table) {
    // Its own batch counter keeps each call's texts unused by earlier calls, so every text is new
    // and raises the count.
    static int batch = 0;
    const std::string stem = "filling-" + std::to_string(batch++) + "-";
    const std::int32_t capacity = table.capacity();
    for (int i = 0; table.count() <= capacity; ++i) table.intern(stem + std::to_string(i));
}

// Makes a folder the working directory while it lives.
class WorkingDirectory {
public:
    // Saves the current directory before switching, and the destructor switches back. Copying is
    // deleted so the restore happens only once.
    explicit WorkingDirectory(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~WorkingDirectory() { std::filesystem::current_path(previous_); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

// Each case makes the table grow once. Only quiltmake writes the size report to the error channel
// and dumps the texts into symbol_table_dump.txt in the working directory. The other flavours
// leave both the log and the folder empty.
TEST(SymbolTable, OnlyQuiltmakeReportsAFullTableAndDumpsItsTexts) {
    const struct {
        ost::Flavor flavor;
        bool folder_in_the_way;
    } cases[] = {
        {ost::Flavor::bundler, false},
        {ost::Flavor::meshwright, false},
        {ost::Flavor::quiltmake, false},
        // A dump that cannot be written is reported; the table grows all the same.
        {ost::Flavor::quiltmake, true},
    };
    SymbolTable& table = SymbolTable::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flavor));
        test_support::TempDir folder;
        // A directory with the dump's name stops the file from being created.
        if (c.folder_in_the_way) folder.make_directory("symbol_table_dump.txt");
        // Declared after the temporary folder, so it is destroyed first and the old directory is
        // restored before the folder is removed.
        const WorkingDirectory working_directory(folder.path());
        std::ostringstream log;
        const ost::ScopedDebugChannel errors(ost::DebugChannel::error, log);
        const ost::ScopedFlavor flavor(c.flavor);

        const std::int32_t capacity = table.capacity();
        fill_until_grown(table);
        EXPECT_EQ(table.capacity(), capacity + SymbolTable::capacity_step);
        EXPECT_EQ(table.count(), capacity + 1);
        EXPECT_FALSE(table.string_of(Symbol(capacity)).empty());

        if (c.flavor != ost::Flavor::quiltmake) {
            EXPECT_EQ(log.str(), "");
            EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
            continue;
        }
        const std::string report = "[SymbolTable] Symbol table too small " + std::to_string(capacity) +
                                   " -- increase size to prevent inefficiency.\n";
        if (c.folder_in_the_way) {
            EXPECT_TRUE(log.str().starts_with(report + "[SymbolTable] symbol_table_dump.txt not written: [File] "
                                                       "Cannot create symbol_table_dump.txt"))
                << log.str();
            EXPECT_TRUE(std::filesystem::is_empty(folder / "symbol_table_dump.txt"));
            continue;
        }
        EXPECT_EQ(log.str(), report);
        std::string expected;
        // The dump holds one line per id below the old capacity, so the text that caused the
        // growth is not in it.
        for (std::int32_t id = 0; id < capacity; ++id) expected += table.string_of(Symbol(id)) + "\n";
        const std::string dump = folder.read_file("symbol_table_dump.txt");
        EXPECT_TRUE(dump == expected) << "dump of " << dump.size() << " bytes, expected " << expected.size();
        // The dump is the only file written.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

// Thread t interns the 2000 words starting at t * 500, so the 5500 words overlap between
// neighbours. Afterwards the count must have risen by exactly 5500, which means no text got two
// ids. Each id a thread saw must equal the final one.
TEST(SymbolTable, ThreadsInterningOverlappingListsAgreeOnIds) {
    constexpr int thread_count = 8;
    constexpr int words_per_thread = 2000;
    constexpr int stride = 500;  // neighbouring threads share three quarters of their words
    const auto words = fresh_texts("threaded-", stride * (thread_count - 1) + words_per_thread);

    SymbolTable& table = SymbolTable::instance();
    const std::int32_t count_before = table.count();
    std::vector<std::vector<std::int32_t>> seen(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            auto& ids = seen[static_cast<std::size_t>(t)];
            // -1 marks the words outside this thread's range.
            ids.resize(words.size(), -1);
            // Odd threads walk their list backwards so first sightings collide.
            for (int k = 0; k < words_per_thread; ++k) {
                // Odd threads start at the top of their range: for t = 1 and k = 0 the index is
                // 500 + 1999 = 2499.
                const int i = t * stride + (t % 2 ? words_per_thread - 1 - k : k);
                ids[static_cast<std::size_t>(i)] = Symbol(words[static_cast<std::size_t>(i)]).id();
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(table.count(), count_before + static_cast<std::int32_t>(words.size()));
    for (std::size_t i = 0; i < words.size(); ++i) {
        const Symbol expected = table.intern(words[i]);
        EXPECT_GE(expected.id(), count_before);
        for (const auto& ids : seen) {
            if (ids[i] != -1) {
                EXPECT_EQ(ids[i], expected.id()) << words[i];
            }
        }
    }
}

}  // namespace
