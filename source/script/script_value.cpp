/*
 * Gives ScriptClass its default behaviour and makes ScriptValue forward to it. A ScriptValue pairs
 * a class pointer with a 32-bit data word, and each operation on the value calls the matching
 * virtual on its class with that word. The defaults either throw QSError for operations a class
 * has not taken on, or return neutral results, so a class overrides only what it supports. Each
 * class receives a rank when it is constructed, and that rank orders values of different classes.
 * ScriptValue::member answers "extension" and "member" itself before it asks the class.
 */
#include "ostrelx/script/script_value.h"

#include <atomic>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/script_string.h"

namespace ost::script {
namespace {

// Atomic so that classes constructed on different threads still get distinct ranks. Relaxed
// ordering is enough, since only the values fetch_add hands out matter.
std::atomic<std::uint32_t> next_class_rank{0};

Symbol extension_name() {
    static const Symbol id("extension");
    return id;
}

Symbol member_name() {
    static const Symbol id("member");
    return id;
}

Symbol type_string_name() {
    static const Symbol id("type_string");
    return id;
}

// The member names are interned before any script runs, so scripts that compare
// them meet the same ids whatever ran first.
[[maybe_unused]] const bool names_interned = (extension_name(), member_name(), type_string_name(), true);

}  // namespace

// Ranks follow construction order: the first class built gets 0 and the second gets 1, so values
// of the first sort before values of the second.
ScriptClass::ScriptClass(Counting counting)
    : rank_(next_class_rank.fetch_add(1, std::memory_order_relaxed)), counting_(counting) {}

// By default the data word carries nothing counted, so retain and release do nothing.
void ScriptClass::retain(std::uint32_t) {}

void ScriptClass::release(std::uint32_t) {}

float ScriptClass::to_number(std::uint32_t) { return 0.0f; }

std::string ScriptClass::to_string(std::uint32_t) { return {}; }

bool ScriptClass::to_boolean(std::uint32_t) { return false; }

// is_true defaults to to_boolean but is a separate virtual, so a class can change truth tests
// without changing conversion.
bool ScriptClass::is_true(std::uint32_t data) { return to_boolean(data); }

// The id is interned from to_string, so a class that overrides only to_string gets ids that match
// its text.
Symbol ScriptClass::to_id(std::uint32_t data) { return Symbol(to_string(data)); }

void ScriptClass::assign(std::uint32_t data, ScriptValue) {
    throw QSError("cant set this to a value (type: " + type_name(data) + ")");
}

// ClassString falls back to this for method names its library lacks, so unknown string methods end
// here with the method and type named.
ScriptValue ScriptClass::call_method(std::uint32_t data, Symbol method, const ScriptArguments&) {
    throw QSError("cannot find method " + method.text() + " in type " + type_name(data));
}

ScriptValue ScriptClass::call(std::uint32_t data, const ScriptArguments&) {
    throw QSError("cant call this thing (type: " + type_name(data) + ")");
}

ScriptValue ScriptClass::get_tag(std::uint32_t data) { throw QSError(type_name(data) + " cannot have tag"); }

void ScriptClass::set_tag(std::uint32_t data, ScriptValue) { throw QSError(type_name(data) + " cannot be tagged"); }

// Every class answers type_string with its type name as a string value unless its override skips
// this call. Any other name throws MemberNotFoundError or gives void, depending on
// throw_if_missing.
ScriptValue ScriptClass::get_member(std::uint32_t data, Symbol id, bool throw_if_missing) {
    if (id == type_string_name()) return string_value(type_name(data));
    if (throw_if_missing)
        throw MemberNotFoundError("cant find member: " + id.text() + " in type " + type_name(data));
    return void_value();
}

bool ScriptClass::has_member(std::uint32_t, Symbol) { return false; }

// For two strings subtracted, the message reads "Operator <string> - <string> does not exist!",
// because ClassString does not override subtract.
void ScriptClass::throw_missing_operator(std::uint32_t data, const char* operator_text, const ScriptValue& other) {
    throw QSError("Operator " + type_name(data) + operator_text + other.type_name() + " does not exist!");
}

// throw_missing_operator throws on every path, so control never reaches the end of these operator
// defaults.
ScriptValue ScriptClass::add(std::uint32_t data, ScriptValue other) { throw_missing_operator(data, " + ", other); }

ScriptValue ScriptClass::subtract(std::uint32_t data, ScriptValue other) {
    throw_missing_operator(data, " - ", other);
}

ScriptValue ScriptClass::multiply(std::uint32_t data, ScriptValue other) {
    throw_missing_operator(data, " * ", other);
}

ScriptValue ScriptClass::divide(std::uint32_t data, ScriptValue other) { throw_missing_operator(data, " / ", other); }

ScriptValue ScriptClass::modulo(std::uint32_t data, ScriptValue other) { throw_missing_operator(data, " % ", other); }

// Values of different classes are ordered by rank. Values of the same class are ordered by data
// read as signed, so data 0xFFFFFFFF counts as -1 and sorts before 0. values_equal builds equality
// from this.
bool ScriptClass::less(std::uint32_t data, ScriptValue other) {
    if (&other.type() != this) return rank_ < other.type().rank();
    return static_cast<std::int32_t>(data) < static_cast<std::int32_t>(other.data());
}

std::string ScriptClass::type_name(std::uint32_t) { return "<void>"; }

ScriptValue ScriptClass::make_value(std::uint32_t data) { return ScriptValue(*this, data); }

void* ScriptClass::query_interface(std::uint32_t, std::uint32_t) { return nullptr; }

void ScriptClass::retain_inner(std::uint32_t) {}

// Each ScriptValue operation passes its own data word to its class's virtual of the same name.
ScriptValue ScriptValue::call(const ScriptArguments& arguments) const { return type_->call(data_, arguments); }

ScriptValue ScriptValue::call_method(Symbol method, const ScriptArguments& arguments) const {
    return type_->call_method(data_, method, arguments);
}

void ScriptValue::assign(ScriptValue value) const { type_->assign(data_, std::move(value)); }

ScriptValue ScriptValue::get_tag() const { return type_->get_tag(data_); }

void ScriptValue::set_tag(ScriptValue value) const { type_->set_tag(data_, std::move(value)); }

ScriptValue ScriptValue::make_value() const { return type_->make_value(data_); }

ScriptValue ScriptValue::add(const ScriptValue& other) const { return type_->add(data_, other); }

ScriptValue ScriptValue::subtract(const ScriptValue& other) const { return type_->subtract(data_, other); }

ScriptValue ScriptValue::multiply(const ScriptValue& other) const { return type_->multiply(data_, other); }

ScriptValue ScriptValue::divide(const ScriptValue& other) const { return type_->divide(data_, other); }

ScriptValue ScriptValue::modulo(const ScriptValue& other) const { return type_->modulo(data_, other); }

bool ScriptValue::less(const ScriptValue& other) const { return type_->less(data_, other); }

// "extension" and "member" are caught here for every value, so no class's get_member is ever asked
// for those ids.
ScriptValue ScriptValue::member(Symbol id, bool throw_if_missing) const {
    if (id == extension_name()) return make_tag_reference(*this);
    if (id == member_name()) return make_member_wrapper(*this);
    return type_->get_member(data_, id, throw_if_missing);
}

}  // namespace ost::script
