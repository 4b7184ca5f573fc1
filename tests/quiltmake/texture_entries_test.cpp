// What the child elements of an atlas or texture set ask of their texture, as the real
// quiltmake program builds it: forced sizes, and one texture listed twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_harness.h"
#include "support/temp_dir.h"
#include "texture_files.h"

namespace {

using quiltmake_test::write_texture;

// What a run says after its banner, which ends with an empty line.
std::string report_of(const std::string& standard_output) {
    const std::string banner_end = "license-fi.txt.\n\n";
    const std::size_t at = standard_output.find(banner_end);
    return at == std::string::npos ? standard_output : standard_output.substr(at + banner_end.size());
}

class TextureEntries : public ::testing::Test {
protected:
    test_support::RunResult run_sets(const std::string& sets) {
        folder_.write_file("defs.xml", "<root>\n" + sets + "\n</root>");
        std::filesystem::remove_all(folder_ / "out");
        test_support::RunOptions options;
        options.working_directory = folder_.path();
        return test_support::run_program(QUILTMAKE_PROGRAM, {"tex", "defs.xml", "out"}, options);
    }

    // "W x H" from the header of a PNG file.
    std::string png_size(const std::string& relative) {
        const std::string bytes = folder_.read_file(relative);
        const auto number = [&](std::size_t at) {
            return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
                   (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
        };
        return std::to_string(number(16)) + " x " + std::to_string(number(20));
    }

    // The value of `attribute` in the first mapping line of `mapping`.
    static std::string attribute_of(const std::string& mapping, const std::string& attribute) {
        const std::size_t start = mapping.find(" " + attribute + "=\"") + attribute.size() + 3;
        return mapping.substr(start, mapping.find('"', start) - start);
    }

    test_support::TempDir folder_;
};

// A side of 0 or empty keeps the texture's own size, in the atlas as when it is
// loaded, and so does a pair with neither side above 0; drop_mips then shrinks the
// texture's own size. One side given with the other negative is refused.
TEST_F(TextureEntries, AForcedSizeIsOneSizeForPackingAndLoading) {
    write_texture(folder_, "tex/w32.png", 32, 32);
    const struct {
        const char* atlas;
        const char* entry;
        const char* outcome;
    } cases[] = {
        {"", R"(width="0" height="16")", "32 x 32, u_scale 0.96875, v_scale 0.96875"},
        {"", R"(width="16" height="")", "32 x 32, u_scale 0.96875, v_scale 0.96875"},
        {"", R"(width="-3" height="-3")", "32 x 32, u_scale 0.96875, v_scale 0.96875"},
        {"", R"(width="16" height="16")", "16 x 16, u_scale 0.9375, v_scale 0.9375"},
        {R"(drop_mips="1")", R"(width="0" height="16")", "16 x 16, u_scale 0.9375, v_scale 0.9375"},
        {"", R"(width="16" height="-1")",
         "Failure: Texture resizing must be specified for both width and height; tex/w32.png\n"},
        {"", R"(width="-1" height="16")",
         "Failure: Texture resizing must be specified for both width and height; tex/w32.png\n"},
    };
    for (const auto& c : cases) {
        const auto result = run_sets(std::string(R"(<atlas name="a" width="64" height="64" file_format="png" )") +
                                     c.atlas + R"(><t name="w32" )" + c.entry + "/></atlas>");
        const std::string what = std::string(c.atlas) + " " + c.entry;
        if (result.exit_code != 0) {
            EXPECT_EQ(report_of(result.standard_output), c.outcome) << what;
            EXPECT_FALSE(std::filesystem::exists(folder_ / "out/a")) << what;
            continue;
        }
        const std::string mapping = folder_.read_file("out/a/tdb_atlas_set.xml");
        EXPECT_EQ(png_size("out/a/atlas.png") + ", u_scale " + attribute_of(mapping, "u_scale") + ", v_scale " +
                      attribute_of(mapping, "v_scale"),
                  c.outcome)
            << what;
    }
}

// A texture listed twice in a texture set writes one image, listed once with the
// first entry's line: allowed when both entries give the same image (a forced size
// equal to the texture's own, a category equal to the set's, a turn, which a texture
// set does not make), refused naming both otherwise. What the set definition alone tells is
// refused before anything is written; a size measured against the texture's own once
// the set is reached.
TEST_F(TextureEntries, ATextureListedTwiceInATextureSetMustGiveOneImage) {
    write_texture(folder_, "tex/w32.png", 32, 32);
    const std::string before_writing = "Failure: Textures w32 (defs.xml, line 4) and w32 (defs.xml, line 5) of "
                                       "texture set sky would both write the image w32\n";
    const std::string once_reached = "Failure: Textures w32 and w32 of texture set sky would both write the image w32\n";
    const struct {
        const char* set;
        const char* second;
        std::string failure;  // empty: built
        bool first_set_written;
    } cases[] = {
        {"", R"(width="32" height="32")", "", true},
        {"", R"(width="0" height="16")", "", true},
        {"", R"(rotation="90")", "", true},
        {R"(category="c")", R"(category="c")", "", true},
        {"", R"(category="c")", before_writing, false},
        {"", R"(mip_filter="BOX")", before_writing, false},
        {"", R"(width="16" height="16")", once_reached, true},
    };
    for (const auto& c : cases) {
        const auto result = run_sets(std::string(R"(<atlas name="first" width="32" height="32" file_format="png">)") +
                                     R"(<t name="w32"/></atlas>)" + "\n" +
                                     R"(<texture_set name="sky" file_format="png" )" + c.set + ">\n" +
                                     R"(<t name="w32"/>)" + "\n" + R"(<t name="w32" )" + c.second + "/>\n" +
                                     "</texture_set>");
        const std::string what = std::string(c.set) + " " + c.second;
        EXPECT_EQ(std::filesystem::exists(folder_ / "out/first/atlas.png"), c.first_set_written) << what;
        if (!c.failure.empty()) {
            EXPECT_EQ(result.exit_code, 1) << what;
            EXPECT_EQ(report_of(result.standard_output), c.failure) << what;
            EXPECT_FALSE(std::filesystem::exists(folder_ / "out/sky")) << what;
            continue;
        }
        EXPECT_EQ(result.exit_code, 0) << what;
        EXPECT_EQ(report_of(result.standard_output), "") << what;
        EXPECT_EQ(png_size("out/sky/w32.png"), "32 x 32") << what;
        const std::string category = c.set[0] == '\0' ? "" : "c";
        EXPECT_EQ(folder_.read_file("out/sky/tdb_texture_set.xml"),
                  "<texture_set name=\"sky\" allow_autoload=\"true\">\r\n"
                  "\t<image name=\"w32\" category=\"" + category + "\" orig_name=\"w32\" "
                  "orig_mip_filter=\"KAISER_GAMMA\" orig_forced_width=\"-1\" orig_forced_height=\"-1\" />\r\n"
                  "</texture_set>\r\n")
            << what;
    }
}

}  // namespace
