/*
 * Tests how engine classes are bound for scripts: Gadget registers its methods and getter/setter
 * pairs in a MemberSet, and the tests read members from a Gadget's script value, then call or
 * assign them. They check signature texts, argument and result conversions, trailing defaults,
 * errors, properties, and the behaviour of member values whose object has been destroyed,
 * including during argument conversion. A separate group tests IdList, the symbol index behind
 * member lookup. It scans in registration order while small; once larger it sorts on the next
 * lookup and records runs of consecutive ids. WeakPointerTable counts show how many values keep an
 * object's handle.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/engine_class.h"
#include "ostrelx/script/id_list.h"
#include "ostrelx/script/member_set.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/script_string.h"
#include "ostrelx/script/script_value.h"
#include "ostrelx/script/weak_pointer_table.h"

namespace {

using namespace ost::script;
using ost::Symbol;

// Declared ahead so BoundClassName can be specialised for it in ost::script, outside this
// anonymous namespace, before the class itself is defined.
class Gadget;

}  // namespace

// This name is what a Gadget* result shows in signatures ("<member():Gadget>"); Widget has no such
// specialisation and shows as "object".
template <>
struct ost::script::BoundClassName<Gadget> {
    static constexpr std::string_view value = "Gadget";
};

namespace {

// A plain bound class that scripts know by no name of its own.
class Widget final : public LibraryHelper {
public:
    std::string type_name() const override { return "<Widget>"; }
    MemberSet* member_set() override { return nullptr; }
};

// The engine class bound for these tests: members of every argument and result
// type the factories convert, a property of each kind, and a few that misbehave.
class Gadget final : public LibraryHelper, public StaticMemberSet<Gadget> {
public:
    // deletions, when given, counts destructor runs, so a test can see exactly when a script-owned
    // gadget deletes itself.
    explicit Gadget(bool owned_by_script = false, int* deletions = nullptr)
        : owned_by_script_(owned_by_script), deletions_(deletions) {}
    ~Gadget() override {
        if (deletions_) ++*deletions_;
    }

    static std::unique_ptr<MemberSet> make_member_set() {
        auto set = std::make_unique<MemberSet>();
        set->add("get_level", &Gadget::level);
        set->add("set_level", &Gadget::set_level);
        set->add_property("level", &Gadget::level, &Gadget::set_level);
        set->add_property("enabled", &Gadget::enabled, &Gadget::set_enabled);
        set->add("describe", &Gadget::describe);
        set->add("rename", &Gadget::rename);
        set->add("echo", &Gadget::echo);
        set->add("count", &Gadget::count);
        set->add("child", &Gadget::child);
        set->add("widget", &Gadget::widget);
        // The two defaults stand in for the last two parameters, flag and text; number has no
        // default and must always be given.
        set->add("join", &Gadget::join, {boolean_value(true), string_value("d")});
        set->add("reset", &Gadget::reset);
        set->add("fail", &Gadget::fail);
        set->add("self_destruct", &Gadget::self_destruct);
        return set;
    }

    std::string type_name() const override { return "<Gadget>"; }
    MemberSet* member_set() override { return &static_member_set(); }
    // A script-owned gadget deletes itself once no value refers to it; an engine-owned one is left
    // for its owner to destroy.
    void on_unreferenced() override {
        if (owned_by_script_) delete this;
    }

    std::int32_t level() const { return level_; }
    void set_level(std::int32_t level) { level_ = level; }
    bool enabled() const { return enabled_; }
    void set_enabled(bool enabled) { enabled_ = enabled; }
    std::string describe(std::int32_t times, float scale) const {
        return std::string(static_cast<std::size_t>(times), 'x') + (scale > 1.0f ? ":big" : ":small");
    }
    bool rename(const std::string& name) {
        name_ = name;
        return !name.empty();
    }
    ScriptValue echo(ScriptValue value) { return value; }
    // The largest uint32, to check that unsigned results are converted without turning negative.
    std::uint32_t count() const { return 4294967295u; }
    Gadget* child() { return child_; }
    Widget* widget() { return nullptr; }
    std::string join(std::int32_t number, bool flag, std::string text) const {
        return std::to_string(number) + "|" + (flag ? "true" : "false") + "|" + text;
    }
    void reset() { level_ = 0; }
    void fail() { throw QSError("gadget broke"); }
    // Deletes the object from inside its own member call, so the member value must cope with its
    // object vanishing mid-call.
    void self_destruct() { delete this; }

    const std::string& name() const { return name_; }
    Gadget* child_ = nullptr;

private:
    bool owned_by_script_;
    int* deletions_;
    std::int32_t level_ = 0;
    bool enabled_ = false;
    std::string name_;
};

// Looks the member up without calling or reading it.
ScriptValue member_of(const ScriptValue& object, const char* name) { return object.member(Symbol(name), true); }

template <typename Error = QSError>
std::string error_of(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const Error& error) {
        return error.what();
    }
    return "(no error)";
}

// ---- the member index ----

// A list whose ids are the given numbers, registered in the given order.
IdList<int> list_of(const std::vector<std::int32_t>& ids) {
    IdList<int> list;
    // Each id maps to ten times itself, so value_at can confirm a lookup found the right entry.
    for (std::int32_t id : ids) list.add(Symbol(id), id * 10);
    return list;
}

TEST(MemberIndex, SmallListIsScannedInRegistrationOrder) {
    IdList<int> list = list_of({9, 3, 7, 1, 5, 2, 8, 4, 6});
    // With nine entries find gives the registration position and no sorting or runs are made.
    EXPECT_EQ(list.find(Symbol(9)), 0);
    EXPECT_EQ(list.find(Symbol(6)), 8);
    EXPECT_EQ(list.find(Symbol(10)), -1);
    EXPECT_FALSE(list.sorted());
    EXPECT_TRUE(list.runs().empty());
}

TEST(MemberIndex, TenthMemberSortsOnNextLookupAndLaterAddsRebuild) {
    IdList<int> list = list_of({21, 5, 3, 1, 20, 7, 2, 8, 6});
    // The tenth add only marks the list; sorting waits for the next lookup.
    list.add(Symbol(4), 40);
    EXPECT_FALSE(list.sorted());
    // 21 was registered first but is at position 9 after sorting, behind the nine smaller ids.
    EXPECT_EQ(list.find(Symbol(21)), 9);
    EXPECT_TRUE(list.sorted());
    EXPECT_EQ(list.pairs()[0].id, Symbol(1));
    // Runs record the first id, its position and the count of consecutive ids: 1 through 8 sit at
    // positions 0 to 7, 20 and 21 at 8 and 9.
    EXPECT_EQ(list.runs(), (std::vector<IdRun>{{1, 0, 8}, {20, 8, 2}}));
    // 9 lies in the gap between the runs and is not found.
    EXPECT_EQ(list.find(Symbol(9)), -1);
    EXPECT_EQ(list.value_at(list.find(Symbol(20))), 200);

    // Adding 9 marks the list unsorted again; the next find rebuilds, and 9 joins the first run,
    // moving 20 and 21 to positions 9 and 10.
    list.add(Symbol(9), 90);
    EXPECT_FALSE(list.sorted());
    EXPECT_EQ(list.find(Symbol(9)), 8);
    EXPECT_EQ(list.runs(), (std::vector<IdRun>{{1, 0, 9}, {20, 9, 2}}));
}

// Many runs: the search halves over the runs before it scans the last few.
TEST(MemberIndex, LargeListFindsEveryIdAndNoOther) {
    std::vector<std::int32_t> ids;
    // Ids from 2 below 2000, skipping four after each multiple of 7 (7 is followed by 12), so the
    // list breaks into more than a hundred runs.
    for (std::int32_t id = 2; id < 2000; id += (id % 7 == 0) ? 5 : 1) ids.push_back(id);
    for (std::size_t i = 0; i < ids.size(); i += 2) std::swap(ids[i], ids[ids.size() - 1 - i]);
    IdList<int> list = list_of(ids);
    std::map<std::int32_t, bool> present;
    for (std::int32_t id : ids) present[id] = true;

    EXPECT_GT(list.find(Symbol(ids.front())), -1);
    EXPECT_GT(list.runs().size(), 100u);
    // Probes below the smallest id, above the largest and inside every gap.
    for (std::int32_t id = -3; id < 2010; ++id) {
        const std::int32_t position = list.find(Symbol(id));
        if (present.count(id)) {
            ASSERT_GE(position, 0) << id;
            EXPECT_EQ(list.value_at(position), id * 10);
        } else {
            EXPECT_EQ(position, -1) << id;
        }
    }
}

TEST(MemberIndex, MemberSetFindsItsFactories) {
    MemberSet& set = Gadget::static_member_set();
    // find_member_index gives a position for a registered name and -1 for any other; factory gives
    // null for an unknown name.
    EXPECT_GE(find_member_index(set, Symbol("describe")), 0);
    EXPECT_EQ(find_member_index(set, Symbol("no_such_member")), -1);
    EXPECT_NE(set.factory(Symbol("echo")), nullptr);
    EXPECT_EQ(set.factory(Symbol("no_such_member")), nullptr);
    EXPECT_TRUE(set.members().sorted());  // fourteen members: indexed by the lookups above
}

// ---- member values ----

TEST(MemberFactories, SignatureTextsNameArgumentAndResultTypes) {
    struct Case {
        const char* member;
        const char* signature;
    };
    // int32, uint32 and float map to number; bool and ScriptValue to object; a bound class pointer
    // to its BoundClassName; a void result has no ":" part.
    const Case cases[] = {
        {"get_level", "<member():number>"},
        {"set_level", "<member(number)>"},
        {"level", "<number property>"},
        {"enabled", "<object property>"},
        {"describe", "<member(number, number):string>"},
        {"rename", "<member(string):object>"},
        {"echo", "<member(object):object>"},
        {"count", "<member():number>"},
        {"child", "<member():Gadget>"},
        {"widget", "<member():object>"},
        {"join", "<member(number, object, string):string>"},
        {"reset", "<member()>"},
    };
    Gadget gadget;
    const ScriptValue object = gadget.make_value();
    for (const Case& c : cases) {
        EXPECT_EQ(Gadget::static_member_set().factory(Symbol(c.member))->signature(), c.signature) << c.member;
        const ScriptValue member = member_of(object, c.member);
        // A member value's class name joins the object's type name with the signature; as a number
        // it is -1 and as a boolean true.
        EXPECT_EQ(member.type_name(), std::string("<Gadget>.") + c.signature) << c.member;
        EXPECT_EQ(member.to_string(), member.type_name()) << c.member;
        EXPECT_EQ(member.to_number(), -1.0f) << c.member;
        EXPECT_TRUE(member.to_boolean()) << c.member;
        // The member value carries the object's handle as its data, just as the object value does.
        EXPECT_EQ(member.data(), object.data()) << c.member;
    }
}

TEST(MemberFactories, ArgumentsAndResultsAreConverted) {
    Gadget gadget;
    const ScriptValue object = gadget.make_value();
    const ScriptValue set_level = member_of(object, "set_level");
    const ScriptValue get_level = member_of(object, "get_level");

    struct IntCase {
        ScriptValue argument;
        std::int32_t expected;
    };
    // Numbers truncate toward zero, strings are parsed, true gives 1; NaN and 3e9, which do not
    // fit an int32, both come out as its minimum.
    const IntCase int_cases[] = {
        {number_value(2.9f), 2},
        {number_value(-2.9f), -2},
        {string_value("7"), 7},
        {boolean_value(true), 1},
        {number_value(std::nanf("")), std::numeric_limits<std::int32_t>::min()},
        {number_value(3e9f), std::numeric_limits<std::int32_t>::min()},
    };
    for (const IntCase& c : int_cases) {
        EXPECT_TRUE(set_level.call({c.argument}).is_void());
        EXPECT_EQ(gadget.level(), c.expected) << c.argument.to_string();
        EXPECT_EQ(get_level.call({}).to_number(), static_cast<float>(c.expected));
    }

    // 3.7 truncates to 3 times "x"; the string "1.5" converts to 1.5, which is above 1.0, so
    // ":big".
    EXPECT_EQ(member_of(object, "describe").call({number_value(3.7f), string_value("1.5")}).to_string(), "xxx:big");
    EXPECT_EQ(member_of(object, "describe").call({number_value(1), number_value(0.5f)}).to_string(), "x:small");

    // The number 3 becomes the string "3"; the bool result is a boolean value, true because the
    // name is not empty.
    const ScriptValue renamed = member_of(object, "rename").call({number_value(3)});
    EXPECT_EQ(gadget.name(), "3");
    EXPECT_EQ(&renamed.type(), &ClassBoolean::instance());
    EXPECT_TRUE(renamed.to_boolean());
    EXPECT_FALSE(member_of(object, "rename").call({string_value("")}).to_boolean());

    const ScriptValue text = string_value("same text");
    // A ScriptValue parameter and result pass through untouched: same class, same data.
    const ScriptValue echoed = member_of(object, "echo").call({text});
    EXPECT_EQ(&echoed.type(), &text.type());
    EXPECT_EQ(echoed.data(), text.data());

    // Unsigned results stay positive: 4294967295 becomes the nearest float.
    EXPECT_EQ(member_of(object, "count").call({}).to_number(), 4294967296.0f);

    // A null Gadget* result gives void.
    EXPECT_TRUE(member_of(object, "child").call({}).is_void());
    Gadget child;
    gadget.child_ = &child;
    // A non-null bound pointer becomes a C++-class value whose data is the child's weak handle.
    const ScriptValue child_value = member_of(object, "child").call({});
    EXPECT_EQ(&child_value.type(), &LibraryHelper::CppClass::instance());
    EXPECT_EQ(child_value.data(), static_cast<std::uint32_t>(child.weak_index()));
    EXPECT_TRUE(member_of(object, "widget").call({}).is_void());

    // Arguments beyond those the member takes are ignored.
    EXPECT_TRUE(member_of(object, "reset").call({number_value(1), number_value(2)}).is_void());
    EXPECT_EQ(gadget.level(), 0);
}

TEST(MemberFactories, MissingArgumentsComeFromDefaultsOrFail) {
    Gadget gadget;
    const ScriptValue object = gadget.make_value();
    const ScriptValue join = member_of(object, "join");
    // With only number given, flag and text take their defaults true and "d".
    EXPECT_EQ(join.call({number_value(1)}).to_string(), "1|true|d");
    EXPECT_EQ(join.call({number_value(1), boolean_value(false)}).to_string(), "1|false|d");
    // Number 0 converts to the bool false for flag.
    EXPECT_EQ(join.call({number_value(1), number_value(0), string_value("z")}).to_string(), "1|false|z");
    // Three missing, two defaults: none are used.
    EXPECT_EQ(error_of([&] { join.call({}); }),
              "To few arguments to: <Gadget>.<member(number, object, string):string>");
    EXPECT_EQ(error_of([&] { member_of(object, "rename").call({}); }),
              "To few arguments to: <Gadget>.<member(string):object>");
    EXPECT_EQ(error_of([&] { member_of(object, "describe").call({number_value(1)}); }),
              "To few arguments to: <Gadget>.<member(number, number):string>");
}

TEST(MemberFactories, ErrorsOfTheMemberPassThrough) {
    Gadget gadget;
    EXPECT_EQ(error_of([&] { member_of(gadget.make_value(), "fail").call({}); }), "gadget broke");
}

TEST(MemberFactories, PropertyReadsAndWritesThroughItsGetterAndSetter) {
    Gadget gadget;
    const ScriptValue object = gadget.make_value();
    const ScriptValue level = member_of(object, "level");
    gadget.set_level(4);
    // Reading the property runs the getter; assigning runs the setter, so 9.5 truncates to 9.
    EXPECT_EQ(level.make_value().to_number(), 4.0f);
    level.assign(number_value(9.5f));
    EXPECT_EQ(gadget.level(), 9);
    EXPECT_EQ(level.make_value().to_number(), 9.0f);

    const ScriptValue enabled = member_of(object, "enabled");
    // The strings "true" and "false" convert to the bools they name.
    enabled.assign(string_value("true"));
    EXPECT_TRUE(gadget.enabled());
    enabled.assign(string_value("false"));
    EXPECT_FALSE(gadget.enabled());
    // The signature says object, yet a read gives a boolean value.
    EXPECT_EQ(&enabled.make_value().type(), &ClassBoolean::instance());

    // Calling a property or asking it for a member goes to the value it reads.
    EXPECT_EQ(error_of([&] { level.call({}); }), "cant call this thing (type: <number>)");
    // A member of the property is looked up on the number it reads.
    EXPECT_EQ(level.member(Symbol("type_string"), true).to_string(), "<number>");
    EXPECT_EQ(error_of<MemberNotFoundError>([&] { level.member(Symbol("nope"), true); }),
              "cant find member: nope in type <number>");

    // The assigned value is released.
    const std::int32_t strings_before = ClassString::instance().pool().in_use();
    // "yes" is converted for the setter and then released, leaving the string pool count as
    // before.
    enabled.assign(string_value("yes"));
    EXPECT_EQ(ClassString::instance().pool().in_use(), strings_before);
}

// A member value of a destroyed object raises instead of calling into freed memory
// (run under AddressSanitizer).
TEST(MemberFactories, MemberOfDestroyedObjectRaises) {
    auto gadget = std::make_unique<Gadget>();
    const ScriptValue object = gadget->make_value();
    const ScriptValue rename = member_of(object, "rename");
    const ScriptValue reset = member_of(object, "reset");
    const ScriptValue level = member_of(object, "level");
    // The member values outlive the gadget; each call or assignment through them must raise
    // instead of reaching the freed object.
    gadget.reset();

    EXPECT_EQ(error_of([&] { rename.call({string_value("x")}); }), "Object already destroyed");
    // The object is checked before the argument count.
    EXPECT_EQ(error_of([&] { rename.call({}); }), "Object already destroyed");
    EXPECT_EQ(error_of([&] { reset.call({}); }), "Object already destroyed");
    // Once the object is gone the type name shows it destroyed, and the value converts to empty, 0
    // and false.
    EXPECT_EQ(rename.type_name(), "<destroyed c++ class>.<member(string):object>");
    EXPECT_EQ(rename.to_string(), "");
    EXPECT_EQ(rename.to_number(), 0.0f);
    EXPECT_FALSE(rename.to_boolean());

    // Reading a property of a destroyed object gives void rather than raising; assigning raises.
    EXPECT_TRUE(level.make_value().is_void());
    EXPECT_EQ(error_of([&] { level.assign(number_value(1)); }), "Object already destroyed");
    EXPECT_EQ(level.type_name(), "<destroyed c++ class>.<number property>");

    // A new object on a fresh handle does not answer for the old member values.
    Gadget next;
    const ScriptValue next_value = next.make_value();
    // The new gadget gets a different handle, so the stale member values do not reach it and its
    // name stays empty.
    EXPECT_NE(next_value.data(), rename.data());
    EXPECT_EQ(error_of([&] { rename.call({string_value("x")}); }), "Object already destroyed");
    EXPECT_EQ(next.name(), "");
}

TEST(MemberFactories, MemberThatDestroysItsObjectLeavesADestroyedValue) {
    auto* gadget = new Gadget;
    const ScriptValue object = gadget->make_value();
    const ScriptValue self_destruct = member_of(object, "self_destruct");
    // The call itself completes and returns void even though the object is gone by the time it
    // returns.
    EXPECT_TRUE(self_destruct.call({}).is_void());
    // The object value sees the destruction: it converts to false.
    EXPECT_FALSE(object.to_boolean());
    EXPECT_EQ(error_of([&] { self_destruct.call({}); }), "Object already destroyed");
}

// An argument whose conversion destroys the object (as script code run by a
// conversion could): the call is refused instead of running on freed memory.
class Saboteur final : public ScriptClass {
public:
    // Converting a saboteur to a number deletes the victim gadget, so a call whose argument is one
    // loses its object in the middle of converting arguments.
    float to_number(std::uint32_t) override {
        delete victim;
        victim = nullptr;
        return 1.0f;
    }
    std::string type_name(std::uint32_t) override { return "<saboteur>"; }

    Gadget* victim = nullptr;
};

TEST(MemberFactories, ObjectDestroyedWhileArgumentsConvertIsNotCalled) {
    static Saboteur& saboteur = *new Saboteur;
    saboteur.victim = new Gadget;
    const ScriptValue object = saboteur.victim->make_value();
    const ScriptValue set_level = member_of(object, "set_level");
    // set_level converts its argument to a number, destroying the gadget; the call must be refused
    // afterwards.
    EXPECT_EQ(error_of([&] { set_level.call({ScriptValue(saboteur, 0)}); }), "Object already destroyed");

    saboteur.victim = new Gadget;
    const ScriptValue level = member_of(saboteur.victim->make_value(), "level");
    // Assigning the property converts the value the same way, with the same result.
    EXPECT_EQ(error_of([&] { level.assign(ScriptValue(saboteur, 0)); }), "Object already destroyed");
}

TEST(MemberFactories, MemberValueKeepsTheHandleOfAScriptOwnedObject) {
    int deletions = 0;
    auto* gadget = new Gadget(/*owned_by_script=*/true, &deletions);
    ScriptValue object = gadget->make_value();
    ScriptValue reset = member_of(object, "reset");
    // With the object value and one member value alive, the table counts three uses of the handle.
    EXPECT_EQ(WeakPointerTable::instance().count(object.data()), 3);
    object = ScriptValue();
    // Dropping the object value does not delete a script-owned gadget while a member value still
    // holds its handle, and that value still works.
    EXPECT_EQ(deletions, 0);
    EXPECT_TRUE(reset.call({}).is_void());
    reset = ScriptValue();
    // Dropping the last member value makes the gadget unreferenced and it deletes itself.
    EXPECT_EQ(deletions, 1);
}

TEST(MemberFactories, MemberValueRegistersAnUnregisteredObject) {
    Gadget gadget;
    // get_member on a gadget that has no script value yet registers it, and the member value
    // carries the new weak handle.
    const ScriptValue member = gadget.get_member(Symbol("get_level"));
    EXPECT_EQ(member.data(), static_cast<std::uint32_t>(gadget.weak_index()));
    EXPECT_EQ(WeakPointerTable::instance().count(member.data()), 2);
    EXPECT_EQ(member.call({}).to_number(), 0.0f);
}

}  // namespace
