// The script members of XML nodes and their iterator, called the way the
// interpreter calls them, and what values of a node do once its document is gone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/engine_class.h"
#include "ostrelx/script/member_set.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/script_map.h"
#include "ostrelx/script/script_string.h"
#include "ostrelx/script/script_value.h"
#include "ostrelx/script/script_vector.h"
#include "ostrelx/script/weak_pointer_table.h"
#include "ostrelx/script/xml_binding.h"
#include "ostrelx/utility/xml.h"
#include "script_host/script_host.h"

namespace {

using namespace ost::script;
using ost::Symbol;
using ost::XMLDocument;
using ost::XMLNode;

// Resolves the member by symbol, then calls the resulting bound-member value with the arguments; a
// lookup error or a call error passes out to the test.
ScriptValue call_member(const ScriptValue& object, const char* name, const ScriptArguments& arguments = {}) {
    return object.member(Symbol(name), true).call(arguments);
}

// Only QSBaseError is caught, and its message is returned; any other exception still fails the
// test, and a normal return gives "(no error)".
template <typename Action>
std::string error_of(Action action) {
    try {
        action();
    } catch (const QSBaseError& error) {
        return error.what();
    }
    return "(no error)";
}

// The value's type is asked for the interface with type_id; a null answer means the value is of
// another kind, and it throws instead of dereferencing null.
template <typename T>
T& object_of(const ScriptValue& value, std::uint32_t type_id) {
    auto* object = static_cast<T*>(value.type().query_interface(value.data(), type_id));
    if (!object) throw std::logic_error("unexpected value " + value.type_name());
    return *object;
}

std::vector<std::string> names_of(const ScriptVector& vector) {
    std::vector<std::string> names;
    // Keeps vector order and reads each element through its script "name" member, so child lists
    // can be compared as plain strings.
    for (const ScriptValue& element : vector.elements()) names.push_back(call_member(element, "name").to_string());
    return names;
}

// An engine object that scripts can call: runs `action` with the arguments.
class Callback : public LibraryHelper, public StaticMemberSet<Callback> {
public:
    explicit Callback(std::function<void(const ScriptArguments&)> action) : action_(std::move(action)) {}
    // The set is empty, so a callback has no script members; scripts and the binding can only call
    // it.
    static std::unique_ptr<MemberSet> make_member_set() { return std::make_unique<MemberSet>(); }
    // An exception from the action leaves call unhandled, which is how the for_each tests push an
    // error through the binding.
    ScriptValue call(const ScriptArguments& arguments) override {
        action_(arguments);
        return number_value(1);
    }
    std::string type_name() const override { return "<callback>"; }
    MemberSet* member_set() override { return &static_member_set(); }

private:
    std::function<void(const ScriptArguments&)> action_;
};

class XmlBinding : public ::testing::Test {
protected:
    // The count of live weak-pointer entries is taken before anything is bound, so the destructor
    // can check that the test left none behind.
    XmlBinding() : baseline_(WeakPointerTable::instance().in_use()) {
        document_ = std::make_unique<XMLDocument>();
        EXPECT_TRUE(document_->parse_from_string("<r x='1' a='2'>\n<a n='first'/>text<b/><a n='second'/></r>"));
    }

    ~XmlBinding() override {
        // The document goes first, so the count is compared only after its nodes and any binding
        // still tied to them are gone.
        document_.reset();
        // Every binding object and handle that the test made has gone again.
        EXPECT_EQ(WeakPointerTable::instance().in_use(), baseline_);
    }

    // Asks xml_node_value anew on each call; while one value of the node lives, a new call gives
    // the same handle.
    ScriptValue root() { return xml_node_value(&document_->root()); }

    std::int32_t baseline_;
    std::unique_ptr<XMLDocument> document_;
};

TEST_F(XmlBinding, ReadsNamesChildrenAndPositions) {
    const ScriptValue r = root();
    EXPECT_EQ(call_member(r, "name").to_string(), "r");
    // a, the text run, b, a (a run of white space alone is no node).
    EXPECT_EQ(call_member(r, "num_children").to_number(), 4.0f);
    // Index 1 is the run "text" between a and b; text nodes answer "#text" as their name.
    EXPECT_EQ(call_member(call_member(r, "child", {number_value(1)}), "name").to_string(), "#text");
    // The index is truncated toward zero; out of range gives void, not an error.
    EXPECT_EQ(call_member(call_member(r, "child", {number_value(2.9f)}), "name").to_string(), "b");
    // -0.5 truncates to 0, so it gives the first a, not void.
    EXPECT_EQ(call_member(call_member(r, "child", {number_value(-0.5f)}), "name").to_string(), "a");
    // -1 and 4 lie just outside 0 to 3; ±1e20 check that magnitudes beyond any integer range also
    // give void.
    for (const float index : {-1.0f, 4.0f, 1e20f, -1e20f})
        EXPECT_TRUE(call_member(r, "child", {number_value(index)}).is_void()) << index;

    // Unlike child and num_children, children keeps element nodes only, so the text run is
    // missing.
    const ScriptValue children = call_member(r, "children");
    EXPECT_EQ(names_of(object_of<ScriptVector>(children, ScriptVector::script_type_id)),
              (std::vector<std::string>{"a", "b", "a"}));

    // A document parsed from a string reports this name as its file.
    EXPECT_EQ(call_member(r, "file").to_string(), "#internal_file");
    EXPECT_EQ(call_member(r, "line").to_number(), 1.0f);
    // Child 3 is the second a, which follows the newline.
    EXPECT_EQ(call_member(call_member(r, "child", {number_value(3)}), "line").to_number(), 2.0f);
}

TEST_F(XmlBinding, TheIteratorGivesEachElementChildThenVoidForEver) {
    const ScriptValue iterator = call_member(root(), "iterator");
    EXPECT_EQ(iterator.type_name(), "<XMLNodeIterator>");
    std::vector<std::string> names;
    // Each step appends the name and the n parameter; b has none, so it contributes just "b".
    for (ScriptValue child = call_member(iterator, "next"); !child.is_void(); child = call_member(iterator, "next"))
        names.push_back(call_member(child, "name").to_string() +
                        call_member(child, "parameter", {string_value("n")}).to_string());
    EXPECT_EQ(names, (std::vector<std::string>{"afirst", "b", "asecond"}));
    // Past the end, next keeps giving void; it neither starts over nor raises.
    EXPECT_TRUE(call_member(iterator, "next").is_void());
    EXPECT_TRUE(call_member(iterator, "next").is_void());

    // A node without element children: the first "next" is already void.
    const ScriptValue text = call_member(root(), "child", {number_value(1)});
    EXPECT_TRUE(call_member(call_member(text, "iterator"), "next").is_void());
}

TEST_F(XmlBinding, ParametersAndParameterMaps) {
    const ScriptValue r = root();
    EXPECT_TRUE(call_member(r, "has_parameter", {string_value("x")}).to_boolean());
    EXPECT_FALSE(call_member(r, "has_parameter", {string_value("never_seen_parameter_name")}).to_boolean());
    EXPECT_EQ(call_member(r, "parameter", {string_value("a")}).to_string(), "2");
    // A missing parameter gives an empty string value, not void.
    EXPECT_EQ(call_member(r, "parameter", {string_value("missing")}).type_name(), "<string>");
    EXPECT_EQ(call_member(r, "parameter", {string_value("missing")}).to_string(), "");

    const ScriptValue map = call_member(r, "parameter_map");
    const ScriptMap& parameters = object_of<ScriptMap>(map, ScriptMap::script_type_id);
    std::vector<std::string> entries;
    // The entries come out sorted by key, so a comes before x even though x is written first.
    for (const auto& [key, value] : parameters.entries()) entries.push_back(key.to_string() + "=" + value.to_string());
    EXPECT_EQ(entries, (std::vector<std::string>{"a=2", "x=1"}));  // in key order
    // A map value is callable: called with a key, it gives that key's entry.
    EXPECT_EQ(map.call({string_value("x")}).to_string(), "1");

    // Each call makes a map of its own, owned by the script.
    const ScriptValue second = call_member(r, "parameter_map");
    // Different data means two distinct map objects, not one cached per node.
    EXPECT_NE(map.data(), second.data());
    EXPECT_TRUE(object_of<ScriptMap>(second, ScriptMap::script_type_id).owned_by_script());
    const ScriptValue b = call_member(r, "child", {number_value(2)});
    // b has no attributes, so its map is empty rather than absent.
    EXPECT_EQ(call_member(call_member(b, "parameter_map"), "size").to_number(), 0.0f);
}

TEST_F(XmlBinding, ForEachCallsTheFunctionForEveryChildOfThatName) {
    std::vector<std::string> seen;
    // Made with new and deleted by hand at the end of the test, after every call through its value
    // has returned.
    auto* collector = new Callback([&](const ScriptArguments& arguments) {
        // for_each passes exactly one argument, the matching child; the ASSERT leaves only the
        // lambda.
        ASSERT_EQ(arguments.size(), 1u);
        const ScriptValue& child = arguments[0];
        seen.push_back(call_member(child, "name").to_string() + ":" +
                       call_member(child, "parameter", {string_value("n")}).to_string());
    });
    const ScriptValue function = collector->make_value();
    const ScriptValue r = root();

    // for_each gives void, whatever the function returns.
    EXPECT_TRUE(call_member(r, "for_each", {string_value("a"), function}).is_void());
    EXPECT_EQ(seen, (std::vector<std::string>{"a:first", "a:second"}));
    seen.clear();
    // The text run matches by its node name "#text"; having no n parameter, it records "#text:".
    call_member(r, "for_each", {string_value("#text"), function});
    EXPECT_EQ(seen, (std::vector<std::string>{"#text:"}));
    seen.clear();
    // No child has this name, so the function is never called and no error arises.
    call_member(r, "for_each", {string_value("nobody"), function});
    EXPECT_TRUE(seen.empty());

    // An error of the function passes out; the children before it stay visited.
    int calls = 0;
    auto* failing = new Callback([&](const ScriptArguments&) {
        // Throws on the second call, which is the second a, after the first a has been handled.
        if (++calls == 2) throw QSError("second call fails");
    });
    const ScriptValue failing_function = failing->make_value();
    EXPECT_EQ(error_of([&] { call_member(r, "for_each", {string_value("a"), failing_function}); }),
              "second call fails");
    EXPECT_EQ(calls, 2);
    delete collector;
    delete failing;
}

TEST_F(XmlBinding, MembersDescribeThemselvesAndCheckTheirArguments) {
    const ScriptValue r = root();
    // Each bound member's type name is "<XMLNode>." followed by its signature: arguments in
    // parentheses, and the result type after the colon when there is one.
    const std::vector<std::pair<const char*, const char*>> signatures = {
        {"name", "<member():string>"},
        {"has_parameter", "<member(string):object>"},
        {"parameter", "<member(string):string>"},
        {"parameter_map", "<member():ScriptMap>"},
        {"for_each", "<member(string, object)>"},
        {"child", "<member(number):XMLNode>"},
        {"num_children", "<member():number>"},
        {"children", "<member():ScriptVector>"},
        {"iterator", "<member():XMLNodeIterator>"},
        {"file", "<member():string>"},
        {"line", "<member():number>"},
    };
    for (const auto& [member, signature] : signatures)
        EXPECT_EQ(r.member(Symbol(member), true).type_name(), std::string("<XMLNode>.") + signature) << member;
    // The node's member set holds exactly these eleven members, and the iterator's set holds one,
    // next.
    EXPECT_EQ(BoundXMLNode::static_member_set().members().pairs().size(), signatures.size());
    EXPECT_EQ(XMLNodeIterator::static_member_set().members().pairs().size(), 1u);

    // A call with fewer arguments than the signature names fails with an error that quotes the
    // full member type name.
    EXPECT_EQ(error_of([&] { call_member(r, "child"); }), "To few arguments to: <XMLNode>.<member(number):XMLNode>");
    EXPECT_EQ(error_of([&] { call_member(r, "for_each", {string_value("a")}); }),
              "To few arguments to: <XMLNode>.<member(string, object)>");
    // A node value itself is not callable, unlike a ScriptMap.
    EXPECT_EQ(error_of([&] { r.call({}); }), "Can't call this thing <XMLNode>");
}

TEST_F(XmlBinding, ValuesOfOneNodeShareOneHandleWhileAnyLives) {
    XMLNode& node = document_->root();
    ScriptValue first = root();
    ScriptValue second = root();
    // Two values of one node share one handle as their data.
    EXPECT_EQ(first.data(), second.data());
    // The handle is stored on the node in its script_binding slot, which is how a second value
    // finds the first binding.
    EXPECT_EQ(node.binding_handle(XMLNode::script_binding), static_cast<std::int32_t>(first.data()));
    EXPECT_EQ(xml_node_of(first), &node);
    // A value that is not a node gives null, not an error.
    EXPECT_EQ(xml_node_of(string_value("r")), nullptr);
    EXPECT_EQ(first.type_name(), "<XMLNode>");

    // The type ids: a node answers its own id with the node, and is a LibraryHelper.
    auto* binding = LibraryHelper::CppClass::object_of(first.data());
    EXPECT_TRUE(binding->is_kind_of(LibraryHelper::type_id));
    // The binding is not itself of the node's kind, yet query_interface answers that id with the
    // XMLNode, which is what object_of and xml_node_of rely on.
    EXPECT_FALSE(binding->is_kind_of(BoundXMLNode::script_type_id));
    EXPECT_EQ(binding->query_interface(BoundXMLNode::script_type_id), &node);
    ScriptValue iterator = call_member(first, "iterator");
    auto* walker = LibraryHelper::CppClass::object_of(iterator.data());
    EXPECT_TRUE(walker->is_kind_of(XMLNodeIterator::script_type_id));
    EXPECT_TRUE(walker->is_kind_of(LibraryHelper::type_id));
    EXPECT_EQ(static_cast<XMLNodeIterator*>(walker)->type_id(), 0x022B6A50u);

    // The node's binding goes with its last value (the iterator holds one too);
    // the node stays with its document.
    first = void_value();
    second = void_value();
    // Both node values are cleared, but the iterator still holds the binding, so the handle stays
    // set.
    EXPECT_NE(node.binding_handle(XMLNode::script_binding), XMLNode::no_binding_handle);
    iterator = void_value();
    EXPECT_EQ(node.binding_handle(XMLNode::script_binding), XMLNode::no_binding_handle);
    // Once the handle is cleared, a new value makes a fresh binding on the same node.
    EXPECT_EQ(call_member(root(), "name").to_string(), "r");
}

TEST_F(XmlBinding, ValuesThatOutliveTheirDocumentReadAsDestroyed) {
    const ScriptValue r = root();
    const ScriptValue a = call_member(r, "child", {number_value(0)});
    // A bound member kept apart from its node value must also notice that the node has gone.
    const ScriptValue name_member = a.member(Symbol("name"), true);
    const ScriptValue children = call_member(r, "children");
    const ScriptValue iterator = call_member(r, "iterator");
    // The first next gives the first a, which reads as true.
    EXPECT_EQ(call_member(iterator, "next").to_boolean(), true);

    // The document is destroyed while every value made above still lives.
    document_.reset();

    EXPECT_FALSE(r.to_boolean());
    EXPECT_EQ(r.type_name(), "<destroyed c++class>");
    EXPECT_EQ(xml_node_of(a), nullptr);
    // Calling the kept member raises rather than reading the freed node.
    EXPECT_EQ(error_of([&] { name_member.call({}); }), "Object already destroyed");
    EXPECT_EQ(name_member.type_name(), "<destroyed c++ class>.<member():string>");
    // The children vector holds node values, and each of them now reads false.
    for (const ScriptValue& child : object_of<ScriptVector>(children, ScriptVector::script_type_id).elements())
        EXPECT_FALSE(child.to_boolean());
    // The iterator reads nothing of a node that has gone.
    EXPECT_TRUE(call_member(iterator, "next").is_void());
    EXPECT_TRUE(call_member(iterator, "next").is_void());
}

TEST_F(XmlBinding, AFunctionThatDestroysTheDocumentStopsForEach) {
    int calls = 0;
    auto* destroyer = new Callback([&](const ScriptArguments&) {
        ++calls;
        // Destroys the document from inside for_each, while it handles the first a.
        document_.reset();
    });
    const ScriptValue function = destroyer->make_value();
    const ScriptValue r = root();
    // for_each raises once its node has gone, and the function ran only once, so the second a was
    // never reached.
    EXPECT_EQ(error_of([&] { call_member(r, "for_each", {string_value("a"), function}); }), "Object already destroyed");
    EXPECT_EQ(calls, 1);
    delete destroyer;
}

TEST_F(XmlBinding, ChildrenRemovedByTheEngineTakeTheirBindingsWithThem) {
    const ScriptValue a = call_member(root(), "child", {number_value(0)});
    const ScriptValue below_a = call_member(a, "iterator");
    const ScriptValue below_root = call_member(root(), "iterator");
    EXPECT_EQ(call_member(call_member(below_root, "next"), "name").to_string(), "a");
    // Removes all of the root's children while a value of a and two iterators still live.
    document_->root().delete_children();
    // The value of a removed child reads destroyed, just as it does when the whole document goes.
    EXPECT_FALSE(a.to_boolean());
    EXPECT_TRUE(call_member(below_a, "next").is_void());
    // The root lives on without children: its iterator finds itself at the end.
    EXPECT_TRUE(call_member(below_root, "next").is_void());
    // The root itself is untouched; it just has no children now.
    EXPECT_EQ(call_member(root(), "num_children").to_number(), 0.0f);
}

// ---- through the script host ----

TEST(XmlBindingInScripts, ScriptsWalkNodesWithForLoopsAndMembers) {
    XMLDocument document;
    ASSERT_TRUE(document.parse_from_string("<set name='s'><item id='1'/><item id='2'>t</item><other/></set>"));
    script_host::ScriptHost host;
    ScriptVM& program = host.load_source(
        "import print;\n"
        "show(n) { print(n.name() + ' ' + n.parameter('id')); }\n"
        "main(root) {\n"
        "    for (c in root) { print(c.name()); }\n"
        "    for (c in root.children()) { print(c.line()); }\n"
        "    for (k, v in root.parameter_map()) { print(k + '=' + v); }\n"
        "    root.for_each('item', show);\n"
        "    print(root.child(1).child(0).name());\n"
        "    print(root.has_parameter('name'));\n"
        "}\n");
    script_host::ScriptHost::call(program, "main", {xml_node_value(&document.root())});
    // The expected lines in the order the script prints them; has_parameter prints as "true".
    EXPECT_EQ(host.printed(), (std::vector<std::string>{"item", "item", "other", "1", "1", "1", "name=s", "item 1",
                                                         "item 2", "#text", "true"}));
}

TEST(XmlBindingInScripts, NodesThatScriptsKeepReadAsDestroyedOnceTheirDocumentGoes) {
    auto document = std::make_unique<XMLDocument>();
    ASSERT_TRUE(document->parse_from_string("<r><a/><b/></r>"));
    script_host::ScriptHost host;
    // The globals keep the node, its bound name member and an iterator that has already moved past
    // a.
    ScriptVM& program = host.load_source(
        "object kept, kept_name, walk;\n"
        "keep(n) { kept := n; kept_name := n.name; walk := n.iterator(); walk.next(); }\n"
        "alive() { if (kept) { return 'alive'; } return 'gone'; }\n"
        "name() { return kept_name(); }\n"
        "next() { return walk.next(); }\n");
    script_host::ScriptHost::call(program, "keep", {xml_node_value(&document->root())});
    EXPECT_EQ(script_host::ScriptHost::call(program, "name").to_string(), "r");
    // The document goes while the script's globals still hold all three values.
    document.reset();
    // The kept node reads false in the script's if, so alive returns 'gone'.
    EXPECT_EQ(script_host::ScriptHost::call(program, "alive").to_string(), "gone");
    // The kept bound member raises when the script calls it, and the error passes out through
    // call.
    EXPECT_EQ(error_of([&] { script_host::ScriptHost::call(program, "name"); }), "Object already destroyed");
    // The iterator that had moved past a now gives void instead of b.
    EXPECT_TRUE(script_host::ScriptHost::call(program, "next").is_void());
}

}  // namespace
