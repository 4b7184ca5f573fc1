/*
 * Exercises the script map, its iterator and its items through member calls by name on script
 * values, the way the interpreter reaches them. Helpers build maps by repeated "insert", read
 * stored keys straight from entries(), and count live maps by following the chain from
 * last_instance through previous_instance. The tests fix the key order across value classes:
 * numbers and 64-bit integers compare exactly against each other, NaN sorts last, and strings
 * compare byte by byte. They also cover walks whose map changes under them, items that are
 * snapshots, and lifetimes. A script-owned map goes away with its last reference, and stale
 * iterators or items of destroyed engine-owned objects raise "Object already destroyed".
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/engine_class.h"
#include "ostrelx/script/int64_value.h"
#include "ostrelx/script/member_set.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/script_map.h"
#include "ostrelx/script/script_string.h"
#include "ostrelx/script/script_value.h"
#include "ostrelx/script/script_vector.h"
#include "ostrelx/script/weak_pointer_table.h"
#include "script/script_callback.h"

namespace {

using namespace ost::script;
using ost::Symbol;

// Calls member `name` of `object` the way the interpreter does.
ScriptValue call_member(const ScriptValue& object, const char* name, const ScriptArguments& arguments = {}) {
    // The member is looked up anew on every call and then invoked, so errors from either the
    // lookup or the call reach the test as exceptions.
    return object.member(Symbol(name), true).call(arguments);
}

// Reads a property the way the interpreter's dereference does.
ScriptValue read_member(const ScriptValue& object, const char* name) {
    // make_value turns the member value into the value it stands for, where call would invoke it;
    // for the item members "key" and "value" this is a read.
    return object.member(Symbol(name), true).make_value();
}

ScriptValue number(float value) { return number_value(value); }
ScriptValue text(const char* value) { return string_value(value); }

ScriptMap& map_of(const ScriptValue& value) {
    // Asking the value's class for the ScriptMap interface gives the map behind the value, or null
    // for any other class; the throw makes a wrong value fail the test instead of dereferencing
    // null.
    auto* map = static_cast<ScriptMap*>(value.type().query_interface(value.data(), ScriptMap::script_type_id));
    if (!map) throw std::logic_error("not a map: " + value.type_name());
    return *map;
}

using script_test::Callback;

// A script-owned map holding the given (key, value) pairs, inserted in order.
ScriptValue map_with(const std::vector<std::pair<ScriptValue, ScriptValue>>& entries) {
    // Inserts run in list order, so a later pair with an equal key replaces the earlier value and
    // keeps the earlier key.
    ScriptValue map = make_map_value();
    for (const auto& [key, value] : entries) call_member(map, "insert", {key, value});
    return map;
}

// The "key=value" texts of a walk with the iterator, the protocol the interpreter's
// `for (k, v in m)` uses: "next" until it gives void, reading "key" and "value".
std::vector<std::string> walk(const ScriptValue& map) {
    std::vector<std::string> seen;
    // The iterator starts before the first entry; each "next" hands out an item for the following
    // entry in key order.
    ScriptValue iterator = call_member(map, "iterator");
    for (ScriptValue item = call_member(iterator, "next"); !item.is_void(); item = call_member(iterator, "next"))
        seen.push_back(read_member(item, "key").to_string() + "=" + read_member(item, "value").to_string());
    return seen;
}

// Reads entries() directly rather than through script calls, so it reports the stored keys
// themselves, in the map's own order.
std::vector<std::string> keys_of(const ScriptMap& map) {
    std::vector<std::string> keys;
    for (const auto& entry : map.entries()) keys.push_back(entry.first.to_string());
    return keys;
}

std::int32_t live_maps() {
    std::int32_t count = 0;
    // Tests compare against a count taken beforehand, since maps from earlier tests may still be
    // alive in the chain.
    for (ScriptMap* m = ScriptMap::last_instance(); m; m = m->previous_instance()) ++count;
    return count;
}

TEST(ScriptMapTest, InsertGetHasSize) {
    ScriptValue m = make_map_value();
    // On an empty map "get" gives void rather than raising, and "has" is false.
    EXPECT_TRUE(call_member(m, "empty").to_boolean());
    EXPECT_TRUE(call_member(m, "get", {text("a")}).is_void());
    EXPECT_FALSE(call_member(m, "has", {text("a")}).to_boolean());

    call_member(m, "insert", {text("a"), number(1)});
    EXPECT_EQ(call_member(m, "get", {text("a")}).to_number(), 1.0f);
    EXPECT_TRUE(call_member(m, "has", {text("a")}).to_boolean());
    EXPECT_EQ(call_member(m, "size").to_number(), 1.0f);

    // A present key: the value is replaced, the size stays.
    call_member(m, "insert", {text("a"), text("one")});
    EXPECT_EQ(call_member(m, "get", {text("a")}).to_string(), "one");
    EXPECT_EQ(call_member(m, "size").to_number(), 1.0f);
    EXPECT_FALSE(call_member(m, "empty").to_boolean());

    // Deleting a key that is not present does nothing and raises nothing.
    call_member(m, "delete", {text("absent")});
    call_member(m, "delete", {text("a")});
    EXPECT_TRUE(call_member(m, "empty").to_boolean());
}

TEST(ScriptMapTest, InsertKeepsTheStoredKey) {
    // 0 and -0 are one key; the entry keeps the key it was made with.
    ScriptValue m = map_with({{number(-0.0f), number(1)}});
    // 0 finds the entry made with -0, so only its value changes to 2; the stored key keeps its
    // sign bit, which the signbit check below sees.
    call_member(m, "insert", {number(0.0f), number(2)});
    ASSERT_EQ(map_of(m).entries().size(), 1u);
    EXPECT_TRUE(std::signbit(map_of(m).entries().begin()->first.to_number()));
    EXPECT_EQ(map_of(m).entries().begin()->second.to_number(), 2.0f);
}

TEST(ScriptMapTest, CallingTheMapGets) {
    ScriptValue m = map_with({{text("k"), number(5)}});
    // Calling the map itself acts as "get" on its first argument; arguments after the first are
    // ignored.
    EXPECT_EQ(m.call({text("k")}).to_number(), 5.0f);
    EXPECT_EQ(m.call({text("k"), number(1), number(2)}).to_number(), 5.0f);
    EXPECT_TRUE(m.call({text("other")}).is_void());
    // No argument at all: void, not a read past the list.
    EXPECT_TRUE(m.call({}).is_void());
}

TEST(ScriptMapTest, KeyOrder) {
    struct Case {
        const char* what;
        std::vector<ScriptValue> keys;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"numbers", {number(3), number(1), number(2)}, {"1", "2", "3"}},
        {"strings byte by byte", {text("b"), text("a"), text("ab"), text("\xc3\xa9"), text("B")},
         {"B", "a", "ab", "b", "\xc3\xa9"}},
        {"NaN after every number, one NaN key",
         {number(NAN), number(1), number(-INFINITY), number(-NAN), number(INFINITY)},
         {"-inf", "1", "inf", "nan"}},
        {"0 and -0 one key", {number(0.0f), number(-0.0f)}, {"0"}},
        {"64-bit integers among numbers",
         {int64_value(5), number(4.5f), number(5.5f), int64_value(-3), number(NAN), int64_value(16777217)},
         {"-3", "4.5", "5", "5.5", "16777217", "nan"}},
        {"an integer and an equal number are one key", {int64_value(5), number(5)}, {"5"}},
        // 2^24 + 1 has no float of its own: the integer compares exactly.
        {"2^24 + 1 above the number 2^24", {int64_value(16777217), number(16777216.0f)}, {"16777216", "16777217"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptValue m = make_map_value();
        // Each key is inserted as its own value, so the order check only looks at the stored keys.
        for (const ScriptValue& key : c.keys) call_member(m, "insert", {key, key});
        EXPECT_EQ(keys_of(map_of(m)), c.order);
        // Every key finds its entry again.
        for (const ScriptValue& key : c.keys) EXPECT_TRUE(call_member(m, "has", {key}).to_boolean()) << key.to_string();
    }
}

TEST(ScriptMapTest, KeysOfDifferentClassesAreDifferentKeys) {
    ScriptValue vector = make_vector_value();
    ScriptValue m = make_map_value();
    // Twelve keys: int64 1 at index 4 and number 1 at index 5 merge, leaving eleven entries; the
    // two vectors are different objects and stay apart.
    const std::vector<ScriptValue> keys = {number(0),       text("0"),       boolean_value(false), void_value(),
                                           int64_value(1),  number(1),       boolean_value(true),  vector,
                                           number(NAN),     int64_value(-1), text(""),             make_vector_value()};
    for (std::size_t i = 0; i < keys.size(); ++i) call_member(m, "insert", {keys[i], number(static_cast<float>(i))});
    // The integer 1 and the number 1 share a key; everything else is its own.
    EXPECT_EQ(map_of(m).entries().size(), keys.size() - 1);
    // The entry for 1 holds 5, from the number 1 inserted after the integer 1.
    EXPECT_EQ(call_member(m, "get", {int64_value(1)}).to_number(), 5.0f);
    EXPECT_EQ(call_member(m, "get", {text("0")}).to_number(), 1.0f);
    EXPECT_EQ(call_member(m, "get", {boolean_value(false)}).to_number(), 2.0f);
    EXPECT_EQ(call_member(m, "get", {void_value()}).to_number(), 3.0f);
    EXPECT_EQ(call_member(m, "get", {ScriptValue(vector)}).to_number(), 7.0f);
    // A lookup with -NaN finds the NaN key stored at index 8.
    EXPECT_EQ(call_member(m, "get", {number(-NAN)}).to_number(), 8.0f);
    // Classes stay together, whatever order the keys came in.
    std::vector<const ScriptClass*> classes;
    for (const auto& entry : map_of(m).entries()) {
        // 64-bit integers count as numbers here, since they interleave with numbers in key order.
        const ScriptClass* type = is_int64(entry.first) ? &ClassNumber::instance() : &entry.first.type();
        if (classes.empty() || classes.back() != type) classes.push_back(type);
    }
    // Every class must form one unbroken run; if any class were split by another the run count
    // would exceed five.
    EXPECT_EQ(classes.size(), 5u);  // number, string, boolean, void, engine object
}

TEST(ScriptMapTest, AKeyWhoseObjectIsDestroyedKeepsItsPlace) {
    // Both vectors are engine-owned, so destroying the first leaves its map key pointing at a dead
    // object; the map must still find both entries in their places.
    auto first = std::make_unique<ScriptVector>(false);
    auto second = std::make_unique<ScriptVector>(false);
    ScriptValue a = object_value(first.get());
    ScriptValue b = object_value(second.get());
    ScriptValue m = map_with({{a, number(1)}, {b, number(2)}});
    first.reset();
    EXPECT_EQ(call_member(m, "get", {a}).to_number(), 1.0f);
    EXPECT_EQ(call_member(m, "get", {b}).to_number(), 2.0f);
}

TEST(ScriptMapTest, DeleteIf) {
    ScriptValue m = map_with({{number(1), text("a")}, {number(2), text("b")}, {number(3), text("c")}});
    std::vector<std::string> arguments_seen;
    // The predicate gets the key and the value of each entry in key order; entries for which it
    // returns true are removed, here only the one with value "b".
    call_member(m, "delete_if", {Callback::make([&](const ScriptArguments& a) {
                    arguments_seen.push_back(a[0].to_string() + a[1].to_string());
                    return boolean_value(a[1].to_string() == "b");
                })});
    EXPECT_EQ(arguments_seen, (std::vector<std::string>{"1a", "2b", "3c"}));
    EXPECT_EQ(keys_of(map_of(m)), (std::vector<std::string>{"1", "3"}));

    // A predicate that is always true empties the map.
    call_member(m, "delete_if", {Callback::make([](const ScriptArguments&) { return boolean_value(true); })});
    EXPECT_TRUE(map_of(m).entries().empty());
}

TEST(ScriptMapTest, DeleteIfSurvivesAPredicateThatChangesTheMap) {
    // The predicate removes the entry the walk stands on and the one after it, and
    // adds one further on: the walk must not use the removed entries (ASan).
    ScriptValue m = make_map_value();
    // Trace: on 1 the predicate deletes 1 and 2 and inserts 20; the walk goes on at 3, deletes 3
    // and 4 and returns true for an entry that is already gone; then 5 deletes 5 and 6 and clears
    // the map, so 7, 8 and 20 are never visited.
    for (int k = 1; k <= 8; ++k) call_member(m, "insert", {number(static_cast<float>(k)), number(0)});
    std::vector<std::string> visited;
    call_member(m, "delete_if", {Callback::make([&](const ScriptArguments& a) {
                    const float key = a[0].to_number();
                    visited.push_back(a[0].to_string());
                    call_member(m, "delete", {number(key)});
                    call_member(m, "delete", {number(key + 1)});
                    if (key == 1) call_member(m, "insert", {number(20), number(0)});
                    if (key == 5) call_member(m, "clear");
                    return boolean_value(key == 3);
                })});
    EXPECT_EQ(visited, (std::vector<std::string>{"1", "3", "5"}));
    EXPECT_TRUE(map_of(m).entries().empty());
}

TEST(ScriptMapTest, ForEachSeesKeyThenValueOfTheEntriesAtTheStart) {
    // The entries are visited in key order, a before b, even though b was inserted first.
    ScriptValue m = map_with({{text("b"), number(2)}, {text("a"), number(1)}});
    std::vector<std::string> seen;
    call_member(m, "for_each", {Callback::make([&](const ScriptArguments& a) {
                    seen.push_back(a[0].to_string() + "=" + a[1].to_string());
                    // The callback for "a" deletes "b" and adds "c" and "0"; "b=2" is still seen
                    // and the new keys are not, so for_each walks the entries as they were when it
                    // started.
                    call_member(m, "insert", {text("c"), number(3)});
                    call_member(m, "insert", {text("0"), number(0)});
                    call_member(m, "delete", {text("b")});
                    return void_value();
                })});
    EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2"}));
    // "0" sorts before "a" byte by byte.
    EXPECT_EQ(keys_of(map_of(m)), (std::vector<std::string>{"0", "a", "c"}));
}

TEST(ScriptMapTest, CopyIsAnotherMapSharingTheValues) {
    ScriptValue value = make_vector_value();
    ScriptValue m = map_with({{text("v"), value}});
    // The copy is a separate script-owned map: inserting into it leaves the original at one entry,
    // while the value under "v" is the same vector in both maps.
    ScriptValue c = call_member(m, "copy");
    EXPECT_EQ(c.type_name(), "<ScriptMap>");
    EXPECT_TRUE(map_of(c).owned_by_script());
    call_member(c, "insert", {text("w"), number(1)});
    EXPECT_EQ(map_of(m).entries().size(), 1u);
    EXPECT_EQ(map_of(c).entries().size(), 2u);
    EXPECT_TRUE(values_equal(call_member(c, "get", {text("v")}), value));
}

TEST(ScriptMapTest, ClearReleasesKeysAndValues) {
    // The pool count goes up by one per live script string, so the map's two keys and two values
    // add four.
    const std::int32_t strings_before = ClassString::instance().pool().in_use();
    ScriptValue m = map_with({{text("k1"), text("v1")}, {text("k2"), text("v2")}});
    EXPECT_EQ(ClassString::instance().pool().in_use(), strings_before + 4);
    // Replacing the value of "k1" with a number releases the old string "v1", leaving three.
    call_member(m, "insert", {text("k1"), number(1)});
    EXPECT_EQ(ClassString::instance().pool().in_use(), strings_before + 3);
    call_member(m, "clear");
    EXPECT_EQ(ClassString::instance().pool().in_use(), strings_before);
    EXPECT_EQ(call_member(m, "size").to_number(), 0.0f);
}

TEST(ScriptMapTest, ErrorsAndTypeNames) {
    ScriptValue m = make_map_value();
    try {
        // "insert" needs both a key and a value; the error text names the member's signature.
        call_member(m, "insert", {text("k")});
        FAIL() << "no error";
    } catch (const QSError& error) {
        EXPECT_STREQ(error.what(), "To few arguments to: <ScriptMap>.<member(object, object)>");
    }
    EXPECT_EQ(m.to_string(), "<ScriptMap>");
    // Iterators and items are values of their own classes, and neither can be called.
    ScriptValue iterator = call_member(map_with({{number(1), number(2)}}), "iterator");
    EXPECT_EQ(iterator.type_name(), "<ScriptMapIterator>");
    ScriptValue item = call_member(iterator, "next");
    EXPECT_EQ(item.type_name(), "<ScriptMapItem>");
    for (const ScriptValue& uncallable : {iterator, item}) {
        try {
            uncallable.call({});
            FAIL() << "no error";
        } catch (const QSError& error) {
            EXPECT_EQ(error.what(), "Can't call this thing " + uncallable.type_name());
        }
    }
}

TEST(ScriptMapTest, TypeIdsAndInterfaces) {
    ScriptMap map(false);
    // An engine-owned map on the stack, filled through set rather than through a script call.
    map.set(number(1), number(2));
    ScriptValue it = object_value(map.iterator());
    // query_interface with the iterator's type id gives the iterator object; with the item's id,
    // the item.
    auto* iterator = static_cast<ScriptMapIterator*>(it.type().query_interface(it.data(), 0x6204B7CC));
    ASSERT_NE(iterator, nullptr);
    ScriptValue item_value = iterator->next();
    auto* item = static_cast<ScriptMapItem*>(item_value.type().query_interface(item_value.data(), 0x74357628));
    ASSERT_NE(item, nullptr);

    EXPECT_TRUE(map.is_kind_of(LibraryHelper::type_id));
    EXPECT_FALSE(map.is_kind_of(0x04783D13));
    // query_interface answers for this id even though is_kind_of denies it, and gives the map
    // itself.
    EXPECT_EQ(map.query_interface(0x04783D13), &map);
    EXPECT_TRUE(iterator->is_kind_of(0x6204B7CC));
    EXPECT_EQ(iterator->type_id(), 0x6204B7CCu);
    EXPECT_TRUE(item->is_kind_of(0x74357628));
    EXPECT_TRUE(item->is_kind_of(LibraryHelper::type_id));
    EXPECT_EQ(item->type_id(), 0x74357628u);
}

TEST(ScriptMapTest, ScriptOwnedMapGoesWithItsLastValueEngineOwnedStays) {
    const std::int32_t before = live_maps();
    {
        ScriptValue m = make_map_value();
        // Map key and value both hold the map, so its own entry keeps it referenced while the
        // test's value is alive.
        call_member(m, "insert", {m, m});  // a map naming itself is never unreferenced...
        EXPECT_EQ(live_maps(), before + 1);
        // Clearing drops the self-references; when m leaves scope nothing refers to the map any
        // more and it is destroyed.
        call_member(m, "clear");           // ...until it lets itself go
    }
    EXPECT_EQ(live_maps(), before);

    ScriptMap engine_owned(false);
    // Inserting through a value of an engine-owned map leaves the map without a weak handle, and
    // the entry is still added.
    call_member(object_value(&engine_owned), "insert", {number(1), number(1)});
    EXPECT_EQ(engine_owned.weak_index(), LibraryHelper::no_handle);
    EXPECT_EQ(engine_owned.entries().size(), 1u);
}

// ---- items and iterators ----

TEST(ScriptMapIteratorTest, WalksInKeyOrderThenGivesVoid) {
    ScriptValue m = map_with({{number(3), text("c")}, {number(1), text("a")}, {number(2), text("b")}});
    EXPECT_EQ(walk(m), (std::vector<std::string>{"1=a", "2=b", "3=c"}));

    ScriptValue empty_iterator = call_member(make_map_value(), "iterator");
    // An iterator over an empty map gives void on every call, not only the first.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(call_member(empty_iterator, "next").is_void());
}

TEST(ScriptMapIteratorTest, ItemsAreSnapshotsThatIgnoreAssignments) {
    ScriptValue m = map_with({{text("k"), number(1)}});
    ScriptValue item = call_member(call_member(m, "iterator"), "next");
    // Assigning to an item's "key" or "value" is accepted without error and changes neither the
    // item nor the map.
    item.member(Symbol("value"), true).assign(number(7));
    item.member(Symbol("key"), true).assign(text("other"));
    EXPECT_EQ(read_member(item, "value").to_number(), 1.0f);
    EXPECT_EQ(read_member(item, "key").to_string(), "k");
    EXPECT_EQ(call_member(m, "get", {text("k")}).to_number(), 1.0f);
    EXPECT_FALSE(call_member(m, "has", {text("other")}).to_boolean());

    // The item does not follow later changes or even clearing of the map: it keeps the value it
    // was made with.
    call_member(m, "insert", {text("k"), number(2)});
    call_member(m, "clear");
    EXPECT_EQ(read_member(item, "value").to_number(), 1.0f);
}

TEST(ScriptMapIteratorTest, ARemovedEntryMovesTheWalkOnToTheNextOne) {
    struct Case {
        const char* what;
        std::function<void(const ScriptValue& map)> change;
        std::vector<std::string> rest;
    };
    // Each case walks {1, 2, 3, 4, 5}: "next" has handed out 1, the iterator
    // stands on 2, then the map changes.
    const Case cases[] = {
        {"delete the entry it stands on", [](const ScriptValue& m) { call_member(m, "delete", {number(2)}); },
         {"3", "4", "5"}},
        {"delete it and the next", [](const ScriptValue& m) {
             call_member(m, "delete", {number(2)});
             call_member(m, "delete", {number(3)});
         },
         {"4", "5"}},
        {"delete an entry already walked", [](const ScriptValue& m) { call_member(m, "delete", {number(1)}); },
         {"2", "3", "4", "5"}},
        {"delete_if takes it", [](const ScriptValue& m) {
             call_member(m, "delete_if", {Callback::make([](const ScriptArguments& a) {
                             return boolean_value(a[0].to_number() < 4);
                         })});
         },
         {"4", "5"}},
        {"clear", [](const ScriptValue& m) { call_member(m, "clear"); }, {}},
        {"clear and refill", [](const ScriptValue& m) {
             call_member(m, "clear");
             // After the refill the walk resumes at the first key above its old place 2: 0 is
             // skipped, and 2.5 and 9 are given.
             for (float k : {0.0f, 2.5f, 9.0f}) call_member(m, "insert", {number(k), number(k)});
         },
         {"2.5", "9"}},
        {"insert before and after its place", [](const ScriptValue& m) {
             // 0 lies before the iterator's place and is not seen; 3.5 lies ahead and is.
             call_member(m, "insert", {number(0), number(0)});
             call_member(m, "insert", {number(3.5f), number(3.5f)});
         },
         {"2", "3", "3.5", "4", "5"}},
        {"delete the last entries", [](const ScriptValue& m) {
             for (float k : {2.0f, 3.0f, 4.0f, 5.0f}) call_member(m, "delete", {number(k)});
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptValue m = make_map_value();
        for (float k : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) call_member(m, "insert", {number(k), number(k)});
        ScriptValue iterator = call_member(m, "iterator");
        EXPECT_EQ(read_member(call_member(iterator, "next"), "key").to_number(), 1.0f);
        c.change(m);
        std::vector<std::string> rest;
        for (ScriptValue item = call_member(iterator, "next"); !item.is_void(); item = call_member(iterator, "next"))
            rest.push_back(read_member(item, "key").to_string());
        EXPECT_EQ(rest, c.rest);
        // Once ended, it stays ended.
        call_member(m, "insert", {number(100), number(0)});
        EXPECT_TRUE(call_member(iterator, "next").is_void());
    }
}

TEST(ScriptMapIteratorTest, KeepsAScriptOwnedMapAlive) {
    const std::int32_t before = live_maps();
    // The map has no reference left besides the iterator, so the iterator alone keeps it alive.
    ScriptValue iterator = call_member(map_with({{number(1), number(1)}}), "iterator");
    EXPECT_EQ(live_maps(), before + 1);
    EXPECT_EQ(read_member(call_member(iterator, "next"), "key").to_number(), 1.0f);
    // Dropping the iterator releases its hold and the map is destroyed.
    iterator = void_value();
    EXPECT_EQ(live_maps(), before);
}

TEST(ScriptMapIteratorTest, RaisesOnceItsEngineOwnedMapIsDestroyed) {
    auto map = std::make_unique<ScriptMap>(false);
    map->set(number(1), number(1));
    map->set(number(2), number(2));
    ScriptValue iterator = call_member(object_value(map.get()), "iterator");
    ScriptValue item = call_member(iterator, "next");
    // Destroying an engine-owned map under its iterator makes the next "next" raise.
    map.reset();
    try {
        call_member(iterator, "next");
        FAIL() << "no error";
    } catch (const QSError& error) {
        EXPECT_STREQ(error.what(), "Object already destroyed");
    }
    // The item is a snapshot and outlives the map.
    EXPECT_EQ(read_member(item, "value").to_number(), 1.0f);
}

TEST(ScriptMapIteratorTest, AssigningToADestroyedItemRaises) {
    const std::int32_t handles = WeakPointerTable::instance().in_use();
    {
        // An item made directly by the engine and owned by the unique_ptr.
        auto item = std::make_unique<ScriptMapItem>(number(1), number(2));
        ScriptValue value = item->make_value().member(Symbol("value"), true);
        item.reset();
        try {
            // After the item is destroyed, assigning through its member value raises, and reading
            // it gives void.
            value.assign(number(3));
            FAIL() << "no error";
        } catch (const QSError& error) {
            EXPECT_STREQ(error.what(), "Object already destroyed");
        }
        EXPECT_TRUE(value.make_value().is_void());
    }
    // Every weak handle taken for the item and its member value is released once they are gone.
    EXPECT_EQ(WeakPointerTable::instance().in_use(), handles);
}

TEST(ScriptMapIteratorTest, AMapHoldingItsOwnIteratorCanBeDestroyedByItsOwner) {
    const std::int32_t handles = WeakPointerTable::instance().in_use();
    {
        auto map = std::make_unique<ScriptMap>(false);
        ScriptValue value = object_value(map.get());
        // The map holds itself as a value, its own iterator as a key, and an item whose value is
        // the map.
        call_member(value, "insert", {number(1), value});
        ScriptValue iterator = call_member(value, "iterator");
        call_member(value, "insert", {iterator, value});
        // An item whose value is the map itself.
        call_member(value, "insert", {value, call_member(iterator, "next")});
        iterator = void_value();
        value = void_value();
        // With the script values dropped, the owner deletes the map while its entries still refer
        // to it, its iterator and an item; the handle count must come back to where it was.
        map.reset();
    }
    EXPECT_EQ(WeakPointerTable::instance().in_use(), handles);
}

}  // namespace
