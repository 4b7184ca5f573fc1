// The extract command: run through the real bundler on bundle files written byte by
// byte in a temporary folder, and in-process on directories built in memory with
// names that no bundle file can carry past the reader.
#include "extract_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bundle_input.h"
#include "bundler_output.h"
#include "dispatch.h"
#include "ostrelx/platform/output_placement.h"
#include "output_capture.h"
#include "support/cli_harness.h"
#include "support/file_attributes.h"
#include "support/file_size_limit.h"
#include "support/pipe_reader.h"
#include "support/plain_user.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using Texts = std::vector<std::string>;

// A version 2 bundle written record by record: directories are opened with dir()
// and closed with end(); files carry their bytes, which are laid out after the
// directory in the order the files are given.
class BundleBytes {
public:
    BundleBytes& dir(const std::string& name, bool present = true)
    {
        records_.push_back({Kind::directory, name, {}, present});
        return *this;
    }
    BundleBytes& file(const std::string& name, const std::string& bytes)
    {
        records_.push_back({Kind::file, name, bytes, true});
        return *this;
    }
    // A file record whose present flag is 0: a removal mark.
    BundleBytes& mark(const std::string& name)
    {
        records_.push_back({Kind::file, name, {}, false});
        return *this;
    }
    BundleBytes& end()
    {
        records_.push_back({Kind::end, {}, {}, true});
        return *this;
    }

    std::string bytes() const
    {
        // The directory's length does not depend on the offsets it holds.
        const std::string measured = directory(0);
        const std::uint64_t data_start = 16 + measured.size();
        std::string out = "BNDL";
        put(out, std::uint32_t{2});
        put(out, static_cast<std::uint32_t>(data_start));
        put(out, std::uint32_t{0});
        out += directory(data_start);
        for (const Record& record : records_) out += record.bytes;
        return out;
    }

private:
    enum class Kind { directory, file, end };
    struct Record {
        Kind kind;
        std::string name;
        std::string bytes;
        bool present;
    };

    template <typename T>
    static void put(std::string& out, T value)
    {
        for (std::size_t i = 0; i < sizeof value; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }

    std::string directory(std::uint64_t data_start) const
    {
        std::string out;
        std::uint64_t offset = data_start;
        for (const Record& record : records_) {
            switch (record.kind) {
            case Kind::directory:
                out += '\x01';
                out += record.present ? '\x01' : '\x00';
                out += record.name + '\0';
                break;
            case Kind::file:
                out += '\x02';
                put(out, record.bytes.empty() ? std::uint64_t{0} : offset);
                put(out, static_cast<std::uint32_t>(record.bytes.size()));
                out += record.present ? '\x01' : '\x00';
                out += record.name + '\0';
                offset += record.bytes.size();
                break;
            case Kind::end:
                out += '\x03';
                break;
            }
        }
        return out + '\x03';  // the root's end
    }

    std::vector<Record> records_;
};

// art\ (ui\icon.dds, logo.tga), levels\intro.xml, empty.bin (no data), readme.txt.
std::string game_bundle()
{
    BundleBytes bundle;
    bundle.dir("art").dir("ui").file("icon.dds", "ICON-BYTES").end().file("logo.tga", "LOGO").end();
    bundle.dir("levels").file("intro.xml", "<level name=\"intro\"/>").end();
    bundle.file("empty.bin", "").file("readme.txt", "read me first");
    return bundle.bytes();
}

// A patch: readme.txt changed, old.txt removed, levels\ removed as a whole (one mark),
// art\ui\icon.dds removed below a directory that stays.
std::string patch_bundle()
{
    BundleBytes bundle;
    bundle.dir("art").dir("ui").mark("icon.dds").end().end();
    bundle.mark("levels").mark("old.txt").file("readme.txt", "read me second");
    return bundle.bytes();
}

const std::string extract_help =
    "bundler extract [options] bundle [subdir] [targetpath]\n"
    "\n"
    "options:\n"
    "    -r, --recursive            If specified, subdirectories will be copied as well.\n"
    "    -d, --allow_delete         If specified, bundle remove files and directories will be removed from target!\n"
    "\n"
    "bundle: path to bundle file to copy from\n"
    "subdir: subpath inside bundle to copy from. This may end with wildcards for the copy.\n"
    "targetpath: path outside bundle to copy files to.\n"
    "\n"
    "Extract the contents of a bundle file to disk.\n";

class ExtractCommand : public testing::Test {
protected:
    void SetUp() override
    {
        temp_.write_file("game.bundle", game_bundle());
        temp_.write_file("patch.bundle", patch_bundle());
        temp_.make_directory("out");
    }

    test_support::RunResult extract(const Texts& arguments, const fs::path& working_directory = {})
    {
        return run_command_in("extract", arguments, working_directory.empty() ? temp_.path() : working_directory);
    }

    void expect_run(const Texts& arguments, const std::string& output, int exit_code = 0)
    {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const auto result = extract(arguments);
        EXPECT_EQ(result.standard_output, banner + output);
        EXPECT_EQ(result.exit_code, exit_code);
    }

    TempDir temp_;
};

TEST_F(ExtractCommand, HelpEndsWithExitCodeOne)
{
    for (const Texts& arguments : {Texts{}, Texts{"-h"}, Texts{"--help"}}) expect_run(arguments, extract_help, 1);
}

TEST_F(ExtractCommand, RecursiveExtractionCopiesTheWholeTree)
{
    expect_run({"-v", "-r", "game.bundle", "", "out"},
               "Copying file /empty.bin to out\\empty.bin\n"
               "Copying file /readme.txt to out\\readme.txt\n"
               "Creating directory out\\art\n"
               "Copying file /art\\logo.tga to out\\art\\logo.tga\n"
               "Creating directory out\\art\\ui\n"
               "Copying file /art\\ui\\icon.dds to out\\art\\ui\\icon.dds\n"
               "Creating directory out\\levels\n"
               "Copying file /levels\\intro.xml to out\\levels\\intro.xml\n");
    const std::map<std::string, std::string> expected{
        {"art/", ""},
        {"art/logo.tga", "LOGO"},
        {"art/ui/", ""},
        {"art/ui/icon.dds", "ICON-BYTES"},
        {"empty.bin", ""},
        {"levels/", ""},
        {"levels/intro.xml", "<level name=\"intro\"/>"},
        {"readme.txt", "read me first"},
    };
    EXPECT_EQ(snapshot(temp_ / "out"), expected);

    // A second run over the same target overwrites the files and finds the
    // directories there already.
    temp_.write_file("out/readme.txt", "stale and longer than the new text");
    expect_run({"--recursive", "game.bundle", "/", "out"}, "");
    EXPECT_EQ(snapshot(temp_ / "out"), expected);
}

TEST_F(ExtractCommand, SubdirChoosesADirectoryOrOneFile)
{
    struct Case {
        Texts arguments;
        std::map<std::string, std::string> files;  // what "out" then holds
    };
    const std::vector<Case> cases{
        // Without -r only the root's files: no directory is made.
        {{"game.bundle", "/", "out"}, {{"empty.bin", ""}, {"readme.txt", "read me first"}}},
        {{"game.bundle", "", "out"}, {{"empty.bin", ""}, {"readme.txt", "read me first"}}},
        {{"game.bundle", "art", "out"}, {{"logo.tga", "LOGO"}}},
        {{"-r", "game.bundle", "ART/", "out"}, {{"logo.tga", "LOGO"}, {"ui/", ""}, {"ui/icon.dds", "ICON-BYTES"}}},
        {{"-r", "game.bundle", "\\art\\ui\\icon.dds", "out"}, {{"icon.dds", "ICON-BYTES"}}},
        {{"game.bundle", "levels/intro.xml", "out"}, {{"intro.xml", "<level name=\"intro\"/>"}}},
    };
    for (const Case& c : cases) {
        test_support::remove_tree(temp_ / "out");
        temp_.make_directory("out");
        expect_run(c.arguments, "");
        EXPECT_EQ(snapshot(temp_ / "out"), c.files);
    }
}

TEST_F(ExtractCommand, EmptyTargetAndRelativeTargetsAboveTheCurrentDirectory)
{
    temp_.make_directory("work");
    const auto here = extract({"../game.bundle", "readme.txt"}, temp_ / "work");
    EXPECT_EQ(here.exit_code, 0);
    EXPECT_EQ(temp_.read_file("work/readme.txt"), "read me first");

    const auto above = extract({"-r", "../game.bundle", "art", "../out"}, temp_ / "work");
    EXPECT_EQ(above.standard_output, banner);
    EXPECT_EQ(above.exit_code, 0);
    EXPECT_EQ(temp_.read_file("out/ui/icon.dds"), "ICON-BYTES");
}

TEST_F(ExtractCommand, ReportsAndExitCodes)
{
    expect_run({"game.bundle", "a*", "out"}, error_block("Bundler subpath not found"), 1);
    expect_run({"game.bundle", "nothing/here", "out"}, error_block("Bundler subpath not found"), 1);
    // A missing target is reported on standard output; nothing is copied.
    expect_run({"-r", "game.bundle", "/", "nope"}, "Directory 'nope' doesn't exist.\n", 1);
    EXPECT_FALSE(fs::exists(temp_ / "nope"));
    // A file where the target should be is no directory either.
    expect_run({"game.bundle", "/", "game.bundle"}, "Directory 'game.bundle' doesn't exist.\n", 1);
    // An unknown flag is reported and the command goes on; with -b it stops.
    expect_run({"-x", "game.bundle", "readme.txt", "out"}, error_block("Unknown flag -x use -h for help"), 1);
    EXPECT_EQ(temp_.read_file("out/readme.txt"), "read me first");
    expect_run({"-b", "-x", "game.bundle", "empty.bin", "out"}, error_block("Unknown flag -x use -h for help"), 1);
    EXPECT_FALSE(fs::exists(temp_ / "out/empty.bin"));

    // A required argument that is missing is named; a file that is no bundle is refused.
    expect_run({"-r"}, error_block("No bundle file specified."), 1);
    temp_.write_file("image.bundle", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR");
    expect_run({"-r", "image.bundle", "/", "out"}, error_block("image.bundle is not a bundle file"), 1);
    EXPECT_EQ(snapshot(temp_ / "out"), (std::map<std::string, std::string>{{"readme.txt", "read me first"}}));

    const auto missing = extract({"missing.bundle", "/", "out"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.standard_output.find("ERROR: "), std::string::npos);
    EXPECT_NE(missing.standard_output.find("Cannot open missing.bundle"), std::string::npos);
}

TEST_F(ExtractCommand, FileDataPastTheEndOfTheBundleFailsBeforeWriting)
{
    std::string bytes = game_bundle();
    bytes.resize(bytes.size() - 5);  // readme.txt now reaches past the end
    temp_.write_file("cut.bundle", bytes);
    const auto result = extract({"cut.bundle", "readme.txt", "out"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.standard_output.find("beyond limits"), std::string::npos);
    EXPECT_FALSE(fs::exists(temp_ / "out/readme.txt"));
}

// A folder that cannot be made is reported with the system's reason, and the run
// goes on with the rest of the bundle.
TEST_F(ExtractCommand, AFolderThatCannotBeMadeIsReportedWithItsCause)
{
    const std::string long_name(300, 'n');
    temp_.write_file("long.bundle", BundleBytes().dir(long_name).file("x.txt", "x").end().file("y.txt", "y").bytes());
    expect_run({"-r", "long.bundle", "/", "out"},
               error_block("Cant create directory \"out\\" + long_name + "\" (File name too long)"), 1);
    EXPECT_EQ(temp_.read_file("out/y.txt"), "y");

    if (::geteuid() == 0) return;  // a read-only folder holds nothing back from root
    temp_.write_file("sub.bundle", BundleBytes().dir("sub").file("x.txt", "x").end().bytes());
    fs::permissions(temp_ / "out", fs::perms::owner_write, fs::perm_options::remove);
    expect_run({"-r", "sub.bundle", "/", "out"}, error_block("Cant create directory \"out\\sub\" (Permission denied)"),
               1);
    fs::permissions(temp_ / "out", fs::perms::owner_write, fs::perm_options::add);
}

// Control characters in names reach the disk as they are, and the messages shown
// escaped, in extract and make-patch alike.
TEST_F(ExtractCommand, ControlCharactersInNamesAreWrittenAsTheyAreAndShownEscaped)
{
    BundleBytes names;
    names.dir("esc\x1b[2j").file("line\nfeed.txt", "data").end().file("bell\x07", "ding");
    temp_.write_file("names.bundle", names.bytes());
    expect_run({"-v", "-r", "names.bundle", "", "out"},
               "Copying file /bell\\x07 to out\\bell\\x07\n"
               "Creating directory out\\esc\\x1B[2j\n"
               "Copying file /esc\\x1B[2j\\line\\x0Afeed.txt to out\\esc\\x1B[2j\\line\\x0Afeed.txt\n");
    const std::map<std::string, std::string> written{
        {"bell\x07", "ding"}, {"esc\x1b[2j/", ""}, {"esc\x1b[2j/line\nfeed.txt", "data"}};
    EXPECT_EQ(snapshot(temp_ / "out"), written);

    temp_.write_file("nothing.bundle", BundleBytes().bytes());
    const auto patch =
        run_bundler_in({"-v", "make-patch", "nothing.bundle", "names.bundle", "patch.bundle"}, temp_.path());
    EXPECT_EQ(patch.standard_output, banner +
                                         "Creating patch bundle.\n"
                                         "------- Patch start -------\n"
                                         "Add:    \\bell\\x07\n"
                                         "Add:    \\esc\\x1B[2j\\line\\x0Afeed.txt\n"
                                         "------- Patch end!! -------\n");
    EXPECT_EQ(patch.exit_code, 0);
}

// A file is written beside the one it replaces and takes its name once complete: a
// run killed halfway leaves the previous file whole, and the next run removes the
// temporary file the killed one left behind.
TEST_F(ExtractCommand, AKilledRunLeavesThePreviousFile)
{
    temp_.write_file("big.bundle", BundleBytes().file("big.bin", std::string(64 * 1024, 'b')).bytes());
    temp_.write_file("out/big.bin", "the previous file");
    const auto killed = run_bundler_killed_past(4096, {"extract", "big.bundle", "", "out"}, temp_.path());
    EXPECT_EQ(killed.signal_number, SIGXFSZ);
    EXPECT_EQ(temp_.read_file("out/big.bin"), "the previous file");
    const Texts left = names_in(temp_ / "out");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left[0].starts_with(".big.bin.") && left[0].ends_with(".tmp")) << left[0];

    expect_run({"big.bundle", "", "out"}, "");
    EXPECT_EQ(temp_.read_file("out/big.bin"), std::string(64 * 1024, 'b'));
    EXPECT_EQ(names_in(temp_ / "out"), Texts{"big.bin"});
}

// A disk that fills up fails the run, and the file that was there keeps its bytes.
TEST_F(ExtractCommand, AFullDiskLeavesThePreviousFile)
{
    temp_.write_file("big.bundle",
                     BundleBytes().file("big.bin", std::string(64 * 1024, 'b')).file("small.txt", "small").bytes());
    temp_.write_file("out/big.bin", "the previous file");
    const std::string bundle = (temp_ / "big.bundle").string();
    const std::string target = (temp_ / "out").string();
    const CommandEntry commands[] = {{"extract", extract_command}};
    std::istringstream input;
    OutputCapture output;
    int exit_code = 0;
    {
        const test_support::FileSizeLimit disk_room(4096);
        exit_code = run_bundler({"extract", bundle, "", target}, input, commands);
    }
    const std::string printed = output.take();
    EXPECT_EQ(exit_code, 1);
    EXPECT_NE(printed.find("Cannot write to file " + target + "\\big.bin => error code"), std::string::npos) << printed;
    EXPECT_EQ(temp_.read_file("out/big.bin"), "the previous file");
    EXPECT_EQ(names_in(temp_ / "out"), Texts{"big.bin"});
}

// What has the form of a temporary file of the run but is a link or a pipe is not
// one: it is neither followed nor opened for writing nor removed.
TEST_F(ExtractCommand, LinksAndPipesNamedLikeTemporaryFilesStayAsTheyAre)
{
    temp_.write_file("outside/precious.txt", "keep me");
    fs::create_symlink("../outside/precious.txt", temp_ / "out/.readme.txt.0123456789abcdef.tmp");
    ASSERT_EQ(::mkfifo((temp_ / "out/.readme.txt.fedcba9876543210.tmp").c_str(), 0666), 0);
    expect_run({"game.bundle", "readme.txt", "out"}, "");
    EXPECT_EQ(names_in(temp_ / "out"),
              (Texts{".readme.txt.0123456789abcdef.tmp", ".readme.txt.fedcba9876543210.tmp", "readme.txt"}));
    EXPECT_EQ(temp_.read_file("out/readme.txt"), "read me first");
    EXPECT_EQ(fs::read_symlink(temp_ / "out/.readme.txt.0123456789abcdef.tmp"), "../outside/precious.txt");
    EXPECT_TRUE(fs::is_fifo(temp_ / "out/.readme.txt.fedcba9876543210.tmp"));
    EXPECT_EQ(temp_.read_file("outside/precious.txt"), "keep me");
}

// A named pipe where the bundle puts a file is written into as it stands.
TEST_F(ExtractCommand, ANamedPipeInTheTargetTakesTheFileAsAStream)
{
    ASSERT_EQ(::mkfifo((temp_ / "out/readme.txt").c_str(), 0666), 0);
    test_support::PipeReader reader(temp_ / "out/readme.txt");
    expect_run({"game.bundle", "readme.txt", "out"}, "");
    EXPECT_EQ(reader.bytes(), "read me first");
    EXPECT_TRUE(fs::is_fifo(temp_ / "out/readme.txt"));
    EXPECT_EQ(names_in(temp_ / "out"), Texts{"readme.txt"});
}

// A file written over keeps its owner, group and mode, as it did when it was written
// in place.
TEST_F(ExtractCommand, AFileWrittenOverKeepsItsOwnerGroupAndMode)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const fs::path file = temp_.write_file("out/readme.txt", "stale");
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    expect_run({"game.bundle", "readme.txt", "out"}, "");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(temp_.read_file("out/readme.txt"), "read me first");
}

// A file written over keeps its access-control list and attributes, so the same users
// may use it as before. A user whom the list lets write the file, but who may not
// give a new file root's ownership, has it written in place: the file stays root's,
// with its list.
TEST_F(ExtractCommand, AFileWrittenOverKeepsItsAccessListAndAttributes)
{
    using test_support::AccessEntry;
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file that the list lets another user write";
    const fs::path file = temp_.write_file("out/readme.txt", "stale");
    const std::string who_may_write =
        test_support::access_list({{AccessEntry::owner, 6},
                                   {AccessEntry::user, 6, test_support::plain_user().user},
                                   {AccessEntry::owning_group, 4},
                                   {AccessEntry::mask, 6},
                                   {AccessEntry::other, 0}});
    if (!test_support::set_attribute(file, std::string(test_support::access_list_attribute), who_may_write) ||
        !test_support::set_attribute(file, "user.origin", "level editor")) {
        GTEST_SKIP() << "no access-control lists or user attributes here: " << std::strerror(errno);
    }
    const test_support::FileAttributes attributes = test_support::attributes_of(file);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    expect_run({"game.bundle", "readme.txt", "out"}, "");
    EXPECT_EQ(temp_.read_file("out/readme.txt"), "read me first");
    EXPECT_EQ(test_support::attributes_of(file), attributes);
    struct stat replaced {};
    ASSERT_EQ(::stat(file.c_str(), &replaced), 0);
    EXPECT_NE(replaced.st_ino, before.st_ino);
    EXPECT_EQ(replaced.st_mode, before.st_mode);

    test_support::give_to_plain_user(temp_ / "out");
    fs::permissions(temp_.path(), fs::perms(0755));
    const Texts command =
        test_support::as_plain_user({BUNDLER_PROGRAM, "extract", "patch.bundle", "readme.txt", "out"});
    test_support::RunOptions options;
    options.working_directory = temp_.path();
    const auto by_listed_user =
        test_support::run_program(command.front(), Texts(command.begin() + 1, command.end()), options);
    EXPECT_EQ(by_listed_user.standard_output, banner);
    EXPECT_EQ(by_listed_user.exit_code, 0);
    EXPECT_EQ(temp_.read_file("out/readme.txt"), "read me second");
    EXPECT_EQ(test_support::attributes_of(file), attributes);
    struct stat in_place {};
    ASSERT_EQ(::stat(file.c_str(), &in_place), 0);
    EXPECT_EQ(in_place.st_ino, replaced.st_ino);
    EXPECT_EQ(in_place.st_uid, 0u);
    EXPECT_EQ(in_place.st_mode, before.st_mode);
    EXPECT_EQ(names_in(temp_ / "out"), Texts{"readme.txt"});
}

// A file mounted over a name in the target (a container's volume of one file) takes
// the extracted bytes in place: the run ends well, and the volume holds them.
TEST_F(ExtractCommand, AFileMountedInTheTargetIsWrittenInPlace)
{
    const fs::path volume = temp_.write_file("volume.txt", "the volume's old bytes");
    temp_.write_file("out/readme.txt", "placeholder");
    const auto child = test_support::run_with_private_mounts(
        [&] {
            test_support::bind_file(volume, temp_ / "out/readme.txt");
            const auto run = extract({"game.bundle", "readme.txt", "out"});
            std::string report = std::to_string(run.exit_code) + "\n" + run.standard_output;
            for (const std::string& name : names_in(temp_ / "out")) report += name + "\n";
            std::fputs(report.c_str(), stdout);
        },
        std::chrono::seconds(60));
    if (!child) GTEST_SKIP() << "no mount namespace of our own here";
    EXPECT_EQ(child->exit_code, 0) << child->standard_error;
    EXPECT_EQ(child->standard_output, "0\n" + banner + "readme.txt\n");
    EXPECT_EQ(temp_.read_file("volume.txt"), "read me first");
}

// A user extracting into a folder where it may not make files, but may write the
// files already there, has them written in place, as a plain write does; a file that
// it may not write ends the command with the system's cause, as a plain write would,
// and stays as it was.
TEST_F(ExtractCommand, APlainUserWritesWhatAPlainWriteWouldWrite)
{
    const fs::path readme = temp_.write_file("out/readme.txt", "stale and longer than the new text");
    const fs::path locked = temp_.write_file("out/empty.bin", "not mine to write");
    for (const fs::path& path : {temp_.path(), temp_ / "out", readme, locked}) test_support::give_to_plain_user(path);
    fs::permissions(locked, fs::perms(0444));
    fs::permissions(temp_ / "out", fs::perms(0555));
    struct stat before {};
    ASSERT_EQ(::stat(readme.c_str(), &before), 0);

    const auto run_as_plain_user = [this](const std::string& subdir) {
        const Texts command = test_support::as_plain_user({BUNDLER_PROGRAM, "extract", "game.bundle", subdir, "out"});
        test_support::RunOptions options;
        options.working_directory = temp_.path();
        return test_support::run_program(command.front(), Texts(command.begin() + 1, command.end()), options);
    };
    const auto written = run_as_plain_user("readme.txt");
    const auto refused = run_as_plain_user("empty.bin");
    fs::permissions(temp_ / "out", fs::perms(0755));

    EXPECT_EQ(written.standard_output, banner);
    EXPECT_EQ(written.exit_code, 0);
    EXPECT_EQ(temp_.read_file("out/readme.txt"), "read me first");
    struct stat after {};
    ASSERT_EQ(::stat(readme.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.standard_output.find("Cannot create out\\empty.bin => error code 0x5: Permission denied"),
              std::string::npos)
        << refused.standard_output;
    EXPECT_EQ(temp_.read_file("out/empty.bin"), "not mine to write");
    EXPECT_EQ(names_in(temp_ / "out"), (Texts{"empty.bin", "readme.txt"}));
}

// Symbolic links inside the target are never followed: a link where the bundle puts
// a folder or a file is reported and skipped, so nothing outside the target is
// written, created or deleted, by a copy or by a removal mark.
TEST_F(ExtractCommand, LinksInTheTargetAreNeverFollowed)
{
    struct Case {
        std::string link;    // below the temporary folder
        std::string points_to;
        Texts arguments;
    };
    const std::vector<Case> cases{
        {"out/art", "../outside", {"-r", "game.bundle", "/", "out"}},
        {"out/art", "../outside", {"-r", "-d", "patch.bundle", "/", "out"}},
        {"out/art/ui", "../../outside", {"-r", "game.bundle", "/", "out"}},
        {"out/art/ui", "../../outside", {"-r", "-d", "patch.bundle", "/", "out"}},
        {"out/readme.txt", "../outside/precious.txt", {"game.bundle", "/", "out"}},
        {"out/empty.bin", "../outside/new.bin", {"game.bundle", "/", "out"}},  // dangling
    };
    temp_.write_file("outside/precious.txt", "keep me");
    temp_.write_file("outside/icon.dds", "outside icon");
    temp_.write_file("outside/ui/icon.dds", "outside icon");
    const auto outside = snapshot(temp_ / "outside");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link + " " + testing::PrintToString(c.arguments));
        test_support::remove_tree(temp_ / "out");
        fs::create_directories((temp_ / c.link).parent_path());
        fs::create_symlink(c.points_to, temp_ / c.link);

        std::string shown = "out\\" + c.link.substr(4);
        std::replace(shown.begin(), shown.end(), '/', '\\');
        expect_run(c.arguments, error_block("Symbolic link '" + shown + "' in the way, skipped"), 1);
        EXPECT_EQ(snapshot(temp_ / "outside"), outside);
        EXPECT_EQ(fs::read_symlink(temp_ / c.link), c.points_to);
    }
}

class ExtractRemovalMarks : public ExtractCommand {
protected:
    void SetUp() override
    {
        ExtractCommand::SetUp();
        expect_run({"-r", "game.bundle", "/", "out"}, "");
        temp_.write_file("out/old.txt", "old");
        temp_.write_file("out/keep.txt", "mine");
        before_ = snapshot(temp_ / "out");
    }

    std::map<std::string, std::string> before_;
};

TEST_F(ExtractRemovalMarks, AllowDeleteRemovesFilesAndWholeDirectories)
{
    expect_run({"-v", "-r", "-d", "patch.bundle", "/", "out"},
               "Deleting recursive directory out\\levels\n"
               "Deleting file out\\old.txt\n"
               "Copying file /readme.txt to out\\readme.txt\n"
               "Creating directory out\\art\n"
               "Creating directory out\\art\\ui\n"
               "Deleting file out\\art\\ui\\icon.dds\n");
    const std::map<std::string, std::string> expected{
        {"art/", ""},           {"art/logo.tga", "LOGO"}, {"art/ui/", ""},
        {"empty.bin", ""},      {"keep.txt", "mine"},     {"readme.txt", "read me second"},
    };
    EXPECT_EQ(snapshot(temp_ / "out"), expected);
}

TEST_F(ExtractRemovalMarks, WithoutAllowDeleteMarksAreSkippedSilently)
{
    expect_run({"-v", "-r", "patch.bundle", "/", "out"},
               "Copying file /readme.txt to out\\readme.txt\n"
               "Creating directory out\\art\n"
               "Creating directory out\\art\\ui\n");
    auto expected = before_;
    expected["readme.txt"] = "read me second";
    EXPECT_EQ(snapshot(temp_ / "out"), expected);
}

TEST_F(ExtractRemovalMarks, WithoutRecursiveOnlyTheMarksOfTheStartingDirectoryApply)
{
    expect_run({"--allow_delete", "patch.bundle", "/", "out"}, "");
    EXPECT_FALSE(fs::exists(temp_ / "out/levels"));
    EXPECT_FALSE(fs::exists(temp_ / "out/old.txt"));
    EXPECT_TRUE(fs::exists(temp_ / "out/art/ui/icon.dds"));  // below the start: not walked
}

TEST_F(ExtractRemovalMarks, ARemovedDirectoryRecordIsAMarkAndNeverCreated)
{
    BundleBytes bundle;
    bundle.dir("levels", false).end().dir("fresh", false).end();
    temp_.write_file("dirmark.bundle", bundle.bytes());
    expect_run({"-r", "dirmark.bundle", "/", "out"}, "");
    EXPECT_EQ(snapshot(temp_ / "out"), before_);
    expect_run({"-r", "-d", "dirmark.bundle", "/", "out"}, "");
    EXPECT_FALSE(fs::exists(temp_ / "out/levels"));
    EXPECT_FALSE(fs::exists(temp_ / "out/fresh"));
}

TEST_F(ExtractRemovalMarks, ALinkIsRemovedItselfNeverWhatItPointsTo)
{
    temp_.write_file("outside/precious.txt", "keep me");
    test_support::remove_tree(temp_ / "out/levels");
    fs::create_directory_symlink(temp_ / "outside", temp_ / "out/levels");
    fs::remove(temp_ / "out/old.txt");
    fs::create_symlink(temp_ / "outside/precious.txt", temp_ / "out/old.txt");
    expect_run({"-d", "patch.bundle", "/", "out"}, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_ / "out/levels")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_ / "out/old.txt")));
    EXPECT_EQ(temp_.read_file("outside/precious.txt"), "keep me");

    // Links inside a folder that a mark removes go with it, as links.
    temp_.make_directory("out/levels/deeper");
    fs::create_directory_symlink(temp_ / "outside", temp_ / "out/levels/deeper/escape");
    fs::create_symlink(temp_ / "outside/precious.txt", temp_ / "out/levels/precious.txt");
    expect_run({"-d", "patch.bundle", "/", "out"}, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_ / "out/levels")));
    EXPECT_EQ(snapshot(temp_ / "outside"), (std::map<std::string, std::string>{{"precious.txt", "keep me"}}));
}

// Lookups lower the path, so a name with capital letters is found by no lookup: it is
// reported and skipped, and never taken for a removal mark that would delete, with -d,
// the files the bundle holds under that name.
TEST_F(ExtractRemovalMarks, NamesWithCapitalsAreReportedNeverTakenForMarks)
{
    BundleBytes bundle;
    bundle.dir("Levels").file("Intro.xml", "new level").end().file("ReadMe.txt", "new text").file("new.txt", "new");
    temp_.write_file("capitals.bundle", bundle.bytes());
    const std::string readme_report =
        error_block("Bundle entry name 'ReadMe.txt' is not lower case and cannot be looked up, skipped");

    // With -b the first report ends the run before anything changes.
    expect_run({"-b", "-r", "-d", "capitals.bundle", "/", "out"}, readme_report, 1);
    EXPECT_EQ(snapshot(temp_ / "out"), before_);

    expect_run({"-r", "-d", "capitals.bundle", "/", "out"},
               readme_report +
                   error_block("Bundle entry name 'Levels' is not lower case and cannot be looked up, skipped"),
               1);
    auto expected = before_;
    expected["new.txt"] = "new";
    EXPECT_EQ(snapshot(temp_ / "out"), expected);
}

// The same names in the bundles that make-patch compares: a patch made from them, and
// applied with -d, deletes nothing that either bundle holds.
TEST_F(ExtractRemovalMarks, PatchesOfNamesWithCapitalsRemoveNothing)
{
    temp_.write_file("pre.bundle",
                     BundleBytes().dir("Levels").file("intro.xml", "<level/>").end().file("Keep.txt", "mine").bytes());
    temp_.write_file("post.bundle", BundleBytes().file("Fresh.txt", "fresh").bytes());
    const auto patch = run_command_in("make-patch", {"pre.bundle", "post.bundle", "capitals.bundle"}, temp_.path());
    EXPECT_EQ(patch.standard_output,
              banner +
                  error_block("Bundle entry name '\\Fresh.txt' in the post bundle is not lower case and cannot be "
                              "looked up, skipped") +
                  error_block("Bundle entry name '\\Keep.txt' in the pre bundle is not lower case and cannot be "
                              "looked up, skipped") +
                  error_block("Bundle entry name '\\Levels' in the pre bundle is not lower case and cannot be "
                              "looked up, skipped"));
    EXPECT_EQ(patch.exit_code, 1);

    expect_run({"-r", "-d", "capitals.bundle", "/", "out"}, "");
    EXPECT_EQ(snapshot(temp_ / "out"), before_);
}

// The reader refuses every name that is not one plain component, before anything is
// extracted: the run ends with an error that names the bundle, and nothing on disk
// changes.
TEST_F(ExtractCommand, UnsafeNamesInABundleFileEndTheRunCleanly)
{
    struct Case {
        std::string name;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"..", BundleBytes().dir("..").file("evil.txt", "pwned").end().bytes()},
        {"..", BundleBytes().mark("..").bytes()},
        {"a\\b", BundleBytes().file("a\\b", "pwned").bytes()},
        {"../evil", BundleBytes().file("../evil", "pwned").bytes()},
        {"/x", BundleBytes().file("/x", "pwned").bytes()},
        {".", BundleBytes().dir("sub").mark(".").end().bytes()},
        {"", BundleBytes().file("", "pwned").bytes()},
    };
    temp_.write_file("out/inner/keep.txt", "mine");
    const auto before = snapshot(temp_.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        temp_.write_file("evil.bundle", c.bytes);
        const auto result = extract({"-r", "-d", "evil.bundle", "", "out/inner"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.standard_output.find("ERROR: "), std::string::npos);
        EXPECT_NE(result.standard_output.find("Unsafe entry name '" + c.name + "' in bundle 'evil.bundle'"),
                  std::string::npos)
            << result.standard_output;
        fs::remove(temp_ / "evil.bundle");
        EXPECT_EQ(snapshot(temp_.path()), before);
    }
}

// Linux lets a process write a file it is reading; the bundle is held open shared for
// reading only, so extracting a file over the bundle itself is refused, whatever the
// case of its name on disk, and the bundle stays as it was.
TEST_F(ExtractCommand, ExtractingOverItsOwnBundleFailsAndKeepsTheBundle)
{
    const std::string bytes = BundleBytes().file("first.txt", "1").file("self.bundle", "NOT A BUNDLE").bytes();
    for (const std::string on_disk : {"self.bundle", "Self.Bundle"}) {
        SCOPED_TRACE(on_disk);
        const fs::path bundle = temp_.write_file("selfdir/" + on_disk, bytes);
        const auto result = extract({"selfdir/" + on_disk, "/", "selfdir"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.standard_output.find("ERROR: "), std::string::npos);
        EXPECT_NE(result.standard_output.find("error code 0x20"), std::string::npos) << result.standard_output;
        EXPECT_EQ(test_support::read_file(bundle), bytes);
        EXPECT_EQ(temp_.read_file("selfdir/first.txt"), "1");
        test_support::remove_tree(temp_ / "selfdir");
    }
}

// Nor does a removal mark delete the bundle being read, or a folder that holds it;
// a link to the bundle is only a name and goes.
TEST_F(ExtractCommand, RemovalMarksNeverDeleteTheBundleBeingRead)
{
    struct Case {
        std::string bundle_path;  // below "selfdir"
        std::string mark;
        std::string error;  // empty: the mark is applied
    };
    const std::vector<Case> cases{
        {"self.bundle", "self.bundle", "Cannot delete selfdir\\self.bundle: it holds the bundle being read"},
        {"Self.Bundle", "self.bundle", "Cannot delete selfdir\\self.bundle: it holds the bundle being read"},
        {"inner/self.bundle", "inner", "Cannot delete selfdir\\inner: it holds the bundle being read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle_path);
        const std::string bytes = BundleBytes().mark(c.mark).bytes();
        const fs::path bundle = temp_.write_file("selfdir/" + c.bundle_path, bytes);
        const auto result = extract({"-d", "selfdir/" + c.bundle_path, "/", "selfdir"});
        EXPECT_EQ(result.standard_output, banner + error_block(c.error));
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(test_support::read_file(bundle), bytes);
        test_support::remove_tree(temp_ / "selfdir");
    }

    const std::string bytes = BundleBytes().mark("link.bundle").bytes();
    temp_.write_file("real.bundle", bytes);
    temp_.make_directory("selfdir");
    fs::create_symlink(temp_ / "real.bundle", temp_ / "selfdir/link.bundle");
    expect_run({"-d", "selfdir/link.bundle", "/", "selfdir"}, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_ / "selfdir/link.bundle")));
    EXPECT_EQ(temp_.read_file("real.bundle"), bytes);
}

// Names that the reader would refuse, put into a directory built in memory: the
// command's own check keeps every one of them from reaching the disk.
ost::BundleDirectoryEntry present_file()
{
    ost::BundleDirectoryEntry entry;
    entry.present = 1;
    return entry;
}

ost::BundleDirectory crafted_bundle;
std::string crafted_target;

int extract_crafted()
{
    extract_directory(crafted_bundle, "/", "*", crafted_target, true, true);
    return 0;
}

class ExtractOwnNameCheck : public testing::Test {
protected:
    void SetUp() override
    {
        temp_.write_file("t/keep.txt", "mine");
        temp_.write_file("t/out/inner/keep.txt", "mine too");
        crafted_target = (temp_ / "t/out").string();
        crafted_bundle = ost::BundleDirectory();
    }
    // The global tree lets go of its entries while the reference-count table lives.
    void TearDown() override { crafted_bundle = ost::BundleDirectory(); }

    ost::BundleChildMap& insert_directory(ost::BundleChildMap& map, const std::string& name)
    {
        auto [it, inserted] = crafted_bundle.insert(map, name, ost::BundleDirectoryEntry::make_directory());
        return *it->second.children;
    }

    std::pair<int, std::string> run(const Texts& flags)
    {
        Texts arguments = flags;
        arguments.push_back("crafted");
        const CommandEntry commands[] = {{"crafted", extract_crafted}};
        std::istringstream input;
        OutputCapture output;
        const int exit_code = run_bundler(arguments, input, commands);
        return {exit_code, output.take()};
    }

    TempDir temp_;
};

TEST_F(ExtractOwnNameCheck, UnsafeNamesAreSkippedWithAnErrorBlock)
{
    ost::BundleChildMap& root = crafted_bundle.root_map();
    ost::BundleChildMap& climb = insert_directory(root, "..");
    crafted_bundle.insert(climb, "evil.txt", present_file());
    crafted_bundle.insert(root, "", present_file());
    crafted_bundle.insert(root, ".", ost::BundleDirectoryEntry());  // removal mark
    crafted_bundle.insert(root, "/x", present_file());
    crafted_bundle.insert(root, "a\\b", present_file());
    crafted_bundle.insert(root, "ok.txt", present_file());
    ost::BundleChildMap& inner = insert_directory(root, "inner");
    crafted_bundle.insert(inner, "..", ost::BundleDirectoryEntry());  // removal mark of the target itself
    ost::BundleChildMap& sub = insert_directory(root, "sub");
    insert_directory(sub, "..");
    const auto before = snapshot(temp_.path());

    const auto [exit_code, output] = run({});
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(output, banner + error_block("Unsafe bundle entry name '' skipped") +
                          error_block("Unsafe bundle entry name '.' skipped") +
                          error_block("Unsafe bundle entry name '/x' skipped") +
                          error_block("Unsafe bundle entry name 'a\\b' skipped") +
                          error_block("Unsafe bundle entry name '..' skipped") +
                          error_block("Unsafe bundle entry name '..' skipped") +
                          error_block("Unsafe bundle entry name '..' skipped"));
    auto expected = before;
    expected["t/out/ok.txt"] = "";
    expected["t/out/sub/"] = "";
    EXPECT_EQ(snapshot(temp_.path()), expected);
}

TEST_F(ExtractOwnNameCheck, BreakOnErrorStopsAtTheFirstUnsafeName)
{
    ost::BundleChildMap& root = crafted_bundle.root_map();
    crafted_bundle.insert(root, "..", ost::BundleDirectoryEntry());
    crafted_bundle.insert(root, "ok.txt", present_file());
    const auto before = snapshot(temp_.path());

    const auto [exit_code, output] = run({"-b"});
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(output, banner + error_block("Unsafe bundle entry name '..' skipped"));
    EXPECT_EQ(snapshot(temp_.path()), before);
}

// extract of files of the game bundle's root, run in the test's own process, the steps
// of writing each file told to an observer that acts between them.
struct ObservedExtraction {
    std::string bundle;
    std::string pattern;
    std::string target;
    ost::sys::OutputStepObserver* observer = nullptr;
};
ObservedExtraction observed_extraction;

int extract_observed()
{
    ost::BundleDirectory bundle;
    bundle.read(open_bundle_file(observed_extraction.bundle));
    extract_directory(bundle, "/", observed_extraction.pattern, observed_extraction.target, false, false,
                      observed_extraction.observer);
    return 0;
}

// Makes its move once, before the first rename of a finished file.
struct MoveBeforeTheRename : ost::sys::OutputStepObserver {
    std::function<bool()> move;
    bool moved = false;
    void before(ost::sys::OutputStep step, int, const std::string&) override
    {
        if (step == ost::sys::OutputStep::rename && !moved) moved = move();
    }
};

// A file that extract writes takes a name that was free at the look only while it is
// free. Another user's file made at the name in a shared target (a folder that every
// user may write, with the sticky bit) before the rename stays theirs with its bytes,
// and the run ends with exit code 1, naming it as any output does; their link made
// there stays a link and leads nowhere the run writes. A file that the writer itself
// made there meanwhile, as a second extraction into the same folder does, is judged
// again and replaced: the last of two runs wins.
TEST_F(ExtractCommand, AFreeNameInTheTargetIsTakenOnlyWhileItIsFree)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    const fs::path secret = temp_.write_file("secret.txt", "keep me");
    struct Case {
        std::string name;
        std::string target;
        std::function<bool(const fs::path& file)> move;
        std::string message;  // of the failure; empty when the file is written
    };
    const auto as_other_user = [](const std::function<bool()>& action) {
        return test_support::run_as_plain_user([&] { return std::string(action() ? "done" : "failed"); }) == "done";
    };
    const std::vector<Case> cases{
        {"the other user's file in a shared target", "shared",
         [&](const fs::path& file) {
             return as_other_user([&] {
                 test_support::write_file(file, "theirs");
                 return true;
             });
         },
         "readme.txt: it is another user's file in a folder that every user may write and that has the sticky bit, "
         "which this program does not write"},
        {"the other user's link in a shared target", "shared",
         [&](const fs::path& file) {
             return as_other_user([&] { return ::symlink(secret.c_str(), file.c_str()) == 0; });
         },
         "readme.txt => error code 0x50: File exists"},
        {"the writer's own file in its own folder", "out",
         [](const fs::path& file) {
             test_support::write_file(file, "an earlier run's");
             return true;
         },
         ""},
    };
    fs::permissions(temp_.path(), fs::perms(0755));
    const fs::path shared = temp_.make_directory("shared");
    fs::permissions(shared, fs::perms(01777));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = temp_ / c.target / "readme.txt";
        fs::remove(file);
        MoveBeforeTheRename observer;
        observer.move = [&] { return c.move(file); };
        observed_extraction = {(temp_ / "game.bundle").string(), "readme.txt", (temp_ / c.target).string(), &observer};
        const CommandEntry commands[] = {{"observed", extract_observed}};
        std::istringstream input;
        OutputCapture output;
        const int exit_code = run_bundler({"observed"}, input, commands);
        const std::string shown = output.take();
        ASSERT_TRUE(observer.moved) << shown;
        EXPECT_EQ(names_in(temp_ / c.target), Texts{"readme.txt"});
        if (c.message.empty()) {
            EXPECT_EQ(exit_code, 0) << shown;
            EXPECT_EQ(temp_.read_file(c.target + "/readme.txt"), "read me first");
            continue;
        }
        EXPECT_EQ(exit_code, 1);
        EXPECT_NE(shown.find(c.message), std::string::npos) << shown;
        struct stat info {};
        ASSERT_EQ(::lstat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, test_support::plain_user().user) << "the other user's file was replaced";
        if (S_ISLNK(info.st_mode)) {
            EXPECT_EQ(fs::read_symlink(file), secret);
        } else {
            EXPECT_EQ(temp_.read_file(c.target + "/readme.txt"), "theirs");
        }
        EXPECT_EQ(temp_.read_file("secret.txt"), "keep me");
    }
}

TEST(ExtractEntryNames, OnlyOnePlainComponentIsSafe)
{
    for (const std::string name : {"a", "a.txt", "...", "..a", ".hidden", "name with spaces", "c:"}) {
        EXPECT_TRUE(is_safe_entry_name(name)) << name;
    }
    for (const std::string name : {"", ".", "..", "/", "\\", "a/b", "a\\b", "/x", "x\\", "..\\x"}) {
        EXPECT_FALSE(is_safe_entry_name(name)) << name;
    }
}

}  // namespace
