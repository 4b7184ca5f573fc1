// The list command, run through the real bundler on bundle files in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bundler_output.h"
#include "support/cli_harness.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;
using Texts = std::vector<std::string>;

// One listing line: the name filled to width - 20, then the tag filled in front so
// that the line reaches the width. Nothing is cut.
std::string row(const std::string& name, const std::string& tag, int width = 79)
{
    // Worked example at the default width 79: "+-- art" (7 characters) is filled to 59, room is
    // then 20, and " <dir>" (6) gets 14 spaces in front of it, 79 in all.
    std::string line = name;
    const int name_width = width - 20;
    // The name is filled only when it is shorter than the name column; below width 20 name_width
    // is negative and nothing is filled.
    if (static_cast<int>(line.size()) < name_width) line.resize(static_cast<std::size_t>(name_width), ' ');
    // room is zero or negative once the name reaches the width; the tag then follows the name with
    // no filling, so the line runs past the width.
    const int room = width - static_cast<int>(line.size());
    if (static_cast<int>(tag.size()) < room) line.append(static_cast<std::size_t>(room) - tag.size(), ' ');
    return line + tag + "\n";
}

// The bytes of a bundle's header and directory, written record by record in the
// form of its version. The listing never reads file data, so there is none.
class BundleImage {
public:
    // version_ picks the record encoding: 1 writes four-byte markers and offsets, any other value
    // writes one-byte type tags and eight-byte offsets.
    explicit BundleImage(std::uint32_t version) : version_(version) {}

    // Opens a folder record; every later record belongs to it until the matching end(). With
    // present false the folder is removed, and the listing shows it as <hidden>.
    BundleImage& dir(const std::string& name, bool present = true)
    {
        if (version_ == 1) {
            put32(0xFFFFFFFF);
        } else {
            body_ += '\x01';
        }
        body_ += present ? '\x01' : '\x00';
        put_name(name);
        return *this;
    }

    BundleImage& file(const std::string& name, std::uint32_t offset, std::uint32_t size, bool present = true)
    {
        // In version 1 a file record starts with the offset itself, in the same four bytes that
        // carry the markers written by dir() and end().
        if (version_ == 1) {
            put32(offset);
        } else {
            body_ += '\x02';
            put32(offset);
            put32(0);  // high half of the 64-bit offset
        }
        put32(size);
        body_ += present ? '\x01' : '\x00';
        put_name(name);
        return *this;
    }

    // Closes the innermost open folder; the last end(), with no folder open, closes the root.
    BundleImage& end()
    {
        if (version_ == 1) {
            put32(0xFFFFFFFE);
        } else {
            body_ += '\x03';
        }
        return *this;
    }

    // The header is built in a second image so that put32 writes into that image's body, not this
    // one's.
    std::string bytes() const
    {
        BundleImage header(version_);
        header.body_ = "BNDL";
        header.put32(version_);
        // The third field is the whole image's length, 16 header bytes plus the body. For
        // BundleImage(2).file("A.TXT", 0, 1).end() the body is 21 bytes (1 tag, 8 offset, 4 size,
        // 1 flag, 6 name, 1 end), giving 37.
        header.put32(static_cast<std::uint32_t>(16 + body_.size()));
        header.put32(0);
        return header.body_ + body_;
    }

private:
    void put32(std::uint32_t value)
    {
        // Little-endian: 0xFFFFFFFE goes out as FE FF FF FF.
        for (int shift = 0; shift < 32; shift += 8) body_ += static_cast<char>((value >> shift) & 0xFF);
    }
    // Each name ends at a zero byte, so a name cannot hold one itself.
    void put_name(const std::string& name) { body_ += name + '\0'; }

    std::uint32_t version_;
    std::string body_;
};

// art\ (ui\icon.dds, logo.tga), levels\ (gone.xml and old\ removed, intro.xml),
// readme.txt present without data.
std::string game_bundle(std::uint32_t version)
{
    // Each dir() is closed by its own end(); the end() after readme.txt closes the root.
    BundleImage image(version);
    image.dir("art")
        .dir("ui")
        .file("icon.dds", 500, 12)
        .end()
        .file("logo.tga", 200, 300)
        .end();
    image.dir("levels")
        .file("gone.xml", 0, 0, false)
        .file("intro.xml", 512, 1234)
        .dir("old", false)
        .end()
        .end();
    // readme.txt is present with size 0, so it lists as [0 bytes], not <hidden>.
    image.file("readme.txt", 0, 0);
    image.end();
    return image.bytes();
}

// Without -r only the root's entries show. In tree form each tag begins with a space; in flat form
// it does not.
const std::string game_tree_top = row("+-- art", " <dir>") + row("+-- levels", " <dir>") +
                                  row("+-- readme.txt", " [0 bytes]");

// Folders come before files at every level. A removed folder shows as <hidden> with nothing below
// it, and the children of a last entry are indented with spaces instead of "|   ".
const std::string game_tree_recursive =
    row("+-- art", " <dir>") + row("|   +-- ui", " <dir>") + row("|       +-- icon.dds", " [12 bytes]") +
    row("|   +-- logo.tga", " [300 bytes]") + row("+-- levels", " <dir>") + row("    +-- old", " <hidden>") +
    row("    +-- gone.xml", " <hidden>") + row("    +-- intro.xml", " [1234 bytes]") +
    row("+-- readme.txt", " [0 bytes]");

// Flat form lists a folder's own files before those of its subfolders, with full backslash paths.
// The removed folder old gives no line, while the removed file gone.xml still shows as <hidden>.
const std::string game_flat_recursive = row("readme.txt", "[0 bytes]") + row("art\\logo.tga", "[300 bytes]") +
                                        row("art\\ui\\icon.dds", "[12 bytes]") + row("levels\\gone.xml", "<hidden>") +
                                        row("levels\\intro.xml", "[1234 bytes]");

const std::string list_help =
    "bundler list [options] bundle [subdir]\n"
    "\n"
    "    -r, --recursive            If specified all subdirectories will be listed as well.\n"
    "    -f, --flat                 If specified the full path will be displayed for each file.\n"
    "    -W, --width width          The width of each line of output in characters.\n"
    "\n"
    "Lists the contents of a bundle file.\n";

// One run of list: its arguments, the expected output after the banner, and the exit code, which
// is 0 unless given.
struct ListCase {
    Texts arguments;  // after "list"
    std::string listing;
    int exit_code = 0;
};

class ListCommand : public testing::Test {
protected:
    void SetUp() override
    {
        // Both bundles hold the same tree, game.bundle in version 2 and game1.bundle in version 1.
        temp_.write_file("game.bundle", game_bundle(2));
        temp_.write_file("game1.bundle", game_bundle(1));
    }

    test_support::RunResult list(const Texts& arguments, const std::string& working_directory = {})
    {
        // An empty folder name runs the command in the temporary folder itself; any other name
        // runs it in that folder below it.
        return run_command_in("list", arguments, working_directory.empty() ? temp_.path() : temp_ / working_directory);
    }

    void expect_cases(const std::vector<ListCase>& cases)
    {
        for (const ListCase& c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.arguments));
            const auto result = list(c.arguments);
            // Errors are expected in standard output too, as error blocks after the banner, so
            // standard error must stay empty.
            EXPECT_EQ(result.standard_output, banner + c.listing);
            EXPECT_EQ(result.exit_code, c.exit_code);
            EXPECT_EQ(result.standard_error, "");
        }
    }

    TempDir temp_;
};

TEST_F(ListCommand, TreeAndFlatInBothVersions)
{
    // Both versions share the expected listings, so the two encodings must decode to the same
    // tree.
    for (const std::string bundle : {"game.bundle", "game1.bundle"}) {
        SCOPED_TRACE(bundle);
        expect_cases({
            {{bundle}, game_tree_top},
            {{"-r", bundle}, game_tree_recursive},
            {{"--recursive", bundle}, game_tree_recursive},
            {{"-f", bundle}, row("readme.txt", "[0 bytes]")},
            {{"-rf", bundle}, game_flat_recursive},
            {{"--flat", "-r", bundle}, game_flat_recursive},
        });
    }
}

TEST_F(ListCommand, LinesAreSeventyNineCharactersByDefault)
{
    const auto result = list({"game.bundle"});
    // 59 - 7 fills "+-- art" to the name column, then 14 spaces bring " <dir>" to 79; the newline
    // makes 80.
    const std::string first_line = "+-- art" + std::string(59 - 7, ' ') + std::string(14, ' ') + " <dir>\n";
    ASSERT_EQ(first_line.size(), 80u);
    // The first line is read just after the banner.
    EXPECT_EQ(result.standard_output.substr(banner.size(), first_line.size()), first_line);
}

TEST_F(ListCommand, Subdirectories)
{
    expect_cases({
        {{"game.bundle", "levels"}, row("+-- old", " <hidden>") + row("+-- gone.xml", " <hidden>") +
                                        row("+-- intro.xml", " [1234 bytes]")},
        // Any case and either separator; flat paths are full paths inside the bundle.
        {{"-f", "game.bundle", "ART/UI"}, row("art\\ui\\icon.dds", "[12 bytes]")},
        {{"-r", "game.bundle", "\\art\\"},
         row("+-- ui", " <dir>") + row("    +-- icon.dds", " [12 bytes]") + row("+-- logo.tga", " [300 bytes]")},
        // A file, a missing path and a removed directory list nothing.
        {{"game.bundle", "readme.txt"}, ""},
        {{"-r", "game.bundle", "missing\\path"}, ""},
        {{"-rf", "game.bundle", "levels\\old"}, ""},
        {{"game.bundle", "levels\\gone.xml"}, ""},
    });
}

TEST_F(ListCommand, Widths)
{
    // At width 40 the name column is 20: "+-- readme.txt" (14) is filled to 20, and " [0 bytes]"
    // (10) gets 10 spaces in front.
    const std::string top40 = row("+-- art", " <dir>", 40) + row("+-- levels", " <dir>", 40) +
                              row("+-- readme.txt", " [0 bytes]", 40);
    expect_cases({
        {{"-W", "40", "game.bundle"}, top40},
        {{"--width", "40", "game.bundle"}, top40},
        {{"-W40", "game.bundle"}, top40},
        {{"-W", "40x", "game.bundle"}, top40},
        // Exactly: a name column of 10, then the tag column of 20.
        {{"-W", "30", "-f", "game.bundle"}, "readme.txt           [0 bytes]\n"},
        {{"-W", "30", "game.bundle", "art"}, "+-- ui                   <dir>\n+-- logo.tga       [300 bytes]\n"},
        // 0, negative and no digits at all give the default.
        {{"-W", "0", "game.bundle"}, game_tree_top},
        {{"-W", "-5", "game.bundle"}, game_tree_top},
        {{"-W", "abc", "game.bundle"}, game_tree_top},
        // Under 20 the name column is negative: nothing is filled.
        {{"-W", "5", "game.bundle"}, "+-- art <dir>\n+-- levels <dir>\n+-- readme.txt [0 bytes]\n"},
        {{"-W", "19", "-rf", "game.bundle", "levels"}, "levels\\gone.xml<hidden>\nlevels\\intro.xml[1234 bytes]\n"},
    });
}

TEST_F(ListCommand, LongNamesAreNeverCut)
{
    // 70 characters plus "+-- " already pass 79, so room is 5 and the 15-character tag follows the
    // name directly, making an 89-character line.
    const std::string long_name(70, 'n');
    // 57 plus "+-- " is 61, past the 59 column but short of 79. In flat form the 57 characters are
    // filled by 2 up to 59.
    const std::string longer_than_column(57, 'm');
    BundleImage image(2);
    image.file(longer_than_column, 0, 5).file(long_name, 0, 123456).end();
    temp_.write_file("long.bundle", image.bytes());
    expect_cases({
        {{"long.bundle"},
         // 61 characters of name leave 18 for the tag, filled in front.
         "+-- " + longer_than_column + std::string(8, ' ') + " [5 bytes]\n" + "+-- " + long_name + " [123456 bytes]\n"},
        {{"-f", "long.bundle"},
         longer_than_column + "  " + std::string(11, ' ') + "[5 bytes]\n" + long_name + "[123456 bytes]\n"},
    });
}

TEST_F(ListCommand, HelpText)
{
    // With no arguments, -h or --help, the run prints the help text and ends with 1, even when a
    // bundle is named.
    expect_cases({
        {{}, list_help, 1},
        {{"-h"}, list_help, 1},
        {{"--help", "game.bundle"}, list_help, 1},
    });
}

// The listing goes on, and the run ends with exit code 1 all the same.
TEST_F(ListCommand, UnknownFlagsAreReportedAndTheListingGoesOn)
{
    expect_cases({
        {{"-x", "game.bundle"}, error_block("Unknown flag -x use -h for help") + game_tree_top, 1},
    });
}

TEST_F(ListCommand, BundleGivenRelativeToAParentFolder)
{
    // The bundle path is taken relative to the folder the command runs in, here work below the
    // temporary folder.
    temp_.make_directory("work");
    const auto result = list({"-f", "../game.bundle"}, "work");
    EXPECT_EQ(result.standard_output, banner + row("readme.txt", "[0 bytes]"));
    EXPECT_EQ(result.exit_code, 0);
}

TEST_F(ListCommand, ABundleThatCannotBeOpenedEndsWithAnErrorBlock)
{
    const auto result = list({"missing.bundle"});
    EXPECT_EQ(result.exit_code, 1);
    const std::string& out = result.standard_output;
    // The error block opens with the rule, a newline and ERROR:, and the output must end with the
    // rule.
    ASSERT_TRUE(out.starts_with(banner + rule + "\nERROR: ")) << out;
    EXPECT_NE(out.find("Cannot open missing.bundle"), std::string::npos) << out;
    EXPECT_NE(out.find("=> error code 0x2: No such file or directory\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\n" + rule + "\n")) << out;
    // Counting newlines fixes the output's length, so no stray lines can surround the message.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;
}

TEST_F(ListCommand, DamagedBundles)
{
    // Cut inside the directory.
    const std::string whole = game_bundle(2);
    // 30 bytes keep the 16-byte header and 14 bytes of the directory: art (6 bytes), ui (5) and 3
    // bytes of the 14-byte icon.dds record.
    temp_.write_file("cut.bundle", whole.substr(0, 30));
    // A name that would climb out of a folder on extraction.
    temp_.write_file("unsafe.bundle", BundleImage(2).dir("data").file("..", 0, 4).end().end().bytes());
    // Names are stored in lower case; one that is not cannot be looked up.
    temp_.write_file("upper_file.bundle", BundleImage(2).file("A.TXT", 0, 1).end().bytes());
    // b.txt comes before Sub, so a flat recursive listing prints b.txt before the error, while the
    // tree listing prints nothing before it.
    temp_.write_file("upper_dir.bundle", BundleImage(1).file("b.txt", 0, 1).dir("Sub").end().end().bytes());

    const auto cut = list({"cut.bundle"});
    EXPECT_EQ(cut.exit_code, 1);
    // Only the ERROR: tag and the bundle's name are checked here, not the whole message.
    EXPECT_NE(cut.standard_output.find("ERROR: "), std::string::npos);
    EXPECT_NE(cut.standard_output.find("cut.bundle"), std::string::npos) << cut.standard_output;

    expect_cases({
        {{"-r", "unsafe.bundle"}, error_block("Unsafe entry name '..' in bundle 'unsafe.bundle'"), 1},
        {{"upper_file.bundle"}, error_block("Error parsing bundle file A.TXT"), 1},
        {{"-f", "-r", "upper_dir.bundle"}, row("b.txt", "[1 bytes]") + error_block("Error parsing bundle dir Sub"), 1},
        {{"upper_dir.bundle"}, error_block("Error parsing bundle dir Sub"), 1},
    });
}

// Names come from the bundle file: control characters in them are shown escaped, as
// bytes that are no UTF-8 are, so none reaches the terminal; other names are shown as
// they are.
TEST_F(ListCommand, ControlCharactersInNamesAreShownEscaped)
{
    BundleImage image(2);
    // The folder esc\x1B[2j holds one file whose name contains a line feed; end() closes that
    // folder.
    image.dir("esc\x1b[2j").file("line\nfeed.txt", 0, 1).end();
    // The literal is split after \x9b, since a hex escape would otherwise take the following 1 as
    // another digit. \xc2\x9b is UTF-8 for a control character and is shown escaped byte by byte,
    // while the two bytes in café stay as they are.
    image.file("bell\x07", 0, 2).file("caf\xc3\xa9.txt", 0, 3).file("csi\xc2\x9b" "1m", 0, 4).file("\xff.bin", 0, 5);
    // This end() closes the root, which stays open after the last file.
    temp_.write_file("names.bundle", image.end().bytes());
    // A name holding / is refused as unsafe before anything is listed, and the message shows that
    // name escaped too.
    temp_.write_file("unsafe.bundle", BundleImage(2).file("a/\x1b[2j", 0, 1).end().bytes());
    expect_cases({
        {{"-r", "names.bundle"},
         row("+-- esc\\x1B[2j", " <dir>") + row("    +-- line\\x0Afeed.txt", " [1 bytes]") +
             row("+-- bell\\x07", " [2 bytes]") + row("+-- caf\xc3\xa9.txt", " [3 bytes]") +
             row("+-- csi\\xC2\\x9B1m", " [4 bytes]") + row("+-- \\xFF.bin", " [5 bytes]")},
        {{"-r", "-f", "names.bundle"},
         row("bell\\x07", "[2 bytes]") + row("caf\xc3\xa9.txt", "[3 bytes]") + row("csi\\xC2\\x9B1m", "[4 bytes]") +
             row("\\xFF.bin", "[5 bytes]") + row("esc\\x1B[2j\\line\\x0Afeed.txt", "[1 bytes]")},
        {{"unsafe.bundle"}, error_block("Unsafe entry name 'a/\\x1B[2j' in bundle 'unsafe.bundle'"), 1},
    });
}

// A file that is not a bundle must not list as an empty one.
TEST_F(ListCommand, FilesThatAreNotBundlesAreRefused)
{
    std::string version3 = game_bundle(2);
    // Byte 4 is the low byte of the little-endian version, so this gives version 3; version0 below
    // gives 0.
    version3[4] = '\x03';
    std::string version0 = game_bundle(1);
    version0[4] = '\x00';
    std::string other_magic = game_bundle(2);
    // Byte 3 is the last letter of BNDL.
    other_magic[3] = 'X';
    // image.png is given its length because its bytes contain zero bytes, which would otherwise
    // end the literal.
    const std::pair<std::string, std::string> files[] = {
        {"v3.bundle", version3},
        {"v0.bundle", version0},
        {"magic.bundle", other_magic},
        {"image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10", 20)},
        {"short.bundle", "BNDL\x02"},
        {"empty.bundle", ""},
    };
    // Each file gets its own run with -r and must fail on its header alone, listing nothing.
    for (const auto& [name, bytes] : files) {
        temp_.write_file(name, bytes);
        expect_cases({{{"-r", name}, error_block(name + " is not a bundle file"), 1}});
    }
    // With -r and no bundle named, the run reports the missing bundle and ends with 1.
    expect_cases({{{"-r"}, error_block("No bundle file specified."), 1}});
}

TEST_F(ListCommand, SampleBundle)
{
    // The flat case below names the subfolder with forward slashes, and the listing still prints
    // the backslash paths.
    const std::string sample = std::string(OSTREL_SOURCE_DIR) + "/samples/bundles/sample.bundle";
    expect_cases({
        {{"-r", sample},
         row("+-- data", " <dir>") + row("    +-- levels", " <dir>") + row("    |   +-- harbour.xml", " [166 bytes]") +
             row("    |   +-- intro.xml", " [268 bytes]") + row("    |   +-- old.xml", " <hidden>") +
             row("    +-- scripts", " <dir>") + row("    |   +-- intro.qsf", " [101 bytes]") +
             row("    +-- textures", " <dir>") + row("        +-- ground", " <dir>") +
             row("            +-- grass.tga", " [17 bytes]") + row("            +-- sand.tga", " [16 bytes]") +
             row("    +-- readme.txt", " [27 bytes]")},
        {{"-f", sample, "data/textures/ground"},
         row("data\\textures\\ground\\grass.tga", "[17 bytes]") + row("data\\textures\\ground\\sand.tga", "[16 bytes]")},
    });
}

}  // namespace
