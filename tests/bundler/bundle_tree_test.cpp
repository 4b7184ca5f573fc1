// The bundle tree and its ignore rules: file logs, the root walk and single paths,
// mostly through the real bundler on real folders, comparing what it prints and the
// listing it writes beside the bundle.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundle_tree.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "bundler_output.h"
#include "output_capture.h"
#include "support/cli_harness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunResult;
using test_support::TempDir;
using Texts = std::vector<std::string>;

// Each text gets a trailing newline, so lines({"a", "b"}) is "a\nb\n" and an empty list gives "".
// Expected outputs are built this way because every printed line and every listing line ends with
// a newline.
std::string lines(const Texts& texts)
{
    std::string joined;
    for (const std::string& text : texts) joined += text + "\n";
    return joined;
}

// A game root with a capitalised data folder, a script without its compiled form,
// and two language folders of which only one holds the localised file.
class FileLogTest : public ::testing::Test {
protected:
    // The log names "Data/Levels/A.XML" in capitals, while the expectations show it lower-cased.
    // Its "local/xx/x.xml" comes back as one entry per language folder, en and fr, and only en
    // holds the file. "gone.xml" exists nowhere, and main.qsf brings in a main.qxe that is never
    // written.
    void SetUp() override
    {
        temp_.write_file("Game/Data/Levels/A.XML", "<a/>");
        temp_.write_file("Game/scripts/main.qsf", "src");
        temp_.write_file("Game/local/en/x.xml", "en");
        temp_.make_directory("Game/local/fr");
        temp_.write_file("game.log", log_line("Data/Levels/A.XML") + log_line("scripts/main.qsf") +
                                         log_line("local/xx/x.xml") + log_line("gone.xml"));
        // Messages that name absolute paths print them in this engine form with backslashes, so
        // the root is kept in that form for comparing.
        root_ = engine_form(temp_ / "Game");
    }

    // Global -vv comes first, then the command, root and destination, then any extra command
    // flags. The log file goes last. The run starts in the temporary folder, so "Game",
    // "out.bundle" and "game.log" resolve there.
    RunResult bundle(Texts flags)
    {
        Texts arguments{"-vv", "bundle", "-r", "Game", "-D", "out.bundle"};
        arguments.insert(arguments.end(), flags.begin(), flags.end());
        arguments.push_back("game.log");
        return run_bundler_in(arguments, temp_.path());
    }

    // Owns the folder that every path in these tests is relative to.
    TempDir temp_;
    std::string root_;
};

TEST_F(FileLogTest, LoggedFilesGetDataInLogOrderAndMissingOnesAreMarked)
{
    const RunResult result = bundle({});
    // The printed entries follow log order, and missing files are marked N/A. The listing below is
    // sorted by name instead: folders carry a slash, each level is indented four spaces, and
    // missing files carry (NOT EXIST).
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, banner + lines({
                                                   "Creating file log bundle from \"game.log\"",
                                                   "------- Bundle start -------",
                                                   "Adding directory",
                                                   "  data\\levels\\a.xml",
                                                   "  scripts\\main.qsf",
                                                   "  N/A scripts\\main.qxe",
                                                   "  local\\en\\x.xml",
                                                   "  N/A local\\fr\\x.xml",
                                                   "  N/A gone.xml",
                                                   "------- Bundle end!! -------",
                                                   "Writing bundle 0 %  (0/0 MB)",
                                                   "Writing bundle 40 %  (0/0 MB)",
                                                   "Writing bundle 80 %  (0/0 MB)",
                                               }));
    EXPECT_EQ(temp_.read_file("out.bundle.log"), lines({
                                                     "data/",
                                                     "    levels/",
                                                     "        a.xml",
                                                     "gone.xml (NOT EXIST)",
                                                     "local/",
                                                     "    en/",
                                                     "        x.xml",
                                                     "    fr/",
                                                     "        x.xml (NOT EXIST)",
                                                     "scripts/",
                                                     "    main.qsf",
                                                     "    main.qxe (NOT EXIST)",
                                                 }));
    // Each file's data at its offset: a.xml, main.qsf and x.xml, 4-byte aligned.
    const std::string bytes = temp_.read_file("out.bundle");
    // The substr below throws if the bundle holds fewer than 10 bytes, so the size is asserted
    // first.
    ASSERT_GE(bytes.size(), 10u);
    // "<a/>" takes 4 bytes. "src" takes 3, padded with one zero byte to 4. "en" takes 2 and ends
    // the file: 4 + 4 + 2 = 10 bytes.
    EXPECT_EQ(bytes.substr(bytes.size() - 10), std::string("<a/>src\0en", 10));
}

TEST_F(FileLogTest, SkipMissingMakesNoEntryForMissingFiles)
{
    // With -m every missing file becomes an "Ignoring file ..., missing" line with its absolute
    // engine path. No N/A line is printed, and the listing below has no NOT EXIST entries.
    const RunResult result = bundle({"-m"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, banner + lines({
                                                   "Creating file log bundle from \"game.log\"",
                                                   "------- Bundle start -------",
                                                   "Adding directory",
                                                   "  data\\levels\\a.xml",
                                                   "  scripts\\main.qsf",
                                                   "Ignoring file " + root_ + "\\scripts\\main.qxe, missing",
                                                   "  local\\en\\x.xml",
                                                   "Ignoring file " + root_ + "\\local\\fr\\x.xml, missing",
                                                   "Ignoring file " + root_ + "\\gone.xml, missing",
                                                   "------- Bundle end!! -------",
                                                   "Writing bundle 0 %  (0/0 MB)",
                                                   "Writing bundle 40 %  (0/0 MB)",
                                                   "Writing bundle 80 %  (0/0 MB)",
                                               }));
    EXPECT_EQ(temp_.read_file("out.bundle.log"),
              lines({"data/", "    levels/", "        a.xml", "local/", "    en/", "        x.xml", "scripts/",
                     "    main.qsf"}));
}

TEST_F(FileLogTest, FileLoggedTwiceGetsItsDataOnceAndAnEmptyOneIsCopiedAgain)
{
    temp_.write_file("Game/empty.bin", "");
    // empty.bin is logged twice, and so is the script, the second time as "Scripts/Main.qsf".
    temp_.write_file("twice.log", log_line("empty.bin") + log_line("scripts/main.qsf") + log_line("empty.bin") +
                                      log_line("Scripts/Main.qsf"));
    // Under -e .qxe, each mention of the script reports its compiled name as ignored, the
    // capitalised one too. That second mention prints no new line for main.qsf, while empty.bin is
    // printed again, and here the progress reaches 100 %.
    const RunResult result =
        run_bundler_in({"-vv", "bundle", "-r", "Game", "-D", "out.bundle", "-e", ".qxe", "twice.log"}, temp_.path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, banner + lines({
                                                   "Creating file log bundle from \"twice.log\"",
                                                   "------- Bundle start -------",
                                                   "Adding directory",
                                                   "  empty.bin",
                                                   "  scripts\\main.qsf",
                                                   "Ignoring file " + root_ + "\\scripts\\main.qxe",
                                                   "  empty.bin",
                                                   "Ignoring file " + root_ + "\\scripts\\main.qxe",
                                                   "------- Bundle end!! -------",
                                                   "Writing bundle 0 %  (0/0 MB)",
                                                   "Writing bundle 100 %  (0/0 MB)",
                                               }));
}

// The ignore rules, each with its exact message on the verbose stream. Names and
// extensions compare with the lower-cased path, so capitals never match.
TEST(IgnoreRules, EachRulePrintsItsMessage)
{
    TempDir temp;
    temp.write_file("Game/keep.txt", "keep");
    temp.write_file("Game/s.qsf", "source");
    temp.write_file("Game/s.qxe", "compiled");
    temp.write_file("Game/Thumbs.db", "thumbs");
    temp.write_file("Game/Skip/inner.txt", "inner");
    temp.write_file("below.log", log_line("skip/inner.txt") + log_line("keep.txt"));
    // The ignore messages name paths in engine form, so the root is built the same way for
    // comparing.
    const std::string root = engine_form(temp / "Game");
    // The folder path is given in capitals on purpose. The first and fourth cases show that -f
    // still matches the folder Game/Skip, whereas -n and -e with capitals match nothing.
    const std::string skip_flag = (temp / "GAME/SKIP").string();

    // One run: a trace name, the command followed by its own flags, the messages expected between
    // the start and end lines, and the expected listing.
    struct Case {
        const char* name;
        Texts arguments;
        Texts messages;
        std::string listing;
    };
    // All cases share one folder, so each run overwrites out.bundle and its listing. In the fourth
    // case the listing holds files the log never names, and Skip is reported both before and after
    // the logged file below it.
    const std::vector<Case> cases{
        {"capital names and extensions match nothing; an ignored folder is not walked",
         {"quick-bundle", "-f", skip_flag, "-n", "Thumbs.db", "-e", ".QSF"},
         {"Ignoring file " + root + "\\Skip"},
         lines({"keep.txt", "s.qsf", "s.qxe", "thumbs.db"})},
        {"lower-case names and extensions match; the compiled script stays",
         {"quick-bundle", "-n", "thumbs.db", "-e", ".qsf"},
         {"Ignoring file " + root + "\\s.qsf", "Ignoring file " + root + "\\Thumbs.db"},
         lines({"keep.txt", "s.qxe", "skip/", "    inner.txt"})},
        {"a folder name is ignored like a file name",
         {"quick-bundle", "-n", "skip"},
         {"Ignoring file " + root + "\\Skip"},
         lines({"keep.txt", "s.qsf", "s.qxe", "thumbs.db"})},
        {"a logged file below an ignored folder",
         {"bundle", "-f", skip_flag, "-L", "below.log"},
         {"Adding directory", "Ignoring file " + root + "\\Skip",
          "Ignoring file (below ignored dir) " + root + "\\skip\\inner.txt", "Ignoring file " + root + "\\Skip"},
         lines({"keep.txt", "s.qsf", "s.qxe", "thumbs.db"})},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A single -v prints "Adding directory" and the ignore messages but not the per-file lines
        // seen under -vv. So messages holds only those. The command word moves to the front,
        // followed by the shared root and destination flags.
        Texts arguments{"-v", test.arguments.front(), "-r", "Game", "-D", "out.bundle"};
        arguments.insert(arguments.end(), test.arguments.begin() + 1, test.arguments.end());
        const RunResult result = run_bundler_in(arguments, temp.path());
        EXPECT_EQ(result.exit_code, 0);
        const bool quick = test.arguments.front() == "quick-bundle";
        // The bundle command announces its log file, while quick-bundle only announces itself.
        const std::string start = quick ? "Creating quick bundle.\n------- Bundle start -------\n"
                                        : "Creating file log bundle from \"below.log\"\n"
                                          "------- Bundle start -------\n";
        EXPECT_EQ(result.standard_output, banner + start + lines(test.messages) + "------- Bundle end!! -------\n");
        EXPECT_EQ(temp.read_file("out.bundle.log"), test.listing);
    }
}

// Paths from a log or from -F never bring "." or ".." into a bundle: such a path
// would pack files from outside the root under names no reader can place.
TEST(BundlePaths, RelativeStepsAreRefused)
{
    TempDir temp;
    temp.write_file("secret.txt", "outside the root");
    temp.write_file("Game/data/a.txt", "inside");
    // The first line climbs two steps above the root, the second starts with "./", and only the
    // third is a plain path below the root.
    temp.write_file("climb.log",
                    log_line("data\\..\\..\\secret.txt") + log_line("./data/a.txt") + log_line("data/a.txt"));
    // An absolute path that leaves the root through "..", aimed at the file outside it.
    const std::string forced = (temp / "Game/../secret.txt").string();

    const RunResult result =
        run_bundler_in({"bundle", "-r", "Game", "-F", forced, "-D", "out.bundle", "climb.log"}, temp.path());
    // The run fails, yet the bundle is still written with the one valid entry. The refusals print
    // in order: both log paths first, then the forced one, shown as "..\secret.txt" from the
    // root's point of view.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.standard_output, banner + error_block("Invalid bundle path data\\..\\..\\secret.txt") +
                                          error_block("Invalid bundle path .\\data\\a.txt") +
                                          error_block("Invalid bundle path ..\\secret.txt"));
    EXPECT_EQ(temp.read_file("out.bundle.log"), "data/\n    a.txt\n");
    // The bytes of secret.txt must not have been packed anywhere in the bundle.
    EXPECT_EQ(temp.read_file("out.bundle").find("outside"), std::string::npos);

    // With -b the first refusal ends the command.
    const RunResult strict =
        run_bundler_in({"-b", "bundle", "-r", "Game", "-D", "strict.bundle", "climb.log"}, temp.path());
    EXPECT_EQ(strict.exit_code, 1);
    EXPECT_EQ(strict.standard_output, banner + error_block("Invalid bundle path data\\..\\..\\secret.txt"));
    // Under -b, the first refusal stops the command before any bundle file is created.
    EXPECT_FALSE(fs::exists(temp / "strict.bundle"));
}

TEST(BundlePaths, ForcedFileIsPlacedByItsPathBelowTheRoot)
{
    TempDir temp;
    temp.write_file("Game/Data/Forced.txt", "forced");
    // An empty log, so the forced file is the only entry. Without -v nothing but the banner is
    // printed.
    temp.write_file("empty.log", "");
    // Relative and in another case than on disk: it still finds its place.
    const RunResult result =
        run_bundler_in({"bundle", "-r", "Game", "-F", "game/data/../DATA/forced.TXT", "-D", "out.bundle", "empty.log"},
                       temp.path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, banner);
    // The entry lands at its place below the root and in lower case, whatever case and ".." steps
    // the given path used.
    EXPECT_EQ(temp.read_file("out.bundle.log"), "data/\n    forced.txt\n");
}

TEST(BundlePaths, InsertPathNeedsTheBundlePathAsTheTailOfThePath)
{
    TempDir temp;
    temp.write_file("root/a.txt", "a");
    // A disk file system is built with an empty root string, and each path below is passed in
    // full.
    ost::DiskFileSystem disk("");
    BundleTree tree;
    const std::string root = engine_form(temp / "root");
    try {
        // "b.txt" is not the tail of the path ending in "a.txt", so insert_path throws
        // runtime_error. Reaching the next line would mean it did not throw.
        tree.insert_path(disk, root + "\\a.txt", "b.txt");
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Path and name must match");
    }
    // A bundle path longer than its path cannot be cut from it at all.
    EXPECT_THROW(tree.insert_path(disk, "a.txt", "data\\a.txt"), std::out_of_range);

    // When the bundle path is the tail of the path, insert_path returns the new entry, present on
    // disk and a plain file.
    const ost::BundleDirectoryEntry* entry = tree.insert_path(disk, root + "\\a.txt", "a.txt");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->is_present());
    EXPECT_FALSE(entry->is_directory());
    // Below a file nothing can be entered.
    EXPECT_EQ(tree.insert_path(disk, root + "\\a.txt\\b", "a.txt\\b"), nullptr);
}

// A root holding what Linux trees hold and an engine path cannot read: a dangling
// link, names that differ only in case, a name that is not UTF-8. Each is reported
// and left out; everything else is bundled.
class AwkwardNamesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        temp_.write_file("Game/keep.txt", "keep");
        temp_.write_file("Game/README.txt", "upper twin");
        temp_.write_file("Game/readme.txt", "lower twin");
        // The byte after "bad" is not valid UTF-8. The report further down prints it escaped as
        // the text "\xFF".
        temp_.write_file("Game/bad\xFF.txt", "not utf-8");
        temp_.write_file("Game/Sub/inner.txt", "inner");
        // The relative target "nowhere" does not exist, so the link dangles.
        fs::create_symlink("nowhere", temp_ / "Game/Sub/gone.txt");
        // game_ is kept in native form, not engine form, because these reports print native paths
        // with forward slashes.
        game_ = (temp_ / "Game").string();
    }

    // The errors of one walk, in walk order: the files of a folder before its subfolders.
    std::string expected_errors() const
    {
        // Game's own files come before Sub's. Of the two twins, README.txt is the one reported,
        // and readme.txt is kept.
        return error_block("Skipped " + game_ + "/bad\\xFF.txt: name is not valid UTF-8") +
               error_block("Skipped " + game_ + "/README.txt: name differs only in case from readme.txt") +
               error_block("Skipped " + game_ + "/Sub/gone.txt: dangling symbolic link");
    }

    TempDir temp_;
    std::string game_;
};

TEST_F(AwkwardNamesTest, QuickBundleReportsEachAndBundlesTheRest)
{
    const RunResult result = run_bundler_in({"quick-bundle", "-r", "Game", "-D", "out.bundle"}, temp_.path());
    // The run still writes a bundle, but the reported names make the exit code 1.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.standard_output, banner + expected_errors());
    EXPECT_EQ(temp_.read_file("out.bundle.log"), lines({"keep.txt", "readme.txt", "sub/", "    inner.txt"}));
    // The file the listing kept is the one whose bytes are bundled.
    const std::string bytes = temp_.read_file("out.bundle");
    EXPECT_NE(bytes.find("lower twin"), std::string::npos);
    EXPECT_EQ(bytes.find("upper twin"), std::string::npos);

    // With -b the first of them ends the command, and no bundle is written.
    const RunResult strict =
        run_bundler_in({"-b", "quick-bundle", "-r", "Game", "-D", "strict.bundle"}, temp_.path());
    // Under -b, only the first report is printed, the one for the non-UTF-8 name.
    EXPECT_EQ(strict.exit_code, 1);
    EXPECT_EQ(strict.standard_output,
              banner + error_block("Skipped " + game_ + "/bad\\xFF.txt: name is not valid UTF-8"));
    EXPECT_FALSE(fs::exists(temp_ / "strict.bundle"));
}

// The other walks over folders list through the same layer and report alike.
TEST_F(AwkwardNamesTest, FolderCompilersReportEachAlike)
{
    // compile-xml and compile-scripts take different arguments, but both walk Game.
    for (const Texts& arguments : {Texts{"compile-xml", "-r", "Game", "Game"}, Texts{"compile-scripts", "Game"}}) {
        SCOPED_TRACE(arguments.front());
        const RunResult result = run_bundler_in(arguments, temp_.path());
        EXPECT_EQ(result.exit_code, 1);
        const std::string& output = result.standard_output;
        // Only the presence of each report, ending in a newline, is checked. The full output and
        // the order of the reports are left unchecked.
        for (const std::string reported : {"/bad\\xFF.txt: name is not valid UTF-8",
                                           "/README.txt: name differs only in case from readme.txt",
                                           "/Sub/gone.txt: dangling symbolic link"}) {
            EXPECT_NE(output.find(reported + "\n"), std::string::npos) << output;
        }
    }
}

TEST_F(AwkwardNamesTest, LibraryWalkReportsEachAndEntersTheRest)
{
    ost::DiskFileSystem root_file_system("");
    BundleOptions options;
    options.root = engine_form(temp_ / "Game");
    // The walk below is given the same engine-form root the file system is set to.
    root_file_system.set_root(options.root);
    BundleTree tree;
    BundleContext context{tree, options, true};
    // Catches what the walk prints while this object lives; take() returns it.
    OutputCapture output;
    add_directory_tree(root_file_system, options.root, context);

    EXPECT_EQ(output.take(), expected_errors());
    // Once the walk is done, no skipped-name reporter is left installed on the file system.
    EXPECT_EQ(root_file_system.skipped_name_reporter(), nullptr);
    Texts copied;
    // The pending copies hold engine-form source paths. The folder on disk is "Sub", yet its path
    // is "sub\inner.txt", and only the three kept files are queued.
    for (const PendingCopy& copy : tree.pending_copies) copied.push_back(copy.source_path);
    EXPECT_EQ(copied, (Texts{options.root + "\\keep.txt", options.root + "\\readme.txt",
                             options.root + "\\sub\\inner.txt"}));
    const ost::BundleChildMap& top = tree.directory.root_map();
    // The top level holds keep.txt, readme.txt and sub, and sub holds only inner.txt.
    EXPECT_EQ(top.size(), 3u);
    EXPECT_EQ(top.at("sub").children->size(), 1u);
}

// A log written by the engine's own file system, with names that need escaping and
// bytes beyond ASCII, is read back to the same names.
TEST(FileLogNames, EscapedAndUtf8NamesRoundTrip)
{
    TempDir temp;
    // The name holds bytes beyond ASCII, a folder step, and the characters &, ", < and >.
    const std::string name = "donn\xC3\xA9" "es/a&b \"q\" <c>.xml";
    temp.write_file("Game/" + name, "odd name");
    {
        ost::DiskFileSystem disk("");
        disk.set_root((temp / "Game").string());
        ost::VirtualFileSystem file_system;
        file_system.mount("", disk);
        file_system.set_script_name("run");
        file_system.set_logging(true);
        EXPECT_TRUE(file_system.open(name, "r").has_store());
        file_system.set_logging(false);
    }
    // The logged name uses a backslash as separator, and &, " and < are written as entities. The >
    // is left as it is.
    ASSERT_EQ(temp.read_file("Game/bundles/run.xml"),
              log_line("donn\xC3\xA9" "es\\a&amp;b &quot;q&quot; &lt;c>.xml"));

    const RunResult result =
        run_bundler_in({"-vv", "bundle", "-r", "Game", "-D", "out.bundle", "Game/bundles/run.xml"}, temp.path());
    EXPECT_EQ(result.exit_code, 0);
    // The bundler turns the entities back into characters, so the entry prints under its name on
    // disk.
    EXPECT_NE(result.standard_output.find("\n  donn\xC3\xA9" "es\\a&b \"q\" <c>.xml\n"), std::string::npos)
        << result.standard_output;
    // The log itself lies below the root, so it shows up in the listing as well, marked (NO DATA).
    EXPECT_EQ(temp.read_file("out.bundle.log"),
              lines({"bundles/", "    run.xml (NO DATA)", "donn\xC3\xA9" "es/", "    a&b \"q\" <c>.xml"}));
    const std::string bytes = temp.read_file("out.bundle");
    // "odd name" is 8 bytes, the data of the only file that has any, and it ends the bundle.
    EXPECT_EQ(bytes.substr(bytes.size() - 8), "odd name");
}

}  // namespace
