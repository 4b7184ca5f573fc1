#include "ostrelx/atlas/output_claims.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "error_text.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Two sets, "one" and "two", claiming files under out/, where out/a is a link to b,
// and further links lead to d, which the run has not made yet: c by its name, e by
// an absolute path, f through c, g through "..", and l.png to a file in d. loop is a
// link to itself. null.png and b/null.png lead to /dev/null.
class OutputClaimsTest : public ::testing::Test {
protected:
    OutputClaimsTest() {
        folder_.make_directory("out/b");
        fs::create_directory_symlink("b", folder_ / "out/a");
        fs::create_directory_symlink("d", folder_ / "out/c");
        fs::create_directory_symlink(folder_ / "out/d", folder_ / "out/e");
        fs::create_directory_symlink("c", folder_ / "out/f");
        fs::create_directory_symlink("../out/d", folder_ / "out/g");
        fs::create_symlink("d/atlas.png", folder_ / "out/l.png");
        fs::create_directory_symlink("loop", folder_ / "out/loop");
        fs::create_symlink("/dev/null", folder_ / "out/null.png");
        fs::create_symlink("/dev/null", folder_ / "out/b/null.png");
    }

    std::string out(const std::string& relative) const { return (folder_ / "out" / relative).string(); }

    // The error of the last claim, each claim made by set one or two in turn.
    std::string last_error(const std::vector<std::pair<int, std::string>>& claims) {
        OutputClaims record;
        const std::size_t sets[] = {record.add_set("one"), record.add_set("two")};
        std::string error = "no error";
        // The bindings are captured by name: clang 14 cannot capture a structured binding plainly.
        for (const auto& [set, path] : claims)
            error = error_of([&, set = set, &path = path] { record.claim(sets[set - 1], out(path)); });
        return error;
    }

    test_support::TempDir folder_;
};

TEST_F(OutputClaimsTest, OnlyFilesThatLandOnOneFileOrInTheWayOfAFolderAreRefused) {
    const struct {
        std::vector<std::pair<int, std::string>> claims;
        std::string error;
    } cases[] = {
        {{{1, "x/atlas.dds"}, {1, "x/atlas.dds"}, {1, "x/tdb_atlas_set.xml"}}, "no error"},
        {{{1, "x/atlas.dds"}, {2, "x/tdb_texture_set.xml"}, {2, "x/atlas0/atlas.dds"}, {2, "x/atlas01.dds"}},
         "no error"},
        {{{1, "x/atlas.dds"}, {2, "x/atlas.dds"}},
         "Set one and set two would both write " + out("x/atlas.dds")},
        {{{1, "x/atlas.dds"}, {2, "X/Atlas.DDS"}},
         "Set one and set two would write one file, as " + out("x/atlas.dds") + " and as " + out("X/Atlas.DDS")},
        {{{1, "a/atlas.png"}, {2, "b/atlas.png"}},
         "Set one and set two would write one file, as " + out("a/atlas.png") + " and as " + out("b/atlas.png")},
        {{{1, "t/x.png"}, {2, "t/x.png/atlas.png"}},
         "Set one would write the file " + out("t/x.png") + ", where set two writes " + out("t/x.png/atlas.png") +
             " into a folder of that name"},
        {{{1, "t/x.png/atlas.png"}, {2, "t/x.png"}},
         "Set two would write the file " + out("t/x.png") + ", where set one writes " + out("t/x.png/atlas.png") +
             " into a folder of that name"},
        {{{1, "a/x.png/deeper/atlas.png"}, {2, "b/x.png"}},
         "Set two would write the file " + out("b/x.png") + ", where set one writes " + out("a/x.png/deeper/atlas.png") +
             " into a folder of that name"},
        // Links to a folder that does not exist yet are followed as the system will.
        {{{1, "d/atlas.png"}, {2, "c/atlas.png"}},
         "Set one and set two would write one file, as " + out("d/atlas.png") + " and as " + out("c/atlas.png")},
        {{{1, "c/atlas.png"}, {2, "e/atlas.png"}},
         "Set one and set two would write one file, as " + out("c/atlas.png") + " and as " + out("e/atlas.png")},
        {{{1, "f/atlas.png"}, {2, "g/atlas.png"}},
         "Set one and set two would write one file, as " + out("f/atlas.png") + " and as " + out("g/atlas.png")},
        {{{1, "l.png"}, {2, "f/atlas.png"}},
         "Set one and set two would write one file, as " + out("l.png") + " and as " + out("f/atlas.png")},
        {{{1, "d/atlas.png"}, {2, "c"}},
         "Set two would write the file " + out("c") + ", where set one writes " + out("d/atlas.png") +
             " into a folder of that name"},
        {{{1, "d/atlas.png"}, {2, "b/atlas.png"}, {2, "a/d/atlas.png"}}, "no error"},
        // A device is written into as it stands, which replaces nothing.
        {{{1, "null.png"}, {2, "a/null.png"}}, "no error"},
        // A loop is not followed to its end: the write fails there.
        {{{1, "loop/atlas.png"}, {2, "d/atlas.png"}}, "no error"},
        {{{1, "loop/atlas.png"}, {2, "loop/atlas.png"}}, "Set one and set two would both write " + out("loop/atlas.png")},
    };
    for (const auto& c : cases) EXPECT_EQ(last_error(c.claims), c.error) << c.claims.back().second;
}

// A folder the run creates after its first claim below it (a set's folder, written
// before the next set is built) is still taken for the place it was.
TEST_F(OutputClaimsTest, AFolderMadeBetweenClaimsIsTheSamePlace) {
    OutputClaims record;
    const std::size_t one = record.add_set("one"), two = record.add_set("two");
    record.claim(one, out("new/deeper/atlas.png"));
    folder_.make_directory("out/new/deeper");
    EXPECT_EQ(error_of([&] { record.claim(two, out("new/deeper/atlas.png")); }),
              "Set one and set two would both write " + out("new/deeper/atlas.png"));
    EXPECT_EQ(error_of([&] { record.claim(two, out("new/deeper")); }),
              "Set two would write the file " + out("new/deeper") + ", where set one writes " +
                  out("new/deeper/atlas.png") + " into a folder of that name");

    // A folder of the file's name, left by an earlier run, changes nothing either.
    record.claim(one, out("t/x.png"));
    folder_.make_directory("out/t/x.png");
    EXPECT_EQ(error_of([&] { record.claim(two, out("t/x.png/atlas.png")); }),
              "Set one would write the file " + out("t/x.png") + ", where set two writes " + out("t/x.png/atlas.png") +
                  " into a folder of that name");
}

// Extra bitmaps of two sets that are one file: the first keeps it, and the second is
// told so instead of being refused. A bitmap on any other output is refused.
TEST_F(OutputClaimsTest, ABitmapHeldByAnotherSetsBitmapStaysItsOwn) {
    OutputClaims record;
    const std::size_t one = record.add_set("one"), two = record.add_set("two");
    EXPECT_EQ(record.claim_bitmap(one, out("a/s_atlas1.bmp")), std::nullopt);
    EXPECT_EQ(record.claim_bitmap(one, out("a/s_atlas1.bmp")), std::nullopt);
    EXPECT_EQ(record.claim_bitmap(two, out("a/s_atlas1.bmp")).value_or("claimed"),
              "The bitmap " + out("a/s_atlas1.bmp") + " of set two is not written: set one writes its bitmap there");
    EXPECT_EQ(record.claim_bitmap(two, out("b/S_atlas1.bmp")).value_or("claimed"),
              "The bitmap " + out("b/S_atlas1.bmp") + " of set two is not written: set one writes its bitmap there, as " +
                  out("a/s_atlas1.bmp"));
    EXPECT_EQ(error_of([&] { record.claim(two, out("b/s_atlas1.bmp")); }),
              "Set one and set two would write one file, as " + out("a/s_atlas1.bmp") + " and as " +
                  out("b/s_atlas1.bmp"));
    record.claim(two, out("x/atlas.bmp"));
    EXPECT_EQ(error_of([&] { (void)record.claim_bitmap(one, out("x/atlas.bmp")); }),
              "Set two and set one would both write " + out("x/atlas.bmp"));
}

// Bitmaps held before the run go to the set that writes one there first: an atlas that
// places nothing writes no bitmap, and keeps no other set's from its file. Another
// output on a held bitmap is refused all the same.
TEST_F(OutputClaimsTest, AHeldBitmapIsTheFirstWritersOwn) {
    OutputClaims record;
    const std::size_t one = record.add_set("one"), two = record.add_set("two"), three = record.add_set("three");
    record.reserve_bitmap(one, out("a_b.bmp"));
    record.reserve_bitmap(two, out("A_b.bmp"));
    EXPECT_EQ(record.claim_bitmap(two, out("A_b.bmp")), std::nullopt);
    EXPECT_EQ(record.claim_bitmap(one, out("a_b.bmp")).value_or("claimed"),
              "The bitmap " + out("a_b.bmp") + " of set one is not written: set two writes its bitmap there, as " +
                  out("A_b.bmp"));
    record.reserve_bitmap(three, out("a_b.bmp"));  // one that two writes
    EXPECT_EQ(record.claim_bitmap(three, out("a_b.bmp")).value_or("claimed"),
              "The bitmap " + out("a_b.bmp") + " of set three is not written: set two writes its bitmap there, as " +
                  out("A_b.bmp"));

    record.reserve_bitmap(one, out("held.bmp"));
    EXPECT_EQ(record.claim_bitmap(one, out("held.bmp")), std::nullopt);
    EXPECT_EQ(record.claim_bitmap(two, out("held.bmp")).value_or("claimed"),
              "The bitmap " + out("held.bmp") + " of set two is not written: set one writes its bitmap there");
    record.reserve_bitmap(one, out("other.bmp"));
    EXPECT_EQ(error_of([&] { record.claim(two, out("other.bmp")); }),
              "Set one and set two would both write " + out("other.bmp"));
}

// An output that is a file the run reads, through a link or as another name of the
// file, is refused naming the output, the input and who reads it; a file beside it, or
// a link to a folder that holds it, is not.
TEST_F(OutputClaimsTest, AnOutputOnAFileTheRunReadsIsRefused) {
    folder_.write_file("tex/brick.png", "texels");
    folder_.write_file("defs.xml", "<sets/>");
    fs::create_symlink(folder_ / "tex/brick.png", folder_ / "out/brick.png");
    fs::create_symlink(folder_ / "defs.xml", folder_ / "out/b/tdb_atlas_set.xml");
    fs::create_hard_link(folder_ / "tex/brick.png", folder_ / "out/b/brick.png");
    fs::create_directory_symlink(folder_ / "tex", folder_ / "out/tex");
    const std::string brick = (folder_ / "tex/brick.png").string();
    const std::string definition = (folder_ / "defs.xml").string();
    OutputClaims record;
    const std::size_t one = record.add_set("one"), two = record.add_set("two");
    record.add_input(definition);
    record.add_input(brick, one);
    record.add_input(out("missing.png"), two);
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"brick.png", "Set two would write " + out("brick.png") + " over " + brick + ", which set one reads"},
        {"a/brick.png", "Set two would write " + out("a/brick.png") + " over " + brick + ", which set one reads"},
        {"b/tdb_atlas_set.xml",
         "Set two would write " + out("b/tdb_atlas_set.xml") + " over " + definition + ", which the run reads"},
        {"tex/brick.png", "Set two would write " + out("tex/brick.png") + " over " + brick + ", which set one reads"},
        {"tex/stone.png", "no error"},
        {"missing.png", "no error"},
        {"null.png", "no error"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { record.claim(two, out(c.path)); }), c.error) << c.path;
    EXPECT_EQ(error_of([&] { (void)record.claim_bitmap(one, out("a/brick.png")); }),
              "Set one would write " + out("a/brick.png") + " over " + brick + ", which set one reads");
}

}  // namespace
