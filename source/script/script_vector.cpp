/*
 * Implements a vector of ScriptValues that scripts can use, plus an iterator over it. Scripts
 * reach the members through the MemberSet built in make_member_set. A vector created for scripts
 * deletes itself when it is no longer referenced, while any other vector is left to its owner.
 * contains and delete decide equality through values_equal, which is built on less. Removed
 * elements are moved out before they are dropped, so releasing one that reaches back into the
 * vector finds the vector whole. The iterator keeps a value referring to its vector and looks the
 * object up on each step.
 */
#include "ostrelx/script/script_vector.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/script_errors.h"
#include "value_release.h"

namespace ost::script {
namespace {

constexpr const char* object_destroyed = "Object already destroyed";

std::string number_text(std::int64_t value) { return std::to_string(value); }

}  // namespace

// ---- equality ----

bool values_equal(const ScriptValue& a, const ScriptValue& b) {
    // The same class and data word means equal at once. Otherwise two values are equal when
    // neither is less than the other. For example, two strings in different pool slots with the
    // same text are equal. Under the default less, values of different classes never are, because
    // their ranks differ.
    if (&a.type() == &b.type() && a.data() == b.data()) return true;
    return !a.less(b) && !b.less(a);
}

ScriptValue equals(const ScriptValue& a, const ScriptValue& b) { return boolean_value(values_equal(a, b)); }

// ---- ScriptVector ----

ScriptVector::ScriptVector(bool owned_by_script) : owned_by_script_(owned_by_script) {}

// Copies each element value and takes the new ownership flag. The base parts are constructed
// afresh rather than copied from other.
ScriptVector::ScriptVector(const ScriptVector& other, bool owned_by_script)
    : LibraryHelper(), InstanceList<ScriptVector>(), elements_(other.elements_), owned_by_script_(owned_by_script) {}

ScriptVector::~ScriptVector() {
    // The elements may name this vector: give the handle up before they go, so
    // that releasing them cannot report this vector unreferenced a second time.
    detach_from_scripts();
    clear();
}

// Maps script-visible names to methods, including "delete" to delete_equal. set_range gets a
// default step of 1, so scripts may call set_range(start, end).
std::unique_ptr<MemberSet> ScriptVector::make_member_set() {
    auto set = std::make_unique<MemberSet>();
    set->add("get", &ScriptVector::get);
    set->add("set", &ScriptVector::set);
    set->add("size", &ScriptVector::size);
    set->add("resize", &ScriptVector::resize);
    set->add("push_back", &ScriptVector::push_back);
    set->add("delete_if", &ScriptVector::delete_if);
    set->add("for_each", &ScriptVector::for_each);
    set->add("empty", &ScriptVector::empty);
    set->add("clear", &ScriptVector::clear);
    set->add("contains", &ScriptVector::contains);
    set->add("copy", &ScriptVector::copy);
    set->add("iterator", &ScriptVector::iterator);
    set->add("delete", &ScriptVector::delete_equal);
    set->add("delete_at", &ScriptVector::delete_at);
    std::vector<ScriptValue> step_default;
    step_default.push_back(number_value(1.0f));
    set->add("set_range", &ScriptVector::set_range, std::move(step_default));
    set->add("indices", &ScriptVector::indices);
    set->add_property("order_important", &ScriptVector::order_important, &ScriptVector::set_order_important);
    return set;
}

// For example, with 3 elements, index 3 or -1 throws "Vector index out of range: 3 (size 3)" or
// the same message with -1.
std::size_t ScriptVector::checked_position(std::int32_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= elements_.size())
        throw QSError("Vector index out of range: " + number_text(index) + " (size " +
                      number_text(static_cast<std::int64_t>(elements_.size())) + ")");
    return static_cast<std::size_t>(index);
}

// The element is moved out before erase, so it is released only when the caller drops the returned
// value, by which time the vector is consistent.
ScriptValue ScriptVector::take_out(std::size_t position) {
    ScriptValue removed = std::move(elements_[position]);
    elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(position));
    return removed;
}

ScriptValue ScriptVector::get(std::int32_t index) const { return elements_[checked_position(index)]; }

void ScriptVector::set(std::int32_t index, ScriptValue value) {
    // Assignment stores the new value before it releases the old one.
    elements_[checked_position(index)] = std::move(value);
}

std::uint32_t ScriptVector::size() const { return static_cast<std::uint32_t>(elements_.size()); }

// For example, shrinking from 5 to 2 moves elements 2, 3 and 4 into removed, and they are released
// when it goes out of scope.
void ScriptVector::resize(std::int32_t count) {
    if (count < 0) throw std::length_error("resize: negative element count " + number_text(count));
    const auto new_size = static_cast<std::size_t>(count);
    if (new_size >= elements_.size()) {
        elements_.resize(new_size);
        return;
    }
    // The removed elements are released once the vector is whole again.
    std::vector<ScriptValue> removed(std::make_move_iterator(elements_.begin() + count),
                                     std::make_move_iterator(elements_.end()));
    elements_.resize(new_size);
}

void ScriptVector::push_back(ScriptValue value) { elements_.push_back(std::move(value)); }

// The argument slot is set to void after each call, so the argument list holds no extra reference
// to an element when that element is taken out.
void ScriptVector::delete_if(ScriptValue predicate) {
    ScriptArguments arguments(1);
    std::size_t position = 0;
    while (position < elements_.size()) {
        arguments[0] = elements_[position];
        const bool remove = predicate.call(arguments).to_boolean();
        arguments[0] = void_value();
        // The predicate may have changed the vector: the size is read again.
        if (remove && position < elements_.size())
            take_out(position);
        else
            ++position;
    }
}

// Runs over a copy, so a function that pushes or removes elements cannot break the loop. It sees
// only the elements present at the start, and removed ones stay alive until the loop ends.
void ScriptVector::for_each(ScriptValue function) {
    const std::vector<ScriptValue> snapshot = elements_;
    ScriptArguments arguments(1);
    for (const ScriptValue& element : snapshot) {
        arguments[0] = element;
        function.call(arguments);
    }
}

bool ScriptVector::empty() const { return elements_.empty(); }

// Assigning {} puts the moved-from vector into a known empty state before any element is released.
void ScriptVector::clear() {
    // Moved out first: releasing the elements may reach this vector again.
    std::vector<ScriptValue> removed = std::move(elements_);
    elements_ = {};
    release_values(std::move(removed));
}

bool ScriptVector::contains(ScriptValue value) const {
    for (std::size_t position = 0; position < elements_.size(); ++position) {
        const ScriptValue element = elements_[position];
        if (values_equal(element, value)) return true;
    }
    return false;
}

// The copy is owned by scripts and deletes itself once unreferenced. It holds copies of the same
// element values.
ScriptVector* ScriptVector::copy() const { return new ScriptVector(*this, true); }

// The iterator deletes itself when it is no longer referenced.
ScriptVectorIterator* ScriptVector::iterator() { return new ScriptVectorIterator(*this); }

// Removes every equal element, not just the first. The position stays put after a removal, because
// the next element has moved into it.
void ScriptVector::delete_equal(ScriptValue value) {
    std::size_t position = 0;
    while (position < elements_.size()) {
        const ScriptValue element = elements_[position];
        if (values_equal(element, value))
            take_out(position);
        else
            ++position;
    }
}

void ScriptVector::delete_at(std::int32_t index) { take_out(checked_position(index)); }

// The limit sits half a step past end, so end is still included despite float rounding. For
// example, 0 to 1 by 0.25 gives limit 1.125 and the values 0, 0.25, 0.5, 0.75 and 1. When start is
// already at or past the limit, the result is empty and the step is not checked. The swap leaves
// the old elements in range, where they are released after the vector holds the new ones.
void ScriptVector::set_range(float start, float end, float step) {
    const float limit = end + step * 0.5f;
    std::vector<ScriptValue> range;
    float x = start;
    // A step that is not above zero (NaN included) would never reach the limit.
    if (limit > x && !(step > 0.0f)) throw QSError("set_range: the step must be above zero");
    while (limit > x) {
        range.push_back(number_value(x));
        const float next = x + step;
        // Once the step is lost in the rounding of x, the sum stands still.
        if (!(next > x)) throw QSError("set_range: the step is too small to move on from " + number_value(x).to_string());
        x = next;
    }
    std::swap(elements_, range);
}

// For example, 3 elements give set_range(0, 2, 1), which yields 0, 1 and 2, and an empty vector
// gives an empty result. The unique_ptr frees the new vector if set_range throws.
ScriptVector* ScriptVector::indices() const {
    auto result = std::make_unique<ScriptVector>(true);
    if (!elements_.empty()) result->set_range(0.0f, static_cast<float>(elements_.size() - 1), 1.0f);
    return result.release();
}

// The order_important property always reads false, and setting it has no effect.
bool ScriptVector::order_important() const { return false; }

void ScriptVector::set_order_important(bool) {}

void* ScriptVector::query_interface(std::uint32_t interface_type) {
    return interface_type == script_type_id ? this : LibraryHelper::query_interface(interface_type);
}

// A vector not created for scripts is left alive here for its owner to delete.
void ScriptVector::on_unreferenced() {
    if (owned_by_script_) delete this;
}

ScriptValue make_vector_value() { return object_value(new ScriptVector(true)); }

// ---- ScriptVectorIterator ----

ScriptVectorIterator::ScriptVectorIterator(ScriptVector& vector) : vector_(vector.make_value()) {}

ScriptVectorIterator::~ScriptVectorIterator() {
    detach_from_scripts();
    // Releasing the vector may delete it, and with it values of this iterator,
    // whose handle is already given up.
    release_value(vector_);
}

std::unique_ptr<MemberSet> ScriptVectorIterator::make_member_set() {
    auto set = std::make_unique<MemberSet>();
    set->add("next", &ScriptVectorIterator::next);
    return set;
}

// The position moves on before the read, so each call returns the element after the last one it
// returned, and void once past the end. The vector's current elements are read, so changes made
// between calls are seen.
ScriptValue ScriptVectorIterator::next() {
    const auto* vector = static_cast<const ScriptVector*>(LibraryHelper::CppClass::object_of(vector_.data()));
    if (!vector) throw QSError(object_destroyed);
    // Past the end the position still moves on, as it always has; it stops short of
    // overflowing.
    if (position_ < std::numeric_limits<std::int32_t>::max()) ++position_;
    const std::vector<ScriptValue>& elements = vector->elements();
    if (static_cast<std::size_t>(position_) < elements.size()) return elements[static_cast<std::size_t>(position_)];
    return void_value();
}

bool ScriptVectorIterator::is_kind_of(std::uint32_t type) const {
    return type == script_type_id || LibraryHelper::is_kind_of(type);
}

void* ScriptVectorIterator::query_interface(std::uint32_t interface_type) {
    return interface_type == script_type_id ? this : LibraryHelper::query_interface(interface_type);
}

void ScriptVectorIterator::on_unreferenced() { delete this; }

}  // namespace ost::script
