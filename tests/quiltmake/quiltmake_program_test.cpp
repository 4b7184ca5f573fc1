// The real quiltmake program run on files in a temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/cli_harness.h"
#include "support/pipe_reader.h"
#include "support/plain_user.h"
#include "support/run_writing_into.h"
#include "support/temp_dir.h"
#include "texture_files.h"

namespace {

using quiltmake_test::write_texture;

const std::string banner =
    "DXT compression by libsquish.\n"
    "\n"
    "This software uses the FreeImage open source image library. See http://freeimage.sourceforge.net for details.\n"
    "FreeImage is used under the FIPL, version 1.0. See license-fi.txt.\n"
    "\n";

const std::string usage =
    "quiltmake syntax:\n"
    "quiltmake [-switch1] [-switch2] [...] textures_root atlas_set.xml output_root\n"
    "-v - enable verbose output\n"
    "-d - enable debug output\n"
    "-q - query for stdin input before exiting\n"
    "-b[optional path] - output a windows bitmap file for each generated atlas\n"
    "-p[name] - only process texture sets at or below given name\n"
    "-c - tags the (1,1) corner of each texture in the atlas with a distinct color\n"
    "-draft - changes some parameters for faster processing\n"
    "-tag_mips - tints the mip levels in different colors\n"
    "-tree - visualize insertion tree on atlas\n"
    "-? - print this help message\n"
    "\n";

class QuiltmakeProgram : public ::testing::Test {
protected:
    test_support::RunResult run(const std::vector<std::string>& arguments, test_support::RunOptions options = {}) {
        options.working_directory = folder_.path();
        return test_support::run_program(QUILTMAKE_PROGRAM, arguments, options);
    }

    test_support::TempDir folder_;
};

TEST_F(QuiltmakeProgram, UsageWhenPathsAreMissingOrHelpIsAsked) {
    const std::vector<std::vector<std::string>> cases = {{}, {"-?", "a", "b", "c"}, {"-help"}, {"a", "b"}};
    for (const auto& arguments : cases) {
        const auto result = run(arguments);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.standard_output, banner + usage) << testing::PrintToString(arguments);
    }
    EXPECT_FALSE(std::filesystem::exists(folder_ / "c"));
}

TEST_F(QuiltmakeProgram, AFailureEndsTheRunWithExitCode1AndNoReports) {
    // "-x" is no switch, so it is taken as the textures root.
    const auto result = run({"-x", "tex", "defs.xml"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.standard_output, banner + "Failure: Failure reading texture tree definition tex\n");
}

TEST_F(QuiltmakeProgram, SwitchesBeforeVerboseAreNotAnnouncedAndTheRunReportsAtTheEnd) {
    write_texture(folder_, "tex/floor.png", 16, 16);
    folder_.write_file("defs.xml", R"(<root><atlas name="Level\Floors" width="64" height="64" file_format="png"
        texel_format="AF_A8R8G8B8"><t name="floor"/></atlas></root>)");
    const auto result = run({"-draft", "tex", "-b", "defs.xml", "out", "ignored", "-v", "-plevel"});
    EXPECT_EQ(result.exit_code, 0);
    const std::string& out = result.standard_output;
    EXPECT_EQ(out.find("Indexing textures from"), std::string::npos);
    EXPECT_EQ(out.find("Running in draft mode"), std::string::npos);
    EXPECT_NE(out.find("Only processing sets at or below level\n"), std::string::npos);
    EXPECT_NE(out.find("Indexing tex/... done (1 textures found)\n"), std::string::npos);
    EXPECT_NE(out.find("All done! ("), std::string::npos);
    EXPECT_NE(out.find(")\n\nNo errors\n"), std::string::npos);
    EXPECT_NE(out.find("There were warnings: \n-b was given without a directory: no bitmaps are written\n\n"),
              std::string::npos);
    EXPECT_NE(out.find("Statistics: \nBaked atlas level/floors"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(folder_ / "out/level/floors/atlas.png"));
    EXPECT_TRUE(std::filesystem::exists(folder_ / "out/level/floors/tdb_atlas_set.xml"));
}

// What the index finds is told where the sets need the index, as often as it is built
// for them: gathering every set's textures before anything is written adds no word.
TEST_F(QuiltmakeProgram, TheIndexTellsWhatItFindsOnceForEachBuild) {
    write_texture(folder_, "tex/walls/brick.png", 16, 16);
    write_texture(folder_, "tex/dup/brick.png", 16, 16);
    write_texture(folder_, "tex/sky/clouds.png", 16, 16);
    write_texture(folder_, "tex/other/stone.png", 16, 16);
    folder_.write_file("defs.xml", R"(<root>
        <atlas name="walls" width="64" height="64" file_format="png"><t name="brick"/></atlas>
        <texture_set name="own_root" file_format="png" textures_root="other"><t name="stone"/></texture_set>
        <texture_set name="sky" file_format="png"><t name="clouds"/></texture_set></root>)");
    const auto result = run({"-v", "tex", "defs.xml", "out"});
    ASSERT_EQ(result.exit_code, 0) << result.standard_output;
    const std::string& out = result.standard_output;
    const auto count = [&](const std::string& text) {
        std::size_t found = 0;
        for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++found;
        return found;
    };
    // The default root is built for "walls", again for "sky" after "own_root" took its own.
    EXPECT_EQ(count("Indexing tex/... done"), 2u) << out;
    EXPECT_EQ(count("Indexing tex/other... done"), 1u) << out;
    EXPECT_EQ(count("Texture name collision between \n"), 2u) << out;
    EXPECT_LT(out.find("Indexing tex/... done"), out.find("Creating atlas walls...")) << out;
}

TEST_F(QuiltmakeProgram, ReportedErrorsGiveExitCode3) {
    write_texture(folder_, "tex/big.png", 64, 64);
    write_texture(folder_, "tex/small.png", 4, 4);
    folder_.write_file("defs.xml", R"(<root><atlas name="tiny" width="32" height="32"><t name="big"/></atlas>
        <texture_set name="set" mip_filter="KEEP"><t name="small"/></texture_set></root>)");
    const auto result = run({"tex", "defs.xml", "out"});
    EXPECT_EQ(result.exit_code, 3);
    const std::string& out = result.standard_output;
    EXPECT_NE(out.find("There were errors: \nInsert of big in atlas tiny failed, packing aborted\n\n"),
              std::string::npos);
    EXPECT_NE(out.find("There were warnings: \nKEEP specified as mip filter for tex/small.png"), std::string::npos);
    EXPECT_EQ(out.find("All done!"), std::string::npos);  // only on the verbose stream
}

TEST_F(QuiltmakeProgram, WhatWasCollectedBeforeAFailureIsShownWithIt) {
    write_texture(folder_, "tex/big.png", 64, 64);
    // A run-length Targa, which the index cannot read and leaves out.
    folder_.write_file("tex/rle.tga", std::string("\0\0\x0a\0\0\0\0\0\0\0\0\0\x02\0\x02\0\x20\x08", 18) + "\x83" "abcd");
    const struct {
        const char* definition;
        std::string expected;
    } cases[] = {
        {R"(<root><atlas name="split" width="32" height="32" autosplit="true"><t name="big"/></atlas></root>)",
         "There were errors: \nInsert of big in atlas split failed, packing aborted\n\n"
         "There were warnings: \nFailure opening tex/rle.tga to read image properties\n"
         "tex/rle.tga: Unsupported TARGA type\n\n"
         "Failure: Failed to bake all textures that were supplied; only baked 0 of 1\n"},
        {R"(<root><atlas name="a" width="32" height="32"><t name="rle"/></atlas></root>)",
         "There were warnings: \nFailure opening tex/rle.tga to read image properties\n"
         "tex/rle.tga: Unsupported TARGA type\n\n"
         "Failure: Did not find texture rle referenced in set a, operation aborted.\n"},
    };
    for (const auto& c : cases) {
        folder_.write_file("defs.xml", c.definition);
        const auto result = run({"tex", "defs.xml", "out"});
        EXPECT_EQ(result.exit_code, 1) << c.definition;
        EXPECT_EQ(result.standard_output, banner + c.expected);
    }
}

// Outputs written under the textures root, there reached through links: the next run
// does not take them for sources (the texture set's DDS file would win over the PNG it
// was made of, and the bitmap over the PNG listed after it), so it writes the same.
TEST_F(QuiltmakeProgram, ItsOwnOutputsAreNeverTakenForSources) {
    write_texture(folder_, "tex/brick.png", 16, 16);
    std::filesystem::create_directories(folder_ / "tex/bitmaps");
    std::filesystem::create_directories(folder_ / "tex/out");
    std::filesystem::create_directory_symlink("tex/out", folder_ / "out_link");
    std::filesystem::create_directory_symlink("tex/bitmaps", folder_ / "bitmaps_link");
    folder_.write_file("defs.xml", R"(<root mip_filter="BOX">
        <texture_set name="set" texel_format="AF_DXT1"><t name="brick"/></texture_set>
        <atlas name="brick" width="32" height="32" file_format="png"><t name="brick"/></atlas></root>)");
    const std::vector<std::string> arguments = {"-bbitmaps_link", "tex", "defs.xml", "out_link"};
    const auto first = run(arguments);
    ASSERT_EQ(first.exit_code, 0) << first.standard_output;
    const std::string set_image = folder_.read_file("tex/out/set/brick.dds");
    const std::string atlas = folder_.read_file("tex/out/brick/atlas.png");
    ASSERT_TRUE(std::filesystem::exists(folder_ / "tex/bitmaps/brick.bmp"));

    const auto second = run(arguments);
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.standard_output, banner);
    EXPECT_TRUE(folder_.read_file("tex/out/set/brick.dds") == set_image);
    EXPECT_TRUE(folder_.read_file("tex/out/brick/atlas.png") == atlas);
}

// The files under `folder`, by their path relative to it, with their bytes.
std::map<std::string, std::string> files_under(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), folder).string()] = test_support::read_file(entry.path());
    return files;
}

// A game data tree that holds the textures and takes the atlases, with the bitmaps
// beside them, some sets writing into the folders of their own sources: each run
// indexes the textures and leaves out what the runs write there (the texture sets' DDS
// images would win over the PNG files they were made of, and the atlases that use them
// would change). Every run writes the same bytes as the first, and as a run into a
// folder of its own; so does a run of one set with -p.
TEST_F(QuiltmakeProgram, ATexturesRootThatIsTheOutputRootGivesTheSameBytesEveryRun) {
    const auto write_sources = [this](const std::string& data) {
        write_texture(folder_, data + "/walls/brick.png", 16, 16, 0xFF884422u);
        write_texture(folder_, data + "/walls/stone.png", 16, 16, 0xFF777777u);
        write_texture(folder_, data + "/sky/clouds.png", 16, 16, 0xFFDDEEFFu);
        for (const char* prop : {"barrel", "crate", "lamp"})
            write_texture(folder_, data + "/props/" + prop + ".png", 32, 32, 0xFF225588u);
    };
    write_sources("data");
    write_sources("apart/data");
    folder_.write_file("sets.xml", R"(<sets mip_filter="BOX">
        <atlas name="walls" width="64" height="64" file_format="png"><t name="brick"/><t name="stone"/><t name="clouds"/></atlas>
        <group name="Town"><atlas name="props" autofill="props" width="32" height="32" file_format="png"/></group>
        <texture_set name="sky" texel_format="AF_DXT1"><t name="clouds"/><t name="stone" rename_to="brick"/></texture_set>
        <texture_set name="props" autofill="props" texel_format="AF_DXT1" nr_mips="1"/></sets>)");
    const std::map<std::string, std::string> sources = files_under(folder_ / "data");

    const auto first = run({"-bdata", "data", "sets.xml", "data"});
    ASSERT_EQ(first.exit_code, 0) << first.standard_output;
    EXPECT_EQ(first.standard_output, banner);
    std::map<std::string, std::string> written = files_under(folder_ / "data");
    for (const auto& [path, bytes] : sources) written.erase(path);
    for (const char* file : {"walls/atlas.png", "town/props/atlas2/tdb_atlas_set.xml", "sky/clouds.dds",
                             "sky/brick.dds", "props/barrel.dds", "town_props_atlas1.bmp", "walls.bmp"})
        EXPECT_EQ(written.count(file), 1u) << file;

    const auto separate = run({"-bapart/out", "apart/data", "sets.xml", "apart/out"});
    EXPECT_EQ(separate.standard_output, banner);
    const std::map<std::string, std::string> apart = files_under(folder_ / "apart/out");
    EXPECT_EQ(apart.size(), written.size());
    for (const auto& [path, bytes] : written) EXPECT_TRUE(apart.count(path) && apart.at(path) == bytes) << path;

    for (const std::vector<std::string>& again :
         {std::vector<std::string>{"-bdata", "data", "sets.xml", "data"},
          std::vector<std::string>{"-pwalls", "-bdata", "data", "sets.xml", "data"}}) {
        const auto rerun = run(again);
        EXPECT_EQ(rerun.exit_code, 0) << again[0];
        EXPECT_EQ(rerun.standard_output, banner);
        const std::map<std::string, std::string> now = files_under(folder_ / "data");
        EXPECT_EQ(now.size(), sources.size() + written.size()) << again[0];
        for (const auto& [path, bytes] : written) EXPECT_TRUE(now.count(path) && now.at(path) == bytes) << path;
    }
}

// An atlas and a texture set of one name, a texture listed twice alike (one image, one
// line), and a split atlas beside a fixed atlas named like an atlas it does not reach,
// write different files: all of them are written.
TEST_F(QuiltmakeProgram, SetsOfOneNameThatWriteDifferentFilesAreAllBuilt) {
    write_texture(folder_, "tex/brick.png", 16, 16, 0xFF884422u);
    write_texture(folder_, "tex/stone.png", 16, 16, 0xFF777777u);
    folder_.write_file("defs.xml", R"(<root mip_filter="BOX">
        <atlas name="p" width="32" height="32" file_format="png"><t name="brick"/></atlas>
        <texture_set name="P" file_format="png"><t name="brick"/><t name="Brick"/></texture_set>
        <atlas name="q" autosplit="true" width="16" height="16" file_format="png"><t name="brick"/><t name="stone"/></atlas>
        <atlas name="q/atlas9" width="16" height="16" file_format="png"><t name="stone"/></atlas></root>)");
    const auto result = run({"tex", "defs.xml", "out"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, banner);
    for (const char* written : {"p/atlas.png", "p/tdb_atlas_set.xml", "p/brick.png", "q/atlas0/atlas.png",
                                "q/atlas1/atlas.png", "q/atlas9/atlas.png"})
        EXPECT_TRUE(std::filesystem::exists(folder_ / "out" / written)) << written;
    const std::string listed = folder_.read_file("out/p/tdb_texture_set.xml");
    const std::string image_line = "\t<image name=\"brick\"";
    EXPECT_NE(listed.find(image_line), std::string::npos) << listed;
    EXPECT_EQ(listed.find(image_line, listed.find(image_line) + 1), std::string::npos) << listed;
}

// Outputs that would land on one file, through a link in the output root (to a folder
// that exists, or to one that the run would make) or as a file where another set needs
// a folder, are refused before anything is written, on a fresh output root as on one
// that holds the folders of an earlier run.
TEST_F(QuiltmakeProgram, OutputsThatLandOnOneFileAreRefusedBeforeAnythingIsWritten) {
    write_texture(folder_, "tex/brick.png", 16, 16);
    write_texture(folder_, "tex/stone.png", 16, 16);
    const struct {
        const char* sets;
        const char* failure;
    } cases[] = {
        {R"(<texture_set name="t" file_format="png"><t name="brick" rename_to="x"/></texture_set>
            <atlas name="t/x.png" width="16" height="16" file_format="png"><t name="stone"/></atlas>)",
         "Set t (defs.xml, line 1) would write the file out/t/x.png, where set t/x.png (defs.xml, line 2) writes "
         "out/t/x.png/atlas.png into a folder of that name"},
        {R"(<atlas name="a" width="16" height="16" file_format="png"><t name="brick"/></atlas>
            <atlas name="b" width="16" height="16" file_format="png"><t name="stone"/></atlas>)",
         "Set a (defs.xml, line 1) and set b (defs.xml, line 2) would write one file, as out/a/atlas.png and as "
         "out/b/atlas.png"},
        {R"(<atlas name="d" width="16" height="16" file_format="png"><t name="brick"/></atlas>
            <atlas name="c" width="16" height="16" file_format="png"><t name="stone"/></atlas>)",
         "Set d (defs.xml, line 1) and set c (defs.xml, line 2) would write one file, as out/d/atlas.png and as "
         "out/c/atlas.png"},
    };
    folder_.make_directory("out/b");
    std::filesystem::create_directory_symlink("b", folder_ / "out/a");
    std::filesystem::create_directory_symlink("d", folder_ / "out/c");  // d is made by the run
    for (const bool earlier_run : {false, true}) {
        if (earlier_run) folder_.make_directory("out/t/x.png");
        for (const auto& c : cases) {
            folder_.write_file("defs.xml", std::string("<root>") + c.sets + "</root>");
            const auto result = run({"tex", "defs.xml", "out"});
            EXPECT_EQ(result.exit_code, 1) << c.failure;
            EXPECT_EQ(result.standard_output, banner + "Failure: " + c.failure + "\n");
            EXPECT_EQ(files_under(folder_ / "out").size(), 0u) << c.failure;
            EXPECT_FALSE(std::filesystem::exists(folder_ / "out/d")) << c.failure;
        }
    }
}

// An output whose name is a link to a file the run reads (a texture of its own set or
// of an earlier one, the set definition) is refused before it is written: the source
// keeps its bytes, and the set writes nothing. A set built before it keeps its output.
// An output that lands on a file the run reads, through a link at its name, is refused
// before anything is written: a texture of the set itself, of an earlier set or of a
// later one, the set definition and a file it includes; with -b, a bitmap too.
TEST_F(QuiltmakeProgram, AnOutputThatIsAFileTheRunReadsIsRefused) {
    write_texture(folder_, "tex/sky/clouds.png", 16, 16, 0xFFDDEEFFu);
    write_texture(folder_, "tex/brick.png", 16, 16, 0xFF884422u);
    const std::map<std::string, std::string> sources = files_under(folder_ / "tex");
    const std::string included = R"(<sets><texture_set name="sky" file_format="png"><t name="clouds"/></texture_set></sets>)";
    folder_.write_file("more.xml", included);
    const char* const brick_then_clouds = R"(<atlas name="a" width="16" height="16" file_format="png"><t name="brick"/></atlas>
            <atlas name="b" width="16" height="16" file_format="png"><t name="clouds"/></atlas>)";
    const struct {
        const char* link;
        const char* target;
        const char* sets;
        const char* failure;
        const char* bitmaps = nullptr;  // the -b switch, when the case takes one
    } cases[] = {
        {"out/sky/clouds.png", "tex/sky/clouds.png",
         R"(<texture_set name="sky" file_format="png"><t name="clouds" width="8" height="8"/></texture_set>)",
         "Set sky (defs.xml, line 1) would write out/sky/clouds.png over tex/sky/clouds.png, which set sky "
         "(defs.xml, line 1) reads"},
        {"out/b/atlas.png", "tex/brick.png", brick_then_clouds,
         "Set b (defs.xml, line 2) would write out/b/atlas.png over tex/brick.png, which set a (defs.xml, line 1) "
         "reads"},
        {"out/a/atlas.png", "tex/sky/clouds.png", brick_then_clouds,
         "Set a (defs.xml, line 1) would write out/a/atlas.png over tex/sky/clouds.png, which set b (defs.xml, line 2) "
         "reads"},
        {"out/a/tdb_atlas_set.xml", "tex/sky/clouds.png", brick_then_clouds,
         "Set a (defs.xml, line 1) would write out/a/tdb_atlas_set.xml over tex/sky/clouds.png, which set b "
         "(defs.xml, line 2) reads"},
        {"bitmaps/a.bmp", "tex/sky/clouds.png", brick_then_clouds,
         "Set a (defs.xml, line 1) would write bitmaps/a.bmp over tex/sky/clouds.png, which set b (defs.xml, line 2) "
         "reads",
         "-bbitmaps"},
        {"out/sky/tdb_texture_set.xml", "defs.xml",
         R"(<texture_set name="sky" file_format="png"><t name="clouds"/></texture_set>)",
         "Set sky (defs.xml, line 1) would write out/sky/tdb_texture_set.xml over defs.xml, which the run reads"},
        {"out/a/tdb_atlas_set.xml", "more.xml",
         R"(<atlas name="a" width="16" height="16" file_format="png"><t name="brick"/></atlas>
            <xi:include href="more.xml"/>)",
         "Set a (defs.xml, line 1) would write out/a/tdb_atlas_set.xml over more.xml, which the run reads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        for (const char* folder : {"out", "bitmaps"}) std::filesystem::remove_all(folder_ / folder);
        std::filesystem::create_directories(folder_ / "out");
        std::filesystem::create_directories((folder_ / c.link).parent_path());
        std::filesystem::create_symlink(folder_ / c.target, folder_ / c.link);
        const std::string definition = std::string("<root mip_filter=\"BOX\">") + c.sets + "</root>";
        folder_.write_file("defs.xml", definition);
        std::vector<std::string> arguments{"tex", "defs.xml", "out"};
        if (c.bitmaps != nullptr) arguments.insert(arguments.begin(), c.bitmaps);
        const auto result = run(arguments);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.standard_output, banner + "Failure: " + c.failure + "\n");
        EXPECT_TRUE(files_under(folder_ / "tex") == sources);
        EXPECT_EQ(folder_.read_file("defs.xml"), definition);
        EXPECT_EQ(folder_.read_file("more.xml"), included);
        // Nothing but the link.
        std::filesystem::remove(folder_ / c.link);
        EXPECT_EQ(files_under(folder_ / "out").size(), 0u);
    }
}

// An output that the output layer refuses is reported with the reason it gives: another
// user's file in a folder that every user may write and that has the sticky bit (which
// keeps its bytes), or a folder in the way. An image or mapping file that is not written
// is an error of the run (exit code 3); a DDS image that is not written ends it.
TEST_F(QuiltmakeProgram, ARefusedOutputIsReportedWithItsReason) {
    write_texture(folder_, "tex/sand.png", 16, 16);
    const std::string sticky = "it is another user's file in a folder that every user may write and that has the "
                               "sticky bit, which this program does not write";
    const std::string folder = "a folder of that name is in the way";
    const struct {
        const char* set;
        const char* in_the_way;  // another user's file in a shared sticky folder, or with a '/' at its end a folder
        std::string report;
        int exit_code;
    } cases[] = {
        {R"(<atlas name="s" width="16" height="16" file_format="tga"><t name="sand"/></atlas>)", "out/s/atlas.tga",
         "There were errors: \nFailure saving image out/s/atlas.tga: " + sticky + "\n", 3},
        {R"(<texture_set name="s" file_format="png"><t name="sand"/></texture_set>)", "out/s/sand.png",
         "There were errors: \nFailure writing texture file out/s/sand.png: " + sticky + "\n", 3},
        {R"(<atlas name="s" width="16" height="16" file_format="png"><t name="sand"/></atlas>)",
         "out/s/tdb_atlas_set.xml/", "There were errors: \nFailure writing out/s/tdb_atlas_set.xml: " + folder + "\n", 3},
        {R"(<atlas name="s" width="16" height="16" file_format="dds"><t name="sand"/></atlas>)", "out/s/atlas.dds/",
         "Failure: Error saving image to file out/s/atlas.dds: " + folder + "\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in_the_way);
        std::filesystem::remove_all(folder_ / "out");
        const std::filesystem::path in_the_way = folder_ / c.in_the_way;
        if (std::string(c.in_the_way).ends_with('/')) {
            std::filesystem::create_directories(in_the_way);
        } else {
            if (::geteuid() != 0) continue;  // only root can make another user's file
            std::filesystem::create_directories(in_the_way.parent_path());
            std::filesystem::permissions(in_the_way.parent_path(), std::filesystem::perms(01777));
            folder_.write_file(c.in_the_way, "theirs");
            const test_support::PlainUser other = test_support::plain_user();
            ASSERT_EQ(::chown(in_the_way.c_str(), other.user, other.group), 0);
        }
        folder_.write_file("defs.xml", std::string("<root mip_filter=\"BOX\">") + c.set + "</root>");
        const auto result = run({"tex", "defs.xml", "out"});
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_NE(result.standard_output.find(c.report), std::string::npos) << result.standard_output;
        if (std::filesystem::is_regular_file(in_the_way)) {
            EXPECT_EQ(folder_.read_file(c.in_the_way), "theirs");
        }
    }
}

// Another user's link in a folder that every user may write and that has the sticky
// bit, as the output root or as a folder above it, is not followed: no folder of a set
// is made where it leads, and every file that is not written is reported with the
// reason (exit code 3).
TEST_F(QuiltmakeProgram, NoFolderIsMadeThroughAnotherUsersLinkInASharedFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the links of another user";
    namespace fs = std::filesystem;
    fs::permissions(folder_.path(), fs::perms(0755));
    write_texture(folder_, "tex/sand.png", 16, 16);
    folder_.write_file("defs.xml", R"(<root mip_filter="BOX">
        <texture_set name="town/walls" file_format="png"><t name="sand"/></texture_set>
        <atlas name="town/roofs" width="16" height="16" file_format="png"><t name="sand"/></atlas></root>)");
    const fs::path private_folder = folder_.make_directory("private");
    fs::permissions(folder_.make_directory("shared"), fs::perms(01777));
    const test_support::PlainUser other = test_support::plain_user();
    for (const char* link : {"shared/root", "shared/above"}) {
        fs::create_directory_symlink(private_folder, folder_ / link);
        ASSERT_EQ(::lchown((folder_ / link).c_str(), other.user, other.group), 0);
    }
    const struct {
        const char* output_root;
        const char* link;
    } cases[] = {{"shared/root", "root"}, {"shared/above/out", "above"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output_root);
        const std::string refusal = ": its path goes through another user's link '" + std::string(c.link) +
                                    "' in a folder that every user may write and that has the sticky bit, which "
                                    "this program does not follow\n";
        const std::string root = c.output_root;
        const auto result = run({"tex", "defs.xml", root});
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.standard_output, banner + "There were errors: \nFailure writing texture file " + root +
                                              "/town/walls/sand.png" + refusal + "Failure saving image " + root +
                                              "/town/roofs/atlas.png" + refusal + "\n");
        EXPECT_TRUE(fs::is_empty(private_folder));
    }
}

// Atlases whose extra bitmaps are one file (a/b and a_b both give a_b.bmp, and so do a
// split atlas's atlas1 and a fixed atlas named like it) are all built; the first set
// that writes its bitmap there keeps the file, and the other bitmap is left out with an
// error.
TEST_F(QuiltmakeProgram, AtlasesWhoseBitmapsAreOneFileAreBuiltAndNeitherBitmapReplacesTheOther) {
    write_texture(folder_, "tex/brick.png", 16, 16, 0xFF884422u);
    write_texture(folder_, "tex/stone.png", 16, 16, 0xFF777777u);
    const std::string first_sets = R"(<atlas name="a/b" width="16" height="16" file_format="png"><t name="brick"/></atlas>
        <atlas name="s_atlas1" width="16" height="16" file_format="png"><t name="brick"/></atlas>)";
    folder_.write_file("first.xml", "<root mip_filter=\"BOX\">" + first_sets + "</root>");
    folder_.write_file("defs.xml", "<root mip_filter=\"BOX\">" + first_sets + R"(
        <atlas name="a_b" width="16" height="16" file_format="png"><t name="stone"/></atlas>
        <atlas name="s" autosplit="true" width="16" height="16" file_format="png"><t name="brick"/><t name="stone"/></atlas></root>)");
    folder_.make_directory("first_bmp");
    folder_.make_directory("bmp");
    ASSERT_EQ(run({"-bfirst_bmp", "tex", "first.xml", "first_out"}).exit_code, 0);

    const auto result = run({"-bbmp", "tex", "defs.xml", "out"});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.standard_output,
              banner +
                  "There were errors: \n"
                  "The bitmap bmp/a_b.bmp of set a_b (defs.xml, line 3) is not written: set a/b (defs.xml, line 1) "
                  "writes its bitmap there\n"
                  "The bitmap bmp/s_atlas1.bmp of set s (defs.xml, line 4) is not written: set s_atlas1 (defs.xml, line 2) "
                  "writes its bitmap there\n\n");
    for (const char* atlas : {"a/b", "s_atlas1", "a_b", "s/atlas0", "s/atlas1"})
        EXPECT_TRUE(std::filesystem::exists(folder_ / "out" / atlas / "tdb_atlas_set.xml")) << atlas;
    std::map<std::string, std::string> bitmaps = files_under(folder_ / "bmp");
    EXPECT_EQ(bitmaps.size(), 3u);
    EXPECT_TRUE(bitmaps["a_b.bmp"] == folder_.read_file("first_bmp/a_b.bmp"));
    EXPECT_TRUE(bitmaps["s_atlas1.bmp"] == folder_.read_file("first_bmp/s_atlas1.bmp"));
    EXPECT_TRUE(bitmaps.count("s_atlas0.bmp"));
}

// An atlas that places nothing writes no bitmap, so it keeps no other atlas's bitmap of
// that name from being written: the name is the set's that writes the bitmap.
TEST_F(QuiltmakeProgram, ABitmapIsWrittenByAnAtlasWhoseNamesakePlacesNothing) {
    write_texture(folder_, "tex/big.png", 64, 64);
    write_texture(folder_, "tex/stone.png", 16, 16);
    folder_.write_file("defs.xml", R"(<root mip_filter="BOX">
        <atlas name="a/b" width="16" height="16" file_format="png"><t name="big"/></atlas>
        <atlas name="a_b" width="16" height="16" file_format="png"><t name="stone"/></atlas></root>)");
    folder_.make_directory("bmp");
    const auto result = run({"-bbmp", "tex", "defs.xml", "out"});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.standard_output,
              banner + "There were errors: \nInsert of big in atlas a/b failed, packing aborted\n\n");
    EXPECT_TRUE(std::filesystem::exists(folder_ / "bmp/a_b.bmp"));
    EXPECT_TRUE(std::filesystem::exists(folder_ / "out/a_b/atlas.png"));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "out/a/b"));
}

// A cube map in a texture set of another format is copied as it is, to a DDS file of
// the image's name. With the textures root as the output root, the next run leaves the
// copy out as it leaves out every image the run writes: the copy follows its source
// when the source changes, instead of being taken for it.
TEST_F(QuiltmakeProgram, ACopiedCubeMapIsNeverTakenForItsSource) {
    const std::filesystem::path faces = "/usr/share/games/chromium-bsu/png";
    if (!std::filesystem::exists(faces)) GTEST_SKIP() << "chromium-bsu-data is not installed (scripts/setup.sh)";
    folder_.write_file("defs.xml", R"(<root mip_filter="BOX">
        <texture_set name="t" file_format="png" texel_format="AF_A8R8G8B8"><t name="sky"/></texture_set></root>)");
    for (const char* face : {"hero.png", "hero.png", "enemy00.png"}) {
        quiltmake_test::write_cube_map(folder_, "data/sources/sky.dds", faces / face);
        const auto result = run({"data", "defs.xml", "data"});
        EXPECT_EQ(result.exit_code, 0) << face;
        EXPECT_EQ(result.standard_output, banner) << face;
        EXPECT_TRUE(folder_.read_file("data/t/sky.dds") == folder_.read_file("data/sources/sky.dds")) << face;
    }
}

// An image written into a named pipe whose reader goes away early: the failed write is
// reported as any other, instead of the pipe's signal ending the program.
TEST_F(QuiltmakeProgram, AnOutputWhoseReaderGoesAwayIsAFailedWrite) {
    write_texture(folder_, "tex/big.png", 512, 512);
    const struct {
        const char* format;
        int exit_code;
        std::string report;
    } cases[] = {
        {"bmp", 3, "There were errors: \nFailure saving image out/a/atlas.bmp: Broken pipe\n\n"},
        {"dds", 1, "Failure: Error saving image to file out/a/atlas.dds: Broken pipe\n"},
    };
    for (const auto& c : cases) {
        folder_.write_file("defs.xml", std::string(R"(<root><atlas name="a" width="512" height="512" nr_mips="1" file_format=")") +
                                           c.format + R"("><t name="big"/></atlas></root>)");
        const std::filesystem::path pipe = folder_ / "out/a" / (std::string("atlas.") + c.format);
        std::filesystem::create_directories(pipe.parent_path());
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
        test_support::RunResult result;
        {
            const test_support::LeavingReader reader(pipe);
            result = run({"tex", "defs.xml", "out"});
        }
        EXPECT_EQ(result.signal_number, 0) << c.format;
        EXPECT_EQ(result.exit_code, c.exit_code) << c.format;
        EXPECT_EQ(result.standard_output, banner + c.report);
        EXPECT_FALSE(std::filesystem::exists(folder_ / "out/a/tdb_atlas_set.xml"));
        std::filesystem::remove(pipe);
    }
}

// Runs quiltmake in `folder` with standard output on the descriptor `output` (closed
// when it is -1) and standard error into errors.txt there; answers the exit status, or
// -1 when it did not exit.
int run_with_standard_output(const test_support::TempDir& folder, const std::vector<std::string>& arguments,
                             int output) {
    std::vector<std::string> command{QUILTMAKE_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return test_support::run_writing_into(command, folder.path(), output, folder / "errors.txt");
}

// Messages that cannot be written (a closed standard output, a full disk, a pipe whose
// reader is gone) end the run with 1, as a failed write to standard output ends the
// other programs: told on the error output, but for the reader that went away. The
// atlases are written all the same.
TEST_F(QuiltmakeProgram, AStandardOutputThatCannotBeWrittenEndsTheRunWithOne) {
    write_texture(folder_, "tex/brick.png", 16, 16);
    folder_.write_file("defs.xml", R"(<root><atlas name="a" width="16" height="16" file_format="png">
        <t name="brick"/></atlas></root>)");
    int no_reader[2];
    ASSERT_EQ(::pipe2(no_reader, O_CLOEXEC), 0);
    ::close(no_reader[0]);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const struct {
        int output;
        std::string error;
    } cases[] = {
        {-1, "Cannot write to standard output: Bad file descriptor\n"},
        {full, "Cannot write to standard output: No space left on device\n"},
        {no_reader[1], ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(folder_ / "out");
        EXPECT_EQ(run_with_standard_output(folder_, {"-v", "tex", "defs.xml", "out"}, c.output), 1) << c.error;
        EXPECT_EQ(folder_.read_file("errors.txt"), c.error);
        EXPECT_TRUE(std::filesystem::exists(folder_ / "out/a/atlas.png")) << c.error;
    }
    ::close(full);
    ::close(no_reader[1]);
}

TEST_F(QuiltmakeProgram, EngineWarningsReachStandardError) {
    write_texture(folder_, "tex/floor.png", 16, 16);
    folder_.write_file("defs.xml", R"(<root><xi:include href="missing.xml"/>
        <atlas name="a" width="16" height="16" file_format="png"><t name="floor"/></atlas></root>)");
    const auto result = run({"tex", "defs.xml", "out"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.standard_error.find("[XMLDocument:parse_from_file]missing.xml not found.\n"), std::string::npos)
        << result.standard_error;
}

TEST_F(QuiltmakeProgram, IncludedFilesAreReadAndAnIncludeCycleIsAFailure) {
    write_texture(folder_, "tex/floor.png", 16, 16);
    // What an include brings in is the children of the included file's root.
    folder_.write_file("floors.xml", R"(<sets>
        <atlas name="a" width="16" height="16" file_format="png"><t name="floor"/></atlas></sets>)");
    folder_.write_file("defs.xml", R"(<root><xi:include href="floors.xml"/></root>)");
    const auto included = run({"tex", "defs.xml", "out"});
    EXPECT_EQ(included.exit_code, 0) << included.standard_output;
    EXPECT_TRUE(std::filesystem::exists(folder_ / "out/a/atlas.png"));

    // An include inside an included file is found from that file's folder, not from
    // the folder the program runs in.
    folder_.write_file("sets/outer.xml", R"(<sets><xi:include href="inner.xml"/></sets>)");
    folder_.write_file("sets/inner.xml", R"(<sets>
        <atlas name="nested" width="16" height="16" file_format="png"><t name="floor"/></atlas></sets>)");
    folder_.write_file("inner.xml", R"(<sets>
        <atlas name="beside" width="16" height="16" file_format="png"><t name="floor"/></atlas></sets>)");
    folder_.write_file("defs.xml", R"(<root><xi:include href="sets/outer.xml"/></root>)");
    const auto nested = run({"tex", "defs.xml", "out"});
    EXPECT_EQ(nested.exit_code, 0) << nested.standard_output;
    EXPECT_TRUE(std::filesystem::exists(folder_ / "out/nested/atlas.png"));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "out/beside"));

    folder_.write_file("one.xml", R"(<g><xi:include href="two.xml"/></g>)");
    folder_.write_file("two.xml", R"(<g><xi:include href="one.xml"/></g>)");
    const struct {
        const char* definition;
        const char* failure;
    } cycles[] = {
        {R"(<root><xi:include href="defs.xml"/></root>)",
         "defs.xml (1): Recursive include of defs.xml ( parse_xml defs.xml )"},
        {R"(<root><xi:include href="one.xml"/></root>)",
         "two.xml (1): Recursive include of one.xml ( parse_xml two.xml , parse_xml one.xml )"},
    };
    for (const auto& c : cycles) {
        folder_.write_file("defs.xml", c.definition);
        const auto result = run({"tex", "defs.xml", "out"});
        EXPECT_EQ(result.exit_code, 1) << c.definition;
        EXPECT_EQ(result.standard_output,
                  banner + "Failure: Failure reading texture tree definition defs.xml: " + c.failure + "\n");
    }
}

// An include is read where it stands, under the macros in scope there: c.xml names the
// texture @m and b.xml includes it. c.xml read first under m=barrel, and b.xml after
// it, do not stand for b.xml under m=crate: the set "two" is built from crate.png.
TEST_F(QuiltmakeProgram, AnIncludeIsReadUnderTheMacrosWhereItStands) {
    write_texture(folder_, "tex/barrel.png", 16, 16, 0xFFFF0000u);
    write_texture(folder_, "tex/crate.png", 16, 16, 0xFF0000FFu);
    folder_.write_file("c.xml", R"(<c><t name="@m"/></c>)");
    folder_.write_file("b.xml", R"(<b><xi:include href="c.xml"/></b>)");
    folder_.write_file("defs.xml", R"x(<root><xdefine name="m" value="barrel"/>
        <xi:include href="c.xml#xpointer(/none)"/>
        <atlas name="one" width="16" height="16" file_format="png"><xi:include href="b.xml"/></atlas>
        <xdefine name="m" value="crate"/>
        <atlas name="two" width="16" height="16" file_format="png"><xi:include href="b.xml"/></atlas></root>)x");
    const auto result = run({"tex", "defs.xml", "out"});
    EXPECT_EQ(result.exit_code, 0) << result.standard_output;
    for (const auto& [set, texture] : {std::pair{"one", "barrel"}, std::pair{"two", "crate"}}) {
        const std::string mapping = folder_.read_file(std::string("out/") + set + "/tdb_atlas_set.xml");
        EXPECT_NE(mapping.find(std::string("texture=\"") + texture + "\""), std::string::npos) << set << ": " << mapping;
    }
}

TEST_F(QuiltmakeProgram, ANewerReferenceCopyIsReportedOnStandardErrorAndTheRunGoesOn) {
    const std::string reference = folder_.write_file("reference/quiltmake", "newer").string();
    const timespec far_future[2] = {{4102444800, 0}, {4102444800, 0}};  // 2100-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, reference.c_str(), far_future, 0), 0);
    test_support::RunOptions options;
    options.environment = {{"QUILTMAKE_REFERENCE_EXE", reference}};
    const auto newer = run({}, options);
    EXPECT_EQ(newer.exit_code, 0);
    EXPECT_EQ(newer.standard_error,
              "Newer version exists!: A newer version of the quiltmake tool exists at " + reference + " - upgrade now!\n");
    EXPECT_EQ(newer.standard_output, banner + usage);

    options.environment = {{"QUILTMAKE_REFERENCE_EXE", (folder_ / "missing").string()}};
    EXPECT_EQ(run({}, options).standard_error, "");
}

TEST_F(QuiltmakeProgram, TheSampleSetsBuildWithoutErrors) {
    std::filesystem::copy(std::filesystem::path(OSTREL_SOURCE_DIR) / "samples/atlas", folder_.path(),
                          std::filesystem::copy_options::recursive);
    const auto result = run({"textures", "sets.xml", "out"});
    EXPECT_EQ(result.exit_code, 0) << result.standard_output;
    EXPECT_EQ(result.standard_output, banner);
    for (const char* written : {"town/walls/atlas.dds", "town/walls/tdb_atlas_set.xml", "town/props/atlas0/atlas.png",
                                "town/props/atlas1/atlas.png", "town/sky/sky_clouds.png", "town/sky/tdb_texture_set.xml"})
        EXPECT_TRUE(std::filesystem::exists(folder_ / "out" / written)) << written;
}

}  // namespace
