#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/xml.h"
#include "ostrelx/utility/xml_reader.h"

// The reader copies runs of plain characters straight out of its 64 KiB read buffer
// when the text is in a byte encoding, and decodes character by character otherwise.
// The same characters as UTF-8 and as UTF-16 must therefore give the same tree, the
// same lines and the same errors, also when a line end, a comment, markup or an
// entity straddles the end of the buffer.
namespace {

using ost::XMLDocument;
using ost::XMLNode;

constexpr std::size_t buffer_size = 64 * 1024;

// The tree with every node's line.
std::string dump_with_lines(const XMLNode& node) {
    std::string out = std::to_string(node.line()) + ":";
    if (node.is_text()) return out + "\"" + node.characters() + "\"";
    if (node.is_macro_definition()) return out + "#" + node.macro().name + "=" + node.macro().body_text;
    out += node.name();
    for (const XMLNode::Parameter& parameter : node.parameters()) out += " " + parameter.name.text() + "=" + parameter.value;
    out += "[";
    for (int i = 0; i < node.num_children(); ++i) out += dump_with_lines(*node.child(i)) + ";";
    return out + "]";
}

std::string parse_result(const std::string& bytes) {
    XMLDocument document;
    std::string outcome;
    try {
        outcome = document.parse_from_string(bytes) ? "complete" : "unknown entity";
    } catch (const std::runtime_error& error) {
        outcome = error.what();
    }
    return outcome + "\n" + dump_with_lines(document.root());
}

// UTF-8 text with a byte-order mark, and as UTF-16LE with one.
std::string as_utf8(std::string_view text) { return "\xEF\xBB\xBF" + std::string(text); }
std::string as_utf16(std::string_view text) {
    std::string out = "\xFF\xFE";
    for (const char16_t unit : ost::utf8_to_wide(text)) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    return out;
}

// `construct` placed so that it starts `offset` bytes from the end of the first
// buffer of the UTF-8 form (the mark takes 3 bytes), inside a root element.
std::string document_around_boundary(std::string_view construct, int offset) {
    const std::string head = "<root kind=\"level\">\n";
    const std::size_t construct_at = buffer_size - 3 - static_cast<std::size_t>(offset);
    std::string text = head;
    while (text.size() + 8 <= construct_at) text += "filler \n";
    text.append(construct_at - text.size(), 'f');
    return text + std::string(construct) + " tail\n</root>\n";
}

// Each construct placed from 3 bytes past the buffer end to `last_offset` bytes
// before it must read the same in UTF-8, which the reader copies out of its buffer,
// and in UTF-16, which it decodes one character at a time.
void expect_same_reading_around_boundary(std::span<const std::string_view> constructs, int last_offset) {
    for (const std::string_view construct : constructs) {
        for (int offset = -3; offset <= last_offset; ++offset) {
            const std::string text = document_around_boundary(construct, offset);
            SCOPED_TRACE(testing::Message() << "construct " << testing::PrintToString(std::string(construct))
                                            << " at " << offset << " bytes before the buffer end");
            EXPECT_EQ(parse_result(as_utf8(text)), parse_result(as_utf16(text)));
        }
    }
}

TEST(XmlReaderBufferTest, ConstructsAcrossTheBufferEndReadAsWhenDecodedOneByOne) {
    const std::string_view constructs[] = {
        "\r\n",                        // a line end split in two
        "\r",                          // a carriage return alone
        "<!-- a comment -->",          // a comment removed from the text
        "<!---->x<!--y-->",            // comments in a row
        "<!-x",                        // almost a comment
        "<child a='1'\r\n b=\"&lt;\" c=d/>",
        "<child a=b\nc=d\r\ne=f\n/>",  // unquoted values ended by line ends
        "<![CDATA[<b>&amp;]]>",        // CDATA joined to the text
        "&amp;&unknown;",              // entities, one of them unknown
        "<xdefine name=\"m\" value=\"[&gt;]\"/>@m@m",
        "</root >",                    // the end tag itself
        "<\nchild/>",                  // a line end where a name should start
        "</wrong>",                    // an error at the boundary
    };
    expect_same_reading_around_boundary(constructs, 12);
}

// peek() looks at a plain byte where it stands; it must leave the reader as get()
// and unget() of the same character would, with the same line counted and the same
// characters waiting, whatever that character is.
TEST(XmlReaderBufferTest, PeekLeavesTheReaderAsReadingAndPuttingBackWould) {
    const std::string inputs[] = {"a\nb",  "a<b>", "<!-- c -->x\n", "a\r\nb\rc", "\xC3\xA9x\n",
                                  "<!-x", "\n\n<", std::string("a\0b", 3)};
    for (const std::string& input : inputs) {
        for (const auto encoding : {ost::XMLReader::utf8_bom, ost::XMLReader::byte}) {
            // Before every character read, a look: by peek() or by reading it and putting it back.
            auto trace = [&](bool by_peek) {
                const auto size = static_cast<std::uint32_t>(input.size());
                ost::Archive archive("t", std::make_unique<ost::ConstMemoryDataStore>(input.data(), size), 0, size,
                                     false);
                ost::XMLReader reader(archive, encoding);
                std::string steps;
                try {
                    for (;;) {
                        std::uint32_t seen = 0;
                        if (by_peek) {
                            seen = reader.peek();
                        } else {
                            seen = reader.get();
                            reader.unget(seen);
                        }
                        steps += std::to_string(seen) + "@" + std::to_string(reader.line()) + "+" +
                                 std::to_string(reader.pending()) + " ";
                        steps += std::to_string(reader.get()) + "@" + std::to_string(reader.line()) + "; ";
                    }
                } catch (const std::range_error&) {
                    steps += "end";
                }
                return steps;
            };
            EXPECT_EQ(trace(true), trace(false)) << testing::PrintToString(input);
        }
    }
}

TEST(XmlReaderBufferTest, MultiByteCharactersAcrossTheBufferEndReadAsWhenDecodedOneByOne) {
    // UTF-8 text is copied in runs of whole characters.
    const std::string_view constructs[] = {
        "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\r\n",  // two, three and four bytes
        "<child name=\"\xC3\xA9t\xC3\xA9\" other='\xE2\x82\xAC'/>",
        "<![CDATA[\xE2\x82\xAC<]]>\xC3\xA9&amp;\xC3\xA9",
    };
    expect_same_reading_around_boundary(constructs, 4);
}

TEST(XmlReaderBufferTest, MalformedUtf8IsReadAsTheDecoderReadsIt) {
    // Only well-formed sequences are copied as they stand; the others go to the
    // decoder, whose answer a copy would not give.
    struct Case {
        const char* bytes;
        const char* outcome;
    };
    const Case cases[] = {
        {"\xC0\x80", "#internal_file (1): Unexpected end of file\n1:r[]"},      // an overlong 0 ends the input
        {"\xE0\x80\x80", "#internal_file (1): Unexpected end of file\n1:r[]"},  // so does a longer one
        {"\xED\xA0\x80", "complete\n1:r[1:\"a\xED\xA0\x80" "b\";]"},      // a surrogate value is kept
        {"\xF4\x90\x80\x80", "complete\n1:r[1:\"ab\";]"},              // past the last code point: dropped
        {"\xC3y", "complete\n1:r[1:\"a\xC3\xB9" "b\";]"},                 // a lead takes the next byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(parse_result(as_utf8("<r>a" + std::string(c.bytes) + "b</r>")), c.outcome);
    }
}

TEST(XmlReaderBufferTest, ManyDistinctNamesKeepTheirOwnSymbols) {
    // A parse remembers the names it met in a small table of its own; far more names
    // than it holds must still come out right, and end tags must still be checked.
    constexpr int names = 600;
    std::string text = "<root>";
    for (int i = 0; i < names; ++i) {
        const std::string n = std::to_string(i);
        text += "<e" + n + " p" + n + "=\"" + n + "\" q=\"&amp;\"><e" + n + "/></e" + n + ">";
    }
    text += "</root>";
    XMLDocument document;
    ASSERT_TRUE(document.parse_from_string(text));
    ASSERT_EQ(document.root().num_children(), names);
    for (int i = 0; i < names; ++i) {
        const XMLNode& element = *document.root().child(i);
        const std::string n = std::to_string(i);
        ASSERT_EQ(element.name(), "e" + n);
        ASSERT_EQ(element.parameter("p" + n), n);
        ASSERT_EQ(element.parameter("q"), "&");
        ASSERT_EQ(element.child(0)->name(), "e" + n);
    }

    // A wrong end tag fails whether its name was met just now, long ago or never.
    for (const char* wrong : {"<x><y></x></y>", "<y></e3>", "<y></never_seen>"}) {
        XMLDocument broken;
        EXPECT_THROW(broken.parse_from_string(text.substr(0, text.size() - 7) + wrong + "</root>"), std::runtime_error)
            << wrong;
    }
}

TEST(XmlReaderBufferTest, LinesAndTextStayRightOverManyBuffers) {
    // Several buffers of elements and text with LF and CR LF line ends in turn: every
    // element's line and every text run must come out as they stand in the file.
    std::string text = "<root>\r\n";
    constexpr int items = 12000;
    for (int i = 0; i < items; ++i) text += "  <item n=\"" + std::to_string(i) + "\">text " + std::to_string(i) + "</item>" + (i % 2 ? "\n" : "\r\n");
    text += "</root>\r\n";
    ASSERT_GT(text.size(), 4 * buffer_size);

    XMLDocument document;
    ASSERT_TRUE(document.parse_from_string(text));
    ASSERT_EQ(document.root().num_children(), items);
    for (int i = 0; i < items; i += 997) {
        const XMLNode& item = *document.root().child(i);
        EXPECT_EQ(item.line(), i + 2);
        EXPECT_EQ(item.parameter("n"), std::to_string(i));
        EXPECT_EQ(item.child(0)->characters(), "text " + std::to_string(i));
    }
    EXPECT_EQ(parse_result(as_utf8(text)), parse_result(as_utf16(text)));
}

TEST(XmlReaderBufferTest, AFailedStartTagKeepsTheAttributesReadBeforeTheError) {
    // The tree stays as far as it was built: the root has its name and the
    // attributes before the one that failed (a repeated name at its first place).
    XMLDocument document;
    EXPECT_THROW(document.parse_from_string("<root a=\"1\" b='2' a=\"3\" 9=\"4\"/>"), std::runtime_error);
    EXPECT_EQ(dump_with_lines(document.root()), "1:root a=3 b=2[]");
}

}  // namespace
