/*
 * Tests the binary XML form of a document. It checks the exact bytes write_xmb produces and round
 * trips through read_xmb over whole, trickling and oversized stores. It also checks that truncated
 * or hostile input is rejected with a "Corrupt binary XML" error. Expected bytes are built by hand
 * from u32 (little-endian words) and str (NUL-terminated text) after a four-byte header, so each
 * layout case spells out its bytes. The XmbBesideText fixture mounts a temporary folder in a
 * virtual file system and checks when a .xmb beside a .xml text is written, chosen by times and
 * included files, or passed over, both directly and through parse_from_file. Process-wide switches
 * are changed only through SettingGuard so each test restores them.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "ostrelx/utility/xml.h"
#include "support/disk_syncs.h"
#include "support/file_size_limit.h"
#include "support/plain_user.h"
#include "support/temp_dir.h"
#include "support/xml_test_support.h"

namespace {

using ost::Archive;
using ost::Symbol;
using ost::XMLDocument;
using ost::XMLNode;

// Writes into a memory store and returns its bytes. The archive takes ownership of the store, so
// the bytes are read through a reference taken beforehand; that read happens in the return
// statement, before the archive and its store are destroyed.
std::string write_to_bytes(const XMLDocument& document) {
    auto store = std::make_unique<ost::MemoryDataStore>();
    const ost::MemoryDataStore& written = *store;
    Archive archive("memory", std::move(store), 0, 0, true);
    document.write_xmb(archive);
    return written.bytes();
}

// A bounded, read-only archive over `bytes` (which must outlive it).
Archive reading(const std::string& bytes) {
    return Archive("test.xmb", std::make_unique<ost::ConstMemoryDataStore>(bytes.data(), bytes.size()), 0,
                   bytes.size(), false);
}

// Reads bytes as test.xmb; errors from read_xmb propagate to the caller, which is how
// expect_corrupt sees them.
void read_from_bytes(XMLDocument& document, const std::string& bytes) {
    Archive archive = reading(bytes);
    document.read_xmb(archive);
}

// Encodes value as four little-endian bytes, lowest first: u32(0x01020304) gives 04 03 02 01, and
// u32(1) gives 01 00 00 00.
std::string u32(std::uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

// A string as stored in the name table and in macro records: its characters followed by one NUL,
// so str("a") is two bytes.
std::string str(const std::string& text) { return text + std::string(1, '\0'); }

// The magic "XML" followed by version byte 1, which every well-formed case here starts with.
const std::string header = std::string("XML\x01", 4);

// Appends an element child and returns the reference append_child hands back, so callers can nest
// further elements under it.
XMLNode& add_element(XMLNode& parent, const char* name) {
    auto node = std::make_unique<XMLNode>();
    node->set_kind(XMLNode::element);
    node->set_name(Symbol(name));
    return parent.append_child(std::move(node));
}

// Appends a text child holding characters; text nodes carry no name, which is why
// expect_same_content compares names only for elements.
void add_text(XMLNode& parent, const char* characters) {
    auto node = std::make_unique<XMLNode>();
    node->set_kind(XMLNode::text);
    node->set_characters(characters);
    parent.append_child(std::move(node));
}

// <a b="c">d</a>, as the parser builds it.
void build_small(XMLDocument& document) {
    XMLNode& root = document.root();
    root.set_kind(XMLNode::element);
    root.set_name(Symbol("a"));
    // The line is set only to show that reading drops it: expect_same_content expects 0 on every
    // node read back.
    root.set_line(1);
    root.parameter_ref(Symbol("b")) = "c";
    add_text(root, "d");
}

// Every feature of the layout: nesting, shared strings, parameters, text, a macro
// definition with parameters, and included files.
void build_rich(XMLDocument& document) {
    XMLNode& root = document.root();
    root.set_kind(XMLNode::element);
    root.set_name(Symbol("settings"));
    root.parameter_ref(Symbol("version")) = "2";
    root.parameter_ref(Symbol("name")) = "settings";  // a value equal to a name
    XMLNode& group = add_element(root, "group");
    group.set_line(3);
    XMLNode& item = add_element(group, "item");
    item.parameter_ref(Symbol("size")) = "10";
    // Created with no assignment, so the parameter exists with an empty value that must survive
    // the round trip.
    item.parameter_ref(Symbol("empty"));
    // UTF-8 and markup characters are held as plain characters and must come back byte for byte.
    add_text(item, "caf\xc3\xa9 & <text>");
    add_text(group, "  between  ");
    auto definition = std::make_unique<XMLNode>();
    definition->set_kind(XMLNode::macro_definition);
    ost::XMLMacro& macro = definition->macro();
    macro.name = "@box";
    macro.parameters = {"$w", "$h", "$wide"};
    // A permutation of the three parameter indexes; the reader rejects entries beyond the
    // parameter count and orders of another length, as the hostile cases show.
    macro.parameter_order = {2, 0, 1};
    macro.body_text = "$w x $h";
    macro.is_expression = true;
    root.append_child(std::move(definition));
    add_element(root, "group");
    // Included files are held as lowercased names in a set, so "A.xml" is kept as "a.xml".
    document.add_included_file("common/defs.xml");
    document.add_included_file("A.xml");
}

// The contents of a tree read back: everything but lines, files and parent links.
void expect_same_content(const XMLNode& read, const XMLNode& written) {
    EXPECT_EQ(read.kind(), written.kind());
    EXPECT_EQ(read.line(), 0);
    EXPECT_EQ(read.parent(), nullptr);
    if (written.kind() == XMLNode::element) {
        EXPECT_EQ(read.name(), written.name());
    }
    EXPECT_EQ(read.characters(), written.characters());
    EXPECT_EQ(read.parameters(), written.parameters());
    EXPECT_EQ(read.macro(), written.macro());
    // ASSERT ends only this call of the recursion when child counts differ, so the loop below
    // never indexes past either list.
    ASSERT_EQ(read.num_children(), written.num_children());
    for (int i = 0; i < read.num_children(); ++i) expect_same_content(*read.child(i), *written.child(i));
}

// Restores a process-wide setting at the end of a test.
template <typename T>
class SettingGuard {
public:
    // Saves the setting's current value before overwriting it; the destructor writes the saved
    // value back even when an ASSERT ends the test early.
    SettingGuard(T& setting, T value) : setting_(setting), saved_(setting) { setting_ = value; }
    ~SettingGuard() { setting_ = saved_; }

private:
    T& setting_;
    T saved_;
};

TEST(XmbLayout, SmallDocumentGivesTheExactBytes) {
    XMLDocument document;
    build_small(document);
    // Name table of four strings in first-use order. Then the root: kind 1 (element), name 0
    // ("a"), one parameter of name 1 ("b") and value 2 ("c"), one child. The child is kind 2
    // (text) with characters 3 ("d"). The line build_small set leaves no trace.
    const std::string expected = header + u32(4) + str("a") + str("b") + str("c") + str("d") +  //
                                 u32(1) + u32(0) + u32(1) + u32(1) + u32(2) + u32(1) +          // element a
                                 u32(2) + u32(3) +                                              // text d
                                 u32(0);                                                        // no includes
    // 4 header + 4 count + 8 string bytes + 24 element + 8 text + 4 include count = 52.
    ASSERT_EQ(expected.size(), 52u);
    EXPECT_EQ(write_to_bytes(document), expected);
}

TEST(XmbLayout, StringUsedTwiceIsStoredOnce) {
    XMLDocument document;
    document.root().set_kind(XMLNode::element);
    document.root().set_name(Symbol("a"));
    document.root().parameter_ref(Symbol("b")) = "a";
    // The value "a" reuses index 0, the element's own name, so the table holds two strings, not
    // three.
    const std::string expected = header + u32(2) + str("a") + str("b") +  //
                                 u32(1) + u32(0) + u32(1) + u32(1) + u32(0) + u32(0) + u32(0);
    EXPECT_EQ(write_to_bytes(document), expected);
}

TEST(XmbLayout, DefaultRootIsItsKindAlone) {
    const XMLDocument document;
    // A default node writes only its kind, 0, between an empty name table and an empty include
    // list.
    EXPECT_EQ(write_to_bytes(document), header + u32(0) + u32(0) + u32(0));
}

TEST(XmbLayout, IncludedFilesAreWrittenInOrder) {
    XMLDocument document;
    document.add_included_file("b.xml");
    document.add_included_file("A.xml");
    // "A.xml" comes out lowercased and ahead of "b.xml", so included files are written sorted, not
    // in the order they were added.
    EXPECT_EQ(write_to_bytes(document), header + u32(0) + u32(0) + u32(2) + str("a.xml") + str("b.xml"));
}

TEST(XmbRoundTrip, TreeMacrosAndIncludesComeBack) {
    XMLDocument written;
    build_rich(written);
    const std::string bytes = write_to_bytes(written);

    XMLDocument read;
    // The path set before reading becomes the file of the nodes read, as the two checks below show
    // for a nested element and for the macro definition.
    read.set_path("Data/Settings.xml");
    Archive archive = reading(bytes);
    ASSERT_TRUE(read.read_xmb(archive));
    expect_same_content(read.root(), written.root());
    EXPECT_EQ(read.root().child(0)->child(0)->file(), "Data/Settings.xml");
    EXPECT_EQ(read.root().child(1)->file(), "Data/Settings.xml");
    EXPECT_EQ(read.included_files(), written.included_files());
    // Writing what was read gives the same bytes.
    EXPECT_EQ(write_to_bytes(read), bytes);
}

// Hands over at most a few bytes per read, as a store may.
class TricklingStore : public ost::DataStore {
public:
    // Keeps a reference, so bytes must outlive the store; writes are refused by returning 0.
    explicit TricklingStore(const std::string& bytes) : bytes_(bytes) {}
    std::uint32_t write(std::uint64_t, const void*, std::uint32_t) override { return 0; }
    std::uint32_t read(std::uint64_t offset, void* destination, std::uint32_t count) override {
        if (offset >= bytes_.size()) return 0;
        // At most 997 bytes per read; 997 is not a multiple of four, so from the second read on,
        // words and strings are split across reads.
        const std::size_t got = std::min<std::size_t>({count, 997, bytes_.size() - offset});
        std::memcpy(destination, bytes_.data() + offset, got);
        return static_cast<std::uint32_t>(got);
    }

private:
    const std::string& bytes_;
};

// Megabytes of records and names, and a text run and a macro body longer than any
// buffer a reader would keep, so every kind of field lies across a refill somewhere.
void build_large(XMLDocument& document) {
    build_rich(document);
    XMLNode& root = document.root();
    // 20,000 elements share the names entity, id and model; their id values are all distinct and
    // model values repeat every 97, giving a large table and many repeated references.
    for (int i = 0; i < 20000; ++i) {
        XMLNode& entity = add_element(root, "entity");
        entity.parameter_ref(Symbol("id")) = "e" + std::to_string(i);
        entity.parameter_ref(Symbol("model")) = "models\\prop_" + std::to_string(i % 97) + ".ostrel";
        add_text(entity, i % 5 == 0 ? "on_hit(self) && play_sound(\"hit\")" : "x");
    }
    // One text run of 300,000 bytes.
    add_text(root, std::string(300000, 't').c_str());
    // child(1) is the macro definition build_rich added between the two groups; its body becomes
    // 400,000 bytes.
    root.child(1)->macro().body_text = std::string(400000, 'b');
}

TEST(XmbRoundTrip, LargeDocumentReadsWholeThroughAnyStore) {
    XMLDocument written;
    build_large(written);
    const std::string bytes = write_to_bytes(written);
    ASSERT_GT(bytes.size(), 1000000u);

    struct Case {
        const char* what;
        std::unique_ptr<ost::DataStore> store;
        std::uint64_t archive_size;
    };
    // Three ways of supplying the same bytes: all at once, in reads of at most 997 bytes, and
    // through an archive declaring 100 bytes more than its store holds. Each must yield the full
    // tree and write back to identical bytes.
    Case cases[] = {
        {"whole", std::make_unique<ost::ConstMemoryDataStore>(bytes.data(), bytes.size()), bytes.size()},
        {"a few bytes per read", std::make_unique<TricklingStore>(bytes), bytes.size()},
        {"archive longer than its store", std::make_unique<ost::ConstMemoryDataStore>(bytes.data(), bytes.size()),
         bytes.size() + 100},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Archive archive("large.xmb", std::move(c.store), 0, c.archive_size, false);
        XMLDocument read;
        ASSERT_TRUE(read.read_xmb(archive));
        expect_same_content(read.root(), written.root());
        EXPECT_EQ(write_to_bytes(read), bytes);
    }
}

TEST(XmbNameTable, ReferenceWidthIsFourAndOnlyTwoToFourAreTaken) {
    ost::XmbNameTable table;
    // The default reference width is four bytes.
    EXPECT_EQ(table.ref_bytes(), 4u);
    for (const std::uint32_t width : {2u, 3u, 4u}) {
        table.set_ref_bytes(width);
        EXPECT_EQ(table.ref_bytes(), width);
    }
    // Widths outside 2 to 4 throw with the failed check in the message and leave the width at its
    // last accepted value, 4 from the loop above.
    for (const std::uint32_t width : {0u, 1u, 5u}) {
        try {
            table.set_ref_bytes(width);
            ADD_FAILURE() << width << " taken";
        } catch (const ost::ErrorWithCStack& error) {
            EXPECT_TRUE(std::string(error.what()).ends_with(" ref_bytes>=2 && ref_bytes<=4 ")) << error.what();
        }
    }
    EXPECT_EQ(table.ref_bytes(), 4u);
}

TEST(XmbVersion, ReadFromTheHeader) {
    struct Case {
        std::string bytes;
        std::int32_t version;
    };
    // Fewer than four bytes gives 0. First three bytes other than "XML", compared
    // case-sensitively, give -1. Otherwise the fourth byte read as signed is the version, so 0xff
    // is -1 and any bytes after it are ignored.
    const Case cases[] = {
        {"", 0},
        {"XM", 0},
        {"XML", 0},
        {std::string("XML\x01", 4), 1},
        {std::string("XML\x02rest", 8), 2},
        {std::string("XML\xff", 4), -1},  // sign-extended
        {"<?xml", -1},
        {"xml\x01", -1},
    };
    for (const Case& c : cases) {
        Archive archive = reading(c.bytes);
        EXPECT_EQ(ost::read_xmb_version(archive), c.version) << c.bytes;
        // Probing the version leaves the archive at its start, so a full read can begin from the
        // header afterwards.
        EXPECT_EQ(archive.position(), 0u);
    }
}

// --- Damaged and hostile files ---------------------------------------------------

void expect_corrupt(const std::string& bytes, const std::string& cause) {
    // Expects an ErrorWithCStack naming test.xmb, the archive name reading() sets, and containing
    // cause; a read that returns normally is recorded as a failure.
    XMLDocument document;
    try {
        read_from_bytes(document, bytes);
        ADD_FAILURE() << "no error for " << cause;
    } catch (const ost::ErrorWithCStack& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("Corrupt binary XML test.xmb: "), std::string::npos) << message;
        EXPECT_NE(message.find(cause), std::string::npos) << message;
    }
}

TEST(XmbHostile, EveryTruncationIsAnError) {
    XMLDocument written;
    build_rich(written);
    const std::string bytes = write_to_bytes(written);
    // Every proper prefix, down to the empty string, must throw: no cut point may leave input that
    // reads as complete.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        XMLDocument document;
        EXPECT_THROW(read_from_bytes(document, bytes.substr(0, length)), ost::ErrorWithCStack) << length;
    }
}

TEST(XmbHostile, TruncationsOfALargeDocumentAreErrors) {
    XMLDocument written;
    build_large(written);
    const std::string bytes = write_to_bytes(written);
    // Only every 4,099th length, to keep a multi-megabyte input affordable; 4,099 is 3 past a
    // multiple of four, so successive cuts fall at each byte position within a word.
    for (std::size_t length = 0; length < bytes.size(); length += 4099) {
        XMLDocument document;
        EXPECT_THROW(read_from_bytes(document, bytes.substr(0, length)), ost::ErrorWithCStack) << length;
    }
}

TEST(XmbHostile, CountsAndIndexesAreCheckedBeforeUse) {
    // Two names, "a" at 0 and "b" at 1, shared by most cases.
    const std::string names = u32(2) + str("a") + str("b");
    // The start of an element record: kind 1 and name index 0.
    const std::string element_a = u32(1) + u32(0);
    struct Case {
        const char* what;
        std::string bytes;
        const char* cause;
    };
    // Counts are weighed against what is still owed. In the nested case, only 16 bytes remain
    // after the inner child count of 3. That is enough for three four-byte default children, but
    // not also for the outer second child and the include count, 20 bytes in all, so the inner
    // count is the one reported.
    const Case cases[] = {
        {"huge name count", header + u32(0xFFFFFFFF) + str("a"), "name count 4294967295 exceeds the data"},
        {"name index beyond the table", header + names + u32(1) + u32(2) + u32(0) + u32(0) + u32(0),
         "name index 2 out of range (2 entries)"},
        {"text index beyond the table", header + names + u32(2) + u32(7) + u32(0), "name index 7 out of range"},
        {"parameter value index", header + names + element_a + u32(1) + u32(1) + u32(9) + u32(0) + u32(0),
         "name index 9 out of range"},
        {"huge parameter count", header + names + element_a + u32(0xFFFFFFFF) + u32(0),
         "parameter count 4294967295 exceeds the data"},
        {"huge child count", header + names + element_a + u32(0) + u32(0xFFFFFFFF) + u32(0),
         "child count 4294967295 exceeds the data"},
        {"nested counts claiming the same bytes",
         header + u32(1) + str("n") + element_a + u32(0) + u32(2) + element_a + u32(0) + u32(3) + u32(0) + u32(0) +
             u32(0) + u32(0),
         "child count 3 exceeds the data"},
        {"huge include count", header + u32(0) + u32(0) + u32(0x7FFFFFFF), "included file count"},
        {"index into an empty table", header + u32(0) + u32(2) + u32(0) + u32(0), "name index 0 out of range"},
        {"unterminated string", header + u32(1) + "abc", "a string runs past the end of the data"},
        {"huge macro parameter count", header + u32(0) + u32(4) + str("@m") + u32(0xFFFFFFFF),
         "macro parameter count 4294967295 exceeds the data"},
        {"order of another size", header + u32(0) + u32(4) + str("@m") + u32(1) + str("$a") + u32(2) + u32(0) +
                                      u32(0) + str("") + std::string(1, '\0') + u32(0),
         "has a parameter order of another size"},
        {"order entry beyond the parameters", header + u32(0) + u32(4) + str("@m") + u32(1) + str("$a") + u32(1) +
                                                  u32(1) + str("$a") + std::string(1, '\0') + u32(0),
         "macro parameter index 1 out of range (1 entries)"},
        {"macro record cut short", header + u32(0) + u32(4) + str("@m") + u32(0) + u32(0) + str("body"),
         "unexpected end of data"},
    };
    // In the macro cases, kind 4 is followed by the macro name as an inline string, a parameter
    // count, and the parameter strings. Then come an order count with four-byte entries, the body
    // string and one more byte. "order of another size" gives 2 entries for 1 parameter, and "cut
    // short" stops right after the body.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_corrupt(c.bytes, c.cause);
    }
}

TEST(XmbHostile, ARepeatedParameterNameKeepsItsPlaceAndTakesTheLastValue) {
    // The writer never repeats a name, but a file may; a long list is read through
    // an index of its names. Names k0 to k39 at 0 to 39, the element's name at 40.
    std::string names = u32(41);
    // Names k0 to k39 take indexes 0 to 39 and the element name "a" takes 40, so the table holds
    // 41 strings.
    for (int i = 0; i < 40; ++i) names += str("k" + std::to_string(i));
    names += str("a");
    std::string pairs;
    // Forty pairs setting each ki to its own name, then two repeats: k3 to k39 and k35 to k0, 42
    // pairs in all.
    for (std::uint32_t i = 0; i < 40; ++i) pairs += u32(i) + u32(i);
    pairs += u32(3) + u32(39) + u32(35) + u32(0);
    XMLDocument document;
    // Kind 1, name 40, 42 parameter pairs, no children, no included files.
    read_from_bytes(document, header + names + u32(1) + u32(40) + u32(42) + pairs + u32(0) + u32(0));
    const std::vector<XMLNode::Parameter>& parameters = document.root().parameters();
    // The two repeats update earlier entries in place, so 42 pairs give 40 parameters in
    // first-seen order.
    ASSERT_EQ(parameters.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(parameters[i].name.text(), "k" + std::to_string(i));
        EXPECT_EQ(parameters[i].value, i == 3 ? "k39" : i == 35 ? "k0" : "k" + std::to_string(i));
    }
}

TEST(XmbHostile, NestingIsLimited) {
    // Builds a chain of depth elements named n, each with no parameters and one child, ending in a
    // default node.
    auto nested = [](std::size_t depth) {
        std::string bytes = header + u32(1) + str("n");
        for (std::size_t i = 0; i < depth; ++i) bytes += u32(1) + u32(0) + u32(0) + u32(1);
        bytes += u32(0);   // the innermost child: a default node
        return bytes + u32(0);  // no included files
    };
    XMLDocument deep_enough;
    const std::string deepest = nested(10000);
    // A depth of exactly 10000 is accepted and writes back to the same bytes.
    read_from_bytes(deep_enough, deepest);
    EXPECT_EQ(write_to_bytes(deep_enough), deepest);
    // Copying the 10000-deep tree must also complete.
    const XMLNode copy(deep_enough.root());
    // One level more is rejected with the limit in the message.
    expect_corrupt(nested(10001), "nesting deeper than 10000");
}

TEST(XmbHostile, ErrorsAreCaughtWhenNotRaised) {
    // With raising off, read_xmb reports corrupt input by returning false instead of throwing.
    SettingGuard raise(ost::xml_raise_parse_errors, false);
    XMLDocument document;
    document.set_path("x.xml");
    // A root element whose one child has name index 5, beyond a one-entry table.
    const std::string bytes = header + u32(1) + str("a") + u32(1) + u32(0) + u32(0) + u32(1) + u32(1) + u32(5);
    Archive archive = reading(bytes);
    EXPECT_FALSE(document.read_xmb(archive));
    // Nothing of the partly read tree is kept: the root stays a default node with no children.
    EXPECT_EQ(document.root().kind(), 0u);
    EXPECT_EQ(document.root().num_children(), 0);
}

// --- Beside the text, through the virtual file system ---------------------------

class XmbBesideText : public ::testing::Test {
protected:
    void SetUp() override {
        // Mounts the temporary folder at the root of the virtual file system, so relative paths in
        // the tests resolve inside it.
        vfs.mount("", std::make_unique<ost::DiskFileSystem>(dir.path().string()));
    }

    // Sets the last write time of a file, in whole seconds.
    void set_time(const char* name, long seconds) {
        // Sets both access and modification time, so comparisons do not depend on when files were
        // actually written.
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0) << name;
    }

    void write_binary(const char* name, const XMLDocument& document) { dir.write_file(name, write_to_bytes(document)); }

    // A binary form of <a b="c">d</a> beside a text file, with the given times.
    void prepare(long text_time, long binary_time) {
        XMLDocument document;
        build_small(document);
        write_binary("a.xmb", document);
        // "<broken" cannot be parsed, so a document that reads successfully must have come from
        // a.xmb.
        dir.write_file("a.xml", "<broken");
        set_time("a.xml", text_time);
        set_time("a.xmb", binary_time);
    }

    // Points the document at the text path; the binary form is looked for beside it, as a.xml and
    // a.xmb show.
    XMLDocument::BinaryFormResult try_binary(XMLDocument& document, const char* path = "a.xml") {
        document.set_path(path);
        return document.try_binary_form();
    }

    test_support::TempDir dir;
    ost::VirtualFileSystem vfs;
};

using Result = XMLDocument::BinaryFormResult;

TEST_F(XmbBesideText, ChosenByTimes) {
    struct Case {
        const char* what;
        long text_time;
        long binary_time;
        Result result;
    };
    // The binary form is used when its time is at least the text's; equal times count in its
    // favour.
    const Case cases[] = {
        {"newer text", 2000, 1000, Result::not_used},
        {"older text", 1000, 2000, Result::read},
        {"equal times favour the binary form", 1000, 1000, Result::read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare(c.text_time, c.binary_time);
        XMLDocument document;
        EXPECT_EQ(try_binary(document), c.result);
        if (c.result == Result::read) {
            EXPECT_EQ(document.root().name(), "a");
            EXPECT_EQ(document.root().parameter("b"), "c");
            // A node read from the binary form reports the text's path, not the .xmb's.
            EXPECT_EQ(document.root().file(), "a.xml");
        } else {
            // When not used, the document is left as a default root.
            EXPECT_EQ(document.root().kind(), 0u);
        }
    }
}

TEST_F(XmbBesideText, UsedWhenTheTextIsGone) {
    prepare(1000, 500);
    // With no text to compare against, the binary form is used even though its time is older.
    std::filesystem::remove(dir / "a.xml");
    XMLDocument document;
    EXPECT_EQ(try_binary(document), Result::read);
}

TEST_F(XmbBesideText, OtherVersionsAndShortFilesGiveWayToTheText) {
    prepare(1000, 2000);
    // A version byte of 2: the binary form is declined, not reported as corrupt.
    dir.write_file("a.xmb", header.substr(0, 3) + "\x02" + u32(0) + u32(0) + u32(0));
    XMLDocument document;
    EXPECT_EQ(try_binary(document), Result::not_used);
    dir.write_file("a.xmb", "XM");
    // Pins the time above the text's, so only the two-byte content, too short to hold a version,
    // decides.
    set_time("a.xmb", 2000);
    EXPECT_EQ(try_binary(document), Result::not_used);
    // With neither file present the result is not_used as well.
    EXPECT_EQ(try_binary(document, "missing.xml"), Result::not_used);
}

TEST_F(XmbBesideText, NewerIncludedFileMakesItStale) {
    XMLDocument written;
    build_small(written);
    // Kept normalised, lowercased and with a backslash, as the expected set below shows.
    written.add_included_file("Inc/Defs.xml");
    written.add_included_file("gone.xml");  // a missing include never makes it stale
    write_binary("a.xmb", written);
    dir.write_file("a.xml", "<a/>");
    // The include exists at inc/defs.xml, where the stored name resolves; its time decides the
    // cases below.
    dir.write_file("inc/defs.xml", "<d/>");
    set_time("a.xml", 1000);
    set_time("a.xmb", 2000);

    // An include no newer than the binary form, 2000 against 2000, keeps the form current.
    set_time("inc/defs.xml", 2000);
    XMLDocument current;
    EXPECT_EQ(try_binary(current), Result::read);
    EXPECT_EQ(current.included_files(), (std::set<std::string>{"gone.xml", "inc\\defs.xml"}));

    // An include newer than the binary form makes it stale: it is declined and the document keeps
    // neither tree nor included files.
    set_time("inc/defs.xml", 3000);
    XMLDocument stale;
    EXPECT_EQ(try_binary(stale), Result::not_used);
    EXPECT_EQ(stale.root().kind(), 0u);
    EXPECT_TRUE(stale.included_files().empty());

    // With include checking off, the newer include no longer makes the form stale.
    SettingGuard check(ost::xml_check_included_files, false);
    XMLDocument unchecked;
    EXPECT_EQ(try_binary(unchecked), Result::read);
}

TEST_F(XmbBesideText, CorruptBinaryFormRaisesOrFails) {
    prepare(1000, 2000);
    // Claims five names with no bytes after the count.
    dir.write_file("a.xmb", header + u32(5));
    set_time("a.xmb", 2000);
    XMLDocument raised;
    // By default a corrupt binary form throws rather than falling back to the text.
    EXPECT_THROW(try_binary(raised), ost::ErrorWithCStack);

    SettingGuard raise(ost::xml_raise_parse_errors, false);
    XMLDocument caught;
    // With raising off the result is failed, distinct from not_used, and the root stays default.
    EXPECT_EQ(try_binary(caught), Result::failed);
    EXPECT_EQ(caught.root().kind(), 0u);
}

TEST_F(XmbBesideText, WrittenBesideTheTextAndReadBack) {
    dir.write_file("a.xml", "<a b=\"c\">d</a>");
    XMLDocument written;
    build_small(written);
    written.set_path("a.xml");
    // Counts disk syncs so the test can show that writing the binary form requests none.
    const int syncs_before = test_support::disk_syncs();
    written.write_binary_form();
    // Compiling again rebuilds it: it is not forced onto the disk file by file.
    EXPECT_EQ(test_support::disk_syncs(), syncs_before);
    ASSERT_TRUE(std::filesystem::exists(dir / "a.xmb"));
    // The same 52 bytes as SmallDocumentGivesTheExactBytes.
    EXPECT_EQ(dir.read_file("a.xmb").size(), 52u);

    // Equal times, so the binary form is chosen.
    set_time("a.xml", 1000);
    set_time("a.xmb", 1000);
    XMLDocument read;
    ASSERT_EQ(try_binary(read), Result::read);
    expect_same_content(read.root(), written.root());
}

TEST_F(XmbBesideText, NeverWrittenOverItsOwnSource) {
    // For a path already ending in .xmb, the binary form would be the source itself; upper-case
    // extensions are covered too.
    for (const char* source : {"x.xmb", "X.XMB"}) {
        SCOPED_TRACE(source);
        dir.write_file("x.xmb", "<source/>");
        XMLDocument document;
        build_small(document);
        document.set_path(source);
        document.write_binary_form();
        // The source keeps its content in both cases.
        EXPECT_EQ(dir.read_file("x.xmb"), "<source/>");
    }
}

// A write that fails part-way (a disk with room for 20 of the 52 bytes) leaves the
// previous binary form byte for byte, and no temporary file beside it.
TEST_F(XmbBesideText, FailedWriteKeepsThePreviousBinaryForm) {
    dir.write_file("a.xml", "<a/>");
    dir.write_file("a.xmb", "previous");
    XMLDocument document;
    build_small(document);
    document.set_path("a.xml");
    {
        // Limits file size to 20 bytes for this scope only; the write throws DiskError.
        const test_support::FileSizeLimit disk_room(20);
        EXPECT_THROW(document.write_binary_form(), ost::DiskError);
    }
    EXPECT_EQ(dir.read_file("a.xmb"), "previous");
    std::vector<std::string> names;
    // Only the two original files remain, so the partial write left nothing behind under any other
    // name.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.xmb", "a.xml"}));
}

}  // namespace

namespace {

// --- Through parse_from_file ---------------------------------------------------

TEST_F(XmbBesideText, ParseWritesTheBinaryFormAndPrefersIt) {
    // Turns on writing binary forms during parse_from_file for this test.
    SettingGuard write(ost::xml_write_binary_forms, true);
    dir.write_file("a.xml", "<a b=\"c\">d</a>");
    XMLDocument first;
    // Parsing the text writes a.xmb beside it, the same 52 bytes as the hand-built document.
    ASSERT_TRUE(first.parse_from_file("a.xml"));
    ASSERT_TRUE(std::filesystem::exists(dir / "a.xmb"));
    EXPECT_EQ(dir.read_file("a.xmb").size(), 52u);

    // An older text that no longer parses: the binary form is used.
    dir.write_file("a.xml", "<broken");
    set_time("a.xml", 1000);
    set_time("a.xmb", 2000);
    XMLDocument second;
    // Succeeds despite the broken text; the root's zero line value shows the tree came from a.xmb.
    ASSERT_TRUE(second.parse_from_file("a.xml"));
    EXPECT_EQ(second.root().name(), "a");
    EXPECT_EQ(second.root().child(0)->characters(), "d");
    EXPECT_EQ(second.root().line(), 0);

    // A newer text is parsed again.
    set_time("a.xml", 3000);
    XMLDocument third;
    // The newer broken text is parsed, and its parse error is thrown.
    EXPECT_THROW(third.parse_from_file("a.xml"), std::runtime_error);
}

TEST_F(XmbBesideText, EditedIncludeRebuildsTheBinaryForm) {
    SettingGuard write(ost::xml_write_binary_forms, true);
    // a.xml pulls in defs.xml through xi:include.
    dir.write_file("a.xml", "<a><xi:include href=\"defs.xml\"/></a>");
    dir.write_file("defs.xml", "<defs><item n=\"1\"/></defs>");
    XMLDocument first;
    ASSERT_TRUE(first.parse_from_file("a.xml"));
    ASSERT_EQ(first.root().num_children(), 1);
    EXPECT_EQ(first.included_files(), (std::set<std::string>{"defs.xml"}));
    ASSERT_TRUE(std::filesystem::exists(dir / "defs.xmb"));  // included files get theirs too
    // Pins both binary forms newer than their texts.
    set_time("a.xml", 1000);
    set_time("defs.xml", 1000);
    set_time("defs.xmb", 2000);
    set_time("a.xmb", 2000);

    dir.write_file("defs.xml", "<defs><item n=\"2\"/></defs>");
    // defs.xml is now newer than a.xmb, which lists it as included, and newer than defs.xmb, so
    // the parse goes back to the texts.
    set_time("defs.xml", 3000);
    XMLDocument second;
    ASSERT_TRUE(second.parse_from_file("a.xml"));
    EXPECT_EQ(second.root().child(0)->parameter("n"), "2");
    EXPECT_NE(second.root().line(), 0);  // read from the text

    // The rewritten binary form carries the new content.
    set_time("a.xmb", 4000);
    XMLDocument third;
    ASSERT_TRUE(third.parse_from_file("a.xml"));
    // Read from the binary form, yet carrying the edited value.
    EXPECT_EQ(third.root().line(), 0);
    EXPECT_EQ(third.root().child(0)->parameter("n"), "2");
}

// An included file whose binary form is stale (a file it took in is newer) is read
// from its text; that reading is the file's first, and costs nothing of what is left
// for files read again. Two such files of 600 KB fit within 1 MiB.
TEST_F(XmbBesideText, AStaleBinaryFormLeavesTheTextAsTheFirstReading) {
    dir.write_file("leaf.xml", "<leaf><x/></leaf>");
    // A large comment pads a.xml and b.xml to over 600 KB of text each without adding to the tree;
    // each then includes leaf.xml.
    const std::string padded = "<p><!--" + std::string(600 * 1024, 'x') + "--><xi:include href=\"leaf.xml\"/></p>";
    dir.write_file("a.xml", padded);
    dir.write_file("b.xml", padded);
    {
        // The first pass writes a.xmb, b.xmb and leaf.xmb; the setting is off again for the parse
        // below.
        SettingGuard write(ost::xml_write_binary_forms, true);
        for (const char* name : {"a.xml", "b.xml"}) {
            XMLDocument document;
            ASSERT_TRUE(document.parse_from_file(name)) << name;
        }
    }
    // With leaf.xmb removed and leaf.xml made the newest file, a.xmb and b.xmb are stale through
    // their include, so both are read from text.
    std::filesystem::remove(dir / "leaf.xmb");
    for (const char* name : {"a.xml", "b.xml"}) set_time(name, 1000);
    for (const char* name : {"a.xmb", "b.xmb"}) set_time(name, 2000);
    set_time("leaf.xml", 3000);
    dir.write_file("top.xml", "<t><xi:include href=\"a.xml\"/><xi:include href=\"b.xml\"/></t>");
    XMLDocument document;
    // A 1 MiB budget, below what the two padded texts take together; the parse must still succeed.
    document.set_expansion_limits({.include_mib = 1});
    ASSERT_TRUE(document.parse_from_file("top.xml"));
    EXPECT_EQ(test_support::dump(document.root()), "t[x;x]");
}

// A file included again and again is read from its text, then from its binary form,
// which the parse keeps from that reading on and reads where it lies for every include
// after. Trees with a few names, with more names than a small table holds, and deeper
// than a few levels come out as their text gives them, from a first compile and from
// binary forms already there.
TEST_F(XmbBesideText, AFileIncludedAgainGivesItsTreeFromTheBinaryFormTheParseKeeps) {
    // Forty elements, each with its own name, attribute name, value and text, giving many distinct
    // strings.
    std::string many_names = "<m>";
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        many_names += "<n" + n + " a" + n + "='v" + n + "'>t" + n + "</n" + n + ">";
    }
    many_names += "</m>";
    // Twenty nested e elements around one x.
    std::string deep = "<d>";
    for (int i = 0; i < 20; ++i) deep += "<e>";
    deep += "<x y='z'/>";
    for (int i = 0; i < 20; ++i) deep += "</e>";
    deep += "</d>";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {{"a few names", "<s a='1'>text<b/>&amp;</s>"}, {"many names", many_names}, {"deep", deep}};
    const struct {
        const char* what;
        bool write_binary_forms;
    } runs[] = {{"while binary forms are written", true}, {"from binary forms", false}};
    // top.xml includes inc.xml four times.
    dir.write_file("top.xml", "<t><xi:include href='inc.xml'/><xi:include href='inc.xml'/>"
                              "<xi:include href='inc.xml'/><xi:include href='inc.xml'/></t>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write_file("inc.xml", c.text);
        // Starts each case with no binary form of inc.xml, so the reference tree is parsed from
        // text.
        std::filesystem::remove(dir / "inc.xmb");
        XMLDocument from_text;
        ASSERT_TRUE(from_text.parse_from_file("top.xml"));
        const std::string expected = test_support::dump(from_text.root());
        for (const auto& run : runs) {
            SCOPED_TRACE(run.what);
            // Removes top.xmb so top.xml is parsed from text in each run, while inc.xmb from the
            // run before is left in place.
            std::filesystem::remove(dir / "top.xmb");
            SettingGuard write(ost::xml_write_binary_forms, run.write_binary_forms);
            XMLDocument document;
            ASSERT_TRUE(document.parse_from_file("top.xml"));
            EXPECT_EQ(test_support::dump(document.root()), expected);
            // inc.xmb exists after each run, so the second run can read the one present from the
            // first.
            EXPECT_TRUE(std::filesystem::exists(dir / "inc.xmb"));
        }
    }
}

// Each file of the chain includes the next one twice. While binary forms are written,
// the first include of each file reads its text, which writes its binary form, and the
// second include reads that binary form, which holds the file's whole tree: the chain
// holds what its tree holds, 2^12 copies of <end/> at the top of 13 files, and each
// file gets its binary form. One file more passes the budget, while the binary form is
// read, and the file being parsed where it does gets no binary form.
TEST_F(XmbBesideText, AFanOutChainReadWhileBinaryFormsAreWrittenCostsWhatItHolds) {
    SettingGuard write(ost::xml_write_binary_forms, true);
    const struct {
        const char* folder;
        int files;
        const char* error;
    } cases[] = {{"c13", 13, "no error"}, {"c14", 14, "c14\\f0.xml (3): XML expansion exceeds 1 MiB: c14\\f1.xml"}};
    for (const auto& c : cases) {
        test_support::write_fan_out_chain(dir, c.folder, c.files);
        const std::filesystem::path chain = dir / c.folder;
        XMLDocument document;
        document.set_expansion_limits({.include_mib = 1});
        std::string error = "no error";
        try {
            document.parse_from_file(std::string(c.folder) + "/f0.xml");
        } catch (const std::runtime_error& caught) {
            error = caught.what();
        }
        EXPECT_TRUE(error.starts_with(c.error)) << c.files << ": " << error;
        // f0.xmb exists only when the whole chain parsed; the failing parse writes no binary form
        // of its top file.
        EXPECT_EQ(std::filesystem::exists(chain / "f0.xmb"), c.files == 13);
        if (c.files == 13) {
            // Twelve doublings below the top give 4096 copies of the end element as root children.
            EXPECT_EQ(document.root().num_children(), 1 << 12);
            EXPECT_TRUE(std::filesystem::exists(chain / "f12.xmb"));
        }
    }
}

// What writing a binary form takes is known before its file is opened: a binary form
// past the bound of its parse leaves the old one as it was, also where the old one
// could only be written in place (its folder takes no new file from the user).
TEST_F(XmbBesideText, ABinaryFormPastTheBoundLeavesTheOldOneWhole) {
    // 40,000 distinct texts: their table takes more than the 1 MiB that the parse may hold.
    std::string text = "<a>";
    for (int i = 0; i < 40'000; ++i) text += "<b v=\"" + std::to_string(i) + "\"/>";
    dir.write_file("locked/a.xml", text + "</a>");
    dir.write_file("locked/a.xmb", "previous");
    // The temporary folder and a.xmb are given to the plain user but the locked folder is not, so
    // that user can rewrite a.xmb in place but cannot create a new file beside it.
    test_support::give_to_plain_user(dir.path());
    test_support::give_to_plain_user(dir / "locked/a.xmb");
    // Runs the parse as the plain user and returns its error text, or "no error".
    const std::string outcome = test_support::run_as_plain_user([] {
        SettingGuard write(ost::xml_write_binary_forms, true);
        XMLDocument document;
        document.set_expansion_limits({.include_mib = 1});
        try {
            document.parse_from_file("locked/a.xml");
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    });
    EXPECT_TRUE(outcome.starts_with("XML expansion exceeds 1 MiB: locked/a.xml")) << outcome;
    // The old content is intact, so not even an in-place write was started.
    EXPECT_EQ(dir.read_file("locked/a.xmb"), "previous");
}

TEST_F(XmbBesideText, ParseWithUnknownEntityWritesNothing) {
    SettingGuard write(ost::xml_write_binary_forms, true);
    // An undefined entity reference.
    dir.write_file("a.xml", "<a>&zz;</a>");
    XMLDocument document;
    // The parse reports failure by returning false, and no binary form is written for it.
    EXPECT_FALSE(document.parse_from_file("a.xml"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a.xmb"));
}

}  // namespace
