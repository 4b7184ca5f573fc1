/*
 * Tests the script vector class and its iterator through the path the interpreter uses: a member
 * is looked up by name and the member value is then called. The cases cover element access,
 * resizing, search and removal by equality, callbacks that change the vector during a walk,
 * ownership and type ids. A script-owned vector goes with its last value, while an engine-owned
 * one stays until its owner destroys it; after that, its iterators and member values raise. The
 * helpers turn vectors into lists of numbers or texts, reach the C++ vector behind a value, and
 * count live vectors by walking the instance chain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/engine_class.h"
#include "ostrelx/script/member_set.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/script_string.h"
#include "ostrelx/script/script_value.h"
#include "ostrelx/script/script_vector.h"
#include "ostrelx/script/weak_pointer_table.h"
#include "script/script_callback.h"

namespace {

using namespace ost::script;
using ost::Symbol;

// Calls member `name` of `object` the way the interpreter does: look the member up
// (a missing one is an error), then call the member value.
ScriptValue call_member(const ScriptValue& object, const char* name, const ScriptArguments& arguments = {}) {
    // Passing true makes a missing member raise instead of yielding void, so a mistyped member
    // name fails the test at once.
    return object.member(Symbol(name), true).call(arguments);
}

ScriptValue number(float value) { return number_value(value); }

std::vector<float> numbers_of(const ScriptVector& vector) {
    std::vector<float> numbers;
    for (const ScriptValue& element : vector.elements()) numbers.push_back(element.to_number());
    return numbers;
}

std::vector<std::string> texts_of(const ScriptVector& vector) {
    std::vector<std::string> texts;
    for (const ScriptValue& element : vector.elements()) texts.push_back(element.to_string());
    return texts;
}

// Asks the value's class for the vector interface by ScriptVector::script_type_id; a null answer
// becomes a logic_error, so the test fails loudly instead of dereferencing null.
ScriptVector& vector_of(const ScriptValue& value) {
    auto* vector = static_cast<ScriptVector*>(value.type().query_interface(value.data(), ScriptVector::script_type_id));
    if (!vector) throw std::logic_error("not a vector: " + value.type_name());
    return *vector;
}

using script_test::Callback;

// A script-owned vector as a script value, holding the given numbers.
ScriptValue vector_with(const std::vector<float>& numbers) {
    // make_vector_value gives a script-owned vector, one that goes with its last value.
    ScriptValue value = make_vector_value();
    for (float n : numbers) call_member(value, "push_back", {number(n)});
    return value;
}

std::int32_t live_vectors() {
    std::int32_t count = 0;
    // Counts every ScriptVector alive, engine-owned ones included, so tests compare against a
    // count taken beforehand rather than an absolute number.
    for (ScriptVector* v = ScriptVector::last_instance(); v; v = v->previous_instance()) ++count;
    return count;
}

TEST(ScriptVectorTest, ItemsSizeAndEmpty) {
    ScriptValue v = make_vector_value();
    EXPECT_TRUE(call_member(v, "empty").to_boolean());
    call_member(v, "push_back", {number(1)});
    call_member(v, "push_back", {string_value("two")});
    EXPECT_FALSE(call_member(v, "empty").to_boolean());
    EXPECT_EQ(call_member(v, "size").to_number(), 2.0f);
    EXPECT_EQ(call_member(v, "get", {number(1)}).to_string(), "two");
    // Indices are truncated toward zero.
    EXPECT_EQ(call_member(v, "get", {number(0.9f)}).to_number(), 1.0f);

    call_member(v, "set", {number(0), string_value("one")});
    EXPECT_EQ(texts_of(vector_of(v)), (std::vector<std::string>{"one", "two"}));

    // clear also gives up the storage: the capacity drops to 0, not just the size.
    call_member(v, "clear");
    EXPECT_EQ(call_member(v, "size").to_number(), 0.0f);
    EXPECT_EQ(vector_of(v).elements().capacity(), 0u);
}

TEST(ScriptVectorTest, ElementsHoldTheirOwnCounts) {
    // The string pool is shared with every other test, so counts are taken relative to this
    // starting value.
    const std::int32_t strings_before = ClassString::instance().pool().in_use();
    {
        ScriptValue v = make_vector_value();
        call_member(v, "push_back", {string_value("held")});
        // The string made for the call has gone; the element still holds it.
        EXPECT_EQ(ClassString::instance().pool().in_use(), strings_before + 1);
        // Setting a number over the only string element releases it, bringing the pool back to its
        // starting count.
        call_member(v, "set", {number(0), number(3)});
        EXPECT_EQ(ClassString::instance().pool().in_use(), strings_before);
        // This string is still held when the block ends; destroying the vector releases it, as the
        // check below the block shows.
        call_member(v, "push_back", {string_value("again")});
    }
    // The vector went with its last value, and released its elements.
    EXPECT_EQ(ClassString::instance().pool().in_use(), strings_before);
}

TEST(ScriptVectorTest, IndicesOutsideTheElementsRaise) {
    ScriptValue v = vector_with({10, 20});
    // -1, one past the end, 1e10 and NaN are all out of range. get, set and delete_at each raise
    // QSError for them and leave the elements untouched.
    for (float index : {-1.0f, 2.0f, 1e10f, NAN}) {
        SCOPED_TRACE(index);
        EXPECT_THROW(call_member(v, "get", {number(index)}), QSError);
        EXPECT_THROW(call_member(v, "set", {number(index), number(0)}), QSError);
        EXPECT_THROW(call_member(v, "delete_at", {number(index)}), QSError);
    }
    EXPECT_EQ(numbers_of(vector_of(v)), (std::vector<float>{10, 20}));
}

TEST(ScriptVectorTest, Resize) {
    ScriptValue v = vector_with({1, 2, 3});
    // Growing fills the new positions with void; shrinking drops the elements from the end.
    call_member(v, "resize", {number(5)});
    ASSERT_EQ(vector_of(v).elements().size(), 5u);
    EXPECT_TRUE(vector_of(v).elements()[4].is_void());
    call_member(v, "resize", {number(2)});
    EXPECT_EQ(numbers_of(vector_of(v)), (std::vector<float>{1, 2}));

    // A negative count is a length error and leaves the vector as it was, also when
    // it comes from a number too large for an int (NaN, 3e9).
    for (float count : {-1.0f, -2147483648.0f, 3e9f, NAN}) {
        SCOPED_TRACE(count);
        EXPECT_THROW(call_member(v, "resize", {number(count)}), std::length_error);
        EXPECT_EQ(numbers_of(vector_of(v)), (std::vector<float>{1, 2}));
    }
    call_member(v, "resize", {number(0)});
    EXPECT_TRUE(vector_of(v).elements().empty());
}

// Values of different classes are never equal, even when their numbers agree (1 and true, 0 and
// "0"). Strings compare by text, 0 equals -0, and two values of one object are equal. equals gives
// the same answer as a <boolean> value.
TEST(ScriptVectorTest, EqualityComparesByClassThenByValue) {
    ScriptValue object = make_vector_value();
    struct Case {
        const char* what;
        ScriptValue a;
        ScriptValue b;
        bool equal;
    };
    const Case cases[] = {
        {"number and boolean", number(1), boolean_value(true), false},
        {"two strings of one text", string_value("ab"), string_value("ab"), true},
        {"two strings", string_value("ab"), string_value("abc"), false},
        {"0 and -0", number(0.0f), number(-0.0f), true},
        {"number and its text", number(0), string_value("0"), false},
        {"two values of one object", object, ScriptValue(object), true},
        {"void and void", void_value(), void_value(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(values_equal(c.a, c.b), c.equal);
        const ScriptValue result = equals(c.a, c.b);
        EXPECT_EQ(result.type_name(), "<boolean>");
        EXPECT_EQ(result.to_boolean(), c.equal);
    }
}

TEST(ScriptVectorTest, ContainsAndDeleteUseEquality) {
    ScriptValue v = make_vector_value();
    for (const ScriptValue& element : {string_value("x"), number(1), string_value("x"), boolean_value(true),
                                       string_value("x"), number(2)})
        call_member(v, "push_back", {element});
    EXPECT_TRUE(call_member(v, "contains", {string_value("x")}).to_boolean());
    EXPECT_TRUE(call_member(v, "contains", {boolean_value(true)}).to_boolean());
    EXPECT_FALSE(call_member(v, "contains", {number(3)}).to_boolean());

    // delete removes every element equal to its argument, so all three "x" entries go in one call.
    call_member(v, "delete", {string_value("x")});
    EXPECT_EQ(texts_of(vector_of(v)), (std::vector<std::string>{"1", "true", "2"}));
    // The number 1 is not the boolean true.
    call_member(v, "delete", {number(1)});
    EXPECT_EQ(texts_of(vector_of(v)), (std::vector<std::string>{"true", "2"}));

    call_member(v, "delete_at", {number(0)});
    EXPECT_EQ(texts_of(vector_of(v)), (std::vector<std::string>{"2"}));
}

TEST(ScriptVectorTest, DeleteIfRemovesWhatThePredicateSelects) {
    ScriptValue v = vector_with({1, 2, 3, 4, 5, 6});
    // The predicate receives each element as its first argument; the elements for which it returns
    // true are removed, and the order of the rest is kept.
    call_member(v, "delete_if",
                {Callback::make([](const ScriptArguments& a) { return boolean_value(int(a[0].to_number()) % 2 == 0); })});
    EXPECT_EQ(numbers_of(vector_of(v)), (std::vector<float>{1, 3, 5}));

    call_member(v, "delete_if", {Callback::make([](const ScriptArguments&) { return boolean_value(true); })});
    EXPECT_TRUE(vector_of(v).elements().empty());
}

TEST(ScriptVectorTest, DeleteIfSurvivesAPredicateThatChangesTheVector) {
    // The first calls empty the vector and refill it with fewer elements, so the
    // storage the walk stood on is freed under it (ASan would report the read).
    ScriptValue v = vector_with({1, 2, 3, 4, 5, 6, 7, 8});
    int calls = 0;
    call_member(v, "delete_if", {Callback::make([&](const ScriptArguments&) {
                    ++calls;
                    if (calls <= 3) {
                        call_member(v, "clear");
                        call_member(v, "resize", {number(static_cast<float>(6 - calls))});
                    }
                    return boolean_value(true);
                })});
    // Refilled to 5, 4 and 3 elements, each call removing one.
    EXPECT_EQ(calls, 5);
    EXPECT_TRUE(vector_of(v).elements().empty());
}

// Elements pushed by the callback are not visited, but they do stay in the vector afterwards. The
// callback's return value is ignored.
TEST(ScriptVectorTest, ForEachVisitsTheElementsAsTheyWereWhenItBegan) {
    ScriptValue v = vector_with({1, 2, 3});
    std::vector<float> seen;
    call_member(v, "for_each", {Callback::make([&](const ScriptArguments& a) {
                    seen.push_back(a[0].to_number());
                    call_member(v, "push_back", {number(a[0].to_number() * 10)});
                    return number(99);
                })});
    EXPECT_EQ(seen, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(numbers_of(vector_of(v)), (std::vector<float>{1, 2, 3, 10, 20, 30}));
}

TEST(ScriptVectorTest, CopyIsAnotherVectorSharingTheValues) {
    ScriptValue v = vector_with({1, 2});
    // copy makes a new script-owned vector with its own storage and the same element values, so
    // pushing onto the copy leaves the original as it was.
    ScriptValue c = call_member(v, "copy");
    EXPECT_EQ(c.type_name(), "<ScriptVector>");
    EXPECT_NE(&vector_of(c), &vector_of(v));
    call_member(c, "push_back", {number(3)});
    EXPECT_EQ(numbers_of(vector_of(v)), (std::vector<float>{1, 2}));
    EXPECT_EQ(numbers_of(vector_of(c)), (std::vector<float>{1, 2, 3}));
    EXPECT_TRUE(vector_of(c).owned_by_script());
}

TEST(ScriptVectorTest, SetRange) {
    struct Case {
        std::vector<float> arguments;
        std::vector<float> expected;
    };
    // Each case is set_range's arguments (start, end, optional step) and the contents that replace
    // the seven 7s. Start past end gives an empty vector, and a NaN bound gives nothing. As the
    // second case shows, 0 to 0.9 with step 1 still yields 1.
    const Case cases[] = {
        {{0, 1, 0.25f}, {0, 0.25f, 0.5f, 0.75f, 1}},
        {{0, 0.9f}, {0, 1}},  // the step defaults to 1
        {{5, 1}, {}},
        {{2, 4}, {2, 3, 4}},
        {{5, 1, -1}, {}},  // a loop that would not start needs no step check
        {{0, NAN}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        ScriptValue v = vector_with({7, 7, 7, 7, 7, 7, 7});
        ScriptArguments arguments;
        for (float a : c.arguments) arguments.push_back(number(a));
        call_member(v, "set_range", arguments);
        EXPECT_EQ(numbers_of(vector_of(v)), c.expected);
    }
}

TEST(ScriptVectorTest, SetRangeThatWouldNeverEndRaisesAndKeepsTheVector) {
    const std::vector<std::vector<float>> endless = {
        {0, 10, 0},        // no step
        {0, 10, -1},       // a step away from the end
        {8388600, 1e9f, 0.5f},  // the sum stops moving once the step is lost in rounding
        {1e10f, 2e10f, 1},      // ... or right away
    };
    for (const auto& arguments : endless) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        ScriptValue v = vector_with({7});
        ScriptArguments list;
        for (float a : arguments) list.push_back(number(a));
        EXPECT_THROW(call_member(v, "set_range", list), QSError);
        EXPECT_EQ(numbers_of(vector_of(v)), (std::vector<float>{7}));
    }
}

// indices returns a new script-owned vector of 0 to size - 1; an empty vector gives an empty one.
TEST(ScriptVectorTest, Indices) {
    ScriptValue three = vector_with({5, 5, 5});
    ScriptValue i = call_member(three, "indices");
    EXPECT_EQ(numbers_of(vector_of(i)), (std::vector<float>{0, 1, 2}));
    EXPECT_TRUE(vector_of(i).owned_by_script());
    ScriptValue none = call_member(make_vector_value(), "indices");
    EXPECT_TRUE(vector_of(none).elements().empty());
}

// The property accepts an assignment without error, but reading it again still gives false.
TEST(ScriptVectorTest, OrderImportantReadsFalseWhateverIsAssigned) {
    ScriptValue v = make_vector_value();
    ScriptValue property = v.member(Symbol("order_important"), true);
    EXPECT_FALSE(property.make_value().to_boolean());
    property.assign(boolean_value(true));
    EXPECT_FALSE(v.member(Symbol("order_important"), true).make_value().to_boolean());
}

// A member called with too few arguments raises a message naming the class and the member's
// signature. Calling the vector value itself raises a message of its own.
TEST(ScriptVectorTest, ErrorsNameTheMember) {
    ScriptValue v = vector_with({1});
    try {
        call_member(v, "get");
        FAIL() << "no error";
    } catch (const QSError& error) {
        EXPECT_STREQ(error.what(), "To few arguments to: <ScriptVector>.<member(number):object>");
    }
    EXPECT_THROW(v.call({}), QSError);
    try {
        v.call({});
    } catch (const QSError& error) {
        EXPECT_STREQ(error.what(), "Can't call this thing <ScriptVector>");
    }
    EXPECT_EQ(v.to_string(), "<ScriptVector>");
    EXPECT_EQ(call_member(v, "iterator").type_name(), "<ScriptVectorIterator>");
}

TEST(ScriptVectorTest, TypeIdsAndInterfaces) {
    // A vector built with false is the engine-owned kind: it lives as long as its C++ owner keeps
    // it, whatever values name it.
    ScriptVector vector(false);
    ScriptVectorIterator* iterator = vector.iterator();
    ScriptValue it = object_value(iterator);
    // The vector is a kind of LibraryHelper::type_id but not of ScriptVector::script_type_id,
    // which is reached through query_interface instead, as vector_of does. For 0x35B5DB93, the
    // vector answers with itself and the iterator with null; the iterator's own id, 0xAF77B4C1, is
    // what its type_id returns.
    EXPECT_TRUE(vector.is_kind_of(LibraryHelper::type_id));
    EXPECT_FALSE(vector.is_kind_of(ScriptVector::script_type_id));
    EXPECT_EQ(vector.query_interface(0x35B5DB93), &vector);
    EXPECT_TRUE(iterator->is_kind_of(0xAF77B4C1));
    EXPECT_TRUE(iterator->is_kind_of(LibraryHelper::type_id));
    EXPECT_EQ(iterator->type_id(), 0xAF77B4C1u);
    EXPECT_EQ(iterator->query_interface(0xAF77B4C1), iterator);
    EXPECT_EQ(iterator->query_interface(0x35B5DB93), nullptr);
}

// Two values of one script-owned vector keep a single vector alive, and it goes once both are
// gone. The engine-owned vector survives its values, keeps the element they pushed, and has no
// weak handle left once they are gone.
TEST(ScriptVectorTest, ScriptOwnedVectorGoesWithItsLastValueEngineOwnedStays) {
    const std::int32_t before = live_vectors();
    {
        ScriptValue v = make_vector_value();
        ScriptValue copy = v;
        EXPECT_EQ(live_vectors(), before + 1);
    }
    EXPECT_EQ(live_vectors(), before);

    ScriptVector engine_owned(false);
    {
        ScriptValue value = object_value(&engine_owned);
        call_member(value, "push_back", {number(1)});
    }
    EXPECT_EQ(engine_owned.weak_index(), LibraryHelper::no_handle);
    EXPECT_EQ(engine_owned.elements().size(), 1u);
}

// The vector holds a value of itself and its own iterator. Clearing the outside value and then
// destroying the vector through its owner must return every weak handle to the table.
TEST(ScriptVectorTest, AVectorHoldingItselfCanBeDestroyedByItsOwner) {
    const std::int32_t handles = WeakPointerTable::instance().in_use();
    {
        auto vector = std::make_unique<ScriptVector>(false);
        ScriptValue value = object_value(vector.get());
        call_member(value, "push_back", {value});
        call_member(value, "push_back", {call_member(value, "iterator")});
        value = void_value();
        vector.reset();
    }
    EXPECT_EQ(WeakPointerTable::instance().in_use(), handles);
}

// ---- iteration: the protocol the interpreter's `for (x in v)` uses ----

std::vector<std::string> walk(const ScriptValue& list) {
    std::vector<std::string> seen;
    ScriptValue iterator = call_member(list, "iterator");
    for (ScriptValue x = call_member(iterator, "next"); !values_equal(x, void_value()); x = call_member(iterator, "next"))
        seen.push_back(x.to_string());
    return seen;
}

TEST(ScriptVectorIteratorTest, WalksInOrderThenGivesVoid) {
    EXPECT_EQ(walk(vector_with({3, 1, 2})), (std::vector<std::string>{"3", "1", "2"}));

    ScriptValue empty_iterator = call_member(make_vector_value(), "iterator");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(call_member(empty_iterator, "next").is_void());
}

// The iterator keeps a position, not a snapshot. After next has read position 0, deleting element
// 0 shifts the rest, so the next read takes position 1.
TEST(ScriptVectorIteratorTest, ReadsTheVectorAnewAtEveryStep) {
    ScriptValue v = vector_with({1, 2, 3, 4});
    ScriptValue iterator = call_member(v, "iterator");
    EXPECT_EQ(call_member(iterator, "next").to_number(), 1.0f);
    call_member(v, "push_back", {number(5)});
    call_member(v, "delete_at", {number(0)});
    // Position 1 of {2, 3, 4, 5}.
    EXPECT_EQ(call_member(iterator, "next").to_number(), 3.0f);
    // After resizing to 2, position 2 is past the end, so next gives void, and it stays void after
    // clear.
    call_member(v, "resize", {number(2)});
    EXPECT_TRUE(call_member(iterator, "next").is_void());
    call_member(v, "clear");
    EXPECT_TRUE(call_member(iterator, "next").is_void());
}

// The iterator holds the script-owned vector, so the vector outlives the temporary value it was
// made from until the iterator is cleared.
TEST(ScriptVectorIteratorTest, KeepsAScriptOwnedVectorAlive) {
    const std::int32_t before = live_vectors();
    ScriptValue iterator = call_member(vector_with({8, 9}), "iterator");
    // No value names the vector any more but the iterator's own.
    EXPECT_EQ(live_vectors(), before + 1);
    EXPECT_EQ(call_member(iterator, "next").to_number(), 8.0f);
    EXPECT_EQ(call_member(iterator, "next").to_number(), 9.0f);
    iterator = void_value();
    EXPECT_EQ(live_vectors(), before);
}

// An engine-owned vector is not kept alive by its iterator; once the owner destroys it, next
// raises instead of reading it.
TEST(ScriptVectorIteratorTest, RaisesOnceItsEngineOwnedVectorIsDestroyed) {
    auto vector = std::make_unique<ScriptVector>(false);
    vector->push_back(number(1));
    ScriptValue iterator = call_member(object_value(vector.get()), "iterator");
    EXPECT_EQ(call_member(iterator, "next").to_number(), 1.0f);
    vector.reset();
    try {
        call_member(iterator, "next");
        FAIL() << "no error";
    } catch (const QSError& error) {
        EXPECT_STREQ(error.what(), "Object already destroyed");
    }
}

// A member value taken before the vector is destroyed raises when it is called afterwards.
TEST(ScriptVectorTest, MembersOfADestroyedVectorRaise) {
    auto vector = std::make_unique<ScriptVector>(false);
    ScriptValue size = object_value(vector.get()).member(Symbol("size"), true);
    vector.reset();
    try {
        size.call({});
        FAIL() << "no error";
    } catch (const QSError& error) {
        EXPECT_STREQ(error.what(), "Object already destroyed");
    }
}

}  // namespace
