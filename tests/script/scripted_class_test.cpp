// Scripted classes through the test host: what a class declaration builds, how
// objects are counted and freed, methods and the running object, lookups through
// "super", tags, and the values that outlive their program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/script_vm.h"
#include "ostrelx/script/scripted_class.h"
#include "script_host/script_host.h"

namespace {

using ost::Symbol;
using ost::script::MemberNotFoundError;
using ost::script::QSBaseError;
using ost::script::ScriptArguments;
using ost::script::ScriptValue;
using ost::script::ScriptVM;
using ost::script::VMError;
using script_host::ScriptHost;

// The message of whatever script error `action` raises.
template <typename Action>
std::string error_of(Action action) {
    try {
        action();
    } catch (const QSBaseError& error) {
        return error.what();
    }
    return "(no error)";
}

class ScriptedClasses : public ::testing::Test {
protected:
    ScriptValue call(const char* function, const ScriptArguments& arguments = {}) {
        return ScriptHost::call(*program_, function, arguments);
    }
    ScriptVM::ScriptedClassBase& class_named(const std::string& name) {
        for (const auto& declared : program_->classes())
            if (declared->name == name) return *declared;
        throw std::invalid_argument("no class " + name);
    }
    ScriptValue member(const ScriptValue& object, const char* name) { return object.member(Symbol(name), true); }

    ScriptHost host_;
    ScriptVM* program_ = nullptr;
};

TEST_F(ScriptedClasses, AClassDeclarationBuildsMembersInDeclarationOrder) {
    // The header of a class C { a; f(); b } (a source declares a class's
    // variables before its methods, so this order comes from hand-made code): the
    // body of f, at 30, returns the running object.
    const std::vector<std::uint8_t> code = {
        4, 'C', 0, 0, 0, 0,  2, 'a', 0, 0, 0, 0,  3, 30, 0, 0, 0, 'f', 0, 0, 0, 0,
        2, 'b', 0, 0, 0, 0,  5,  0,  39, 0, 11, 0};
    ASSERT_EQ(code[30], 39);
    program_ = &host_.load_code(code);
    ScriptVM::ScriptedClassBase& c = class_named("C");
    EXPECT_EQ(c.member_kinds, (std::vector<std::uint32_t>{0, 1, 0}));
    EXPECT_EQ(c.method_offsets, (std::vector<std::uint32_t>{30}));
    ASSERT_EQ(program_->globals().size(), 1u);
    const ScriptValue factory = program_->globals()[0];
    EXPECT_EQ(factory.type_name(), "<class factory>");

    // The factory's arguments are ignored; a new object has void variables and its
    // own method value.
    const ScriptValue object = factory.call({ost::script::number_value(1), ost::script::number_value(2)});
    EXPECT_EQ(object.type_name(), "<C>");
    EXPECT_EQ(object.to_string(), "<C>");
    EXPECT_EQ(object.to_number(), -1.0f);
    EXPECT_TRUE(member(object, "a").is_void());
    EXPECT_TRUE(member(object, "b").is_void());
    const ScriptValue method = member(object, "f");
    EXPECT_EQ(method.type_name(), "<C method>");
    // Calling f runs it with the object as the running one: "this" is a new handle
    // of the same object, equal to it under the ordering.
    const ScriptValue self = method.call({});
    EXPECT_EQ(&self.type(), &object.type());
    EXPECT_NE(self.data(), object.data());
    EXPECT_FALSE(self.less(object));
    EXPECT_FALSE(object.less(self));
    EXPECT_EQ(member(object, "type_string").to_string(), "<C>");
    EXPECT_THROW(member(object, "missing"), MemberNotFoundError);
    EXPECT_TRUE(object.member(Symbol("missing"), false).is_void());
    EXPECT_EQ(error_of([&] { object.call({}); }), "cant call this thing (type: <C>)");
}

TEST_F(ScriptedClasses, ObjectsAreFreedWithTheirLastOutsideValue) {
    program_ = &host_.load_source(
        "class Node {\n"
        "    object other;\n"
        "    link(o) { other := o; }\n"
        "    name() { return 'node'; }\n"
        "}\n"
        "make() { return Node(); }\n"
        "pair() { object a, b; a := Node(); b := Node(); a.link(b); b.link(a); }\n");
    auto& nodes = class_named("Node").instances;
    {
        ScriptValue node = call("make");
        EXPECT_EQ(nodes.in_use(), 1);
    }
    // Its own method values do not keep it alive.
    EXPECT_EQ(nodes.in_use(), 0);

    // A method value kept elsewhere does.
    ScriptValue kept_method;
    {
        const ScriptValue node = call("make");
        kept_method = member(node, "name");
    }
    EXPECT_EQ(nodes.in_use(), 1);
    EXPECT_EQ(kept_method.call({}).to_string(), "node");
    kept_method = ScriptValue();
    EXPECT_EQ(nodes.in_use(), 0);

    // Two objects that hold each other stay.
    call("pair");
    EXPECT_EQ(nodes.in_use(), 2);
}

TEST_F(ScriptedClasses, ALongChainOfObjectsIsFreedWithItsHead) {
    program_ = &host_.load_source(
        "class Node { object next; link(n) { next := n; } }\n"
        "chain(count) { object head, n, i; i := 0;\n"
        "    while (i < count) { n := Node(); n.link(head); head := n; i := i + 1; }\n"
        "    return head; }\n");
    auto& nodes = class_named("Node").instances;
    {
        const ScriptValue head = call("chain", {ost::script::number_value(100000.0f)});
        EXPECT_EQ(nodes.in_use(), 100000);
    }
    EXPECT_EQ(nodes.in_use(), 0);
}

TEST_F(ScriptedClasses, AMethodValueWhoseObjectWentFailsInsteadOfRunning) {
    program_ = &host_.load_source(
        "class Box { object v; set(x) { v := x; } get() { return v; } }\n"
        "make() { object b; b := Box(); b.set(7); return b; }\n");
    ScriptValue box = call("make");
    const ScriptValue get = member(box, "get");
    EXPECT_EQ(get.call({}).to_number(), 7.0f);
    // Emptying the object's members leaves the kept method value as the only one:
    // it no longer counts on the object, which goes with its last value.
    box.type().retain_inner(box.data());
    box = ScriptValue();
    EXPECT_EQ(class_named("Box").instances.in_use(), 0);
    EXPECT_EQ(error_of([&] { get.call({}); }), "Object of method has been destroyed");
    // The slot is reused by the next object: the method still does not run on it.
    const ScriptValue next = call("make");
    EXPECT_EQ(class_named("Box").instances.in_use(), 1);
    EXPECT_EQ(error_of([&] { get.call({}); }), "Object of method has been destroyed");
    EXPECT_EQ(member(next, "get").call({}).to_number(), 7.0f);
}

TEST_F(ScriptedClasses, ThisGivesNewHandlesOfOneObjectWithTagsOfTheirOwn) {
    program_ = &host_.load_source(
        "import print;\n"
        "class T {\n"
        "    two() {\n"
        "        object x, y;\n"
        "        x := this; y := this;\n"
        "        x.extension := 'tagged';\n"
        "        print(x = y); print(x <> y); print(x.extension); print(y.extension.type_string);\n"
        "    }\n"
        "}\n"
        "main() { object t; t := T(); t.two(); }\n");
    call("main");
    EXPECT_EQ(host_.printed(), (std::vector<std::string>{"true", "false", "tagged", "<void>"}));
}

TEST_F(ScriptedClasses, MissingMembersAreAskedOfWhatSuperReturns) {
    program_ = &host_.load_source(
        "class Base { object name; hello() { return 'hello from base'; } }\n"
        "class Derived {\n"
        "    object base;\n"
        "    super() { return base; }\n"
        "    setup(b) { base := b; }\n"
        "    own() { return 'own'; }\n"
        "}\n"
        "class Plain { object super; }\n"
        "class Loop { object next; super() { return next; } link(n) { next := n; } }\n"
        "derived() { object d; d := Derived(); d.setup(Base()); return d; }\n"
        "plain() { return Plain(); }\n"
        "loop() { object a, b; a := Loop(); b := Loop(); a.link(b); b.link(a); return a; }\n");
    const ScriptValue d = call("derived");
    EXPECT_EQ(member(d, "hello").call({}).to_string(), "hello from base");
    EXPECT_EQ(member(d, "own").call({}).to_string(), "own");
    EXPECT_EQ(member(d, "type_string").to_string(), "<Base>");
    EXPECT_EQ(member(d, "super").type_name(), "<Derived method>");
    EXPECT_EQ(error_of([&] { member(d, "absent"); }), "cant find member: absent in type <Base>");
    EXPECT_TRUE(d.type().has_member(d.data(), Symbol("hello")));
    EXPECT_TRUE(d.type().has_member(d.data(), Symbol("super")));
    EXPECT_FALSE(d.type().has_member(d.data(), Symbol("absent")));

    // A void "super" gives the object's own answers.
    const ScriptValue p = call("plain");
    EXPECT_EQ(member(p, "type_string").to_string(), "<Plain>");
    EXPECT_EQ(error_of([&] { member(p, "absent"); }), "cant find member: absent in type <Plain>");
    EXPECT_TRUE(p.type().has_member(p.data(), Symbol("super")));
    EXPECT_FALSE(p.type().has_member(p.data(), Symbol("absent")));

    // Objects whose "super" leads round in a circle fail instead of recursing.
    const ScriptValue loop = call("loop");
    EXPECT_EQ(error_of([&] { member(loop, "absent"); }), "Abnormal super chain depth.");
    EXPECT_EQ(member(loop, "next").type_name(), "<Loop>");
}

TEST_F(ScriptedClasses, AFailingBodyPutsTheRunningObjectAndClassBack) {
    program_ = &host_.load_source(
        "class K {\n"
        "    object peer;\n"
        "    link(p) { peer := p; }\n"
        "    fail() { return void.x; }\n"
        "    relay() { return peer.fail(); }\n"
        "}\n"
        "pair() { object a, b; a := K(); b := K(); a.link(b); return a; }\n"
        "broken() { return void.y; }\n");
    ScriptVM::ScriptedClassBase& k = class_named("K");
    const ScriptValue a = call("pair");
    k.current_instance = 77;
    EXPECT_EQ(error_of([&] { member(a, "relay").call({}); }), "cant find member: x in type <void>");
    EXPECT_EQ(k.current_instance, 77u);
    EXPECT_EQ(program_->current_class(), nullptr);
    EXPECT_EQ(error_of([&] { call("broken"); }), "cant find member: y in type <void>");
    EXPECT_EQ(program_->current_class(), nullptr);
    k.current_instance = 0;
}

TEST_F(ScriptedClasses, ValuesThatOutliveTheirProgramReportItDestroyed) {
    program_ = &host_.load_source(
        "class C { object v; f() { return 1; } }\n"
        "f() { return 1; }\n"
        "get_function() { return f; }\n"
        "get_factory() { return C; }\n"
        "get_object() { return C(); }\n");
    const ScriptValue function = call("get_function");
    const ScriptValue factory = call("get_factory");
    const ScriptValue object = call("get_object");
    const ScriptValue method = member(object, "f");
    const ScriptValue library = program_->make_value();
    EXPECT_EQ(function.to_number(), -1.0f);
    EXPECT_TRUE(function.to_boolean());
    EXPECT_EQ(function.to_string(), "<function>");
    EXPECT_EQ(factory.to_string(), "<class factory>");
    EXPECT_EQ(library.to_string(), "<library>");
    EXPECT_EQ(library.member(Symbol("f"), true).call({}).to_number(), 1.0f);
    EXPECT_TRUE(library.member(Symbol("v"), true).is_void());

    host_.destroy(*program_);
    program_ = nullptr;

    for (const ScriptValue* value : {&function, &factory, &object, &method, &library}) {
        EXPECT_FALSE(value->to_boolean()) << value->type_name();
        EXPECT_EQ(value->to_number(), 0.0f) << value->type_name();
        EXPECT_EQ(value->to_string(), "") << value->type_name();
    }
    EXPECT_EQ(function.type_name(), "<function>");
    EXPECT_EQ(object.type_name(), "<destroyed object>");
    EXPECT_EQ(method.type_name(), "<destroyed object method>");
    EXPECT_EQ(error_of([&] { function.call({}); }), "Program containing function has been destroyed");
    EXPECT_EQ(error_of([&] { method.call({}); }), "Program containing method has been destroyed");
    EXPECT_EQ(error_of([&] { factory.call({}); }), "Program containing class doesnt exist");
    EXPECT_EQ(error_of([&] { library.member(Symbol("f"), true); }), "Program containing library doesnt exist");
    EXPECT_EQ(error_of([&] { object.member(Symbol("v"), true); }), "Program containing class has been destroyed");
    // A copy of a dead object is still counted without touching the object.
    const ScriptValue copy = object;
    EXPECT_EQ(copy.type_name(), "<destroyed object>");
}

}  // namespace
