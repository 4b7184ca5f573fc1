/*
 * Tests the XML parser against in-memory strings, files on disk and installed system files. Small
 * helpers parse text and return either a dumped tree or the first text child of the root, so each
 * expectation is a short string. Other helpers build inputs: `encode` writes the same characters
 * in the four wide encodings, and loops build long attribute lists, many names or deep nesting.
 * Parse failures are compared through `parse_error_of` against exact messages that name the
 * archive and line. The system-file tests skip when a file is absent and compare a hashed summary
 * of the tree only when the file size matches the recorded one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "ostrelx/utility/xml.h"
#include "support/xml_test_support.h"

namespace {

using ost::XMLDocument;
using ost::XMLNode;
using test_support::dump;
using test_support::parse_error_of;

// Parses `text` and returns the dumped tree; the input is streamed after the failed expectation so
// the case can be identified.
std::string parsed(std::string_view text) {
    XMLDocument document;
    EXPECT_TRUE(document.parse_from_string(text)) << text;
    return dump(document.root());
}

// The enumerator's integer value is what the tests print to tell loop iterations apart.
enum class Encoding { utf16le, utf16be, utf32le, utf32be };

// The bytes of `text` in `encoding`, with surrogate pairs above U+FFFF.
std::string encode(std::u32string_view text, Encoding encoding) {
    std::string bytes;
    auto put16 = [&](std::uint32_t unit) {
        const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
        if (encoding == Encoding::utf16le) bytes += {low, high};
        else bytes += {high, low};
    };
    for (const char32_t c : text) {
        if (encoding == Encoding::utf32le || encoding == Encoding::utf32be) {
            char b[4] = {static_cast<char>(c >> 24), static_cast<char>(c >> 16), static_cast<char>(c >> 8),
                         static_cast<char>(c)};
            if (encoding == Encoding::utf32le) bytes += {b[3], b[2], b[1], b[0]};
            else bytes += {b[0], b[1], b[2], b[3]};
        } else if (c > 0xFFFF) {
            // For example, U+1F600 minus 0x10000 is 0xF600, which gives the high unit 0xD800 |
            // 0x3D = 0xD83D.
            put16(0xD800 | ((c - 0x10000) >> 10));
            // And the low unit 0xDC00 | 0x200 = 0xDE00.
            put16(0xDC00 | ((c - 0x10000) & 0x3FF));
        } else {
            put16(c);
        }
    }
    return bytes;
}

// Gives the root's first child when it is text; the marker string makes a missing or non-text
// child fail visibly instead of crashing.
std::string text_of_root(std::string_view bytes) {
    XMLDocument document;
    EXPECT_TRUE(document.parse_from_string(bytes));
    const XMLNode* text = document.root().child(0);
    return text != nullptr && text->is_text() ? text->characters() : "<no text>";
}

TEST(XmlParserEncodingTest, EightBitInputIsLatin1UnlessMarkedOrDeclaredUtf8) {
    EXPECT_EQ(text_of_root("\xEF\xBB\xBF<a>\xC3\xA9</a>"), "\xC3\xA9");
    EXPECT_EQ(text_of_root("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\xA9</a>"), "\xC3\xA9");
    EXPECT_EQ(text_of_root("<?xml version='1.0' encoding='iso-8859-1'?><a>\xE9</a>"), "\xC3\xA9");
    // Without a mark or declaration every byte is one character.
    EXPECT_EQ(text_of_root("<a>\xC3\xA9</a>"), "\xC3\x83\xC2\xA9");
    EXPECT_EQ(parse_error_of("<?xml version=\"1.0\" encoding=\"windows-1252\"?><a/>"),
              "#internal_file (1): Encoding windows-1252 not valid");
}

// Each wide encoding begins with a mark, and the declaration names an encoding that an 8-bit input
// rejects, so success shows that the declaration is ignored.
TEST(XmlParserEncodingTest, WideEncodingsDecodeSurrogatePairsAndIgnoreTheDeclaredEncoding) {
    const std::u32string document = U"\uFEFF<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>x\U0001F600\u00E9</a>";
    for (const Encoding encoding : {Encoding::utf16le, Encoding::utf16be, Encoding::utf32le, Encoding::utf32be})
        EXPECT_EQ(text_of_root(encode(document, encoding)), "x\xF0\x9F\x98\x80\xC3\xA9") << int(encoding);
    // Without a byte-order mark the zero bytes of "<a" tell the encoding.
    for (const Encoding encoding : {Encoding::utf16le, Encoding::utf16be, Encoding::utf32le, Encoding::utf32be})
        EXPECT_EQ(text_of_root(encode(U"<a>\u20AC</a>", encoding)), "\xE2\x82\xAC") << int(encoding);
}

TEST(XmlParserEncodingTest, DetectionErrors) {
    XMLDocument document;
    EXPECT_FALSE(document.parse_from_string(""));
    for (const std::string_view short_text : {"<", "<a", "<a/"})
        EXPECT_EQ(parse_error_of(short_text), "Archive #internal_file empty");
    // The length 8 keeps the four zero bytes, which a plain literal would stop at.
    EXPECT_EQ(parse_error_of(std::string("\0\0\0\0<a/>", 8)), "Error in archive #internal_file");
    EXPECT_EQ(parse_error_of("\x4C\x6F\xA7\x94<a/>"), "Error in archive #internal_file EBCDIC not supported");
}

TEST(XmlParserEncodingTest, StrictDecodingInQuiltmakeRejectsMalformedSequences) {
    // Without strict decoding, 0xC3 keeps its low 5 bits (3), and '(' (0x28) supplies six bits,
    // giving (3 << 6) | 0x28 = 0xE8, which is written as C3 A8.
    EXPECT_EQ(text_of_root("\xEF\xBB\xBF<a>\xC3(</a>"), "\xC3\xA8");  // continuation bits taken as they come
    // The flavor stays active until the end of the test scope, so both following parses decode
    // strictly.
    ost::ScopedFlavor quiltmake(ost::Flavor::quiltmake);
    EXPECT_EQ(parse_error_of("\xEF\xBB\xBF<a>\xC3(</a>"), "#internal_file (1): Archive not utf-8 encoded");
    // A lone high surrogate followed by an ordinary character is rejected under strict decoding.
    EXPECT_EQ(parse_error_of(encode(U"\uFEFF<a>\xD800x</a>", Encoding::utf16le)),
              "#internal_file (1): Archive not utf-16le encoded");
}

TEST(XmlParserTest, LineEndsAreCountedInEveryEightAndSixteenBitForm) {
    const std::u32string text = U"<r>a\r\nb\rc\n<x/>\n<y/></r>";
    XMLDocument latin;
    ASSERT_TRUE(latin.parse_from_string("<r>a\r\nb\rc\n<x/>\n<y/></r>"));
    EXPECT_EQ(latin.root().child(1)->line(), 4);
    EXPECT_EQ(latin.root().child(2)->line(), 5);
    EXPECT_EQ(latin.root().child(0)->characters(), "a\nb\nc\n");
    // A lone carriage return ends a line like a pair does, and the character after
    // it is read, not lost or doubled.
    for (const Encoding encoding : {Encoding::utf16le, Encoding::utf16be}) {
        XMLDocument wide;
        // The same text in UTF-16 must give the same lines and the same CR-free text as the 8-bit
        // parse.
        ASSERT_TRUE(wide.parse_from_string(encode(text, encoding))) << int(encoding);
        EXPECT_EQ(wide.root().child(1)->line(), 4) << int(encoding);
        EXPECT_EQ(wide.root().child(2)->line(), 5) << int(encoding);
        EXPECT_EQ(wide.root().child(0)->characters(), "a\nb\nc\n") << int(encoding);
    }
    // UTF-32 counts no lines and keeps carriage returns.
    XMLDocument utf32;
    // Only the little-endian form is checked for UTF-32.
    ASSERT_TRUE(utf32.parse_from_string(encode(text, Encoding::utf32le)));
    EXPECT_EQ(utf32.root().child(1)->line(), 1);
    EXPECT_EQ(utf32.root().child(0)->characters(), "a\r\nb\rc\n");
}

TEST(XmlParserTest, ErrorMessagesNameTheArchiveAndLine) {
    const struct {
        std::string input;
        std::string message;
    } cases[] = {
        {"<a><b></c></a>", "#internal_file (1): Identifiers must match"},
        {"<a>\n<1b/></a>", "#internal_file (2): Expected identifier"},
        {std::string("<a>\n\n<!-- open \0 -->", 20), "#internal_file (3): XML parser: expected -->"},
        {std::string("<a>x\0</a>", 9), "#internal_file (1): Unexpected end of file"},
        {std::string("<a \0", 4), "#internal_file (1): Unexpected end of file"},
        {"<a></a  x>", "#internal_file (1): Expected >"},
        {"<a/ >", "#internal_file (1): Expected >"},
        {"<?xml version='1.0'?>\njunk", "#internal_file (2): Expected <"},
        {"<?xml 1='1.0'?><a/>", "#internal_file (1): Expected > or identifier"},
        {std::string("<?xml version='1.0\0", 19), "#internal_file (1):  Unmatched '"},
        {std::string("<?xml version=\"1.0\0", 19), "#internal_file (1):  Unmatched \""},
        {std::string("<?xml version=1 x \0", 19), "#internal_file (1): Unexpected end of file"},
        {"<?xml version='1'?><?pi x?><a/>", "#internal_file (1): Expected identifier"},
        {"<a>\xF8</a>", "no error"},  // Latin-1: every byte is a character
        {"\xEF\xBB\xBF<a>\xF8</a>", "#internal_file (1): Unexpected end of file"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error_of(c.input), c.message) << c.input;
}

TEST(XmlParserTest, ElementsAttributesTextAndCdata) {
    const struct {
        std::string input;
        std::string tree;
    } cases[] = {
        {"<a/>", "a"},
        {"<a></a>", "a"},
        {"<a> \n\t </a>", "a"},
        {"<a> x </a>", "a[\" x \"]"},
        {"<a>x<![CDATA[<b>&amp;<!--z-->]]>y</a>", "a[\"x<b>&amp;y\"]"},
        {"<a v=\"x<!--c-->y\">p<!-- c --><!--d-->q</a>", "a(v=xy)[\"pq\"]"},
        {"<a v='&amp;' w=\"&amp;\" x y=abc/>", "a(v=&amp;,w=&,x=,y=abc)"},
        {"<a v=1 w = '2' v=3>t<b/>u<c>v</c></a >", "a(v=3,w=2)[\"t\";b;\"u\";c[\"v\"]]"},
        {"<x:y_1 a:b='1'/>", "x:y_1(a:b=1)"},
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE a SYSTEM \"a.dtd\">\n<!-- c -->\n<a/>", "a"},
        {"<a/>trailing <<< garbage &zz;", "a"},
        {"<a>]]&gt;</a>", "a[\"]]>\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.input), c.tree) << c.input;
}

TEST(XmlParserTest, ARepeatedNameInALongAttributeListKeepsItsPlaceAndTakesTheLastValue) {
    // Long enough that the names are looked up through an index, with repeats on
    // either side of the point where it is made.
    std::string input = "<a";
    std::string tree = "a(";
    for (int i = 0; i < 100; ++i) {
        const std::string name = "k" + std::to_string(i);
        input += " " + name + "='" + std::to_string(i) + "'";
        if (i == 10) input += " k3='early'";
        // Values are joined with commas, and the 100th entry (i == 99) closes the list.
        tree += name + "=" + (i == 3 ? "early" : i == 70 ? "late" : std::to_string(i)) + (i < 99 ? "," : ")");
    }
    EXPECT_EQ(parsed(input + " k70='late'/>"), tree);
}

// Names that the parser's name cache could confuse: the same length with the same
// first and last bytes, lengths on either side of what a cache slot holds, and more
// distinct names than the cache has slots.
TEST(XmlParserTest, NamesKeepTheirOwnSymbolsWhateverTheirLength) {
    const std::string long_x = "n" + std::string(26, 'x') + "X";  // 28 bytes: not held in a slot
    const std::string long_y = "n" + std::string(26, 'x') + "Y";
    const struct {
        std::string input;
        std::string tree;
    } cases[] = {
        {"<r><abcdefghXabcdefgh a=1/><abcdefghYabcdefgh a=2/><abcdefghXabcdefgh b=3/></r>",
         "r[abcdefghXabcdefgh(a=1);abcdefghYabcdefgh(a=2);abcdefghXabcdefgh(b=3)]"},
        {"<r><abcXdef/><abcYdef/><aXb/><aYb/><a/><b/></r>", "r[abcXdef;abcYdef;aXb;aYb;a;b]"},
        {"<" + long_x + " " + long_y + "=1></" + long_x + ">", long_x + "(" + long_y + "=1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.input), c.tree) << c.input;

    // The end tag has the same length and the same first and last bytes as the start tag, so only
    // a full comparison can catch the mismatch.
    EXPECT_EQ(parse_error_of("<abcdefghXabcdefgh></abcdefghYabcdefgh>"), "#internal_file (1): Identifiers must match");
    EXPECT_EQ(parse_error_of("<abXcd></abYcd>"), "#internal_file (1): Identifiers must match");
    EXPECT_EQ(parse_error_of("<" + long_x + "></" + long_y + ">"), "#internal_file (1): Identifiers must match");

    std::string many = "<r>";
    std::string tree = "r[";
    // Two rounds of 300 names bring each name back after many others have been seen in between.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 300; ++i) {
            const std::string name = "e" + std::to_string(i);
            many += "<" + name + " a" + std::to_string(i) + "='v'></" + name + ">";
            tree += name + "(a" + std::to_string(i) + "=v);";
        }
    }
    many += "</r>";
    // This replaces the trailing separator with the list's closing bracket.
    tree.back() = ']';
    EXPECT_EQ(parsed(many), tree);
}

TEST(XmlParserTest, UnknownEntityStaysAndTheParseReportsFalse) {
    XMLDocument document;
    // The parse returns false but still builds the tree: the unknown entity stays literal, while
    // &lt; and &#10; are replaced.
    EXPECT_FALSE(document.parse_from_string("<a x=\"&q;\">&lt;&#10;&zz;<b/></a>"));
    EXPECT_EQ(dump(document.root()), "a(x=&q;)[\"<\n&zz;\";b]");
    EXPECT_EQ(document.root().file(), "#internal_file");
    EXPECT_EQ(document.root().child(1)->file(), "#internal_file");
}

TEST(XmlParserTest, TruncatedInputRaisesTheArchiveErrorOrResetsTheRoot) {
    XMLDocument raising;
    EXPECT_THROW(raising.parse_from_string("<a><b>"), std::range_error);
    // The results are stored so that the process-wide flag is restored before any check runs; left
    // false, it would change how later tests see parse errors.
    ost::xml_raise_parse_errors = false;
    XMLDocument quiet;
    const bool result = quiet.parse_from_string("<a><b>text");
    XMLDocument quiet_parse_error;
    const bool parse_error_result = quiet_parse_error.parse_from_string("<a></b>");
    ost::xml_raise_parse_errors = true;
    EXPECT_FALSE(result);
    EXPECT_EQ(quiet.root().kind(), 0u);
    EXPECT_EQ(quiet.root().num_children(), 0);
    EXPECT_FALSE(parse_error_result);
}

TEST(XmlParserTest, NestingIsLimitedInsteadOfExhaustingTheStack) {
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "<e>";
        for (int i = 0; i < depth; ++i) text += "</e>";
        return text;
    };
    XMLDocument deep_enough;
    // 10000 levels is the deepest that parses, and one level more already fails.
    EXPECT_TRUE(deep_enough.parse_from_string(nested(10000)));
    EXPECT_EQ(parse_error_of(nested(10001)), "#internal_file (1): Nesting too deep");
    EXPECT_EQ(parse_error_of(nested(100000)), "#internal_file (1): Nesting too deep");
}

// Files on disk, read through the virtual file system.
class XmlFileTest : public test_support::XmlOnDiskTest {};

TEST_F(XmlFileTest, LargeFileIsReadAcrossBlockBoundariesWithExactLines) {
    // Put a CR LF across each 64 KiB boundary and a multi-byte character across others.
    std::string text = "\xEF\xBB\xBF<r>";
    int lines = 1;
    for (int block = 1; block <= 4; ++block) {
        const std::size_t boundary = static_cast<std::size_t>(block) * 65536;
        // This fills up to one byte before each 64 KiB boundary, so the two bytes added next sit
        // on either side of it. The text starts with a 3-byte mark and "<r>".
        text.append(boundary - 1 - text.size(), 'x');
        text += block % 2 == 0 ? "\r\n" : "\xC3\xA9";
        // Only blocks 2 and 4 add a line end, so lines ends at 3, which is the line of <last/>.
        if (block % 2 == 0) ++lines;
    }
    text += "<last/></r>";
    root_.write_file("big.xml", text);
    XMLDocument document;
    ASSERT_TRUE(document.parse_from_file("big.xml"));
    EXPECT_EQ(document.root().child(1)->line(), lines);
    // The offset 6 skips the mark and "<r>". Carriage returns are removed because the parser turns
    // CR LF into LF.
    std::string expected = text.substr(6, text.find("<last/>") - 6);
    for (std::size_t cr = expected.find('\r'); cr != std::string::npos; cr = expected.find('\r')) expected.erase(cr, 1);
    EXPECT_EQ(document.root().child(0)->characters(), expected);
    EXPECT_EQ(document.root().file(), "big.xml");
}

TEST_F(XmlFileTest, TruncatedFileEndsWithTheArchiveError) {
    // 70000 bytes is more than one 64 KiB block, so the end of the input comes while the parser is
    // still inside an open element.
    root_.write_file("cut.xml", "<a><b>" + std::string(70000, 'y'));
    XMLDocument document;
    try {
        document.parse_from_file("cut.xml");
        FAIL() << "no error";
    } catch (const std::range_error& error) {
        EXPECT_NE(std::string(error.what()).find("Attempt to read past end of archive"), std::string::npos)
            << error.what();
    }
}

TEST_F(XmlFileTest, MissingFileGivesFalseAndOnlyThePathChanges) {
    XMLDocument document;
    EXPECT_FALSE(document.parse_from_file("Data/Missing.xml"));
    EXPECT_EQ(document.path(), "Data/Missing.xml");
    // The directory is expected lower-cased and with a backslash separator.
    EXPECT_EQ(document.directory(), "data\\");
    EXPECT_EQ(document.root().kind(), 0u);
}

// A summary of every element (name and parameters) and non-blank text, in order.
void summarise(const XMLNode& node, std::vector<std::string>& out) {
    if (node.is_text()) {
        out.push_back("T " + node.characters());
        return;
    }
    out.push_back("E " + node.name());
    // Parameters are listed in the order the node keeps them, before the children.
    for (const auto& parameter : node.parameters()) out.push_back("A " + parameter.name.text() + "=" + parameter.value);
    for (int i = 0; i < node.num_children(); ++i) summarise(*node.child(i), out);
}

std::uint64_t fnv1a(const std::vector<std::string>& lines) {
    // Each line, followed by a newline byte, is mixed in: the byte is XORed into the hash and the
    // result multiplied by the prime.
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::string& line : lines)
        for (const char c : line + "\n") hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
}

// Parses a file outside the test's folders through a virtual file system mounted
// at the file's directory.
bool parse_system_file(XMLDocument& document, const std::filesystem::path& path) {
    // The file system mounted at the empty path makes the file name on its own enough to find the
    // file; it only has to live until the parse returns.
    ost::VirtualFileSystem vfs;
    ost::DiskFileSystem directory(path.parent_path().string());
    vfs.mount("", directory);
    return document.parse_from_file(path.filename().string());
}

struct RealFile {
    const char* path;
    const char* package;
    // Other copies of the file may differ, so the counts and the hash are only checked when the
    // size matches this one.
    std::uintmax_t verified_size;  // the copy whose summary a standard parser confirmed
    std::size_t lines;
    std::uint64_t hash;
};

// Files that other packages install, read with a standard XML parser when these
// tests were written: the same elements, parameters and texts in the same order.
TEST(XmlRealFileTest, SystemFilesParseToTheTreeAStandardParserGives) {
    const RealFile files[] = {
        {"/usr/share/X11/xkb/rules/base.xml", "xkb-data", 247104, 8489, 11395771208370413210ull},
        {"/usr/share/dbus-1/session.conf", "dbus-session-bus-common", 3561, 77, 7618241105149603449ull},
    };
    for (const RealFile& file : files) {
        // A skip ends the whole test, so a later file is not checked when an earlier one is
        // missing.
        if (!std::filesystem::exists(file.path))
            GTEST_SKIP() << file.path << " is missing: install the Debian package " << file.package;
        XMLDocument document;
        ASSERT_TRUE(parse_system_file(document, file.path)) << file.path;
        std::vector<std::string> summary;
        summarise(document.root(), summary);
        // Even with a different size the file must still parse, but its summary is not compared.
        if (std::filesystem::file_size(file.path) == file.verified_size) {
            EXPECT_EQ(summary.size(), file.lines) << file.path;
            EXPECT_EQ(fnv1a(summary), file.hash) << file.path;
        }
    }
}

TEST(XmlRealFileTest, HandCheckedNodesOfTheKeyboardRules) {
    const char* path = "/usr/share/X11/xkb/rules/base.xml";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is missing: install the Debian package xkb-data";
    XMLDocument document;
    ASSERT_TRUE(parse_system_file(document, path));
    EXPECT_EQ(document.root().name(), "xkbConfigRegistry");
    EXPECT_EQ(document.root().parameter("version"), "1.1");
    std::vector<XMLNode*> names;
    // Collects every node that the path matches, in document order.
    ost::gather_xpath_nodes(document.root(), "/xkbConfigRegistry/modelList/model/configItem/name", names);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(dump(*names[0]), "name[\"pc86\"]");
    EXPECT_EQ(names[0]->line(), 7);
}

TEST(XmlRealFileTest, MimeDatabaseFailsCleanlyOnAHyphenatedName) {
    const char* path = "/usr/share/mime/packages/freedesktop.org.xml";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << path << " is missing: install the Debian package shared-mime-info";
    XMLDocument document;
    try {
        parse_system_file(document, path);
        FAIL() << "no error";
    } catch (const ost::ErrorWithCStack& error) {
        // '-' is not a name character in this dialect, so the first hyphenated name fails.
        EXPECT_NE(std::string(error.what()).find("freedesktop.org.xml ("), std::string::npos) << error.what();
        // The message carries the file name and a line number, and the error is of the parser's
        // "Expected" kind.
        EXPECT_NE(std::string(error.what()).find("): Expected"), std::string::npos) << error.what();
    }
}

}  // namespace
