#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ostrelx/script/engine_class.h"
#include "ostrelx/script/member_factory.h"
#include "ostrelx/script/member_set.h"
#include "ostrelx/script/script_value.h"

// The script language's associative container, the iterator that walks it in key
// order and the item that the iterator hands out for one entry, bound to scripts as
// engine classes.
namespace ost::script {

class ScriptMap;
class ScriptMapIterator;

template <>
struct BoundClassName<ScriptMap> {
    static constexpr std::string_view value = "ScriptMap";
};

// The order of keys inside a map. It follows the value classes' own orders (values
// of different classes by class, numbers numerically so that 0 and -0 are one key,
// strings byte by byte, engine objects by handle), made total so that every key
// has exactly one place:
// - numbers and 64-bit integers form one group and compare exactly with each other
//   (the integer 5 and the number 5 are one key; 2^53 + 1 is above the number
//   2^53);
// - NaN comes after every other number and is one key with every other NaN.
// The scripts' own `<` keeps the classes' orders unchanged.
struct ScriptKeyOrder {
    bool operator()(const ScriptValue& a, const ScriptValue& b) const;
};

// An ordered map from script values to script values. Every stored key and value
// holds one count on its data.
//
// A map made for scripts ("copy", the XML binding, the host's "map") belongs to
// them and deletes itself when the last script value that names it goes; an
// engine-owned map stays with its creator. Calling a map value with a key gives the
// value stored under it (void for an absent key or no argument at all).
class ScriptMap final : public LibraryHelper,
                        public StaticMemberSet<ScriptMap>,
                        public InstanceList<ScriptMap>,
                        public StiffObject {
public:
    using Entries = std::map<ScriptValue, ScriptValue, ScriptKeyOrder>;

    static constexpr std::uint32_t script_type_id = 0x04783D13;

    explicit ScriptMap(bool owned_by_script);
    // A map holding the other's entries (keys and values counted once more).
    ScriptMap(const ScriptMap& other, bool owned_by_script);
    ~ScriptMap() override;

    static std::unique_ptr<MemberSet> make_member_set();

    // ---- script members (and the engine side) ----
    // The value stored under `key`, or void.
    ScriptValue get(const ScriptValue& key) const;
    std::uint32_t size() const;
    // "insert": stores `value` under `key`. An entry that has the key keeps its
    // stored key and gets the new value.
    void set(ScriptValue key, ScriptValue value);
    // Removes every entry for which `predicate` called with (key, value) is true.
    // The walk goes by key, so a predicate that changes the map makes the walk see
    // the change but never use an entry that has gone.
    void delete_if(ScriptValue predicate);
    // "delete": removes the entry with that key, if there is one.
    void erase(ScriptValue key);
    // Calls `function` with (key, value) of each entry the map held when the call
    // began, in key order.
    void for_each(ScriptValue function);
    bool empty() const;
    void clear();
    ScriptMap* copy() const;
    ScriptMapIterator* iterator();
    bool has(ScriptValue key) const;

    // ---- engine side ----
    bool owned_by_script() const { return owned_by_script_; }
    const Entries& entries() const { return entries_; }
    // How many times entries have been removed: an iterator that stands on an entry
    // finds its place again by key when this has moved on.
    std::uint64_t removals() const { return removals_; }

    // ---- engine-class operations ----
    std::string type_name() const override { return "<ScriptMap>"; }
    void* query_interface(std::uint32_t interface_type) override;
    void on_unreferenced() override;
    ScriptValue call(const ScriptArguments& arguments) override;
    MemberSet* member_set() override { return &static_member_set(); }

private:
    // Removes the entry and returns the one after it. The key and value are
    // released once the map is whole again.
    Entries::iterator remove(Entries::iterator entry);

    Entries entries_;
    std::uint64_t removals_ = 0;
    bool owned_by_script_;
};

// A snapshot of one entry: copies of its key and value. Later changes to the map
// do not reach it, and assigning to "key" or "value" changes nothing.
class ScriptMapItem final : public LibraryHelper, public StaticMemberSet<ScriptMapItem> {
public:
    static constexpr std::uint32_t script_type_id = 0x74357628;

    ScriptMapItem(ScriptValue key, ScriptValue value);
    ~ScriptMapItem() override;

    static std::unique_ptr<MemberSet> make_member_set();

    ScriptValue key() const { return key_; }
    void set_key(const ScriptValue&) {}
    ScriptValue value() const { return value_; }
    void set_value(const ScriptValue&) {}

    std::uint32_t type_id() const { return script_type_id; }
    std::string type_name() const override { return "<ScriptMapItem>"; }
    bool is_kind_of(std::uint32_t type) const override;
    void* query_interface(std::uint32_t interface_type) override;
    void on_unreferenced() override;
    MemberSet* member_set() override { return &static_member_set(); }

private:
    // Destroyed value first, then key.
    ScriptValue key_;
    ScriptValue value_;
};

// Walks a map in key order, handing out an item per entry.
//
// The iterator holds a script value of its map, so a map that belongs to scripts
// lives at least as long as its iterators. It stands on the entry that "next" hands
// out next, remembered by key as well: when entries have been removed since the
// last step, it finds its place again by that key, so removing the entry it
// stands on moves it to the following one instead of leaving it on freed memory.
// Entries inserted after its place are visited, those before it are not. Once
// the walk has ended it stays ended. An engine-owned map whose owner destroys it
// mid-walk makes "next" raise QSError "Object already destroyed" rather than read
// it.
class ScriptMapIterator final : public LibraryHelper, public StaticMemberSet<ScriptMapIterator> {
public:
    static constexpr std::uint32_t script_type_id = 0x6204B7CC;

    explicit ScriptMapIterator(ScriptMap& map);
    ~ScriptMapIterator() override;

    static std::unique_ptr<MemberSet> make_member_set();

    // An item of the entry it stands on, then on to the next entry; void at the end.
    ScriptValue next();

    std::uint32_t type_id() const { return script_type_id; }
    std::string type_name() const override { return "<ScriptMapIterator>"; }
    bool is_kind_of(std::uint32_t type) const override;
    void* query_interface(std::uint32_t interface_type) override;
    void on_unreferenced() override;
    MemberSet* member_set() override { return &static_member_set(); }

private:
    // Stands on `entry` of `map`, or at the end.
    void stand_on(const ScriptMap& map, ScriptMap::Entries::const_iterator entry);

    ScriptValue map_;
    bool at_end_ = false;
    ScriptMap::Entries::const_iterator current_;
    // The key of `current_`, to find the place again after removals.
    ScriptValue current_key_;
    std::uint64_t removals_seen_ = 0;
};

// A new empty map that belongs to scripts, as its script value: what a host offers
// scripts as "map".
ScriptValue make_map_value();

}  // namespace ost::script
