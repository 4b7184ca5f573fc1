/*
 * Tests an XML node tree model and its helpers. Helpers build trees by appending heap-allocated
 * nodes to a parent, and the tests then check child access, parameters, child iteration by kind
 * mask, XPath-style selection, deep-tree handling, copy and move semantics, and destroy hooks for
 * binding handles. Other tests cover document path canonicalisation, included-file sets, the
 * start-up values of global settings, and the interning of engine name constants. The destroy hook
 * is global: its test installs the hook before its nodes are destroyed and removes it afterwards,
 * so other tests never call it.
 */
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrelx/utility/name_constants.h"
#include "ostrelx/utility/xml.h"

namespace {

using ost::Symbol;
using ost::XMLDocument;
using ost::XMLNode;

// Hands ownership of the new node to the parent and returns a reference to it, so calls can nest
// to build grandchildren (as in delete_children's test). The self-assignment test shows that
// appending leaves the child's parent link null.
XMLNode& add_element(XMLNode& parent, const char* name) {
    auto node = std::make_unique<XMLNode>();
    node->set_kind(XMLNode::element);
    node->set_name(Symbol(name));
    return parent.append_child(std::move(node));
}

// Text nodes carry characters instead of a name; their name() reads as "#text".
XMLNode& add_text(XMLNode& parent, const char* characters) {
    auto node = std::make_unique<XMLNode>();
    node->set_kind(XMLNode::text);
    node->set_characters(characters);
    return parent.append_child(std::move(node));
}

XMLNode& add_macro_definition(XMLNode& parent, const char* macro_name) {
    auto node = std::make_unique<XMLNode>();
    node->set_kind(XMLNode::macro_definition);
    node->set_name(ost::names::xml().xdefine);
    node->macro().name = macro_name;
    return parent.append_child(std::move(node));
}

// Turns an existing node into an element in place, for roots that live on the stack and are never
// appended.
void make_element(XMLNode& node, const char* name) {
    node.set_kind(XMLNode::element);
    node.set_name(Symbol(name));
}

// The names of the nodes, in order.
std::vector<std::string> names_of(const std::vector<XMLNode*>& nodes) {
    // Uses name(), so a text node would show up as "#text".
    std::vector<std::string> names;
    for (const XMLNode* node : nodes) names.push_back(node->name());
    return names;
}

// Checks that `copy` has the shape and contents of `original` in other nodes and,
// with `linked`, that every parent link of the copy points into the copy.
void expect_same_tree(const XMLNode& copy, const XMLNode& original, bool linked = true) {
    EXPECT_EQ(copy.kind(), original.kind());
    EXPECT_EQ(copy.line(), original.line());
    EXPECT_EQ(copy.name_symbol(), original.name_symbol());
    EXPECT_EQ(copy.characters(), original.characters());
    EXPECT_EQ(copy.parameters(), original.parameters());
    EXPECT_EQ(copy.file(), original.file());
    // ASSERT returns from this call on a count mismatch, so the loop never indexes past the
    // shorter child list.
    ASSERT_EQ(copy.num_children(), original.num_children());
    for (int i = 0; i < copy.num_children(); ++i) {
        if (linked) {
            EXPECT_EQ(copy.child(i)->parent(), &copy);
        }
        EXPECT_NE(copy.child(i), original.child(i));
        expect_same_tree(*copy.child(i), *original.child(i), linked);
    }
}

// Kind 0 sets no kind bit, so a default node matches none of the iterator masks.
TEST(XmlNode, DefaultNodeIsEmpty) {
    const XMLNode node;
    EXPECT_EQ(node.kind(), 0u);
    EXPECT_EQ(node.line(), 0);
    EXPECT_EQ(node.name_symbol(), Symbol());
    EXPECT_EQ(node.num_children(), 0);
    EXPECT_EQ(node.parent(), nullptr);
    EXPECT_TRUE(node.file().empty());
    EXPECT_TRUE(node.parameters().empty());
}

// Out-of-range indexes, both negative and equal to num_children, return null rather than failing.
// Text and macro definition children are counted like elements.
TEST(XmlNode, ChildIndexOutsideTheListGivesNull) {
    XMLNode root;
    make_element(root, "root");
    add_element(root, "a");
    add_text(root, "t");
    add_macro_definition(root, "@m");
    EXPECT_EQ(root.num_children(), 3);  // text and macro definitions count too
    EXPECT_EQ(root.child(-1), nullptr);
    EXPECT_EQ(root.child(3), nullptr);
    EXPECT_NE(root.child(2), nullptr);
}

TEST(XmlNode, TextNodeNameReadsAsHashText) {
    XMLNode root;
    make_element(root, "root");
    XMLNode& text = add_text(root, "hello");
    EXPECT_EQ(text.name(), "#text");
    EXPECT_EQ(text.characters(), "hello");
    EXPECT_EQ(root.name(), "root");
}

// parameter_ref appends a key on its first use and returns the existing slot for a repeat. For x,
// y, x the order therefore stays x, y while x ends with "3".
TEST(XmlNode, RepeatedParameterKeepsFirstPositionAndLastValue) {
    // What the parser stores for <a x="1" y="2" x="3"/>.
    XMLNode node;
    make_element(node, "a");
    node.parameter_ref(Symbol("x")) = "1";
    node.parameter_ref(Symbol("y")) = "2";
    node.parameter_ref(Symbol("x")) = "3";
    const std::vector<XMLNode::Parameter> expected{{Symbol("x"), "3"}, {Symbol("y"), "2"}};
    EXPECT_EQ(node.parameters(), expected);
    EXPECT_TRUE(node.has_parameter("x"));
    EXPECT_EQ(node.parameter("y"), "2");
}

// A missing key returns a reference to one shared empty string, checked here by address. The
// overload with a fallback returns that fallback object itself, so the fallback must outlive the
// reference.
TEST(XmlNode, MissingParameterGivesSharedEmptyValueOrDefault) {
    XMLNode node;
    make_element(node, "a");
    node.parameter_ref(Symbol("x")) = "1";
    EXPECT_FALSE(node.has_parameter("zz"));
    EXPECT_EQ(&node.parameter("zz"), &ost::xml_empty_value());
    EXPECT_TRUE(ost::xml_empty_value().empty());
    const std::string fallback = "fallback";
    EXPECT_EQ(&node.parameter(Symbol("zz"), fallback), &fallback);
    EXPECT_EQ(node.parameter(Symbol("x"), fallback), "1");
}

// The children are, by position, t1, a, @m, t2, b, t3. position() is the index in the full child
// list, not the count of matches, so the element mask gives 1 and 4. A zero mask accepts nothing.
TEST(XmlNode, ChildIteratorVisitsOnlyKindsInTheMask) {
    XMLNode root;
    make_element(root, "root");
    add_text(root, "t1");
    add_element(root, "a");
    add_macro_definition(root, "@m");
    add_text(root, "t2");
    add_element(root, "b");
    add_text(root, "t3");

    struct Case {
        std::uint32_t mask;
        std::vector<int> positions;
    };
    const Case cases[] = {
        {XMLNode::element, {1, 4}},
        {XMLNode::text, {0, 3, 5}},
        {XMLNode::element | XMLNode::macro_definition, {1, 2, 4}},
        {XMLNode::element | XMLNode::text | XMLNode::macro_definition, {0, 1, 2, 3, 4, 5}},
        {0, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> seen;
        for (auto it = root.begin_children(c.mask); it != root.end_children(); ++it) {
            seen.push_back(static_cast<int>(it.position()));
        }
        EXPECT_EQ(seen, c.positions) << "mask " << c.mask;
    }
    // Starting past the last accepted child gives the end.
    EXPECT_TRUE(XMLNode::ChildIterator(root, 5, XMLNode::element).at_end());
}

// The grandchild b is owned by a, so it is deleted along with a.
TEST(XmlNode, DeleteChildrenEmptiesTheList) {
    XMLNode root;
    make_element(root, "root");
    add_element(add_element(root, "a"), "b");
    root.delete_children();
    EXPECT_EQ(root.num_children(), 0);
}

// <root><a><i/>t<i/></a><b/><a><i/></a></root>
class XPathTest : public ::testing::Test {
protected:
    // Besides the shape noted above the class, root also holds a text "between" and a macro
    // definition between b and the second a. Each i carries n = 1, 2 or 3 in document order.
    void SetUp() override {
        make_element(root, "root");
        XMLNode& a1 = add_element(root, "a");
        add_element(a1, "i").parameter_ref(Symbol("n")) = "1";
        add_text(a1, "t");
        add_element(a1, "i").parameter_ref(Symbol("n")) = "2";
        add_element(root, "b");
        add_text(root, "between");
        add_macro_definition(root, "@m");
        XMLNode& a2 = add_element(root, "a");
        add_element(a2, "i").parameter_ref(Symbol("n")) = "3";
    }

    // Starts from an empty vector, because gather_xpath_nodes appends to what it is given.
    std::vector<XMLNode*> gather(const char* path) {
        std::vector<XMLNode*> out;
        ost::gather_xpath_nodes(root, path, out);
        return out;
    }

    XMLNode root;
};

TEST_F(XPathTest, SelectsByPath) {
    struct Case {
        const char* path;
        std::vector<std::string> names;
    };
    // The cases show these rules: trailing slashes are ignored; "*" matches elements and macro
    // definitions but not text; "#text" matches nothing; paths must start with "/"; names are
    // case-sensitive; "" and "/" select nothing.
    const Case cases[] = {
        {"/root", {"root"}},
        {"/root/", {"root"}},
        {"/root/*", {"a", "b", "xdefine", "a"}},  // no text children
        {"/root/a/i", {"i", "i", "i"}},
        {"/root/a/", {"a", "a"}},
        {"/root/a//", {"a", "a"}},
        {"/root/*/i", {"i", "i", "i"}},
        {"/root/b/i", {}},
        {"/root/#text", {}},
        {"root/a", {}},
        {"/other/a", {}},
        {"/Root", {}},
        {"", {}},
        {"/", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(names_of(gather(c.path)), c.names) << c.path;
}

// The n values show the i children of the first a come before the one under the second a.
TEST_F(XPathTest, SelectionIsInDocumentOrder) {
    std::vector<std::string> values;
    for (XMLNode* node : gather("/root/a/i")) values.push_back(node->parameter("n"));
    EXPECT_EQ(values, (std::vector<std::string>{"1", "2", "3"}));
}

// The second call adds after the first call's results rather than replacing them.
TEST_F(XPathTest, CallsAccumulateInTheSameVector) {
    std::vector<XMLNode*> out;
    ost::gather_xpath_nodes(root, "/root/b", out);
    ost::gather_xpath_nodes(root, "/root/a", out);
    EXPECT_EQ(names_of(out), (std::vector<std::string>{"b", "a", "a"}));
}

// The tree has 200001 levels and the path has one "/n" segment per level, so only the bottom node
// matches.
TEST(XmlDeepPath, SelectsAtTheBottomOfATreeDeeperThanAStackHoldsFramesFor) {
    XMLNode root;
    make_element(root, "n");
    XMLNode* deepest = &root;
    std::string path = "/n";
    for (int i = 0; i < 200000; ++i) {
        deepest = &add_element(*deepest, "n");
        path += "/n";
    }
    std::vector<XMLNode*> out;
    ost::gather_xpath_nodes(root, path, out);
    EXPECT_EQ(out, std::vector<XMLNode*>{deepest});
    // Tears the 200000-level chain down explicitly before root goes out of scope.
    root.delete_children();
}

// A three-level tree with parameters, text and a macro definition.
void build_three_levels(XMLNode& root) {
    make_element(root, "root");
    root.set_file("data\\x.xml");
    root.set_line(1);
    root.parameter_ref(Symbol("v")) = "1";
    XMLNode& a = add_element(root, "a");
    a.set_line(2);
    XMLNode& b = add_element(a, "b");
    b.parameter_ref(Symbol("w")) = "deep";
    add_text(b, "leaf");
    add_text(a, "mid");
    add_macro_definition(root, "@m").macro().body_text = "body";
}

// A handout counts its copies' users in batches: every copy keeps the name alive on
// its own, before and after the handout ends, across more than one batch.
TEST(XmlFileName, HandoutCopiesOutliveTheHandout) {
    // Takes 10000 copies, then erases all but the last, after the handout itself has ended, so the
    // surviving copy must hold the name alone.
    std::vector<ost::XMLFileName> copies;
    {
        ost::XMLFileName::Handout handout(ost::XMLFileName("Data/Level.xml"));
        for (int i = 0; i < 10000; ++i) copies.push_back(handout.next());
    }
    copies.erase(copies.begin(), copies.begin() + 9999);
    EXPECT_EQ(copies.back().text(), "Data/Level.xml");

    // A handout of a default name hands out copies whose text is "".
    ost::XMLFileName::Handout of_nothing{ost::XMLFileName()};
    EXPECT_EQ(of_nothing.next().text(), "");
}

// The assignment target already has a child, "stale"; the equal child counts in expect_same_tree
// show the stale child was replaced, not kept.
TEST(XmlNodeCopy, CopiesEveryLevelAndLinksParents) {
    XMLNode original;
    build_three_levels(original);

    const XMLNode constructed(original);
    expect_same_tree(constructed, original);

    XMLNode assigned;
    make_element(assigned, "old");
    add_element(assigned, "stale");
    assigned = original;
    expect_same_tree(assigned, original);
}

// child(1) is the macro definition. Its copy gets a default XMLMacro while the original keeps its
// body.
TEST(XmlNodeCopy, MacroOfADefinitionIsNotCopied) {
    XMLNode original;
    build_three_levels(original);
    const XMLNode copy(original);
    const XMLNode& definition = *copy.child(1);
    EXPECT_EQ(definition.kind(), XMLNode::macro_definition);
    EXPECT_EQ(definition.macro(), ost::XMLMacro());
    EXPECT_EQ(original.child(1)->macro().body_text, "body");
}

// The first child's pointer is unchanged afterwards, so self-assignment neither rebuilds nor
// reallocates the children.
TEST(XmlNodeCopy, SelfAssignmentChangesNothing) {
    XMLNode node;
    build_three_levels(node);
    const XMLNode before(node);
    XMLNode* const first_child = node.child(0);
    XMLNode& same = node;
    node = same;
    expect_same_tree(node, before, false);  // a hand-built tree has no parent links
    EXPECT_EQ(node.child(0)->parent(), nullptr);
    EXPECT_EQ(node.child(0), first_child);
}

// Copying b into root must read b before root's children, which own b, are replaced. The result
// has b's parameter and its one text child, and that child is linked to the new parent.
TEST(XmlNodeCopy, AssignmentFromADescendantIsSafe) {
    // The source lies inside the children that the assignment replaces.
    XMLNode node;
    build_three_levels(node);
    node = *node.child(0)->child(0);  // root becomes a copy of b
    EXPECT_EQ(node.name(), "b");
    EXPECT_EQ(node.parameter("w"), "deep");
    ASSERT_EQ(node.num_children(), 1);
    EXPECT_EQ(node.child(0)->characters(), "leaf");
    EXPECT_EQ(node.child(0)->parent(), &node);

    XMLNode moved;
    build_three_levels(moved);
    moved = std::move(*moved.child(0));  // moving from a child is safe too
    EXPECT_EQ(moved.name(), "a");
    ASSERT_EQ(moved.num_children(), 2);
    EXPECT_EQ(moved.child(0)->name(), "b");
}

// Builds 200000 levels below root.
TEST(XmlNodeCopy, VeryDeepTreesCopyAndDestroyWithoutRecursion) {
    // Far deeper than any thread stack would take one frame per level for.
    XMLNode root;
    make_element(root, "n");
    XMLNode* deepest = &root;
    for (int i = 0; i < 200000; ++i) deepest = &add_element(*deepest, "n");
    deepest->parameter_ref(Symbol("bottom")) = "yes";

    // The walk starts at the copy's root as level 0, so reaching the bottom node gives depth
    // 200000. Each step also checks that the copied parent link points one level up.
    XMLNode copy(root);
    const XMLNode* node = &copy;
    int depth = 0;
    while (node->num_children() == 1) {
        EXPECT_EQ(node->child(0)->parent(), node);
        node = node->child(0);
        ++depth;
    }
    EXPECT_EQ(depth, 200000);
    EXPECT_EQ(node->parameter("bottom"), "yes");
    // Assigns from the child at depth 1, whose subtree the assignment replaces.
    copy = *copy.child(0);  // from a descendant, deep below
    root.delete_children();
}

// Moving a default node into the macro definition clears both its kind and its macro, not just the
// tree fields.
TEST(XmlNodeCopy, MoveAssignmentResetsCompletely) {
    XMLNode node;
    build_three_levels(node);
    XMLNode& definition = *node.child(1);
    definition = XMLNode();
    EXPECT_EQ(definition.kind(), 0u);
    EXPECT_EQ(definition.macro(), ost::XMLMacro());
}

// The vector is static so that the capture-free lambda can reach it. Only root (3) and a (7) have
// handles, so b adds nothing; copies start without handles, so destroying the copy adds nothing
// either. The expected order {3, 7} reports the parent before its child.
TEST(XmlNodeBinding, DestroyHookSeesNodesWithAHandle) {
    static std::vector<std::int32_t> destroyed;
    destroyed.clear();
    XMLNode::set_destroy_hook(XMLNode::script_binding,
                              [](XMLNode&, std::int32_t handle) { destroyed.push_back(handle); });
    {
        XMLNode root;
        make_element(root, "root");
        add_element(root, "a").set_binding_handle(XMLNode::script_binding, 7);
        add_element(root, "b");
        root.set_binding_handle(XMLNode::script_binding, 3);
        const XMLNode copy(root);  // copies start without handles
        EXPECT_EQ(copy.child(0)->binding_handle(XMLNode::script_binding), XMLNode::no_binding_handle);
    }
    // Removing the hook keeps later tests from writing to the vector.
    XMLNode::set_destroy_hook(XMLNode::script_binding, nullptr);
    EXPECT_EQ(destroyed, (std::vector<std::int32_t>{3, 7}));
}

// share_macros makes a document use another document's table, seen by address, and it then no
// longer owns a table of its own.
TEST(XmlDocument, NewDocumentOwnsAnEmptyMacroTable) {
    XMLDocument document;
    EXPECT_TRUE(document.owns_macros());
    EXPECT_TRUE(document.macros().macros.empty());
    EXPECT_EQ(document.root().kind(), 0u);
    EXPECT_TRUE(document.path().empty());

    XMLDocument included;
    included.share_macros(document.macros());
    EXPECT_FALSE(included.owns_macros());
    EXPECT_EQ(&included.macros(), &document.macros());
}

// The canonical form is lower-cased, uses backslashes, drops leading and doubled separators, and
// ends the directory with a backslash. path() keeps the text as it was given.
TEST(XmlDocument, SetPathSplitsTheCanonicalForm) {
    struct Case {
        const char* path;
        const char* directory;
        const char* file_name;
    };
    const Case cases[] = {
        {"Data/Levels/A.XML", "data\\levels\\", "a.xml"},
        {"/data//b.xml", "data\\", "b.xml"},
        {"top.xml", "", "top.xml"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        XMLDocument document;
        document.set_path(c.path);
        EXPECT_EQ(document.path(), c.path);
        EXPECT_EQ(document.directory(), c.directory) << c.path;
        EXPECT_EQ(document.file_name(), c.file_name) << c.path;
    }
}

// Both spellings canonicalise to "common\\defs.xml", so the set keeps one. Adding a document
// merges its set into this one.
TEST(XmlDocument, IncludedFilesAreCanonicalAndMerge) {
    XMLDocument inner;
    inner.add_included_file("Common/Defs.xml");
    inner.add_included_file("common\\defs.xml");
    XMLDocument outer;
    outer.add_included_file("/Other.xml");
    outer.add_included_file(inner);
    EXPECT_EQ(outer.included_files(), (std::set<std::string>{"common\\defs.xml", "other.xml"}));
}

// These are globals; the checks hold only if no earlier test in the program changed them.
TEST(XmlSettings, StartUpValues) {
    EXPECT_TRUE(ost::xml_process_includes);
    EXPECT_TRUE(ost::xml_raise_parse_errors);
    EXPECT_TRUE(ost::xml_check_included_files);
    EXPECT_FALSE(ost::xml_write_binary_forms);
    EXPECT_EQ(ost::xmb_version, 1);
}

// --- Name constants -------------------------------------------------------------

TEST(NameConstants, EachConstantIsTheInternedIdOfItsText) {
    const auto texts = ost::names::engine_name_texts();
    const auto ids = ost::names::engine_name_ids();
    ASSERT_EQ(texts.size(), 222u);
    ASSERT_EQ(ids.size(), 222u);
    std::set<std::int32_t> distinct;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(ids[i], ost::SymbolTable::instance().intern(texts[i])) << texts[i];
        distinct.insert(ids[i].id());
    }
    EXPECT_EQ(distinct.size(), 222u);
    EXPECT_EQ(texts.front(), "a");
    EXPECT_EQ(texts.back(), "spawn_rate");
}

TEST(NameConstants, InternedInListOrder) {
    // Ids are issued in order of first interning, and the list is interned in one
    // go, so the names it interned itself hold the top block of consecutive ids among
    // its ids, in list order. A name interned earlier elsewhere keeps a lower id.
    const auto ids = ost::names::engine_name_ids();
    std::vector<std::int32_t> sorted;
    for (const Symbol id : ids) sorted.push_back(id.id());
    std::sort(sorted.begin(), sorted.end());
    // Walks down from the largest id while each neighbour is exactly one less. For sorted ids {4,
    // 10, 11, 12}, block_start ends at 1 and lowest_new is 10.
    std::size_t block_start = sorted.size() - 1;
    while (block_start > 0 && sorted[block_start - 1] == sorted[block_start] - 1) --block_start;
    const std::int32_t lowest_new = sorted[block_start];

    std::vector<std::int32_t> new_in_list_order;
    for (const Symbol id : ids) {
        if (id.id() >= lowest_new) new_in_list_order.push_back(id.id());
    }
    EXPECT_TRUE(std::is_sorted(new_in_list_order.begin(), new_in_list_order.end()));
    // At most 21 of the 222 names may have been interned before the list.
    EXPECT_GT(new_in_list_order.size(), 200u);  // nearly all are new in this program
}

// Fields whose text is a C++ keyword carry a trailing underscore. TYPE and type differ because
// symbols are case-sensitive. The XML name set reuses the engine's symbols for names it shares
// with it.
TEST(NameConstants, FieldsMatchTheirTexts) {
    const auto& names = ost::names::engine();
    EXPECT_EQ(names.a, Symbol("a"));
    EXPECT_EQ(names.default_, Symbol("default"));
    EXPECT_EQ(names.template_, Symbol("template"));
    EXPECT_EQ(names.true_, Symbol("true"));
    EXPECT_EQ(names.spawn_rate, Symbol("spawn_rate"));
    EXPECT_NE(names.TYPE, names.type);
    EXPECT_NE(names.Text, names.text);
    const auto& xml = ost::names::xml();
    EXPECT_EQ(xml.text_node, Symbol("#text"));
    EXPECT_EQ(xml.xdefine, names.xdefine);
    EXPECT_EQ(xml.name, names.name);
    EXPECT_EQ(xml.href, names.href);
}

}  // namespace
