/*
 * Tests quiltmake's XML diagnostics: XMLParseStack and the parsing-files list, which name the
 * documents being loaded; encoding detection from the first bytes, with a warning when the
 * encoding is a guess; XMLReader's handling of line ends and surrogate pairs; and the errors and
 * warnings written while documents load. Documents are either built in memory through archive_of
 * or written to a temporary directory by the XmlOnDiskTest fixture and read back through
 * parse_from_file. encoded() produces the same text in each of the six encodings. Warnings and
 * errors are captured by redirecting debug channels into string streams for the life of a scope.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/debug_channels.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/xml.h"
#include "ostrelx/utility/xml_diagnostics.h"
#include "ostrelx/utility/xml_reader.h"
#include "support/xml_test_support.h"

// quiltmake's XML diagnostics: the parse-position stack, encoding warnings, parse
// errors that name the files being loaded, and strict decoding.
namespace ost {
namespace {

// An archive over `bytes`, which must outlive it.
Archive archive_of(const std::string& bytes, const std::string& name = "t.xml") {
    // The archive's span is the whole string, starting at offset 0.
    return Archive(name, std::make_unique<ConstMemoryDataStore>(bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                   0, bytes.size(), false);
}

TEST(XMLParseStackTest, DescribesEntriesFromTheInnermostOut) {
    // instance() returns one shared stack, so it has to be empty both at the start and at the end
    // of each test that uses it.
    XMLParseStack& stack = XMLParseStack::instance();
    EXPECT_EQ(stack.describe(), "");
    stack.pop();  // nothing to pop: nothing happens
    EXPECT_EQ(stack.describe(), "");

    const std::string outer_file = "a.xml";
    const std::string inner_file = "b.xml";
    {
        // Each ScopedXMLParseEntry pushes on construction and pops on destruction; an entry prints
        // its function name and file, or only its symbol when the name is empty and the file is
        // null.
        const ScopedXMLParseEntry outer({"parse_xml", Symbol(), &outer_file});
        EXPECT_EQ(stack.describe(), " ( parse_xml a.xml )");
        const ScopedXMLParseEntry inner({"parse_xml", Symbol(), &inner_file});
        const ScopedXMLParseEntry named({"", Symbol("atlas"), nullptr});
        // describe() lists entries innermost first, separated by commas inside parentheses, after
        // a leading space.
        EXPECT_EQ(stack.describe(), " ( atlas , parse_xml b.xml , parse_xml a.xml )");
    }
    // Leaving the block popped all three entries in reverse order.
    EXPECT_EQ(stack.describe(), "");
}

TEST(ParsingFilesTest, RemovingADuplicateTakesTheLaterCopy) {
    add_parsing_file("x.xml");
    add_parsing_file("y.xml");
    // Adding keeps duplicates; removing x.xml then drops the later of the two copies, leaving
    // x.xml before y.xml.
    add_parsing_file("x.xml");
    remove_parsing_file("x.xml");
    EXPECT_EQ(parsing_files(), (std::vector<std::string>{"x.xml", "y.xml"}));
    // Removing a name that is not listed changes nothing.
    remove_parsing_file("z.xml");
    remove_parsing_file("x.xml");
    remove_parsing_file("y.xml");
    EXPECT_TRUE(parsing_files().empty());
}

TEST(AtlasEncodingDetection, PatternsWithoutAByteOrderMarkAreWarnedAbout) {
    using E = XMLReader::Encoding;
    // Each row gives the leading bytes, the encoding detect_encoding must choose, and the encoding
    // name quiltmake prints when the choice is a guess; rows with an empty name are chosen without
    // a warning.
    const struct {
        std::string head;
        E encoding;
        std::string warned;  // the encoding named in the warning, or empty
    } rows[] = {
        {"\x3C\x3F\x78\x6D", E::byte, ""},
        {std::string("\x3C\0\x3F\0", 4), E::utf16le, ""},
        {std::string("\x3C\0\x41\0", 4), E::utf16le, "UTF-16le"},
        {std::string("\0\x3C\0\x3F", 4), E::utf16be, ""},
        {std::string("\0\x3C\0\x41", 4), E::utf16be, "UTF-16be"},
        {std::string("\x3C\0\0\0", 4), E::utf32le, ""},
        {std::string("\x41\0\0\0", 4), E::utf32le, "UTF-32le"},
        {std::string("\0\0\0\x3C", 4), E::utf32be, ""},
        {std::string("\0\0\0\x41", 4), E::utf32be, "UTF-32be"},
        {std::string("\0\0\xFE\xFF", 4), E::utf32be, ""},
        {std::string("\xFF\xFE\0\0", 4), E::utf32le, ""},
        {"\xFF\xFE\x3C\x41", E::utf16le, ""},
        {"\xFE\xFF\x41\x41", E::utf16be, ""},
        {"\xEF\xBB\xBF\x3C", E::utf8_bom, ""},
        {"\xEF\xBB\x41\x3C", E::byte, ""},
    };
    std::ostringstream warnings;
    const ScopedDebugChannel warning_channel(DebugChannel::warning, warnings);
    for (const auto& row : rows) {
        // Every row is run under both flavours, with the capture stream cleared each time.
        for (const Flavor flavor : {Flavor::bundler, Flavor::quiltmake}) {
            const ScopedFlavor scoped(flavor);
            warnings.str("");
            const std::string bytes = row.head + "rest";  // the archive reads it in place
            Archive archive = archive_of(bytes, "t.xml");
            // Detection only peeks, leaving the archive at position 0 so that the reader starts
            // from the beginning.
            EXPECT_EQ(detect_encoding(archive), row.encoding) << row.head;
            EXPECT_EQ(archive.position(), 0u);
            // bundler never warns; quiltmake warns only for the rows that name an encoding.
            const bool warned = flavor == Flavor::quiltmake && !row.warned.empty();
            EXPECT_EQ(warnings.str(), warned ? "[XMLDocument:parse_prolog]Unexpected token the beginning of t.xml "
                                               "setting encoding to " + row.warned + "\n"
                                             : "")
                << row.head;
        }
    }
}

// The first `count` characters of `bytes`, and the number of line ends counted.
std::vector<std::uint32_t> read_chars(const std::string& bytes, XMLReader::Encoding encoding, std::size_t count,
                                      std::int32_t& lines) {
    Archive archive = archive_of(bytes);
    // The encoding is given explicitly, so no detection takes place.
    XMLReader reader(archive, encoding);
    std::vector<std::uint32_t> characters;
    while (characters.size() < count) characters.push_back(reader.read_raw());
    // line() starts at 1, so subtracting one gives the number of line ends consumed.
    lines = reader.line() - 1;
    return characters;
}

TEST(AtlasReadChar, LineEndsAndSurrogatePairs) {
    const ScopedFlavor quiltmake(Flavor::quiltmake);
    using Chars = std::vector<std::uint32_t>;
    std::int32_t lines = 0;
    for (const std::string bytes : {"a\r\nb", "a\rb", "a\nb"}) {
        // CR LF, a lone CR and a lone LF each come back as a single 0x0A and count one line, so
        // all three inputs read as three characters.
        EXPECT_EQ(read_chars(bytes, XMLReader::byte, 3, lines), (Chars{0x61, 0x0A, 0x62})) << bytes;
        EXPECT_EQ(lines, 1);
    }
    // A surrogate pair in either byte order is combined into one code point; these four cases
    // cover the highest and the lowest supplementary code points.
    EXPECT_EQ(read_chars("\xFF\xDB\xFF\xDF", XMLReader::utf16le, 1, lines), Chars{0x10FFFF});
    EXPECT_EQ(read_chars(std::string("\0\xD8\0\xDC", 4), XMLReader::utf16le, 1, lines), Chars{0x10000});
    EXPECT_EQ(read_chars("\xDB\xFF\xDF\xFF", XMLReader::utf16be, 1, lines), Chars{0x10FFFF});
    EXPECT_EQ(read_chars(std::string("\xD8\0\xDC\0", 4), XMLReader::utf16be, 1, lines), Chars{0x10000});
    // UTF-32 keeps carriage returns and counts no lines.
    EXPECT_EQ(read_chars(std::string("\r\0\0\0\n\0\0\0", 8), XMLReader::utf32le, 2, lines), (Chars{0x0D, 0x0A}));
    EXPECT_EQ(lines, 0);
}

// Files on disk read through the virtual file system in the quiltmake flavour,
// with the warnings it writes.
class AtlasXmlFiles : public test_support::XmlOnDiskTest {
protected:
    // Returns the text of a runtime_error thrown by parse_from_file, or "no error" if the call
    // returns, including when it returns false.
    std::string error_loading(const std::string& path) {
        XMLDocument document;
        try {
            document.parse_from_file(path);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "no error";
    }

    // Members are built in declaration order and destroyed in reverse, so each test runs under
    // quiltmake with warnings captured in warnings_, and both are restored afterwards.
    const ScopedFlavor quiltmake_{Flavor::quiltmake};
    std::ostringstream warnings_;
    const ScopedDebugChannel warning_channel_{DebugChannel::warning, warnings_};
};

// The text in one of the six encodings, with or without its byte-order mark.
std::string encoded(const std::u32string& text, XMLReader::Encoding encoding, bool mark) {
    std::string out;
    const auto unit16 = [&](std::uint32_t unit) {
        const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
        out += encoding == XMLReader::utf16le ? std::string{low, high} : std::string{high, low};
    };
    // A mark is added by prefixing U+FEFF, which then goes through the same per-encoding branch as
    // the text.
    for (const char32_t c : (mark ? U"\uFEFF" : U"") + text) {
        switch (encoding) {
            case XMLReader::utf8_bom: {
                char bytes[4];
                // utf8_encode returns the end of what it wrote, so append takes exactly the
                // encoded bytes.
                out.append(bytes, utf8_encode(static_cast<std::int32_t>(c), bytes));
                break;
            }
            // Only the low eight bits of each code point are kept, which is enough for the
            // single-byte text used with this encoding.
            case XMLReader::byte: out += static_cast<char>(c); break;
            case XMLReader::utf16le:
            case XMLReader::utf16be:
                // Code points above 0xFFFF are split into surrogates: for U+1F600, 0x1F600 -
                // 0x10000 = 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
                if (c >= 0x10000) {
                    unit16(0xD800 + ((c - 0x10000) >> 10));
                    unit16(0xDC00 + ((c - 0x10000) & 0x3FF));
                } else {
                    unit16(c);
                }
                break;
            case XMLReader::utf32le:
            case XMLReader::utf32be:
                for (int i = 0; i < 4; ++i) {
                    // Little-endian writes the low byte first (shifts 0, 8, 16, 24); big-endian
                    // uses the shifts in reverse.
                    const int shift = encoding == XMLReader::utf32le ? 8 * i : 24 - 8 * i;
                    out += static_cast<char>(c >> shift & 0xFF);
                }
                break;
        }
    }
    return out;
}

TEST_F(AtlasXmlFiles, SixEncodingsAreDetectedAndDecoded) {
    using E = XMLReader::Encoding;
    // Each case gives the encoding, whether to write a mark, the document, and the UTF-8 text
    // expected in the root's single child.
    const struct {
        E encoding;
        bool mark;
        std::u32string text;
        std::string expected;
    } cases[] = {
        {E::byte, false, U"<a>caf\u00E9</a>", "caf\xC3\xA9"},
        {E::byte, false, U"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>x</a>", "x"},
        {E::utf8_bom, true, U"<a>\u20AC\U0001F600</a>", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {E::utf16le, false, U"<?xml version=\"1.0\"?><a>\u20AC\U0001F600</a>", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {E::utf16be, true, U"<a>\u20AC\U0001F600</a>", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {E::utf32le, false, U"<a>\u20AC\U0001F600</a>", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {E::utf32be, true, U"<a>\u20AC\U0001F600</a>", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        // Every case overwrites the same doc.xml.
        root_.write_file("doc.xml", encoded(c.text, c.encoding, c.mark));
        XMLDocument document;
        ASSERT_TRUE(document.parse_from_file("doc.xml")) << int(c.encoding);
        ASSERT_EQ(document.root().num_children(), 1) << int(c.encoding);
        EXPECT_EQ(document.root().child(0)->characters(), c.expected) << int(c.encoding);
    }
    // None of these cases involves a guess, so no warning was written.
    EXPECT_EQ(warnings_.str(), "");

    // Without a mark and not starting with "<?", a 16-bit text is a guess.
    root_.write_file("guess.xml", encoded(U"<a>x</a>", E::utf16be, false));
    XMLDocument guessed;
    EXPECT_TRUE(guessed.parse_from_file("guess.xml"));
    EXPECT_EQ(warnings_.str(),
              "[XMLDocument:parse_prolog]Unexpected token the beginning of guess.xml setting encoding to UTF-16be\n");
}

TEST_F(AtlasXmlFiles, ParseErrorsNameTheFileLineAndTheFilesBeingLoaded) {
    root_.write_file("outer.xml", "<a>\n  <xi:include href=\"inner.xml\"/>\n</a>");
    root_.write_file("inner.xml", "<b>\n\n<1/></b>");
    const std::string message = error_loading("outer.xml");
    // The message leads with the inner file and its line, followed by the parse stack, innermost
    // first.
    EXPECT_TRUE(message.starts_with("inner.xml (3): Expected identifier ( parse_xml ")) << message;
    EXPECT_TRUE(message.ends_with("inner.xml , parse_xml outer.xml )")) << message;
    // Every load took its entry away again, thrown out of or not.
    EXPECT_EQ(XMLParseStack::instance().describe(), "");
    EXPECT_TRUE(parsing_files().empty());

    XMLDocument document;
    // A missing file produces a warning and a false return rather than an exception.
    EXPECT_FALSE(document.parse_from_file("missing.xml"));
    EXPECT_EQ(warnings_.str(), "[XMLDocument:parse_from_file]missing.xml not found.\n");
}

TEST_F(AtlasXmlFiles, UnknownEntitiesAreReportedWithTheArchiveName) {
    XMLDocument text;
    // &amp; is known, but the unknown entity makes the parse fail; a string parse is named
    // #internal_file in the warning.
    EXPECT_FALSE(text.parse_from_string("<a>&amp;&nothing;</a>"));
    root_.write_file("doc.xml", "<a>&unknown;</a>");
    XMLDocument file;
    EXPECT_FALSE(file.parse_from_file("doc.xml"));
    EXPECT_EQ(warnings_.str(),
              "[XMLDocument] #internal_file had unknown variables\n"
              "[XMLDocument] doc.xml had unknown variables\n");
}

TEST_F(AtlasXmlFiles, MalformedTextIsAClearErrorNamingTheFile) {
    using E = XMLReader::Encoding;
    // Each case pairs malformed input with a fragment that the thrown message must contain, naming
    // the file, the line and the encoding when the parser raises it.
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {"\xEF\xBB\xBF<a>\n\xC3(</a>", "bad.xml (2): Archive not utf-8 encoded ( parse_xml bad.xml )"},
        {"\xEF\xBB\xBF<a>\x80</a>", "bad.xml (1): Archive not utf-8 encoded ( parse_xml bad.xml )"},
        {encoded(U"\uFEFF<a>", E::utf16le, false) + std::string("\x00\xD8\x41\x00", 4),
         "bad.xml (1): Archive not utf-16le encoded ( parse_xml bad.xml )"},
        {encoded(U"\uFEFF<a>", E::utf16be, false) + std::string("\xD8\x00\x00\x41", 4),
         "bad.xml (1): Archive not utf-16be encoded ( parse_xml bad.xml )"},
        // A text cut inside a character, and a code point past the last one.
        {encoded(U"\uFEFF<a>x", E::utf16le, false) + "<", "Archive::checked_read() Attempt to read past end"},
        {encoded(U"<a>", E::utf32le, false) + std::string("\0\0\x11\0", 4), " false Undefined character"},
    };
    // Every case is written to the same file name, overwriting the previous one.
    for (const auto& c : cases) {
        root_.write_file("bad.xml", c.bytes);
        const std::string message = error_loading("bad.xml");
        // Only a substring is checked, because the last two messages come from lower layers and
        // carry no file name.
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

TEST_F(AtlasXmlFiles, UnknownIdentifiersAndEndingSlashesAreReported) {
    std::ostringstream errors;
    const ScopedDebugChannel error_channel(DebugChannel::error, errors);
    // The expression uses an undefined identifier, which is reported on the error channel together
    // with the parse stack, yet the parse still succeeds.
    root_.write_file("exp.xml", "<a>\n<xdefine name=\"w\" expression=\"2 * nothing\"/>@w</a>");
    XMLDocument document;
    ASSERT_TRUE(document.parse_from_file("exp.xml"));
    EXPECT_EQ(errors.str(),
              "[MiniLanguage] Error: Unknown identifier nothing when compiling miniprogram: \"2 * nothing\""
              " ( parse_xml exp.xml )\n***THIS ERROR WILL SOON RESULT IN A CRASH -- FIX IT NOW***\n");

    std::vector<XMLNode*> selected;
    // The trailing slash of "/a/" is ignored with a warning, and the path still selects the one a
    // element.
    gather_xpath_nodes(document.root(), "/a/", selected);
    EXPECT_EQ(selected.size(), 1u);
    EXPECT_EQ(warnings_.str(), "[XML:gather_xpath_nodes]Found ending \"/\".. it was ignored\n");
}

}  // namespace
}  // namespace ost
