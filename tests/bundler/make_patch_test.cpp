// The make-patch command, run through the real bundler on bundles that quick-bundle
// writes from folders in a temporary folder; a patch applied with extract -r -d to an
// extraction of the earlier bundle must give an extraction of the later one.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "bundler_output.h"
#include "support/cli_harness.h"
#include "support/pipe_reader.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using Texts = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;  // relative path -> bytes; a folder ends in '/'

const std::string make_patch_help =
    "bundler make-patch pre-bundle post-bundle dest-bundle\n"
    "\n"
    "Creates a new patch bundle from the difference between two complete bundles.\n";

// A version 2 bundle whose root holds one file with this name and no data.
std::string bundle_with_one_name(const std::string& name)
{
    std::string directory = std::string("\x02", 1) + std::string(12, '\0') + '\x01' + name + '\0' + '\x03';
    std::string bytes = "BNDL";
    for (std::uint32_t value : {2u, static_cast<std::uint32_t>(16 + directory.size()), 0u}) bytes += u32(value);
    return bytes + directory;
}

class MakePatch : public testing::Test {
protected:
    test_support::RunResult bundler(const Texts& arguments) { return run_bundler_in(arguments, temp_.path()); }

    // Writes the folder `name` with these files and packs it into name.bundle.
    void make_bundle(const std::string& name, const Tree& files)
    {
        temp_.make_directory(name);
        for (const auto& [path, bytes] : files) {
            if (path.back() == '/') {
                temp_.make_directory(name + "/" + path);
            } else {
                temp_.write_file(name + "/" + path, bytes);
            }
        }
        const auto result = bundler({"quick-bundle", "-r", name, "-D", name + ".bundle"});
        ASSERT_EQ(result.exit_code, 0) << result.standard_output;
    }

    // The tree that extract -r writes for a bundle into a fresh folder.
    void extract_into(const std::string& bundle, const std::string& folder, const Texts& flags = {"-r"})
    {
        temp_.make_directory(folder);
        Texts arguments{"extract"};
        arguments.insert(arguments.end(), flags.begin(), flags.end());
        arguments.insert(arguments.end(), {bundle, "/", folder});
        const auto result = bundler(arguments);
        ASSERT_EQ(result.standard_output, banner);
        ASSERT_EQ(result.exit_code, 0);
    }

    TempDir temp_;
};

const Tree pre_files{
    {"art/logo.tga", "LOGO"},
    {"art/ui/icon.dds", "icon-v1"},
    {"empty.bin", ""},
    {"gone/a.txt", "a"},
    {"gone/deeper/b.txt", "b"},
    {"levels/intro.xml", "<intro/>"},
    {"same.txt", "unchanged"},
    {"shrinks.txt", "long text"},
};

const Tree post_files{
    {"art/logo.tga", "LOGO"},
    {"art/ui/icon.dds", "icon-v2"},  // same size, other bytes
    {"fresh/new.txt", "new"},
    {"levels/other.xml", "<other/>"},
    {"new-empty.bin", ""},
    {"same.txt", "unchanged"},
    {"shrinks.txt", ""},
};

TEST_F(MakePatch, HelpAndMissingArguments)
{
    struct Case {
        Texts arguments;
        std::string output;
    };
    const std::vector<Case> cases{
        {{}, make_patch_help},
        {{"-h"}, make_patch_help},
        {{"--help"}, make_patch_help},
        {{"pre.bundle"}, error_block("No post-bundle file specified.") + error_block("No post-bundle")},
        {{"pre.bundle", "post.bundle"},
         error_block("No destination-bundle file specified.") + error_block("No destination")},
        {{"pre.bundle", "", "out.bundle"},
         error_block("No post-bundle file specified.") + error_block("No post-bundle")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        Texts arguments{"make-patch"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto result = bundler(arguments);
        EXPECT_EQ(result.standard_output, banner + c.output);
        EXPECT_EQ(result.exit_code, 1);
    }
}

TEST_F(MakePatch, IdenticalBundlesGiveAnEmptyPatch)
{
    make_bundle("pre", pre_files);
    const auto result = bundler({"-v", "make-patch", "pre.bundle", "pre.bundle", "patch.bundle"});
    EXPECT_EQ(result.standard_output, banner +
                                          "Creating patch bundle.\n"
                                          "------- Patch start -------\n"
                                          "------- Patch end!! -------\n");
    EXPECT_EQ(result.exit_code, 0);
    // The header and the root's end tag.
    EXPECT_EQ(temp_.read_file("patch.bundle"), std::string("BNDL\x02\0\0\0\x11\0\0\0\0\0\0\0\x03", 17));
    EXPECT_EQ(temp_.read_file("patch.bundle.log"), "");
}

TEST_F(MakePatch, PatchHoldsTheDifferenceAndAppliesToAnExtractionOfPre)
{
    make_bundle("pre", pre_files);
    make_bundle("post", post_files);
    const auto result = bundler({"-v", "make-patch", "pre.bundle", "post.bundle", "patch.bundle"});
    EXPECT_EQ(result.exit_code, 0);
    // The walk takes the files of a folder first, then the folder pushed last.
    EXPECT_EQ(result.standard_output, banner +
                                          "Creating patch bundle.\n"
                                          "------- Patch start -------\n"
                                          "Add:    \\new-empty.bin\n"
                                          "Modify: \\shrinks.txt\n"
                                          "Add:    \\levels\\other.xml\n"
                                          "Add:    \\fresh\\new.txt\n"
                                          "Modify: \\art\\ui\\icon.dds\n"
                                          "Remove: \\empty.bin\n"
                                          "Remove: \\levels\\intro.xml\n"
                                          "Remove: \\gone\\a.txt\n"
                                          "Remove: \\gone\\deeper\\b.txt\n"
                                          "------- Patch end!! -------\n");
    // A removed folder is one mark, with no entries below it.
    EXPECT_EQ(temp_.read_file("patch.bundle.log"),
              "art/\n"
              "    ui/\n"
              "        icon.dds\n"
              "empty.bin (NOT EXIST)\n"
              "fresh/\n"
              "    new.txt\n"
              "gone (NOT EXIST)\n"
              "levels/\n"
              "    intro.xml (NOT EXIST)\n"
              "    other.xml\n"
              "new-empty.bin (NO DATA)\n"
              "shrinks.txt (NO DATA)\n");

    extract_into("pre.bundle", "applied");
    extract_into("patch.bundle", "applied", {"-r", "-d"});
    extract_into("post.bundle", "expected");
    const Tree expected = snapshot(temp_ / "expected");
    EXPECT_EQ(expected.at("fresh/new.txt"), "new");
    EXPECT_EQ(snapshot(temp_ / "applied"), expected);
}

TEST_F(MakePatch, BytesDecideNotOffsets)
{
    // b.txt lies at another offset in post (a.txt no longer comes before it).
    make_bundle("pre", {{"a.txt", "aaaa"}, {"b.txt", "same bytes"}, {"c.txt", "1234"}});
    make_bundle("post", {{"b.txt", "same bytes"}, {"c.txt", "4321"}});
    const auto result = bundler({"-v", "make-patch", "pre.bundle", "post.bundle", "patch.bundle"});
    EXPECT_EQ(result.standard_output, banner +
                                          "Creating patch bundle.\n"
                                          "------- Patch start -------\n"
                                          "Modify: \\c.txt\n"
                                          "Remove: \\a.txt\n"
                                          "------- Patch end!! -------\n");
    EXPECT_EQ(temp_.read_file("patch.bundle.log"), "a.txt (NOT EXIST)\nc.txt\n");
}

// A patch written into a named pipe or a device carries the bytes a file would hold;
// no listing is made beside such a destination, and the run says so.
TEST_F(MakePatch, APipeOrDeviceAsDestinationTakesThePatchAndNoListing)
{
    make_bundle("pre", pre_files);
    make_bundle("post", post_files);
    ASSERT_EQ(bundler({"make-patch", "pre.bundle", "post.bundle", "patch.bundle"}).exit_code, 0);
    const std::string patch = temp_.read_file("patch.bundle");

    ASSERT_EQ(::mkfifo((temp_ / "pipe").c_str(), 0666), 0);
    test_support::PipeReader reader(temp_ / "pipe");
    for (const std::string destination : {"pipe", "/dev/null"}) {
        SCOPED_TRACE(destination);
        const auto result = bundler({"make-patch", "pre.bundle", "post.bundle", destination});
        std::error_code error;
        EXPECT_FALSE(fs::remove(temp_ / (destination + ".log"), error));  // nothing beside it, nor in /dev
        EXPECT_EQ(result.standard_output,
                  banner + "Bundle listing not written: " + destination + " is not a regular file\n");
        EXPECT_EQ(result.exit_code, 0);
    }
    EXPECT_EQ(reader.bytes(), patch);
}

// On Linux nothing stops a process from truncating a file it is reading, so the
// destination and its listing are compared with both inputs before anything is
// written.
TEST_F(MakePatch, AnInputAsTheDestinationIsRefusedAndKeptIntact)
{
    make_bundle("pre", pre_files);
    make_bundle("post", post_files);
    fs::copy_file(temp_ / "pre.bundle", temp_ / "pre-copy.log");
    fs::create_symlink("post.bundle", temp_ / "link.bundle");
    struct Case {
        Texts arguments;  // after "make-patch"
        std::string error;
    };
    const std::vector<Case> cases{
        {{"pre.bundle", "post.bundle", "post.bundle"}, "Cannot write post.bundle: it is the input bundle post.bundle"},
        {{"pre.bundle", "post.bundle", "PRE.Bundle"}, "Cannot write PRE.Bundle: it is the input bundle pre.bundle"},
        {{"pre.bundle", "post.bundle", "link.bundle"}, "Cannot write link.bundle: it is the input bundle post.bundle"},
        {{"pre-copy.log", "post.bundle", "pre-copy"}, "Cannot write pre-copy.log: it is the input bundle pre-copy.log"},
    };
    const Tree before = snapshot(temp_.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        Texts arguments{"make-patch"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto result = bundler(arguments);
        EXPECT_EQ(result.standard_output, banner + error_block(c.error));
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(snapshot(temp_.path()), before);
    }
}

// The reader refuses names that are not one plain component, so no such entry can
// reach a patch: the run ends with an error that names the bundle, and no patch is
// written.
TEST_F(MakePatch, InputsWithUnsafeNamesEndTheRunWithoutAPatch)
{
    make_bundle("post", post_files);
    for (const std::string name : {"..", ".", "a\\b", "../x", "/abs"}) {
        SCOPED_TRACE(name);
        temp_.write_file("evil.bundle", bundle_with_one_name(name));
        for (const Texts& inputs : {Texts{"evil.bundle", "post.bundle"}, Texts{"post.bundle", "evil.bundle"}}) {
            const auto result = bundler({"make-patch", inputs[0], inputs[1], "patch.bundle"});
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_NE(result.standard_output.find("Unsafe entry name '" + name + "' in bundle 'evil.bundle'"),
                      std::string::npos)
                << result.standard_output;
            EXPECT_FALSE(fs::exists(temp_ / "patch.bundle"));
            EXPECT_FALSE(fs::exists(temp_ / "patch.bundle.log"));
        }
    }
}

// A patch made against a file that is not a bundle would remove every file of the
// other bundle where it is applied; no patch is written.
TEST_F(MakePatch, AnInputThatIsNotABundleIsRefused)
{
    make_bundle("post", post_files);
    temp_.write_file("image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10", 20));
    for (const Texts& inputs : {Texts{"post.bundle", "image.png"}, Texts{"image.png", "post.bundle"}}) {
        SCOPED_TRACE(testing::PrintToString(inputs));
        const auto result = bundler({"make-patch", inputs[0], inputs[1], "patch.bundle"});
        EXPECT_EQ(result.standard_output, banner + error_block("image.png is not a bundle file"));
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_FALSE(fs::exists(temp_ / "patch.bundle"));
        EXPECT_FALSE(fs::exists(temp_ / "patch.bundle.log"));
    }
}

TEST_F(MakePatch, LeftoverFlagsArePathsAndMissingInputsFail)
{
    make_bundle("pre", pre_files);
    make_bundle("post", post_files);
    // No flag is rejected: -x is the destination's name.
    const auto flag_as_path = bundler({"make-patch", "pre.bundle", "post.bundle", "-x"});
    EXPECT_EQ(flag_as_path.standard_output, banner);
    EXPECT_EQ(flag_as_path.exit_code, 0);
    EXPECT_TRUE(fs::exists(temp_ / "-x"));
    EXPECT_TRUE(fs::exists(temp_ / "-x.log"));

    const auto missing = bundler({"make-patch", "pre.bundle", "missing.bundle", "patch.bundle"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.standard_output.find("Cannot open missing.bundle"), std::string::npos);
    EXPECT_FALSE(fs::exists(temp_ / "patch.bundle"));
}

}  // namespace
