/*
 * Implements the built-in script value classes: booleans and numbers are held directly in a
 * ScriptValue's 32-bit data, and three classes use that data as an index into a reference-counted
 * table. Tag references pass reads, calls and member lookups on to the tag of the value they hold.
 * Member wrappers look up a named member of the value they hold when called. Bound methods pair a
 * target with a method id. Each table-backed class has a single instance, created on first use and
 * never destroyed, and its retain and release adjust the count of the slot named by the data.
 */
#include "ostrelx/script/builtin_classes.h"

#include <bit>
#include <cmath>
#include <cstdio>

#include "ostrelx/script/number_conversion.h"
#include "ostrelx/script/script_errors.h"

namespace ost::script {
namespace {

// Data and table index are the same 32 bits reinterpreted, so slot 5 travels as data 5.
std::int32_t index_of(std::uint32_t data) { return static_cast<std::int32_t>(data); }

std::uint32_t data_of(std::int32_t index) { return static_cast<std::uint32_t>(index); }

// Numbers closer to zero than this count as false.
constexpr double false_threshold = 5e-05;

}  // namespace

// ---- boolean ----

float ClassBoolean::to_number(std::uint32_t data) { return data != 0 ? 1.0f : 0.0f; }

std::string ClassBoolean::to_string(std::uint32_t data) { return data != 0 ? "true" : "false"; }

bool ClassBoolean::to_boolean(std::uint32_t data) { return data != 0; }

std::string ClassBoolean::type_name(std::uint32_t) { return "<boolean>"; }

// ---- number ----

float ClassNumber::to_number(std::uint32_t data) { return float_of(data); }

std::string ClassNumber::to_string(std::uint32_t data) {
    const float x = float_of(data);
    const std::int32_t whole = truncate_to_int32(x);
    char text[48];
    // Whole values print with no fractional part, so 3.0 prints as 3; other values use up to eight
    // significant digits, so 2.5 prints as 2.5.
    if (static_cast<float>(whole) == x)
        std::snprintf(text, sizeof text, "%i", whole);
    else
        std::snprintf(text, sizeof text, "%1.8g", static_cast<double>(x));
    return text;
}

// The comparison is strict, so any |x| up to and including 5e-05 is false: 0.00004 is false and
// 0.0001 is true.
bool ClassNumber::to_boolean(std::uint32_t data) { return std::fabs(static_cast<double>(float_of(data))) > false_threshold; }

ScriptValue ClassNumber::add(std::uint32_t data, ScriptValue other) {
    return number_value(other.to_number() + float_of(data));
}

ScriptValue ClassNumber::subtract(std::uint32_t data, ScriptValue other) {
    const float y = other.to_number();
    return number_value(float_of(data) - y);
}

ScriptValue ClassNumber::multiply(std::uint32_t data, ScriptValue other) {
    return number_value(other.to_number() * float_of(data));
}

ScriptValue ClassNumber::divide(std::uint32_t data, ScriptValue other) {
    const float y = other.to_number();
    // Dividing by zero yields 0 rather than an infinity or NaN; for example, 5 / 0 gives 0.
    if (y == 0.0f) return number_value(0.0f);
    return number_value(float_of(data) / y);
}

// Always 0, whatever the operands.
ScriptValue ClassNumber::modulo(std::uint32_t, ScriptValue) { return number_value(0.0f); }

bool ClassNumber::less(std::uint32_t data, ScriptValue other) {
    // Floats are compared only when both sides are numbers; any other right-hand class goes to the
    // base comparison.
    if (&other.type() != this) return ScriptClass::less(data, std::move(other));
    return float_of(data) < float_of(other.data());
}

std::string ClassNumber::type_name(std::uint32_t) { return "<number>"; }

// ---- tag reference ----

ClassTag& ClassTag::instance() {
    static ClassTag& instance = *new ClassTag;
    return instance;
}

ScriptValue ClassTag::target(std::uint32_t data) const { return table_[index_of(data)]; }

void ClassTag::retain(std::uint32_t data) { table_.retain(index_of(data)); }

void ClassTag::release(std::uint32_t data) { table_.release(index_of(data)); }

// Every conversion, call and member read below goes through the held value's current tag, so later
// changes to that tag are seen.
ScriptValue ClassTag::make_value(std::uint32_t data) { return target(data).get_tag(); }

float ClassTag::to_number(std::uint32_t data) { return make_value(data).to_number(); }

std::string ClassTag::to_string(std::uint32_t data) { return make_value(data).to_string(); }

bool ClassTag::to_boolean(std::uint32_t data) { return make_value(data).to_boolean(); }

ScriptValue ClassTag::call(std::uint32_t data, const ScriptArguments& arguments) {
    return make_value(data).call(arguments);
}

ScriptValue ClassTag::get_member(std::uint32_t data, Symbol id, bool throw_if_missing) {
    return make_value(data).member(id, throw_if_missing);
}

// Writing through the reference sets the held value's tag rather than replacing the held value.
void ClassTag::assign(std::uint32_t data, ScriptValue value) { target(data).set_tag(std::move(value)); }

std::string ClassTag::type_name(std::uint32_t) { return "<tag>"; }

ScriptValue make_tag_reference(ScriptValue target) {
    ClassTag& tags = ClassTag::instance();
    const std::int32_t index = tags.table().allocate();
    // The target arrives by value, so moving it into the table after allocate is not affected if
    // the table moves.
    tags.table()[index] = std::move(target);
    return ScriptValue(tags, data_of(index));
}

// ---- member wrapper ----

MemberClass& MemberClass::instance() {
    static MemberClass& instance = *new MemberClass;
    return instance;
}

void MemberClass::retain(std::uint32_t data) { table_.retain(index_of(data)); }

void MemberClass::release(std::uint32_t data) { table_.release(index_of(data)); }

float MemberClass::to_number(std::uint32_t) { return 0.0f; }

std::string MemberClass::to_string(std::uint32_t data) { return type_name(data); }

// Member wrappers, like bound methods, are always true and convert to the number 0.
bool MemberClass::to_boolean(std::uint32_t) { return true; }

ScriptValue MemberClass::call(std::uint32_t data, const ScriptArguments& arguments) {
    // With no arguments there is no member name, so the call throws.
    if (arguments.empty()) throw QSError("<member> needs the name of a member");
    const Symbol name = arguments.front().to_id();
    // Copied out, so the value stays alive even if the lookup changes the table.
    const ScriptValue wrapped = table_[index_of(data)];
    // A missing member does not throw here, because the lookup passes false for throw_if_missing.
    return wrapped.member(name, false);
}

std::string MemberClass::type_name(std::uint32_t) { return "<member>"; }

ScriptValue make_member_wrapper(const ScriptValue& target) {
    // The target may live in this very table, which allocate can move.
    ScriptValue held = target;
    MemberClass& members = MemberClass::instance();
    const std::int32_t index = members.table().allocate();
    members.table()[index] = std::move(held);
    return ScriptValue(members, data_of(index));
}

// ---- bound method ----

ClassIdMethod& ClassIdMethod::instance() {
    static ClassIdMethod& instance = *new ClassIdMethod;
    return instance;
}

void ClassIdMethod::retain(std::uint32_t data) { table_.retain(index_of(data)); }

void ClassIdMethod::release(std::uint32_t data) { table_.release(index_of(data)); }

float ClassIdMethod::to_number(std::uint32_t) { return 0.0f; }

std::string ClassIdMethod::to_string(std::uint32_t data) { return type_name(data); }

bool ClassIdMethod::to_boolean(std::uint32_t) { return true; }

ScriptValue ClassIdMethod::call(std::uint32_t data, const ScriptArguments& arguments) {
    // Copied out: the method runs script code that may make new bound methods.
    const MethodEntry entry = table_[index_of(data)];
    return entry.target.call_method(entry.method, arguments);
}

std::string ClassIdMethod::type_name(std::uint32_t) { return "<method>"; }

ScriptValue make_method_value(ScriptValue target, Symbol method) {
    ClassIdMethod& methods = ClassIdMethod::instance();
    const std::int32_t index = methods.table().allocate();
    // The id goes in first: storing the target releases what the reused slot held,
    // which may run code that grows this table.
    methods.table()[index].method = method;
    methods.table()[index].target = std::move(target);
    // The returned value's data is the slot index, and the script calls it through
    // ClassIdMethod::call.
    return ScriptValue(methods, data_of(index));
}

}  // namespace ost::script
