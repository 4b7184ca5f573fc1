/*
 * Tests the script value layer: void, number, boolean, tag-reference, member-wrapper and
 * bound-method values, the counted table that backs objects held by a class, and the
 * float-to-integer truncation helpers. CountingClass sends a value's retain, release and tag calls
 * into its own CountedTable, so a test can read a reference count straight from the slot a value
 * names. new_class hands out classes that are never deleted, because tables keep the values of
 * freed slots after a test ends. Errors are checked by their exact message through error_text,
 * which runs a callable and returns the text of the exception type it expects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/counted_table.h"
#include "ostrelx/script/number_conversion.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/script_string.h"
#include "ostrelx/script/script_value.h"

namespace {

using namespace ost::script;
using ost::CountedTable;
using ost::Symbol;

// A class whose data word indexes its own counted table, so tests can watch counts;
// it carries a tag per slot and records the methods called on it.
class CountingClass final : public ScriptClass {
public:
    // A new slot starts at count 0 (see the CountedTable test), so the count of 1 a fresh value
    // shows comes from the ScriptValue constructor retaining it.
    ScriptValue make() {
        const std::int32_t index = table.allocate();
        // A reused slot still holds the tag left by its last user, so the tag is reset to void
        // before the slot is handed out.
        table[index] = ScriptValue();
        return ScriptValue(*this, static_cast<std::uint32_t>(index));
    }
    // Reads the raw count word of the value's slot; while the slot is live this is the number of
    // values holding it.
    std::int32_t count(const ScriptValue& value) const {
        return table.count_word(static_cast<std::int32_t>(value.data()));
    }

    // The data word is the slot index, stored unsigned in the value and turned back into the
    // table's signed index.
    void retain(std::uint32_t data) override { table.retain(static_cast<std::int32_t>(data)); }
    void release(std::uint32_t data) override { table.release(static_cast<std::int32_t>(data)); }
    // Returns the slot's entry by value, so the caller gets its own counted copy of the tag.
    ScriptValue get_tag(std::uint32_t data) override { return table[static_cast<std::int32_t>(data)]; }
    void set_tag(std::uint32_t data, ScriptValue value) override {
        table[static_cast<std::int32_t>(data)] = std::move(value);
    }
    // Records the method name and answers with the argument count as a number, so the bound-method
    // test can check both the name and the arguments that reached it: two arguments give 2.
    ScriptValue call_method(std::uint32_t, Symbol method, const ScriptArguments& arguments) override {
        called.push_back(method.text());
        return number_value_from_int(static_cast<std::int32_t>(arguments.size()));
    }
    std::string type_name(std::uint32_t) override { return "<counting>"; }

    // The entries are the tags; the count words of this table are the object counts that count()
    // reports.
    CountedTable<ScriptValue> table;  // the tags
    std::vector<std::string> called;
};

// Classes live as long as the program: tables keep values of freed slots until the
// slots are reused, so a test's class must outlive the test.
template <typename Class>
Class& new_class() {
    // Neither the list nor the classes in it are ever deleted, so no class is destroyed at program
    // exit while a table may still hold a value of it.
    static std::vector<Class*>& classes = *new std::vector<Class*>;
    classes.push_back(new Class);
    return *classes.back();
}

// A class with nothing but the base behaviour and its own type name.
class PlainClass final : public ScriptClass {
public:
    std::string type_name(std::uint32_t) override { return "<plain>"; }
};

// An exception of any other type propagates out of the test. No exception gives "(no error)",
// which matches no expected message, so the test fails.
template <typename Error, typename Call>
std::string error_text(Call&& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return "(no error)";
}

// Each case pairs a call with its exact message. The formats differ per operation, and binary
// operators name both operand types: a void right operand shows "<void>", a number shows
// "<number>".
TEST(ScriptValues, VoidOperationsRaiseWithTheirTypeName) {
    const ScriptValue v;
    const ScriptValue three = number_value(3.0f);
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { v.call({}); }, "cant call this thing (type: <void>)"},
        {[&] { v.assign(three); }, "cant set this to a value (type: <void>)"},
        {[&] { v.set_tag(three); }, "<void> cannot be tagged"},
        {[&] { v.get_tag(); }, "<void> cannot have tag"},
        {[&] { v.call_method(Symbol("frob"), {}); }, "cannot find method frob in type <void>"},
        {[&] { v.add(three); }, "Operator <void> + <number> does not exist!"},
        {[&] { v.subtract(three); }, "Operator <void> - <number> does not exist!"},
        {[&] { v.multiply(v); }, "Operator <void> * <void> does not exist!"},
        {[&] { v.divide(three); }, "Operator <void> / <number> does not exist!"},
        {[&] { v.modulo(three); }, "Operator <void> % <number> does not exist!"},
        {[&] { boolean_value(true).add(three); }, "Operator <boolean> + <number> does not exist!"},
        {[&] { three.call({}); }, "cant call this thing (type: <number>)"},
    };
    // The lambdas capture v and three by reference; both live for the whole loop.
    for (const auto& c : cases) EXPECT_EQ(error_text<QSError>(c.call), c.message);
}

// to_id of the number 3 gives the symbol "3", the same as the number's text.
TEST(ScriptValues, VoidConversionsAreEmpty) {
    const ScriptValue v = void_value();
    EXPECT_TRUE(v.is_void());
    EXPECT_EQ(v.to_number(), 0.0f);
    EXPECT_EQ(v.to_string(), "");
    EXPECT_FALSE(v.to_boolean());
    EXPECT_FALSE(v.is_true());
    EXPECT_EQ(v.type_name(), "<void>");
    EXPECT_EQ(number_value(3.0f).to_id(), Symbol("3"));
    EXPECT_TRUE(v.make_value().is_void());
}

// With the second argument true a missing member raises MemberNotFoundError; with false it yields
// void. type_string is found on void and on a number alike.
TEST(ScriptValues, MemberLookupOfVoid) {
    const ScriptValue v;
    EXPECT_EQ(v.member(Symbol("type_string"), true).to_string(), "<void>");
    EXPECT_EQ(error_text<MemberNotFoundError>([&] { v.member(Symbol("foo"), true); }),
              "cant find member: foo in type <void>");
    EXPECT_TRUE(v.member(Symbol("foo"), false).is_void());
    EXPECT_EQ(number_value(1.0f).member(Symbol("type_string"), true).to_string(), "<number>");
}

TEST(ScriptValues, OrderIsByClassRankThenBySignedData) {
    PlainClass& first = new_class<PlainClass>();
    PlainClass& second = new_class<PlainClass>();
    const ScriptValue low(second, 0);
    const ScriptValue high(first, 0xFFFFFFFFu);
    // Different classes: the class made first ranks lower, whatever the data words.
    EXPECT_TRUE(high.less(low));
    // less is strict: the reversed comparison is false, and a value is never less than itself.
    EXPECT_FALSE(low.less(high));
    // Same class: data words compare as signed, so all bits set (-1) is below 1.
    EXPECT_TRUE(high.less(ScriptValue(first, 1)));
    EXPECT_FALSE(ScriptValue(first, 1).less(high));
    EXPECT_FALSE(high.less(high));
}

// A copy retains (count 2). A move passes the reference on without a count change and leaves the
// source void. Leaving the block releases the one remaining holder, the moved-to value, back to 1.
TEST(ScriptValues, CopiesCountAndSelfAssignmentKeepsTheCount) {
    CountingClass& counting = new_class<CountingClass>();
    ScriptValue value = counting.make();
    EXPECT_EQ(counting.count(value), 1);
    {
        ScriptValue copy = value;
        EXPECT_EQ(counting.count(value), 2);
        ScriptValue moved = std::move(copy);
        EXPECT_TRUE(copy.is_void());
        EXPECT_EQ(counting.count(value), 2);
    }
    EXPECT_EQ(counting.count(value), 1);
    ScriptValue& same = value;
    // Self copy-assignment and self move-assignment must neither drop the only reference nor add
    // one; the count stays 1 after each.
    value = same;
    EXPECT_EQ(counting.count(value), 1);
    value = std::move(same);
    EXPECT_EQ(counting.count(value), 1);

    // copy_into constructs a copy in raw, suitably aligned storage and retains (count 2); the
    // explicit destructor call releases it again.
    alignas(ScriptValue) unsigned char storage[sizeof(ScriptValue)];
    auto* slot = reinterpret_cast<ScriptValue*>(storage);
    value.copy_into(slot);
    EXPECT_EQ(counting.count(value), 2);
    slot->~ScriptValue();
    EXPECT_EQ(counting.count(value), 1);

    // Assigning void drops the last reference, so the slot is freed and in_use falls to 0.
    value = void_value();
    EXPECT_EQ(counting.table.in_use(), 0);
}

// Slots are handed out in order 0 to 5. A freed slot's count word stores the negation of the next
// free index, and free_head is -1 when no slot is free.
TEST(CountedTable, FreedSlotsAreReusedLastFreedFirst) {
    CountedTable<int> table;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(table.allocate(), i);
        EXPECT_EQ(table.count_word(i), 0);  // a new slot has count 0
        table.retain(i);
        table[i] = 10 + i;
    }
    EXPECT_EQ(table.in_use(), 6);
    EXPECT_EQ(table.free_head(), -1);

    // The extra retain makes the count 2; release returns false until the count reaches 0, then
    // true, and the slot goes to the head of the free list.
    table.retain(3);
    EXPECT_FALSE(table.release(3));  // 2 counts -> 1
    EXPECT_TRUE(table.release(3));
    EXPECT_EQ(table.free_head(), 3);
    EXPECT_EQ(table.count_word(3), 1);  // last free slot: the negation of -1
    EXPECT_TRUE(table.release(5));
    EXPECT_EQ(table.free_head(), 5);
    // Slot 5 was freed after 3, so its count word is -3, the negation of the link to 3.
    EXPECT_EQ(table.count_word(5), -3);
    EXPECT_EQ(table.in_use(), 4);
    EXPECT_EQ(table[5], 15);  // the entry stays until the slot is reused

    // allocate takes the most recently freed slot, resets its count word to 0 and moves the head
    // to the slot it linked to (5 leads to 3, then 3 leads to -1).
    EXPECT_EQ(table.allocate(), 5);
    EXPECT_EQ(table.count_word(5), 0);
    EXPECT_EQ(table.free_head(), 3);
    EXPECT_EQ(table.allocate(), 3);
    EXPECT_EQ(table.free_head(), -1);
    // With no free slot left, allocate appends slot 6. size counts every slot ever made, in_use
    // only the live ones.
    EXPECT_EQ(table.allocate(), 6);
    EXPECT_EQ(table.in_use(), 7);
    EXPECT_EQ(table.size(), 7);

    // Slot 0 freed and handed out again: a link of 0 is not taken for "no next".
    table.retain(6);
    // Slot 0 is freed first (word 1, for next -1), then slot 6 (word 0, the negation of link 0),
    // so the allocations give 6, then 0, then a new slot 7.
    EXPECT_TRUE(table.release(0));
    EXPECT_TRUE(table.release(6));
    EXPECT_EQ(table.allocate(), 6);
    EXPECT_EQ(table.allocate(), 0);
    EXPECT_EQ(table.allocate(), 7);
}

// Truncation is toward zero. Anything outside the int32 range gives INT32_MIN, and so do NaN and
// infinity. 2147483520 is 2^31 - 128, the largest float below 2^31, so it converts exactly, while
// 2^31 itself is out of range.
TEST(NumberConversion, TruncationGivesTheLowestValueOutsideTheRange) {
    constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        std::int32_t out;
    } cases32[] = {{3.7f, 3},       {-3.7f, -3},        {-0.0f, 0},           {2147483520.0f, 2147483520},
                   {-2147483648.0f, int32_min}, {2147483648.0f, int32_min}, {3e9f, int32_min}, {-3e9f, int32_min},
                   {nan, int32_min}, {inf, int32_min}};
    for (const auto& c : cases32) EXPECT_EQ(truncate_to_int32(c.in), c.out) << c.in;
    EXPECT_EQ(truncate_to_int64(-7.9f), -7);
    // 1e18f is stored as the nearest float, 999999984306749440, which fits in int64 and comes
    // through unchanged. 9.3e18 exceeds the int64 maximum of about 9.22e18 and gives INT64_MIN.
    EXPECT_EQ(truncate_to_int64(1e18f), 999999984306749440);
    EXPECT_EQ(truncate_to_int64(9.3e18f), int64_min);
    EXPECT_EQ(truncate_to_int64(-9.3e18f), int64_min);
    EXPECT_EQ(truncate_to_int64(nan), int64_min);
}

// Whole values print without a decimal point. Others print with up to 8 significant digits, so
// 5e-05f shows its stored value as 4.9999999e-05. -0 prints as "0". 2147483648 switches to
// exponent form while -2147483648 does not. Truth is not just "nonzero": 5e-05 reads false while
// 5.1e-05 reads true, and NaN and -0 are false.
TEST(Numbers, TextAndTruth) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float x;
        const char* text;
        bool truth;
    } cases[] = {
        {3.0f, "3", true},
        {-0.5f, "-0.5", true},
        {-0.0f, "0", false},
        {0.1f, "0.1", true},
        {5e-05f, "4.9999999e-05", false},
        {5.1e-05f, "5.0999999e-05", true},
        {-1.0f, "-1", true},
        {-2147483648.0f, "-2147483648", true},
        {2147483648.0f, "2.1474836e+09", true},
        {1e20f, "1e+20", true},
        {inf, "inf", true},
        {-inf, "-inf", true},
        {nan, "nan", false},
    };
    for (const auto& c : cases) {
        const ScriptValue value = number_value(c.x);
        EXPECT_EQ(value.to_string(), c.text) << c.text;
        EXPECT_EQ(value.to_boolean(), c.truth) << c.text;
        EXPECT_EQ(value.is_true(), c.truth) << c.text;
    }
    EXPECT_EQ(number_value_from_int(-7).to_number(), -7.0f);
    EXPECT_EQ(boolean_value(true).to_string(), "true");
    EXPECT_EQ(boolean_value(false).to_string(), "false");
    EXPECT_EQ(boolean_value(true).to_number(), 1.0f);
}

// The right operand is converted with to_number: "3" gives 3, true gives 1, void gives 0. Dividing
// by 0 or -0 gives 0 rather than an infinity.
TEST(Numbers, ArithmeticConvertsTheRightOperand) {
    const ScriptValue seven = number_value(7.0f);
    const ScriptValue three = number_value(3.0f);
    EXPECT_EQ(seven.add(three).to_number(), 10.0f);
    EXPECT_EQ(seven.subtract(three).to_number(), 4.0f);
    EXPECT_EQ(seven.multiply(three).to_number(), 21.0f);
    EXPECT_EQ(seven.divide(number_value(2.0f)).to_number(), 3.5f);
    EXPECT_EQ(seven.divide(number_value(0.0f)).to_number(), 0.0f);
    EXPECT_EQ(seven.divide(number_value(-0.0f)).to_number(), 0.0f);
    EXPECT_EQ(seven.modulo(three).to_number(), 0.0f);
    EXPECT_EQ(number_value(4.0f).add(string_value("3")).to_number(), 7.0f);
    EXPECT_EQ(number_value(1.0f).add(boolean_value(true)).to_number(), 2.0f);
    EXPECT_EQ(seven.add(void_value()).to_number(), 7.0f);
    EXPECT_EQ(seven.add(three).type_name(), "<number>");
}

// NaN is neither less nor greater than 1. Between a number and a boolean exactly one direction of
// less holds, because classes are ranked.
TEST(Numbers, OrderNumericallyAmongNumbersAndByClassOtherwise) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(number_value(-2.0f).less(number_value(1.0f)));
    EXPECT_FALSE(number_value(1.0f).less(number_value(-2.0f)));
    EXPECT_FALSE(number_value(nan).less(number_value(1.0f)));
    EXPECT_FALSE(number_value(1.0f).less(number_value(nan)));
    // Against another class the order is the class order in both directions.
    const ScriptValue number = number_value(1.0f);
    const ScriptValue boolean = boolean_value(true);
    EXPECT_NE(number.less(boolean), boolean.less(number));
}

// The "extension" member yields a <tag> reference. make_value reads the object's tag (void at
// first) and assign writes it through set_tag. Conversions, to_id, member lookup and call all act
// on the tag value it holds, so calling reports the tag's type, <number>.
TEST(TagReferences, ReadAndWriteTheTagOfTheHeldValue) {
    CountingClass& counting = new_class<CountingClass>();
    const ScriptValue object = counting.make();
    const ScriptValue tag = object.member(Symbol("extension"), true);
    EXPECT_EQ(tag.type_name(), "<tag>");
    EXPECT_TRUE(tag.make_value().is_void());
    tag.assign(number_value(5.0f));
    EXPECT_EQ(object.get_tag().to_number(), 5.0f);
    EXPECT_EQ(tag.make_value().to_number(), 5.0f);
    EXPECT_EQ(tag.to_number(), 5.0f);
    EXPECT_EQ(tag.to_string(), "5");
    EXPECT_TRUE(tag.to_boolean());
    EXPECT_EQ(tag.to_id(), Symbol("5"));
    EXPECT_EQ(tag.member(Symbol("type_string"), true).to_string(), "<number>");
    EXPECT_EQ(error_text<QSError>([&] { tag.call({}); }), "cant call this thing (type: <number>)");
    // The reference holds the object.
    EXPECT_EQ(counting.count(object), 2);

    // Making a tag reference to void succeeds; only reading or writing through it raises the void
    // errors.
    const ScriptValue void_tag = void_value().member(Symbol("extension"), true);
    EXPECT_EQ(error_text<QSError>([&] { void_tag.make_value(); }), "<void> cannot have tag");
    EXPECT_EQ(error_text<QSError>([&] { void_tag.assign(number_value(1.0f)); }), "<void> cannot be tagged");
}

// The "member" wrapper takes a member name as its first argument. A found member is returned, a
// missing one gives void (the extra argument is ignored), and a call with no name raises.
TEST(MemberWrappers, LookUpMembersByNameWithoutThrowing) {
    const ScriptValue wrapper = number_value(2.0f).member(Symbol("member"), true);
    EXPECT_EQ(wrapper.type_name(), "<member>");
    EXPECT_EQ(wrapper.to_string(), "<member>");
    EXPECT_TRUE(wrapper.to_boolean());
    EXPECT_EQ(wrapper.to_number(), 0.0f);
    EXPECT_EQ(wrapper.call({string_value("type_string")}).to_string(), "<number>");
    EXPECT_TRUE(wrapper.call({string_value("missing"), number_value(1.0f)}).is_void());
    EXPECT_EQ(error_text<QSError>([&] { wrapper.call({}); }), "<member> needs the name of a member");
}

// make_method_value retains the target (count 2). After the object variable is cleared, the entry
// that both the method and its copy share still holds it (count 1). Calling forwards the two
// arguments to call_method, whose answer is the argument count.
TEST(BoundMethods, KeepTheirTargetAndPassTheArguments) {
    CountingClass& counting = new_class<CountingClass>();
    ScriptValue object = counting.make();
    ScriptValue method = make_method_value(object, Symbol("poke"));
    EXPECT_EQ(method.type_name(), "<method>");
    EXPECT_EQ(method.to_string(), "<method>");
    EXPECT_TRUE(method.to_boolean());
    EXPECT_EQ(counting.count(object), 2);
    const ScriptValue copy = method;
    const std::int32_t held = static_cast<std::int32_t>(object.data());
    object = void_value();
    EXPECT_EQ(counting.table.count_word(held), 1);  // the method's entry still holds it
    EXPECT_EQ(copy.call({number_value(1.0f), number_value(2.0f)}).to_number(), 2.0f);
    EXPECT_EQ(counting.called, std::vector<std::string>{"poke"});
}

TEST(BoundMethods, MakingOneFromAValueInTheTableItself) {
    // The member table grows while the wrapper is made from one of its own entries.
    ScriptValue wrapper = make_member_wrapper(string_value("abc"));
    for (int i = 0; i < 100; ++i) {
        MemberClass& members = MemberClass::instance();
        // inside refers into the member table itself. make_member_wrapper may grow that table
        // while it reads the entry, and the finished wrapper must still hold the string "abc",
        // whose size is 3.
        const ScriptValue& inside = members.table()[static_cast<std::int32_t>(wrapper.data())];
        wrapper = make_member_wrapper(inside);
    }
    EXPECT_EQ(wrapper.call({string_value("size")}).to_number(), 3.0f);
}

}  // namespace
