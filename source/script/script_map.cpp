/*
 * Holds a script-visible ordered map from values to values, with iteration through
 * ScriptMapIterator objects. ScriptKeyOrder sorts keys: numbers and 64-bit integers by value
 * against each other, other keys by class rank, then engine objects by handle and the rest by the
 * class's own order. Each removal of entries bumps a counter, and an iterator that sees the
 * counter change finds its place again by the key it last stood on. Removals take entries out of
 * the tree before their keys and values are released, because releasing them may reach the map
 * again.
 */
#include "ostrelx/script/script_map.h"

#include <cmath>
#include <compare>
#include <utility>
#include <vector>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/int64_value.h"
#include "ostrelx/script/script_errors.h"
#include "value_release.h"

namespace ost::script {
namespace {

// Thrown by next when the handle held in map_ no longer leads to a map.
constexpr const char* object_destroyed = "Object already destroyed";

// A key of the numeric group: a number or a 64-bit integer.
struct NumericKey {
    // Only one of integer and number carries the key: integer when is_integer is set, number
    // otherwise.
    bool is_integer;
    std::int64_t integer;
    float number;

    bool is_nan() const { return !is_integer && std::isnan(number); }
};

// Leaves key untouched and returns false for any other class; the caller then ranks such a key by
// its class.
bool numeric_key(const ScriptValue& value, NumericKey& key) {
    if (&value.type() == &ClassNumber::instance()) {
        key = {false, 0, ClassNumber::float_of(value.data())};
        return true;
    }
    if (is_int64(value)) {
        key = {true, ClassInt64::instance().integer_of(value.data()), 0.0f};
        return true;
    }
    return false;
}

// NaN sorts after every other numeric key and is never less than one, so all NaN keys count as one
// key. Mixed keys go through compare_int64_with_number: integer 3 against number 2.5 gives
// greater, so 3 is not less.
bool numeric_less(const NumericKey& a, const NumericKey& b) {
    if (a.is_nan()) return false;
    if (b.is_nan()) return true;
    if (a.is_integer && b.is_integer) return a.integer < b.integer;
    if (!a.is_integer && !b.is_integer) return a.number < b.number;
    if (a.is_integer) return compare_int64_with_number(a.integer, b.number) == std::partial_ordering::less;
    // Number first: the number is less exactly when the integer compares greater than it.
    return compare_int64_with_number(b.integer, a.number) == std::partial_ordering::greater;
}

}  // namespace

// ---- key order ----

bool ScriptKeyOrder::operator()(const ScriptValue& a, const ScriptValue& b) const {
    NumericKey numeric_a;
    NumericKey numeric_b;
    const bool a_is_numeric = numeric_key(a, numeric_a);
    const bool b_is_numeric = numeric_key(b, numeric_b);
    // Number 2 and 64-bit integer 2 are each not less than the other, so they are one key in a
    // map.
    if (a_is_numeric && b_is_numeric) return numeric_less(numeric_a, numeric_b);

    // Between classes the classes' own order decides; 64-bit integers stand where
    // numbers stand.
    const std::uint32_t number_rank = ClassNumber::instance().rank();
    const std::uint32_t rank_a = a_is_numeric ? number_rank : a.type().rank();
    const std::uint32_t rank_b = b_is_numeric ? number_rank : b.type().rank();
    if (&a.type() != &b.type()) return rank_a < rank_b;

    // Engine objects by handle: a key's handle stays the same while the key holds
    // it, whether or not its object still lives.
    if (&a.type() == &LibraryHelper::CppClass::instance())
        return static_cast<std::int32_t>(a.data()) < static_cast<std::int32_t>(b.data());
    // Same class, not an engine object: the value's own less decides.
    return a.less(b);
}

// ---- ScriptMap ----

ScriptMap::ScriptMap(bool owned_by_script) : owned_by_script_(owned_by_script) {}

// The copy gets its own tree holding the same entries and a fresh handle and instance list; only
// owned_by_script is chosen anew.
ScriptMap::ScriptMap(const ScriptMap& other, bool owned_by_script)
    : LibraryHelper(), InstanceList<ScriptMap>(), entries_(other.entries_), owned_by_script_(owned_by_script) {}

ScriptMap::~ScriptMap() {
    // Keys and values may name this map: give the handle up before they go.
    detach_from_scripts();
    clear();
}

// Script names differ from the methods in two places: insert calls set and delete calls erase.
std::unique_ptr<MemberSet> ScriptMap::make_member_set() {
    auto set = std::make_unique<MemberSet>();
    set->add("get", &ScriptMap::get);
    set->add("size", &ScriptMap::size);
    set->add("insert", &ScriptMap::set);
    set->add("delete_if", &ScriptMap::delete_if);
    set->add("delete", &ScriptMap::erase);
    set->add("for_each", &ScriptMap::for_each);
    set->add("empty", &ScriptMap::empty);
    set->add("clear", &ScriptMap::clear);
    set->add("copy", &ScriptMap::copy);
    set->add("iterator", &ScriptMap::iterator);
    set->add("has", &ScriptMap::has);
    return set;
}

// The following entry is found before extraction, since entry is invalid afterwards. The extracted
// node is destroyed on return, releasing its key and value once the tree no longer holds them.
ScriptMap::Entries::iterator ScriptMap::remove(Entries::iterator entry) {
    const Entries::iterator following = std::next(entry);
    ++removals_;
    // The node leaves the tree first; its key and value go with it at the end.
    [[maybe_unused]] const Entries::node_type removed = entries_.extract(entry);
    return following;
}

// A missing key gives the void value, not an error.
ScriptValue ScriptMap::get(const ScriptValue& key) const {
    const auto entry = entries_.find(key);
    return entry == entries_.end() ? void_value() : entry->second;
}

std::uint32_t ScriptMap::size() const { return static_cast<std::uint32_t>(entries_.size()); }

// try_emplace moves the key only on insertion; an existing entry keeps the key it already stores.
void ScriptMap::set(ScriptValue key, ScriptValue value) {
    const auto [entry, inserted] = entries_.try_emplace(std::move(key), value);
    // Assignment stores the new value before it releases the old one.
    if (!inserted) entry->second = std::move(value);
}

// The arguments are emptied after each call so that they hold neither the key nor the value while
// the entry may be removed.
void ScriptMap::delete_if(ScriptValue predicate) {
    ScriptArguments arguments(2);
    auto entry = entries_.begin();
    while (entry != entries_.end()) {
        const ScriptValue key = entry->first;
        arguments[0] = key;
        arguments[1] = entry->second;
        const bool remove_entry = predicate.call(arguments).to_boolean();
        arguments[0] = void_value();
        arguments[1] = void_value();
        // The predicate may have changed the map: the walk finds its place again
        // by key rather than trust an entry it may have removed.
        const auto found = entries_.find(key);
        // With keys 1, 2 and 3, a predicate on 2 that erases 2 itself leaves find failing;
        // upper_bound then resumes at 3.
        if (found == entries_.end())
            entry = entries_.upper_bound(key);
        else
            entry = remove_entry ? remove(found) : std::next(found);
    }
}

void ScriptMap::erase(ScriptValue key) {
    const auto entry = entries_.find(key);
    if (entry != entries_.end()) remove(entry);
}

// Walks a copy of the pairs: entries the function adds are not visited, and entries it removes are
// still visited.
void ScriptMap::for_each(ScriptValue function) {
    const std::vector<std::pair<ScriptValue, ScriptValue>> snapshot(entries_.begin(), entries_.end());
    ScriptArguments arguments(2);
    for (const auto& [key, value] : snapshot) {
        arguments[0] = key;
        arguments[1] = value;
        function.call(arguments);
    }
}

bool ScriptMap::empty() const { return entries_.empty(); }

void ScriptMap::clear() {
    if (entries_.empty()) return;
    // Bumped even though no iterator's entry survives, so iterators seek again and end.
    ++removals_;
    // Moved out first: releasing keys and values may reach this map again.
    Entries removed = std::move(entries_);
    // Leaves the moved-from tree in a known empty state before any release can reach it.
    entries_.clear();
    std::vector<ScriptValue> released;
    // Keys and values are released together after the whole tree is taken apart.
    released.reserve(removed.size() * 2);
    while (!removed.empty()) {
        auto entry = removed.extract(removed.begin());
        released.push_back(std::move(entry.key()));
        released.push_back(std::move(entry.mapped()));
    }
    release_values(std::move(released));
}

// Owned by script, so it deletes itself once no longer referenced.
ScriptMap* ScriptMap::copy() const { return new ScriptMap(*this, true); }

ScriptMapIterator* ScriptMap::iterator() { return new ScriptMapIterator(*this); }

bool ScriptMap::has(ScriptValue key) const { return entries_.find(key) != entries_.end(); }

void* ScriptMap::query_interface(std::uint32_t interface_type) {
    return interface_type == script_type_id ? this : LibraryHelper::query_interface(interface_type);
}

// A map not owned by script outlives its last reference.
void ScriptMap::on_unreferenced() {
    if (owned_by_script_) delete this;
}

// Calling the map looks up its first argument; with no arguments it gives void.
ScriptValue ScriptMap::call(const ScriptArguments& arguments) {
    if (arguments.empty()) return void_value();
    return get(arguments[0]);
}

ScriptValue make_map_value() { return object_value(new ScriptMap(true)); }

// ---- ScriptMapItem ----

ScriptMapItem::ScriptMapItem(ScriptValue key, ScriptValue value) : key_(std::move(key)), value_(std::move(value)) {}

ScriptMapItem::~ScriptMapItem() {
    detach_from_scripts();
    release_value(key_);
    release_value(value_);
}

std::unique_ptr<MemberSet> ScriptMapItem::make_member_set() {
    auto set = std::make_unique<MemberSet>();
    set->add_property("key", &ScriptMapItem::key, &ScriptMapItem::set_key);
    set->add_property("value", &ScriptMapItem::value, &ScriptMapItem::set_value);
    return set;
}

bool ScriptMapItem::is_kind_of(std::uint32_t type) const {
    return type == script_type_id || LibraryHelper::is_kind_of(type);
}

void* ScriptMapItem::query_interface(std::uint32_t interface_type) {
    return interface_type == script_type_id ? this : LibraryHelper::query_interface(interface_type);
}

void ScriptMapItem::on_unreferenced() { delete this; }

// ---- ScriptMapIterator ----

ScriptMapIterator::ScriptMapIterator(ScriptMap& map) : map_(map.make_value()) {
    // Starts on the first entry, or at the end for an empty map.
    stand_on(map, map.entries().begin());
}

ScriptMapIterator::~ScriptMapIterator() {
    detach_from_scripts();
    release_value(current_key_);
    // Releasing the map may delete it, and with it values of this iterator, whose
    // handle is already given up.
    release_value(map_);
}

std::unique_ptr<MemberSet> ScriptMapIterator::make_member_set() {
    auto set = std::make_unique<MemberSet>();
    set->add("next", &ScriptMapIterator::next);
    return set;
}

// Records the removal count seen now and keeps the key, so that next can find this place again
// after removals.
void ScriptMapIterator::stand_on(const ScriptMap& map, ScriptMap::Entries::const_iterator entry) {
    removals_seen_ = map.removals();
    current_ = entry;
    at_end_ = entry == map.entries().end();
    current_key_ = at_end_ ? void_value() : entry->first;
}

// Returns an item for the entry it stands on, then moves one past it; at the end it gives void on
// every call.
ScriptValue ScriptMapIterator::next() {
    const auto* map = static_cast<const ScriptMap*>(LibraryHelper::CppClass::object_of(map_.data()));
    if (!map) throw QSError(object_destroyed);
    if (at_end_) return void_value();
    // Removals may have taken the entry it stood on.
    if (map->removals() != removals_seen_) stand_on(*map, map->entries().lower_bound(current_key_));
    if (at_end_) return void_value();

    // The item is a new object owned by script and deleted once unreferenced.
    auto* item = new ScriptMapItem(current_->first, current_->second);
    stand_on(*map, std::next(current_));
    return object_value(item);
}

bool ScriptMapIterator::is_kind_of(std::uint32_t type) const {
    return type == script_type_id || LibraryHelper::is_kind_of(type);
}

void* ScriptMapIterator::query_interface(std::uint32_t interface_type) {
    return interface_type == script_type_id ? this : LibraryHelper::query_interface(interface_type);
}

void ScriptMapIterator::on_unreferenced() { delete this; }

}  // namespace ost::script
