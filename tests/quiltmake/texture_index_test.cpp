/*
 * Tests TextureIndex, which walks one or more texture roots, names each image after its file, and
 * reports trouble on the warning stream that CapturedProgramStreams collects. The fixture owns a
 * temporary folder and the captured streams, and its helpers turn a folder name into an absolute
 * root and a texture name into the path the index chose. Cases cover which file keeps a clashing
 * name, which files are skipped and with what message, how roots are set and re-indexed, looping
 * links, and leaving out what a run writes.
 */
#include "ostrelx/atlas/texture_index.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ostrelx/atlas/program_streams.h"
#include "support/temp_dir.h"
#include "texture_files.h"

namespace {

using quiltmake_test::write_texture;

class TextureIndexTest : public ::testing::Test {
protected:
    // Roots are absolute paths under the temporary folder, which is why the expected messages are
    // built from root().
    std::string root(const std::string& name) const { return (folder_ / name).string(); }
    std::string path_of(const TextureIndex& index, const std::string& name) const {
        const Texture* texture = index.find(name);
        // "(none)" makes a missing name fail the comparison readably instead of dereferencing
        // null.
        return texture ? texture->image().path() : "(none)";
    }

    // The tests read the verbose and warning text the index writes during each test from this
    // member.
    CapturedProgramStreams streams_;
    test_support::TempDir folder_;
};

// The first path is the file met first and the second the one met later, whichever ends up kept:
// in the DDS case below the later file wins yet is still named second.
std::string collision(const std::string& kept, const std::string& found) {
    return "Texture name collision between \n" + kept + "\n and \n" + found + " - check your texture roots!\n";
}

TEST_F(TextureIndexTest, DdsTakesTheNameOverAndFilesOfOneFolderNeverWarn) {
    write_texture(folder_, "a/wall.dds", 4, 4);
    write_texture(folder_, "a/wall.tga", 4, 4);
    write_texture(folder_, "b/gate.tga", 4, 4);
    write_texture(folder_, "b/gate.png", 4, 4);
    TextureIndex index(root("a"));
    // Slot 0 holds the constructor's root; slot 1 adds a second root scanned after it.
    index.set_root(1, root("b"));
    index.index_textures();
    // wall.dds wins over wall.tga in the same folder, and no warning follows because both sit in
    // one folder.
    EXPECT_EQ(path_of(index, "wall"), root("a") + "/wall.dds");
    // Neither format is DDS: the first in listing order keeps the name.
    EXPECT_EQ(path_of(index, "gate"), root("b") + "/gate.png");
    EXPECT_EQ(streams_.warning.str(), "");
}

TEST_F(TextureIndexTest, NamesInDifferentFoldersClashWithAWarning) {
    const std::string tga = write_texture(folder_, "one/wall.tga", 4, 4);
    const std::string png = write_texture(folder_, "two/wall.png", 4, 4);
    const std::string dds = write_texture(folder_, "three/wall.dds", 4, 4);

    TextureIndex first_kept(root("one"));
    first_kept.set_root(1, root("two"));
    first_kept.index_textures();
    EXPECT_EQ(path_of(first_kept, "wall"), tga);
    EXPECT_EQ(streams_.warning.str(), collision(tga, png));

    // Clearing the capture lets the second check see only what the second index wrote.
    streams_.warning.str("");
    TextureIndex dds_wins(root("two"));
    dds_wins.set_root(1, root("three"));
    dds_wins.index_textures();
    EXPECT_EQ(path_of(dds_wins, "wall"), dds);
    EXPECT_EQ(streams_.warning.str(), collision(png, dds));
}

TEST_F(TextureIndexTest, NamesComeFromTheFileNameAndOnlyFourLowerCaseExtensionsCount) {
    write_texture(folder_, "t/Upper/Wall.tga", 4, 4);
    write_texture(folder_, "t/lower/wall.tga", 4, 4);
    write_texture(folder_, "t/SHOUT.DDS", 4, 4);
    write_texture(folder_, "t/bricks.old.tga", 4, 4);
    write_texture(folder_, "t/sign.bmp", 4, 4);
    folder_.write_file("t/README", "not an image");
    folder_.write_file("t/notes.txt", "not an image");
    TextureIndex index(root("t"));
    index.index_textures();

    std::vector<std::string> names;
    for (const auto& [name, texture] : index.by_name()) names.push_back(name);
    // by_name iterates in name order; "bricks.old" shows only the last extension is dropped, while
    // SHOUT.DDS, README and notes.txt are absent, so upper-case and other extensions are not
    // images to the index.
    EXPECT_EQ(names, (std::vector<std::string>{"bricks.old", "sign", "wall"}));
    // Listings are sorted, so the folder "lower" comes before "Upper".
    EXPECT_EQ(path_of(index, "wall"), root("t") + "/lower/wall.tga");
    // Wall.tga and wall.tga clash under the one name "wall", so names are compared in lower case,
    // and because they sit in different folders a warning follows.
    EXPECT_EQ(streams_.warning.str(), collision(root("t") + "/lower/wall.tga", root("t") + "/Upper/Wall.tga"));
}

TEST_F(TextureIndexTest, AnUnreadableImageIsReportedAndItsNeighboursStillIndexed) {
    folder_.write_file("t/broken.png", "this is no png");
    write_texture(folder_, "t/good.png", 4, 4);
    TextureIndex index(root("t"));
    index.index_textures();
    // A .png extension with no PNG content behind it is reported and left out rather than stopping
    // the walk.
    EXPECT_EQ(streams_.warning.str(), "Failure getting info for file " + root("t") + "/broken.png\n");
    EXPECT_EQ(index.find("broken"), nullptr);
    EXPECT_NE(index.find("good"), nullptr);
}

// A Targa header of the given size and type, with 32-bit texels and none of them stored.
std::string targa_header(int width, int height, char image_type = 2) {
    // An 18-byte header: image type at byte 2, width and height little-endian at bytes 12 to 15,
    // so a width of 300 becomes 0x2C then 0x01.
    std::string header(18, '\0');
    header[2] = image_type;
    header[12] = static_cast<char>(width & 0xFF), header[13] = static_cast<char>(width >> 8);
    header[14] = static_cast<char>(height & 0xFF), header[15] = static_cast<char>(height >> 8);
    header[16] = 32, header[17] = 8;
    return header;
}

// What the reader says of a file it refuses reaches the user beside the program's own
// line, so that the user learns what to mend.
TEST_F(TextureIndexTest, AnImageTheParserRefusesIsReportedWithTheParsersReason) {
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"rle.tga", targa_header(2, 2, 10) + "\x83" "abcd", "Unsupported TARGA type"},
        {"cut.dds", "DDS " + std::string(60, '\0'), "Truncated DDS header"},
        {"odd.dds", "DDS " + std::string(124, '\0'), "Has an unrecognized DDS file type."},
    };
    for (const auto& c : cases) folder_.write_file(std::string("t/") + c.name, c.bytes);
    write_texture(folder_, "t/good.png", 4, 4);
    TextureIndex index(root("t"));
    index.index_textures();
    std::string expected;
    // The warnings follow sorted file order (cut.dds, odd.dds, rle.tga), not the order the cases
    // were written.
    for (const auto& c : {cases[1], cases[2], cases[0]}) {
        const std::string path = root("t") + "/" + c.name;
        // Each refused file gives two lines: the program's own, then the path with the parser's
        // reason.
        expected += "Failure opening " + path + " to read image properties\n" + path + ": " + c.reason + "\n";
    }
    EXPECT_EQ(streams_.warning.str(), expected);
    // Only good.png is indexed; each refused file is absent.
    EXPECT_EQ(index.by_name().size(), 1u);
}

// An image without texels could be neither packed nor loaded: it is left out with the
// reason, as other images that cannot be used are.
TEST_F(TextureIndexTest, AnImageWithoutTexelsIsLeftOutWithItsReason) {
    folder_.write_file("t/empty.tga", targa_header(0, 0));
    folder_.write_file("t/flat.tga", targa_header(0, 64));
    write_texture(folder_, "t/good.png", 4, 4);
    TextureIndex index(root("t"));
    index.index_textures();
    const std::string empty = root("t") + "/empty.tga", flat = root("t") + "/flat.tga";
    // A zero in either side is enough to refuse the file, and the reason shows both sides, as in 0
    // x 64.
    EXPECT_EQ(streams_.warning.str(), "Failure getting info for file " + empty + "\n" + empty +
                                          ": the image holds no texels (0 x 0)\nFailure getting info for file " + flat +
                                          "\n" + flat + ": the image holds no texels (0 x 64)\n");
    EXPECT_EQ(index.by_name().size(), 1u);
}

TEST_F(TextureIndexTest, EachDistinctRootIsScannedOnceWithItsRunningTotal) {
    write_texture(folder_, "a/one.png", 4, 4);
    write_texture(folder_, "b/two.png", 4, 4);
    write_texture(folder_, "b/three.png", 4, 4);
    TextureIndex index(root("a"));
    index.set_root(1, root("b"));
    // Slot 3 repeats root a; distinct_roots drops the repeat and keeps first-appearance order, so
    // a is scanned once.
    index.set_root(3, root("a"));
    EXPECT_EQ(index.distinct_roots(), (std::vector<std::string>{root("a"), root("b")}));
    index.index_textures();
    // The counts are running totals across roots: 1 after a, then 3 once b adds its two.
    EXPECT_EQ(streams_.verbose.str(), "Indexing " + root("a") + "... done (1 textures found)\nIndexing " + root("b") +
                                          "... done (3 textures found)\n");

    // An empty root still leaves the index marked as indexed, with no entries.
    TextureIndex empty("");
    empty.index_textures();
    EXPECT_TRUE(empty.indexed());
    EXPECT_TRUE(empty.by_name().empty());
}

TEST_F(TextureIndexTest, ChangingARootThrowsTheIndexAwayAndTheSameRootKeepsIt) {
    write_texture(folder_, "a/one.png", 4, 4);
    TextureIndex index(root("a"));
    index.index_textures();
    // Setting a slot to the path it already holds keeps the built index.
    index.set_root(0, root("a"));
    EXPECT_TRUE(index.indexed());
    EXPECT_NE(index.find("one"), nullptr);
    // A different path clears the entries and marks the index unindexed, while default_root still
    // gives the constructor's root.
    index.set_root(0, root("b"));
    EXPECT_FALSE(index.indexed());
    EXPECT_TRUE(index.by_name().empty());
    EXPECT_EQ(index.roots()[0], root("b"));
    EXPECT_EQ(index.default_root(), root("a"));
}

TEST_F(TextureIndexTest, LinksBackUpTheTreeEndTheWalk) {
    write_texture(folder_, "t/sub/wall.png", 4, 4);
    // "up" points back to t by a relative link and "top" to t by an absolute one; following either
    // would reach wall.png again.
    std::filesystem::create_directory_symlink("..", folder_ / "t/sub/up");
    std::filesystem::create_directory_symlink(folder_ / "t", folder_ / "t/sub/top");
    TextureIndex index(root("t"));
    index.index_textures();
    EXPECT_EQ(path_of(index, "wall"), root("t") + "/sub/wall.png");
    // One entry at the direct path shows neither link was walked into.
    EXPECT_EQ(index.by_name().size(), 1u);
}

TEST_F(TextureIndexTest, ANameThatIsNotUtf8IsReportedAndSkipped) {
    write_texture(folder_, "t/wall.png", 4, 4);
    // The copy's name holds a lone 0xE9 byte, which is not valid UTF-8; the warning prints it
    // escaped as text.
    std::filesystem::copy_file(folder_ / "t/wall.png", folder_ / "t/w\xE9ll.png");
    TextureIndex index(root("t"));
    index.index_textures();
    EXPECT_EQ(index.by_name().size(), 1u);
    EXPECT_EQ(streams_.warning.str(),
              "Texture file name is not UTF-8, file skipped: " + root("t") + "/w\\xE9ll.png\n");
}

TEST_F(TextureIndexTest, ANameWithABackslashIsReportedAndSkipped) {
    // On a system whose paths take "\" for a separator these would name t/a/b.png and t/a/sub.
    write_texture(folder_, "t/a/b.png", 4, 4);
    write_texture(folder_, "t/a\\b.png", 8, 8);
    // A folder whose name holds a backslash is reported once and nothing inside it is indexed, so
    // c.png never appears.
    write_texture(folder_, "t/a\\sub/c.png", 8, 8);
    TextureIndex index(root("t"));
    index.index_textures();
    EXPECT_EQ(path_of(index, "b"), root("t") + "/a/b.png");
    EXPECT_EQ(index.by_name().size(), 1u);
    // Both the file and the folder are reported by their full paths, with the file first as the
    // listing meets it.
    EXPECT_EQ(streams_.warning.str(), "Name holds a backslash, left out of the index: " + root("t") + "/a\\b.png\n"
                                      "Name holds a backslash, left out of the index: " + root("t") + "/a\\sub\n");
}

// A textures root that is also the output root and the -b folder: what the run writes
// there (a fixed atlas's image and a texture set's images beside their sources, every
// image of an autofilled texture set's format, the DDS copy of a cube map in a texture
// set of another format, a split atlas's atlas and uv_tiling folders, the bitmaps) is
// left out, everything else is indexed. An output root below the root is left out
// whole, and a root that is a split atlas's folder indexes nothing.
TEST_F(TextureIndexTest, WhatTheRunWritesIsLeftOutAndTheRestIndexed) {
    for (const char* file :
         {"data/walls/brick.png", "data/walls/atlas.png", "data/walls/atlas.tga", "data/sky/clouds.png",
          "data/sky/clouds.dds", "data/sky/renamed.dds", "data/props/crate.png", "data/props/crate.dds",
          "data/props/lamp.dds", "data/cubes/sky.png", "data/cubes/sun.dds", "data/town/props/prop.png",
          "data/town/props/atlas01/kept.png", "data/town/props/atlas0/atlas.png",
          "data/town/props/atlas12/numbered.png", "data/town/props/uv_tiling/sky_xy_a.png",
          "data/town_props_atlas.bmp", "data/other.bmp", "data/walls.bmp", "data/town_props_atlas3.bmp",
          "data/built/inner.png"})
        write_texture(folder_, file, 4, 4);
    // sky.dds is a genuine cube map, so the PNG texture set in data/cubes can treat it as a cube
    // map's DDS copy, while sun.dds is a plain image.
    quiltmake_test::write_cube_map(folder_, "data/cubes/sky.dds", write_texture(folder_, "face.png", 4, 4, 0x80336699u));
    RunOutputs written;
    // data is listed as the output root and data/built as a folder written below it, so all of
    // data/built is left out.
    written.folders_written_into = {root("data") + "/", root("data/built")};
    written.split_atlas_folders = {root("data/town/props")};
    // Listed files go, and town_props_atlas3.bmp goes too while town_props_atlas.bmp stays, as the
    // expected list below shows.
    written.files = {{root("data/walls"), {"atlas.tga"}, {}}, {root("data"), {"walls.bmp"}, {"town_props_atlas"}}};
    // For sky only the named DDS images go and clouds.png stays; the autofilled props set drops
    // every DDS but keeps crate.png; the PNG cubes set drops sky.png and the cube map sky.dds but
    // keeps sun.dds.
    written.texture_sets = {{root("data/sky"), DDS, {"clouds", "renamed"}, false},
                            {root("data/props"), DDS, {}, true},
                            {root("data/cubes"), PNG, {"sky", "sun"}, false}};

    TextureIndex index(root("data") + "/");
    index.leave_out(written);
    index.index_textures();
    std::vector<std::string> paths;
    for (const auto& [name, texture] : index.by_name()) paths.push_back(texture->image().path());
    const std::string data = root("data") + "/";
    // Paths appear in texture-name order, since by_name iterates sorted by name, not by folder.
    EXPECT_EQ(paths, (std::vector<std::string>{data + "walls/atlas.png", data + "walls/brick.png",
                                               data + "sky/clouds.png", data + "props/crate.png",
                                               data + "town/props/atlas01/kept.png", data + "other.bmp",
                                               data + "town/props/prop.png", data + "cubes/sun.dds",
                                               data + "town_props_atlas.bmp"}));
    EXPECT_EQ(streams_.warning.str(), "");

    // atlas0 is inside the split atlas folder town/props, so a root placed there indexes nothing.
    TextureIndex split_folder(root("data/town/props/atlas0"));
    split_folder.leave_out(written);
    split_folder.index_textures();
    EXPECT_TRUE(split_folder.by_name().empty());
    // The capture was not cleared, but the first index wrote no warning, so only this one line is
    // present.
    EXPECT_EQ(streams_.warning.str(), "Textures root " + root("data/town/props/atlas0") +
                                          " is a folder this run writes into; no textures are indexed from it\n");
}

}  // namespace
