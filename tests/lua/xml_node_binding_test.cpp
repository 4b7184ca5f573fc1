/*
 * Tests the script binding of XML nodes. A small document is parsed, and its root is pushed as the
 * global "root" after the node binding is queued and the state is built. Tests walk the document
 * with the child iterator, read parameters, children and text, call for_each from script and from
 * C++, and check what handles do once the document is destroyed. OwnedDocumentTest instead hands
 * whole documents to Lua through push_xml_document and counts root destructions through a destroy
 * hook. It shows that a document stays alive while any handle to its root, a child or an iterator
 * remains, and that it goes when the state closes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "lua/lua_test_state.h"
#include "ostrelx/lua/lua_errors.h"
#include "ostrelx/lua/xml_node_binding.h"
#include "ostrelx/utility/flavor.h"

using namespace test_support;

namespace {

// A set definition with elements, text runs and a macro definition.
constexpr const char* document_text =
    "<sets version='2' owner='art'>"
    "<set name='ui' size='512'><texture file='a.tga'/><texture file='b.tga'/></set>"
    "text one"
    "<set name='fx' size='256'>glow<texture file='c.tga'/>spark</set>"
    "<xdefine name='m' value='unused'/>"
    "</sets>";

std::unique_ptr<ost::XMLDocument> parse(const char* text) {
    auto document = std::make_unique<ost::XMLDocument>();
    // A fixture that fails to parse throws at setup, so the test fails there instead of with a
    // null document later.
    if (!document->parse_from_string(text)) throw std::runtime_error("fixture does not parse");
    return document;
}

class XMLNodeBindingTest : public ::testing::Test {
protected:
    XMLNodeBindingTest() {
        ost::add_xml_node_lua_binding();
        state_ = std::make_unique<TestLuaState>();
        document_ = parse(document_text);
        ost::push_xml_node(L(), &document_->root());
        lua_setfield(L(), LUA_GLOBALSINDEX, "root");
    }

    std::string error_of(const std::string& code) { return state_->error_of(code); }

    lua_State* L() { return state_->get(); }
    std::string run(const std::string& code) { return state_->run(code); }

    std::unique_ptr<TestLuaState> state_;
    // Declared after state_, so it is destroyed first. The state then closes while the global root
    // still refers to a document that is already gone.
    std::unique_ptr<ost::XMLDocument> document_;
};

TEST_F(XMLNodeBindingTest, AScriptWalksTheDocumentWithTheChildIterator) {
    const char* walk =
        "local out = {}\n"
        "for set in root:children() do\n"
        "  if set:name() == 'set' then\n"
        "    local files = {}\n"
        "    for texture in set:children() do\n"
        "      if texture:name() == 'texture' then files[#files + 1] = texture:parameter('file') end\n"
        "    end\n"
        "    out[#out + 1] = set:parameter('name') .. '=' .. table.concat(files, ',')\n"
        "  else\n"
        "    out[#out + 1] = set:name()\n"
        "  end\n"
        "end\n"
        "return table.concat(out, ' ')";
    // Of root's four children, the fourth is the xdefine element. Its name is read from the C++
    // node rather than written out in the expected string.
    EXPECT_EQ(run(walk), "ui=a.tga,b.tga #text fx=c.tga " + document_->root().child(3)->name());
}

TEST_F(XMLNodeBindingTest, MethodsReadNamesParametersChildrenAndText) {
    // Children are numbered from 0, and -1, 4 and 2^40 all give nil. A missing parameter reads as
    // an empty string, not nil. child_vector() has two entries where num_children() counts four.
    // root:data() joins the text found beneath it: "text one", then "glow" and "spark".
    const std::pair<const char*, std::string> cases[] = {
        {"return root:name()", "sets"},
        {"return root:parameter('owner')", "art"},
        {"return root:parameter('missing')", ""},
        {"return root:has_parameter('version')", "true"},
        {"return root:has_parameter('missing')", "false"},
        {"return root:num_children()", "4"},
        {"return root:child(0):parameter('name')", "ui"},
        {"return root:child(1):name()", "#text"},
        {"return root:child(-1)", "nil"},
        {"return root:child(4)", "nil"},
        {"return root:child(2^40)", "nil"},
        {"return #root:child_vector()", "2"},
        {"return root:child_vector()[2]:parameter('size')", "256"},
        {"local m = root:parameter_map() return m.version .. m.owner", "2art"},
        {"return root:child(2):data()", "glowspark"},
        {"return root:child(1):data(true)", "text one"},
        {"return root:data()", "text oneglowspark"},
        {"return root:file()", document_->root().file()},
        {"return root:child(0):line()", "1"},
        {"return root.type_name", "XMLNode"},
        {"return getmetatable(root) == XMLNode and XMLNode == __classes.XMLNode", "true"},
    };
    for (const auto& [code, result] : cases) EXPECT_EQ(run(code), result) << code;
}

TEST_F(XMLNodeBindingTest, ForEachCallsTheFunctionForEachChildOfThatName) {
    EXPECT_EQ(run("local n = {} root:for_each('set', function(s) n[#n + 1] = s:parameter('name') end) "
                  "return table.concat(n, ',')"),
              "ui,fx");
    // '#text' is the name of text nodes, so for_each finds root's one text child.
    EXPECT_EQ(run("local n = 0 root:for_each('#text', function() n = n + 1 end) return n"), "1");
    EXPECT_EQ(run("local n = 0 root:for_each('nothing', function() n = n + 1 end) return n"), "0");
    EXPECT_EQ(error_of("root:for_each('set')"), "script.lua:1: bad argument #2 to 'for_each' (function expected, got no value)");
}

TEST_F(XMLNodeBindingTest, AnErrorInsideForEachEndsTheWalk) {
    // From a script: the error reaches the script's protected call.
    EXPECT_NE(error_of("root:for_each('set', function(s) error('stop here') end)").find("stop here"),
              std::string::npos);
    // From engine code: LuaRuntimeError, with the stack as it was.
    run("function failing(s) error('stop at ' .. s:parameter('name')) end");
    lua_getfield(L(), LUA_GLOBALSINDEX, "failing");
    const int top = lua_gettop(L());
    // The comma expression pushes the root node and yields -1, so to_object reads the node just
    // pushed. The pop then leaves failing on top again.
    auto* face = ost::LuaClassBinding<ost::LuaXMLNode>::to_object(L(), (ost::push_xml_node(L(), &document_->root()), -1));
    lua_pop(L(), 1);
    try {
        // Called from C++ rather than from a script, so the error has no protected call of a
        // script to stop at.
        face->for_each("set", {L(), top});
        FAIL() << "no error";
    } catch (const ost::LuaRuntimeError& error) {
        // The 29 characters are the 24-character message "script.lua:1: stop at ui", the blank
        // line and "SCR". The walk ends at the first set, ui.
        EXPECT_EQ(std::string(error.what()).substr(0, 29), "script.lua:1: stop at ui\n\nSCR");
    }
    // After the throw the stack is back at top, with failing still on it, before the final clear.
    EXPECT_EQ(lua_gettop(L()), top);
    lua_settop(L(), 0);
}

TEST_F(XMLNodeBindingTest, HandlesOfADestroyedDocumentReadAsDestroyed) {
    run("child = root:child(0) walk, at = root:children()");
    // The document goes while root, child and the iterator pair still live in Lua.
    document_.reset();
    EXPECT_EQ(error_of("return root:name()"), "Called method of destroyed XMLNode");
    EXPECT_EQ(error_of("return child:num_children()"), "Called method of destroyed XMLNode");
    EXPECT_EQ(run("return tostring(root)"), "[XMLNode NULL]");
    EXPECT_EQ(run("return root:alive()"), "false");
    EXPECT_EQ(run("return walk(at)"), "nil");  // an iterator over a gone node ends
    state_->collect();
}

TEST_F(XMLNodeBindingTest, TheIteratorChecksItsArgument) {
    // The iterator function must get its iterator object. A node, or no argument at all, in its
    // place is an error.
    EXPECT_EQ(error_of("local walk = root:children() return walk(root)"),
              "Use : instead of . when calling methods of XMLNodeIterator");
    EXPECT_EQ(error_of("local walk = root:children() return walk()"),
              "Use : instead of . when calling methods of XMLNodeIterator");
    EXPECT_EQ(run("local walk, at = root:children() return at.type_name"), "XMLNodeIterator");
}

TEST_F(XMLNodeBindingTest, TheAtlasBuildOffersNoData) {
    {
        // The flavor is in force only inside this block, so the state built here runs the XMLNode
        // registration under quiltmake.
        const ost::ScopedFlavor flavor(ost::Flavor::quiltmake);
        TestLuaState atlas;
        ost::push_xml_node(atlas.get(), &document_->root());
        lua_setfield(atlas.get(), LUA_GLOBALSINDEX, "root");
        EXPECT_EQ(atlas.run("return root.data"), "nil");
        EXPECT_EQ(atlas.run("return root:num_children()"), "4");
    }
    // A state built after the block runs the registration under the fixture's flavor again, and
    // its XMLNode table has data.
    TestLuaState other;
    EXPECT_EQ(other.run("return XMLNode.data ~= nil"), "true");
}

// Counts the destruction of nodes marked in the script binding slot, which this test
// binary leaves free: a root's destruction means its document went.
int roots_destroyed = 0;

class OwnedDocumentTest : public XMLNodeBindingTest {
protected:
    OwnedDocumentTest() {
        // The destructor removes the hook, so nodes from other tests are never counted.
        ost::XMLNode::set_destroy_hook(ost::XMLNode::script_binding,
                                       [](ost::XMLNode&, std::int32_t) { ++roots_destroyed; });
        roots_destroyed = 0;
    }
    ~OwnedDocumentTest() override { ost::XMLNode::set_destroy_hook(ost::XMLNode::script_binding, nullptr); }

    void push_owned_document(const char* global, const char* text = "<r a='1'><x/><y/><z/></r>") {
        auto document = parse(text);
        // Only the root gets the mark, so the hook counts one destruction per document and not one
        // per node.
        document->root().set_binding_handle(ost::XMLNode::script_binding, 1);
        ost::push_xml_document(L(), std::move(document));
        lua_setfield(L(), LUA_GLOBALSINDEX, global);
    }
};

TEST_F(OwnedDocumentTest, ADocumentHandedToLuaLivesUntilItsLastHandleGoes) {
    push_owned_document("doc");
    // Makes and drops a child handle, and keeps a second global, copy, that refers to the same
    // root.
    run("again = doc:child(0) again = nil copy = doc");
    run("doc = nil");
    state_->collect();
    // copy still holds the root, so the collection leaves the document alive.
    EXPECT_EQ(roots_destroyed, 0);
    EXPECT_EQ(run("return copy:parameter('a')"), "1");
    run("copy = nil");
    state_->collect();
    EXPECT_EQ(roots_destroyed, 1);
}

TEST_F(OwnedDocumentTest, AnIteratorKeepsItsDocumentAlive) {
    push_owned_document("doc");
    // Only the iterator pair holds the document while these collections run: two before the walk
    // and one after each node.
    EXPECT_EQ(run("local walk, at = doc:children() doc = nil collectgarbage() collectgarbage()\n"
                  "local names = {} for node in walk, at do names[#names + 1] = node:name() collectgarbage() end\n"
                  "return table.concat(names)"),
              "xyz");
    state_->collect();
    EXPECT_EQ(roots_destroyed, 1);
}

TEST_F(OwnedDocumentTest, AChildHandleKeepsItsDocumentAlive) {
    // After the root's last handle goes, each call must still find the child's
    // document: collected at once, or by a collection that an allocation inside the
    // call sets off.
    const char* const let_go_of_the_root[] = {
        "child = doc:child(0) doc = nil collectgarbage()",
        "child = doc:child(0) doc = nil collectgarbage('setpause', 0) collectgarbage('setstepmul', 100000)",
    };
    const std::pair<const char*, const char*> calls[] = {
        {"return #child:child_vector()", "2"},
        {"return child:parameter('b')", "2"},
        {"return child:child(0):name()", "y"},
        {"local n = 0 for node in child:children() do n = n + 1 end return n", "3"},
        {"local n = {} child:for_each('z', function(z) n[#n + 1] = z:name() end) return table.concat(n)", "z"},
    };
    // Each pairing of setup and call starts from a fresh document. It ends by putting the
    // collector back to pause 200 and step multiplier 200 before the last handle is dropped.
    for (const char* setup : let_go_of_the_root) {
        for (const auto& [call, result] : calls) {
            // Here child(0) is x, with b='2' and the children y, a text node and z. So
            // child_vector() gives 2 and the iterator gives 3.
            push_owned_document("doc", "<r a='1'><x b='2'><y/>text<z/></x></r>");
            roots_destroyed = 0;
            run(setup);
            EXPECT_EQ(run(call), result) << setup << " / " << call;
            run("collectgarbage('setpause', 200) collectgarbage('setstepmul', 200) child = nil");
            state_->collect();
            EXPECT_EQ(roots_destroyed, 1) << setup << " / " << call;
        }
    }
}

TEST_F(OwnedDocumentTest, ClosingTheStateFreesTheDocument) {
    push_owned_document("doc");
    // Closing the state frees every Lua object, so the owned document goes without an explicit
    // collect.
    state_.reset();
    EXPECT_EQ(roots_destroyed, 1);
}

}  // namespace
