#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>

#include <initializer_list>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "ostrelx/utility/xml.h"
#include "support/xml_test_support.h"

namespace {

using ost::XMLDocument;
using ost::XMLNode;
using test_support::dump;
using test_support::parse_error_of;

TEST(XmlMacroDeclarationTest, NameParametersAndLongestFirstOrder) {
    ost::XMLMacro macro;
    macro.set_declaration(" size \n");
    EXPECT_EQ(macro.name, "@size");
    EXPECT_TRUE(macro.parameters.empty());
    macro.set_declaration("m(a, ab,,c )");
    EXPECT_EQ(macro.name, "@m");
    EXPECT_EQ(macro.parameters, (std::vector<std::string>{"$a", "$ab", "$c"}));
    EXPECT_EQ(macro.parameter_order, (std::vector<std::uint32_t>{2, 1, 0}));
}

constexpr std::string_view definitions =
    "<xdefine name=\"size\" value=\"10\"/>"
    "<xdefine name=\"box(w, h)\" value=\"$w x $h\"/>"
    "<xdefine name=\"m(a, ab)\" value=\"$ab-$a\"/>"
    "<xdefine name=\"q(x)\" value=\"[$x]\"/>"
    "<xdefine name=\"half\" expression=\"10/4\"/>"
    "<xdefine name=\"sum(a, b)\" expression=\"$a + $b * 2\"/>"
    "<xdefine name=\"twice\">@size@size</xdefine>";

// The first text of the element after the definitions, and its attribute v.
std::pair<std::string, std::string> expand(std::string_view text, std::string_view attribute = "") {
    XMLDocument document;
    EXPECT_TRUE(document.parse_from_string("<r>" + std::string(definitions) + "<e v=" + std::string(attribute) + ">" +
                                           std::string(text) + "</e></r>"));
    const XMLNode& e = *document.root().child(document.root().num_children() - 1);
    const XMLNode* first = e.child(0);
    return {first != nullptr ? first->characters() : "", e.parameter("v")};
}

TEST(XmlMacroTest, ReferencesInTextAndAttributes) {
    const struct {
        std::string text;
        std::string expanded;
    } cases[] = {
        {"@size", "10"},
        {"@sizes @size! a@ b@", "@sizes 10! a@ b@"},
        {"@box(1, 2) @box( 1 ,2,)", "1 x 2 1 x 2"},
        {"@m(1, 2)", "2-1"},
        {"@q($x)", "[$x]"},
        {"@q(a$x)", "[a$x]"},
        {"@half", "2.500000"},
        {"@sum(1, 3)", "7.000000"},
        {"@twice", "1010"},
        {"@box(@size, @half)", "10 x 2.500000"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand(c.text).first, c.expanded) << c.text;
    EXPECT_EQ(expand("x", "\"@size\"").second, "10");
    EXPECT_EQ(expand("x", "'@size'").second, "@size");
    EXPECT_EQ(expand("x", "@size").second, "@size");
}

TEST(XmlMacroTest, WrongArgumentCountNamesTheMacroAndLine) {
    const std::string head = "<r>" + std::string(definitions) + "\n<e>";
    EXPECT_EQ(parse_error_of(head + "@box(1)</e></r>"), "#internal_file (2): Wrong number of macro parameters to @box");
    EXPECT_EQ(parse_error_of(head + "x @box</e></r>"), "#internal_file (2): Wrong number of macro parameters to @box");
}

TEST(XmlMacroTest, MacroDefinitionsStayInTheTree) {
    XMLDocument document;
    ASSERT_TRUE(document.parse_from_string("<r><xdefine name='v' value='1'/>x</r>"));
    const XMLNode& definition = *document.root().child(0);
    EXPECT_TRUE(definition.is_macro_definition());
    EXPECT_EQ(definition.name(), "xdefine");
    EXPECT_EQ(definition.macro().name, "@v");
    EXPECT_EQ(definition.macro().body_text, "1");
    // The root's scope has closed: no macro is left in the table.
    EXPECT_TRUE(document.macros().macros.empty());
    EXPECT_TRUE(document.macros().scope_marks.empty());
}

TEST(XmlMacroTest, MacrosCanProduceMarkup) {
    XMLDocument document;
    ASSERT_TRUE(document.parse_from_string(
        "<r><xdefine name=\"item\" value=\"&lt;item/&gt;\"/>"
        "<xdefine name=\"row(n)\"><row n='$n'>&lt;<!-- gone -->cell/></row></xdefine>"
        "<a>@item</a><b>x @row(2) y</b></r>"));
    EXPECT_EQ(dump(document.root()), "r[#@item;#@row;a[item];b[\"x \";row(n=2)[cell];\" y\"]]");
}

TEST(XmlMacroTest, MacrosAreScopedByElement) {
    XMLDocument document;
    ASSERT_TRUE(document.parse_from_string("<r><a><xdefine name='v' value='1'/>@v<b><xdefine name='v' value='2'/>@v</b>"
                                           "<c>@v</c></a><d>@v</d></r>"));
    EXPECT_EQ(dump(document.root()), "r[a[#@v;\"1\";b[#@v;\"2\"];c[\"1\"]];d[\"@v\"]]");
}

TEST(XmlMacroTest, EachEntityIsDecodedOnceEvenWhenAMacroChangesTheRun) {
    XMLDocument document;
    ASSERT_TRUE(document.parse_from_string(
        "<r><xdefine name='m' value='M'/><a>&amp;lt;b/&amp;gt; @m</a><b>&amp;lt;</b><c v=\"&amp;amp; @m\"/></r>"));
    EXPECT_EQ(dump(document.root()), "r[#@m;a[\"&lt;b/&gt; M\"];b[\"&lt;\"];c(v=&amp; M)]");
}

// Definitions of d0 (1 KiB of text) to d<levels>, each ten references to the one
// before: d<n> expands to 10^n KiB.
std::string tower_of_copies(int levels) {
    std::string text = "<xdefine name='d0' value='" + std::string(1024, 'x') + "'/>";
    for (int level = 1; level <= levels; ++level) {
        text += "<xdefine name='d" + std::to_string(level) + "' value='";
        for (int copy = 0; copy < 10; ++copy) text += "@d" + std::to_string(level - 1);
        text += "'/>";
    }
    return text;
}

TEST(XmlMacroTest, RunawayExpansionIsAParseError) {
    // A macro that refers to itself.
    EXPECT_EQ(parse_error_of("<r><xdefine name='a' value='x@a'/>\n<e>@a</e></r>"),
              "#internal_file (2): Macro expansion too deep: @a");
    // Two macros that refer to each other end as one that refers to itself.
    EXPECT_EQ(parse_error_of("<r><xdefine name='a' value='@b'/><xdefine name='b' value='@a'/><e>@b</e></r>"),
              "#internal_file (1): Macro expansion too deep: @b");
    // Each level ten copies of the last: stopped at the budget of 128 MiB, not at the
    // end of memory, and named for what it is.
    EXPECT_EQ(parse_error_of("<r>" + tower_of_copies(9) + "</r>"),
              "#internal_file (1): XML expansion exceeds 128 MiB: #internal_file");
    // Two macros whose output refers to each other a little further on: one walk over
    // the text keeps finding new references.
    EXPECT_EQ(parse_error_of("<r><xdefine name='a' value='x@b(a)'/><xdefine name='b(p)' value='-@$p'/>\n<e>@a</e></r>"),
              "#internal_file (2): Macro expansion too deep: @b");
    // Output whose markup ends the run before it refers back to the first macro: each
    // level is a new run, and without a limit the parse adds <x/> elements forever.
    EXPECT_EQ(parse_error_of("<r><xdefine name='a'><x/>@b(a)</xdefine><xdefine name='b(p)' value='@$p'/>\n"
                             "<e>@a</e></r>"),
              "#internal_file (2): Macro expansion too deep: @b");
}

// The error of a parse of `text` whose macro output may reach `macro_output_mib`.
std::string error_with_macro_limit(std::string_view text, std::size_t macro_output_mib) {
    XMLDocument document;
    document.set_expansion_limits({.macro_output_mib = macro_output_mib});
    try {
        document.parse_from_string(text);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

TEST(XmlMacroTest, WhatExpansionsProduceInOneParseIsLimited) {
    // Macro bodies expanded when defined and text put back to be read again count
    // towards one budget; without it a few bytes that refer to a large macro again
    // and again fill memory. @d2 is 100 KiB, @big and @b1 500 KiB each, and the
    // text of e 1000 KiB: 2110 KiB in all.
    const std::string text = "<r>" + tower_of_copies(2) +
                             "<xdefine name='big' value='@d2@d2@d2@d2@d2'/><xdefine name='b1' value='@big'/>\n"
                             "<e>@d2@d2@d2@d2@d2@d2@d2@d2@d2@d2</e></r>";
    EXPECT_EQ(error_with_macro_limit(text, 2), "#internal_file (2): XML expansion exceeds 2 MiB: #internal_file");
    EXPECT_EQ(error_with_macro_limit(text, 3), "no error");
    // One run that grows past the budget stops while it grows.
    EXPECT_EQ(error_with_macro_limit("<r>" + tower_of_copies(4) + "</r>", 1),
              "#internal_file (1): XML expansion exceeds 1 MiB: #internal_file");
}

TEST(XmlMacroTest, ManyMarkupExpansionsInARowAreNoRunaway) {
    // Each reference produces markup and text, read again one level deep; the levels
    // of references that follow one another do not add up.
    std::string text = "<r><xdefine name='cell' value='c'/><xdefine name='row'><i/>@cell</xdefine><e>";
    for (int i = 0; i < 3000; ++i) text += "@row<s/>";
    text += "</e></r>";
    XMLDocument document;
    ASSERT_TRUE(document.parse_from_string(text));
    const XMLNode& e = *document.root().child(2);
    ASSERT_EQ(e.num_children(), 9000);
    EXPECT_EQ(dump(*e.child(8997)), "i");
    EXPECT_EQ(dump(*e.child(8998)), "\"c\"");
}

// Files on disk under data/, read through the virtual file system.
class XmlIncludeTest : public test_support::XmlOnDiskTest {
protected:
    XmlIncludeTest() : XmlOnDiskTest("root") {}

    void write(const std::string& path, std::string_view text) { root_.write_file(path, text); }

    std::string parse(const std::string& path, bool expect_complete = true) {
        XMLDocument document;
        EXPECT_EQ(document.parse_from_file(path), expect_complete) << path;
        included_ = document.included_files();
        return dump(document.root());
    }

    // The error of parsing `path` with bounds of `limits`, or "no error".
    static std::string error_of(const std::string& path, ost::XMLExpansionLimits limits = {}) {
        XMLDocument document;
        document.set_expansion_limits(limits);
        try {
            document.parse_from_file(path);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "no error";
    }

    // A file to parse and the start of the error it gives, "no error" for none.
    struct ExpectedError {
        const char* path;
        const char* error;
    };
    // Expects each file to give its error when parsed within `limits`.
    static void expect_errors(ost::XMLExpansionLimits limits, std::initializer_list<ExpectedError> cases) {
        for (const ExpectedError& c : cases) {
            const std::string error = error_of(c.path, limits);
            EXPECT_TRUE(error.starts_with(c.error)) << c.path << ": " << error;
        }
    }

    std::set<std::string> included_;
};

TEST_F(XmlIncludeTest, IncludesInsertSelectedNodesAndTheirMacros) {
    write("root/data/other.xml",
          "<other><xdefine name='inc' value='I'/><item n='1'/>text<item n=\"@outer\"/><more>&ent;</more></other>");
    write("root/data/main.xml",
          "<main><xdefine name='outer' value='O'/>"
          "<whole><xi:include href='other.xml'/>@inc</whole>"
          "<items><xinclude:include href='other.xml#xpointer( /other/item )'/></items>"
          "<none><xi:include href='other.xml#xpointer(/wrong/item)'/></none>"
          "<text><xi:include href='other.xml' parse='text'/></text>"
          "<after>@inc</after></main>");
    // &ent; is unknown in the included file: its nodes are still inserted, and the
    // whole parse reports the unknown entity.
    EXPECT_EQ(parse("data/main.xml", false),
              "main[#@outer;whole[item(n=1);item(n=O);more[\"&ent;\"];\"I\"];items[item(n=1);item(n=O)];none;text;"
              "after[\"@inc\"]]");
    EXPECT_EQ(included_, (std::set<std::string>{"data\\other.xml"}));
}

// Every include is read where it stands, under the macros in scope there, also where
// the same file was read before under others, directly or inside another file.
TEST_F(XmlIncludeTest, AnIncludeIsReadUnderTheMacrosWhereItStands) {
    write("root/c.xml", "<c><v n=\"@m\"/></c>");
    write("root/b.xml", "<b><xi:include href='c.xml'/></b>");
    write("root/top.xml",
          "<t><xdefine name='m' value='one'/><xi:include href='c.xml'/><xi:include href='b.xml'/>"
          "<xdefine name='m' value='two'/><xi:include href='b.xml'/><xi:include href='c.xml'/></t>");
    EXPECT_EQ(parse("top.xml"), "t[#@m;v(n=one);v(n=one);#@m;v(n=two);v(n=two)]");
}

// The nodes an include takes stand as copies of them would: the taken node itself has
// no parent link, every node below it is linked to its parent, and a macro definition
// below it carries no macro (only those at the selected level define macros). So does
// a node that a nested include took, from a text or from a binary form.
TEST_F(XmlIncludeTest, IncludedNodesStandAsCopiesOfThemWould) {
    write("root/inner.xml", "<i><deep><xdefine name='d' value='1'/><y/></deep></i>");
    write("root/mid.xml", "<m><xdefine name='top' value='2'/><x><xi:include href='inner.xml'/></x></m>");
    write("root/main.xml", "<t><xi:include href='mid.xml'/><u>@top</u></t>");
    // Read from the texts, then while binary forms are written, then from them.
    for (const bool write_binary_forms : {false, true, false}) {
        SCOPED_TRACE(std::filesystem::exists(root_ / "root/mid.xmb"));
        std::filesystem::remove(root_ / "root/main.xmb");
        ost::xml_write_binary_forms = write_binary_forms;
        XMLDocument document;
        const bool complete = document.parse_from_file("main.xml");
        ost::xml_write_binary_forms = false;
        ASSERT_TRUE(complete);
        EXPECT_EQ(dump(document.root()), "t[x[deep[#;y]];u[\"2\"]]");
        const XMLNode& x = *document.root().child(0);
        const XMLNode& deep = *x.child(0);
        EXPECT_EQ(x.parent(), nullptr);
        EXPECT_EQ(deep.parent(), &x);
        EXPECT_EQ(deep.child(0)->parent(), &deep);
        EXPECT_EQ(deep.child(1)->parent(), &deep);
        EXPECT_EQ(deep.child(0)->macro(), ost::XMLMacro());
    }
}

TEST_F(XmlIncludeTest, IncludedNodesKeepTheirFileAndLine) {
    write("root/a.xml", "<a>\n<xi:include href='b.xml'/></a>");
    write("root/b.xml", "<b>\n\n<c/></b>");
    XMLDocument document;
    ASSERT_TRUE(document.parse_from_file("a.xml"));
    const XMLNode& c = *document.root().child(0);
    EXPECT_EQ(c.name(), "c");
    EXPECT_EQ(c.file(), "b.xml");
    EXPECT_EQ(c.line(), 3);
}

TEST_F(XmlIncludeTest, NestedAndMissingIncludesAreRecorded) {
    write("root/a.xml", "<a><xi:include href='sub/b.xml'/><xi:include href='gone.xml'/></a>");
    write("root/sub/b.xml", "<b><x/><xi:include href='c.xml'/></b>");
    write("root/sub/c.xml", "<c><y/></c>");
    EXPECT_EQ(parse("a.xml"), "a[x;y]");
    EXPECT_EQ(included_, (std::set<std::string>{"gone.xml", "sub\\b.xml", "sub\\c.xml"}));
}

TEST_F(XmlIncludeTest, RecursiveIncludesAreParseErrors) {
    write("root/self.xml", "<s>\n<xi:include href='SELF.xml'/></s>");
    write("root/a.xml", "<a><xi:include href='b.xml'/></a>");
    write("root/b.xml", "<b>\n\n<xi:include href='a.xml#xpointer(/a/*)'/></b>");
    for (const auto& [path, message] : std::vector<std::pair<std::string, std::string>>{
             {"self.xml", "self.xml (2): Recursive include of self.xml"},
             {"a.xml", "b.xml (3): Recursive include of a.xml"}}) {
        XMLDocument document;
        try {
            document.parse_from_file(path);
            ADD_FAILURE() << path << ": no error";
        } catch (const ost::ErrorWithCStack& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
}

TEST_F(XmlIncludeTest, IncludesNestAHundredFilesDeep) {
    test_support::write_include_chain(root_, "root", 101);
    EXPECT_EQ(parse("f1.xml"), "f[end]");  // f1.xml to f100.xml
    const std::string error = error_of("f0.xml");
    EXPECT_TRUE(error.starts_with("f99.xml (1): Include nesting too deep: f100.xml")) << error;
    // A text read into memory first is open while its includes are read, as its file
    // would be: the same chain is as deep from there.
    EXPECT_EQ(parse_error_of("<m><xi:include href='f2.xml'/></m>"), "no error");
    const std::string from_memory = parse_error_of("<m><xi:include href='f1.xml'/></m>");
    EXPECT_TRUE(from_memory.starts_with("f99.xml (1): Include nesting too deep: f100.xml")) << from_memory;
}

// Each include that one parse meets counts towards its bound, at whatever level it
// stands: a file included twice counts twice, and an include that selects nothing or
// finds no file counts too, since each one is looked for again. The includes inside
// an included file are met each time the file is read.
TEST_F(XmlIncludeTest, EveryIncludeOfAParseCountsTowardsItsBound) {
    // d0.xml to d7.xml each include the next one twice: 2 + 4 + ... + 256 includes.
    for (int level = 0; level < 8; ++level) {
        const std::string next = "d" + std::to_string(level + 1) + ".xml";
        write("root/d" + std::to_string(level) + ".xml",
              "<d><xi:include href='" + next + "'/><xi:include href='" + next + "'/></d>");
    }
    write("root/d8.xml", "<d><end/></d>");
    write("root/one.xml", "<one><x/></one>");
    write("root/three.xml",
          "<t><xi:include href='one.xml'/><xi:include href='one.xml#xpointer(/none/*)'/>\n"
          "<xi:include href='gone.xml'/></t>");
    const struct {
        const char* path;
        std::size_t bound;
        const char* error;
    } cases[] = {
        {"d0.xml", 510, "no error"},
        {"d0.xml", 509, "d7.xml (1): XML includes exceed 509 files: d8.xml"},
        {"three.xml", 3, "no error"},
        {"three.xml", 2, "three.xml (2): XML includes exceed 2 files: gone.xml"},
    };
    for (const auto& c : cases) {
        const std::string error = error_of(c.path, {.included_files = c.bound});
        EXPECT_TRUE(error.starts_with(c.error)) << c.path << " within " << c.bound << ": " << error;
    }
}

TEST_F(XmlIncludeTest, AnErrorInAnIncludedFileFailsTheWholeParseWhenErrorsAreNotRaised) {
    write("root/a.xml", "<a><xi:include href='broken.xml'/><after/></a>");
    write("root/broken.xml", "<b><c></b>");
    ost::xml_raise_parse_errors = false;
    XMLDocument document;
    const bool complete = document.parse_from_file("a.xml");
    ost::xml_raise_parse_errors = true;
    EXPECT_FALSE(complete);
    EXPECT_EQ(dump(document.root()), dump(XMLNode()));
}

TEST_F(XmlIncludeTest, AnIncludeNeverLeavesTheRoot) {
    write("secret.xml", "<secret><leak/></secret>");
    write("root/data/a.xml",
          "<a><xi:include href='x/../../../secret.xml'/><xi:include href='./../../secret.xml'/>"
          "<xi:include href='../../secret.xml'/><xi:include href='../secret.xml'/></a>");
    write("root/data/secret.xml", "<inside><wrong/></inside>");
    write("root/secret.xml", "<top><ok/></top>");
    // Parent steps that would climb past the root make the include a missing file;
    // leading ones leave one folder each, down to the root, and stop there.
    EXPECT_EQ(parse("data/a.xml"), "a[ok;ok]");
    EXPECT_EQ(included_, (std::set<std::string>{"..\\secret.xml", "secret.xml"}));
}

TEST_F(XmlIncludeTest, IncludesStayElementsWhenSwitchedOff) {
    write("root/a.xml", "<a><xi:include href='b.xml'/></a>");
    write("root/b.xml", "<b><x/></b>");
    ost::xml_process_includes = false;
    const std::string tree = parse("a.xml");
    ost::xml_process_includes = true;
    EXPECT_EQ(tree, "a[xi:include(href=b.xml)]");
}

// Files l1.xml to l6.xml, each including the next ten times; l7.xml holds 1 KiB of
// text in an element. Parsing l1.xml would hold a million copies of it: l4.xml, taking
// l5.xml's hundred copies ten times, passes 1 MiB while l7.xml is read once more.
class XmlIncludeBudgetTest : public XmlIncludeTest {
protected:
    XmlIncludeBudgetTest() {
        for (int level = 1; level <= 6; ++level) {
            std::string text = "<l>";
            for (int copy = 0; copy < 10; ++copy) text += "<xi:include href='l" + std::to_string(level + 1) + ".xml'/>";
            write("root/l" + std::to_string(level) + ".xml", text + "</l>");
        }
        write("root/l7.xml", "<leaf><t>" + std::string(1024, 'x') + "</t></leaf>");
    }
};

TEST_F(XmlIncludeBudgetTest, IncludesMultiplyingOverLevelsStopAtTheBudget) {
    const std::string error = error_of("l1.xml", {.include_mib = 1});
    EXPECT_TRUE(error.starts_with("l7.xml (1): XML expansion exceeds 1 MiB: l7.xml")) << error;
    // Within the budget the same files are read whole.
    EXPECT_EQ(error_of("l5.xml", {.include_mib = 1}), "no error");
}

TEST_F(XmlIncludeBudgetTest, APassedBoundFailsTheWholeParseWhenErrorsAreNotRaised) {
    ost::xml_raise_parse_errors = false;
    XMLDocument document;
    document.set_expansion_limits({.include_mib = 1});
    const bool complete = document.parse_from_file("l1.xml");
    ost::xml_raise_parse_errors = true;
    EXPECT_FALSE(complete);
    EXPECT_EQ(document.root().num_children(), 0);
}

// `count` elements <prop .../> in lines, about 64 bytes each, as a level lists them.
std::string prop_lines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i)
        lines += "  <prop model=\"Crate\" x=\"" + std::to_string(i) + ".25\" y=\"0\" z=\"-12.5\" rotation=\"90\"/>\n";
    return lines;
}

// What includes hold counts the nodes that stay in the tree (and the bytes kept of
// files read again), not every node that reading gives: each include reads its file
// where it stands, a selection keeps only the nodes it takes, and the rest of the
// file's tree is let go. The real cases that compiled before fit: one include of a
// 135 MiB file, eleven distinct 12 MB files, thirteen includes of one, thirty
// selections from one, a 42 KB level included 3,500 times, here scaled to a 256th
// within 4 MiB (and 2 MiB of files read again).
TEST_F(XmlIncludeTest, TheLargeCasesFitInWhatIncludesMayHold) {
    write("root/huge.xml", "<level>\n" + prop_lines(8'400) + "</level>\n");  // 540 KiB
    write("root/big.xml", "<level>\n" + prop_lines(750) + "</level>\n");     // 47 KiB
    std::string sections;
    for (int section = 0; section < 30; ++section)
        sections += "<s" + std::to_string(section) + ">\n" + prop_lines(25) + "</s" + std::to_string(section) + ">\n";
    write("root/sections.xml", "<level>\n" + sections + "</level>\n");  // 47 KiB
    write("root/small.xml", "<level>\n" + prop_lines(3) + "</level>\n");
    std::string distinct;
    for (int file = 0; file < 11; ++file) {
        const std::string name = "big" + std::to_string(file) + ".xml";
        write("root/" + name, "<level>\n" + prop_lines(750) + "</level>\n");
        distinct += "<xi:include href='" + name + "'/>\n";
    }
    std::string selections;
    for (int section = 0; section < 30; ++section)
        selections += "<xi:include href='sections.xml#xpointer(/level/s" + std::to_string(section) + "/*)'/>\n";
    write("root/once_huge.xml", "<t><xi:include href='huge.xml'/></t>");
    write("root/eleven.xml", "<t>" + distinct + "</t>");
    write("root/thirteen.xml", "<t>" + test_support::include_lines("big.xml", 13) + "</t>");
    write("root/thirty.xml", "<t>" + selections + "</t>");
    write("root/many.xml", "<t>" + test_support::include_lines("small.xml", 3'500) + "</t>");
    write("root/too_many.xml", "<t>" + test_support::include_lines("big.xml", 23) + "</t>");
    const ost::XMLExpansionLimits limits{.include_mib = 4, .read_again_mib = 2};
    expect_errors(limits, {
        {"once_huge.xml", "no error"},
        {"eleven.xml", "no error"},
        {"thirteen.xml", "no error"},
        {"thirty.xml", "no error"},
        {"many.xml", "no error"},
        // What stays past the bound still stops the parse, inside the file that passes it.
        {"too_many.xml", "big.xml ("},
    });
    EXPECT_TRUE(error_of("too_many.xml", limits).find("): XML expansion exceeds 4 MiB: big.xml") != std::string::npos);
    // The selections take the sections in order, each one whole.
    XMLDocument document;
    document.set_expansion_limits(limits);
    ASSERT_TRUE(document.parse_from_file("thirty.xml"));
    EXPECT_EQ(document.root().num_children(), 30 * 25);
    EXPECT_EQ(document.root().child(30 * 25 - 1)->parameter("x"), "24.25");
}

// Each include reads its file where it stands, under the macros in scope there, and
// every reading after the file's first costs its whole size, comments and all:
// otherwise a few padded files, each including the next twice, would be read for
// minutes.
TEST_F(XmlIncludeTest, EachReadingOfAFileAfterItsFirstCostsItsSize) {
    const std::string padding = "<!--" + std::string(400 * 1024, 'x') + "-->";
    write("root/uses.xml", "<p>" + padding + "<v n=\"@m\"/></p>");
    // `count` includes of uses.xml, each under a macro m of its own or all under one.
    const auto includes = [](int count, bool macro_changes) {
        std::string text = "<t>";
        for (int i = 0; i < count; ++i) {
            if (i == 0 || macro_changes) text += "<xdefine name='m' value='" + std::to_string(i) + "'/>";
            text += "<xi:include href='uses.xml'/>\n";
        }
        return text + "</t>";
    };
    write("root/three.xml", includes(3, true));
    write("root/four.xml", includes(4, true));
    write("root/same.xml", includes(20, false));
    expect_errors({.read_again_mib = 1}, {
        {"three.xml", "no error"},
        {"four.xml", "four.xml (4): XML expansion exceeds 1 MiB: uses.xml"},
        {"same.xml", "same.xml (4): XML expansion exceeds 1 MiB: uses.xml"},
    });
    EXPECT_EQ(parse("three.xml"), "t[#@m;v(n=0);#@m;v(n=1);#@m;v(n=2)]");
}

// A file included where reading it nests too deep fails there, whatever an include
// of it elsewhere gave, and whatever binary form it has.
TEST_F(XmlIncludeTest, AFileIncludedAgainWhereItNestsTooDeepFailsThere) {
    // n.xml holds 9,998 nested elements below its root: at the top of a file they end
    // at the nesting bound, two elements deeper they pass it.
    std::string nested;
    for (int i = 0; i < 9'998; ++i) nested += "<e>";
    for (int i = 0; i < 9'998; ++i) nested += "</e>";
    write("root/n.xml", "<n>" + nested + "</n>");
    write("root/nested.xml", "<t><xi:include href='n.xml'/>\n<a><b><xi:include href='n.xml'/></b></a></t>");
    // u0.xml to u99.xml each include the next: from u1.xml the chain fits the bound of
    // files open, from u0.xml it is one file too long.
    for (int i = 0; i < 99; ++i)
        write("root/u" + std::to_string(i) + ".xml", "<u><xi:include href='u" + std::to_string(i + 1) + ".xml'/></u>");
    write("root/u99.xml", "<u><x/></u>");
    write("root/chain.xml", "<t><xi:include href='u1.xml'/>\n<xi:include href='u0.xml'/></t>");
    const std::string nested_error = error_of("nested.xml");
    EXPECT_TRUE(nested_error.starts_with("n.xml (1): Nesting too deep")) << nested_error;
    const std::string chain_error = error_of("chain.xml");
    EXPECT_TRUE(chain_error.starts_with("u98.xml (1): Include nesting too deep: u99.xml")) << chain_error;
    // A binary form of n.xml, which holds what the file gives alone, gives way to the
    // text where the text would nest too deep.
    ost::xml_write_binary_forms = true;
    const bool compiled = XMLDocument().parse_from_file("n.xml");
    ost::xml_write_binary_forms = false;
    ASSERT_TRUE(compiled);
    ASSERT_TRUE(std::filesystem::exists(root_ / "root/n.xmb"));
    EXPECT_EQ(error_of("nested.xml"), nested_error);
}

TEST_F(XmlIncludeTest, IncludedFilesDrawOnTheMacroBudgetOfTheWholeParse) {
    // Each include expands 100 KiB of macros: twelve together pass 1 MiB.
    std::string definitions = "<m><xdefine name='k' value='" + std::string(1024, 'k') + "'/><xdefine name='big' value='";
    for (int copy = 0; copy < 100; ++copy) definitions += "@k";
    write("root/m.xml", definitions + "'/></m>");
    std::string text = "<top>";
    for (int copy = 0; copy < 12; ++copy) text += "<xi:include href='m.xml'/>";
    write("root/top.xml", text + "</top>");
    for (const auto& [limit, expected] :
         std::vector<std::pair<std::size_t, std::string>>{{1, "m.xml (1): XML expansion exceeds 1 MiB: m.xml"},
                                                          {2, "no error"}}) {
        XMLDocument document;
        document.set_expansion_limits({.macro_output_mib = limit});
        std::string error = "no error";
        try {
            document.parse_from_file("top.xml");
        } catch (const std::runtime_error& caught) {
            error = caught.what();
        }
        EXPECT_TRUE(error.starts_with(expected)) << limit << ": " << error;
    }
}

// The bound counts all that a parse holds: the macros that includes define, the names
// that they add to the run's table of names, and the macro names that their references
// asked for, beside the nodes. A file of large macro bodies reached through several hard
// links, or files of distinct long element, parameter or referenced macro names, end at
// the bound as nodes would.
TEST_F(XmlIncludeTest, MacrosAndNamesCountTowardsWhatIncludesMayHold) {
    // 1 MiB of macro bodies, reached under four names.
    std::string definitions = "<d>";
    for (int i = 0; i < 100; ++i)
        definitions += "<xdefine name='m" + std::to_string(i) + "'>" + std::string(10 * 1024, 'b') + "</xdefine>";
    write("root/defs.xml", definitions + "</d>");
    std::string links;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "l" + std::to_string(i) + ".xml";
        std::filesystem::create_hard_link(root_ / "root/defs.xml", root_ / "root" / name);
        links += "<xi:include href='" + name + "'/>";
    }
    write("root/two_links.xml", "<t><xi:include href='l0.xml'/><xi:include href='l1.xml'/></t>");
    write("root/four_links.xml", "<t>" + links + "</t>");
    // Four files, each of 1 MiB of distinct names of 1,000 bytes: as elements, and as
    // parameters. Names new to this process, so that each one adds to its table (which
    // keeps them for the run: a later parse of the same files adds nothing).
    const std::string run = std::to_string(std::random_device()());
    const auto long_name = [&](char kind, int file, int i) {
        std::string name = kind + run + "_" + std::to_string(file) + "_" + std::to_string(i) + "_";
        name.resize(1000, 'x');
        return name;
    };
    std::string element_files;
    std::string parameter_files;
    // And references to distinct macro names that no macro bears, which the parse
    // remembers for each file, in content that an include leaves out.
    std::string reference_files;
    for (int file = 0; file < 4; ++file) {
        std::string elements = "<e>";
        std::string parameters = "<p>";
        std::string references = "<r><xi:include href='gone.xml'><x>";
        for (int i = 0; i < 1024; ++i) {
            elements += "<" + long_name('e', file, i) + "/>";
            parameters += "<a " + long_name('p', file, i) + "='1'/>";
            references += "@" + long_name('r', file, i) + " ";
        }
        const std::string number = std::to_string(file);
        write("root/e" + number + ".xml", elements + "</e>");
        write("root/p" + number + ".xml", parameters + "</p>");
        write("root/r" + number + ".xml", references + "</x></xi:include></r>");
        element_files += "<xi:include href='e" + number + ".xml'/>";
        parameter_files += "<xi:include href='p" + number + ".xml'/>";
        reference_files += "<xi:include href='r" + number + ".xml'/>";
    }
    write("root/one_element_file.xml", "<t><xi:include href='e0.xml'/></t>");
    write("root/element_files.xml", "<t>" + element_files + "</t>");
    write("root/parameter_files.xml", "<t>" + parameter_files + "</t>");
    write("root/one_reference_file.xml", "<t><xi:include href='r0.xml'/></t>");
    write("root/reference_files.xml", "<t>" + reference_files + "</t>");
    const ost::XMLExpansionLimits limits{.include_mib = 4};
    for (const auto& [path, within] : std::vector<std::pair<std::string, bool>>{{"two_links.xml", true},
                                                                                {"four_links.xml", false},
                                                                                {"parameter_files.xml", false},
                                                                                {"element_files.xml", false},
                                                                                {"one_element_file.xml", true},
                                                                                {"reference_files.xml", false},
                                                                                {"one_reference_file.xml", true}}) {
        const std::string error = error_of(path, limits);
        if (within)
            EXPECT_EQ(error, "no error") << path;
        else
            EXPECT_NE(error.find("): XML expansion exceeds 4 MiB: "), std::string::npos) << path << ": " << error;
    }
}

// The processor time that `work` takes in this process, the least of three runs: the
// growth of a cost is told by the ratio of two sizes, which the speed of the machine
// does not change.
double least_processor_seconds(const std::function<void()>& work) {
    double least = 0;
    for (int run = 0; run < 3; ++run) {
        rusage before{};
        rusage after{};
        ::getrusage(RUSAGE_SELF, &before);
        work();
        ::getrusage(RUSAGE_SELF, &after);
        const double seconds = static_cast<double>(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                               static_cast<double>(after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6;
        least = run == 0 ? seconds : std::min(least, seconds);
    }
    return least;
}

// Include elements with content that the parse leaves out, among many macro
// definitions of an included file: four times the input costs about four times the
// time, not sixteen.
TEST_F(XmlIncludeTest, IncludeElementsLeftOutCostTimeInProportion) {
    const auto seconds_for = [&](int definitions) {
        std::string text = "<i>";
        for (int i = 0; i < definitions; ++i) text += "<xdefine name='d" + std::to_string(i) + "' value='v'/>";
        for (int i = 0; i < definitions / 2; ++i) text += "<xi:include href='gone.xml'><x/></xi:include>";
        const std::string name = "i" + std::to_string(definitions) + ".xml";
        write("root/" + name, text + "</i>");
        write("root/top.xml", "<t><xi:include href='" + name + "'/></t>");
        return least_processor_seconds([] { EXPECT_EQ(XMLDocument().parse_from_file("top.xml"), true); });
    };
    const double small = seconds_for(10'000);
    const double large = seconds_for(40'000);
    EXPECT_LT(large, 8 * std::max(small, 0.001)) << small << " s, then " << large << " s";
}

// A second compile of a file that includes many distinct files, one in ten of them
// with a binary form that its newer text makes stale, which the compile writes again
// beside the others that it reads: four times the files cost about four times the
// processor time, not sixteen.
TEST_F(XmlIncludeTest, BinaryFormsWrittenAgainCostTimeInProportion) {
    std::time_t touched = std::time(nullptr);
    const auto seconds_for = [&](int files) {
        const std::string folder = "root/f" + std::to_string(files);
        std::string includes;
        for (int i = 0; i < files; ++i) {
            const std::string name = "x" + std::to_string(i) + ".xml";
            write(folder + "/" + name, "<x><y n='" + std::to_string(i) + "'/></x>");
            includes += "<xi:include href='f" + std::to_string(files) + "/" + name + "'/>";
        }
        write("root/top.xml", "<t>" + includes + "</t>");
        ost::xml_write_binary_forms = true;
        EXPECT_TRUE(XMLDocument().parse_text_from_file("top.xml"));
        const double seconds = least_processor_seconds([&] {
            touched += 10;
            const timespec times[2] = {{touched, 0}, {touched, 0}};
            for (int i = 0; i < files; i += 10) {
                const std::filesystem::path text = root_ / folder / ("x" + std::to_string(i) + ".xml");
                ASSERT_EQ(::utimensat(AT_FDCWD, text.c_str(), times, 0), 0);
            }
            EXPECT_TRUE(XMLDocument().parse_text_from_file("top.xml"));
        });
        ost::xml_write_binary_forms = false;
        return seconds;
    };
    const double small = seconds_for(5'000);
    const double large = seconds_for(20'000);
    EXPECT_LT(large, 7 * std::max(small, 0.001)) << small << " s, then " << large << " s";
}

TEST(XmlResolveHrefTest, PathsRelativeToTheDocument) {
    const struct {
        const char* document;
        const char* href;
        const char* path;
    } cases[] = {
        {"data/levels/a.xml", "../common/defs.xml", "data\\common\\defs.xml"},
        {"data/levels/a.xml", "/x.xml", "x.xml"},
        {"data/levels/a.xml", "\\Sub\\X.xml", "sub\\x.xml"},
        {"data/levels/a.xml", "f.xml#xpointer(/R/*)", "data\\levels\\f.xml#xpointer(/R/*)"},
        {"data/levels/a.xml", "..foo/b.xml", "data\\levels\\..foo\\b.xml"},
        {"data/levels/a.xml", "./y/./z.xml", "data\\levels\\y\\z.xml"},
        {"data/levels/a.xml", "y/../z.xml", "data\\levels\\z.xml"},
        {"data/levels/a.xml", "x/../../../../etc/passwd", "..\\etc\\passwd"},
        {"data/levels/a.xml", "x/../../../etc/passwd", "etc\\passwd"},
        // Each leading ".." leaves a folder, down to the root, where the base stays.
        {"data/a.xml", "../x.xml", "x.xml"},
        {"data/a.xml", "../b/x.xml#xpointer(/r/*)", "b\\x.xml#xpointer(/r/*)"},
        {"data/levels/a.xml", "../../b.xml", "b.xml"},
        {"data/levels/a.xml", "../../../../b.xml", "b.xml"},
        {"a.xml", "../x.xml", "x.xml"},
    };
    for (const auto& c : cases) {
        XMLDocument document;
        document.set_path(c.document);
        EXPECT_EQ(document.resolve_href(c.href), c.path) << c.document << " + " << c.href;
    }
}

}  // namespace
