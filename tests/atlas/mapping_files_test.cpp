/*
 * Tests the writers of atlas mapping files and texture set files byte for byte, and how they fail.
 * The fixture registers one set with an OutputClaims, so texture set writes pass through the same
 * claim check that guards the outputs of a run. Atlas tests build PlacedArea lists by hand to
 * control offsets, scales and escaping. Texture set tests cover names, duplicates, claims across
 * sets, and what stays on disk when a write fails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "error_text.h"
#include "ostrelx/atlas/mapping_files.h"
#include "placement_support.h"
#include "support/file_size_limit.h"

namespace {

// Texture sets are written as the sets of one run.
class MappingFiles : public PlacementFixture {
protected:
    // Declared before outputs_, which is built from it, so it is constructed first.
    OutputClaims claims_;
    SetOutputs outputs_{claims_, claims_.add_set("set")};
};

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps the \r\n line ends the writers emit.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Searching again from at + 1 also counts overlapping matches.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Builds an area by hand, bypassing the tree's search, so the mapping writer sees exactly these
// coordinates.
PlacedArea area_at(const Placement& placement, int x, int y, int w, int h, bool tiled_u = false) {
    PlacedArea area;
    area.x = x, area.y = y, area.width = w, area.height = h, area.tiled_u = tiled_u;
    area.placement = placement;
    return area;
}

TEST_F(MappingFiles, AtlasMappingBytes) {
    Texture stone("stone", image_path_), rock("rock&roll", image_path_);
    // Groups given as 3, 1 appear in the file as 1 3.
    stone.groups = {3, 1};
    IntersectionTree tree(256, 128);
    Placement exact = sized(stone, -1, -1);
    // With no texel offset, stone's values are plain ratios: u_off 16/64 = 0.25 and v_scale 32/128
    // = 0.25.
    exact.texel_offset = 0;
    tree.placed.push_back(area_at(exact, 16, 0, 64, 32));
    // A texel offset of 0.5 moves the edges inwards, except along a tiled axis.
    Placement offset = sized(rock, 16, 8);
    offset.mip_filter = BOX;
    offset.rename_to = "a\"b";
    // Sets the u divisor to 64 for every area, while v still divides by 128. Rock's u_scale is (16
    // - 1)/64 = 0.234375 and its u_off is 0.5/64 = 0.0078125.
    tree.width = 64;
    tree.placed.push_back(area_at(offset, 0, 0, 16, 8));
    // Tiled along u, so u_scale stays 16/64 = 0.25 without the inset, while v_off still works out
    // to (8 + 8 - 0.5)/128 ≈ 0.121094.
    tree.placed.push_back(area_at(offset, 0, 8, 16, 8, true));
    const auto path = folder_ / "tdb_atlas_set.xml";
    // The set name, the new name and the original name exercise &lt;, &gt;, &quot; and &amp;
    // escaping.
    ASSERT_TRUE(write_atlas_mapping(tree, path.string(), "sets/<a>", "C", true));
    EXPECT_EQ(read_file(path),
              "<atlas_set name=\"sets/&lt;a&gt;\" category=\"C\" allow_autoload=\"true\">\r\n"
              "\t<atlas_mapping texture=\"stone\" groups=\"1 3 \"  u_off=\"0.25\" v_off=\"0.25\" u_scale=\"1\" "
              "v_scale=\"0.25\" rotation=\"0\" tiled_u=\"false\" tiled_v=\"false\" orig_name=\"stone\" "
              "orig_mip_filter=\"KAISER_GAMMA\" orig_forced_width=\"-1\" orig_forced_height=\"-1\" />\r\n"
              "\t<atlas_mapping texture=\"a&quot;b\" groups=\"\"  u_off=\"0.0078125\" v_off=\"0.0585938\" "
              "u_scale=\"0.234375\" v_scale=\"0.0546875\" rotation=\"0\" tiled_u=\"false\" tiled_v=\"false\" "
              "orig_name=\"rock&amp;roll\" orig_mip_filter=\"BOX\" orig_forced_width=\"16\" orig_forced_height=\"8\" />\r\n"
              "\t<atlas_mapping texture=\"a&quot;b\" groups=\"\"  u_off=\"0.0078125\" v_off=\"0.121094\" "
              "u_scale=\"0.25\" v_scale=\"0.0546875\" rotation=\"0\" tiled_u=\"true\" tiled_v=\"false\" "
              "orig_name=\"rock&amp;roll\" orig_mip_filter=\"BOX\" orig_forced_width=\"16\" orig_forced_height=\"8\" />\r\n"
              "</atlas_set>\r\n");
}

TEST_F(MappingFiles, FailedWriteIsReportedAndLeavesNoFile) {
    IntersectionTree tree(64, 64);
    // The missing folder makes the file fail to open.
    const auto path = folder_ / "missing" / "tdb_atlas_set.xml";
    EXPECT_FALSE(write_atlas_mapping(tree, path.string(), "n", "c", false));
    // The error stream gets the path and the system's reason, and no partial file remains.
    EXPECT_EQ(streams_.error.str(), "Failure writing " + path.string() + ": No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(MappingFiles, TextureSetWritesImagesAndItsFile) {
    Texture sky("sky", image_path_);
    SetSettings set;
    set.path = "sets/sky";
    set.file_format = PNG;
    Placement renamed = sized(sky, -1, -1);
    renamed.rename_to = "sky_01";
    renamed.category = "c";
    renamed.mip_filter = BOX;
    set.add_placement(renamed);
    // Writes the image under its new name in the set's folder, with the list file beside it.
    write_texture_set(set, folder_.path().string(), outputs_);
    EXPECT_EQ(read_file(folder_ / "sets/sky/tdb_texture_set.xml"),
              "<texture_set name=\"sets/sky\" allow_autoload=\"true\">\r\n"
              "\t<image name=\"sky_01\" category=\"c\" orig_name=\"sky\" orig_mip_filter=\"BOX\" "
              "orig_forced_width=\"-1\" orig_forced_height=\"-1\" />\r\n"
              "</texture_set>\r\n");
    EXPECT_TRUE(std::filesystem::exists(folder_ / "sets/sky/sky_01.png"));
    EXPECT_EQ(streams_.statistics.str(), "Created texture set sets/sky, 1 textures\n");

    SetSettings empty;
    empty.path = "none";
    empty.allow_autoload = false;
    // A set with no placements still writes its list file, here with autoload off.
    write_texture_set(empty, folder_.path().string(), outputs_);
    EXPECT_EQ(read_file(folder_ / "none/tdb_texture_set.xml"),
              "<texture_set name=\"none\" allow_autoload=\"false\">\r\n</texture_set>\r\n");

    // A name read from a set definition never leads out of the set's folder.
    SetSettings escaping = set;
    escaping.placements[0].rename_to = "../outside";
    EXPECT_EQ(error_of([&] { write_texture_set(escaping, folder_.path().string(), outputs_); }),
              "Image name ../outside of texture set sets/sky is not a file name");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "sets/outside.png"));

    // Two placements written as one image (an autofilled texture also named on its own,
    // or renamed alike): nothing of the set is written.
    SetSettings twice = set;
    twice.path = "twice";
    twice.add_placement(sized(sky, -1, -1));
    // Differs from sky_01 only in case.
    twice.placements[1].rename_to = "SKY_01";
    EXPECT_EQ(error_of([&] { write_texture_set(twice, folder_.path().string(), outputs_); }),
              "Textures sky and sky of texture set twice would write the images sky_01 and SKY_01, one file to a disk "
              "that ignores case");
    // Not even the set's folder is created.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "twice"));
}

// A texture listed twice alike gives one image, written and listed once; listed with
// another size it would replace the image, and so would an image another set of the
// run writes. Both are refused before the set writes anything.
TEST_F(MappingFiles, TextureSetImagesCollideOnlyWhenTheyWouldReplaceAnother) {
    Texture sky("sky", image_path_);
    SetSettings set;
    set.path = "twice";
    set.file_format = PNG;
    set.add_placement(sized(sky, -1, -1));
    // The same texture added twice with the same settings.
    set.add_placement(sized(sky, -1, -1));
    write_texture_set(set, folder_.path().string(), outputs_);
    const std::string listed = read_file(folder_ / "twice/tdb_texture_set.xml");
    // Listed once and written once.
    EXPECT_EQ(count_of(listed, "<image name=\"sky\""), 1u) << listed;
    EXPECT_TRUE(std::filesystem::exists(folder_ / "twice/sky.png"));

    set.path = "sizes";
    // The second entry now forces 2 x 2, so the two entries would write sky.png at different
    // sizes.
    set.placements[1].forced_width = set.placements[1].forced_height = 2;
    EXPECT_EQ(error_of([&] { write_texture_set(set, folder_.path().string(), outputs_); }),
              "Textures sky and sky of texture set sizes would both write the image sky");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "sizes"));

    OutputClaims claims;
    const std::size_t other = claims.add_set("other");
    const std::string taken = (folder_ / "taken/sky.png").string();
    // Another set of the run claims the path this set's image would take.
    claims.claim(other, taken);
    set.path = "taken";
    // With one placement left, only the other set's claim can collide.
    set.placements.pop_back();
    EXPECT_EQ(error_of([&] {
                  // A SetOutputs built on the shared claims registers this set as "taken".
                  write_texture_set(set, folder_.path().string(), SetOutputs(claims, claims.add_set("taken")));
              }),
              "Set other and set taken would both write " + taken);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "taken"));
}

// A disk that fills up while an image of the set is written: the set's file from
// before stays, so it still lists the images on disk.
TEST_F(MappingFiles, TextureSetFileIsWrittenOnlyWhenEveryImageWas) {
    // Texels vary with position; at four bytes each, 64 x 64 comes to 16 KiB.
    const Bitmap bitmap = make_bitmap(
        64, 64, [](int x, int y) { return std::array<std::uint8_t, 4>{std::uint8_t(x), std::uint8_t(y), 9, 255}; });
    const std::string large_path = (folder_ / "large.png").string();
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, bitmap.get(), large_path.c_str(), 0));
    Texture large("large", large_path);
    SetSettings set;
    set.path = "set";
    set.file_format = BMP;
    set.nr_mips = 1;
    Placement first = sized(large, -1, -1);
    first.rename_to = "first";
    set.add_placement(first);
    write_texture_set(set, folder_.path().string(), outputs_);
    const std::string listed_before = read_file(folder_ / "set/tdb_texture_set.xml");
    ASSERT_NE(listed_before.find("name=\"first\""), std::string::npos);

    set.placements[0].rename_to = "second";
    {
        // The size limit holds only inside this block, so the reads below are not affected.
        const test_support::FileSizeLimit disk_room(4096);  // less than the 16 KiB image
        write_texture_set(set, folder_.path().string(), outputs_);
    }
    EXPECT_EQ(streams_.error.str(),
              "Failure writing texture file " + (folder_ / "set/second.bmp").string() + ": File too large\n");
    // The partial image is gone, and the list file still names "first".
    EXPECT_FALSE(std::filesystem::exists(folder_ / "set/second.bmp"));
    EXPECT_EQ(read_file(folder_ / "set/tdb_texture_set.xml"), listed_before);
}

}  // namespace
