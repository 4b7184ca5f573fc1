#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "ostrelx/script/counted_table.h"
#include "ostrelx/script/script_value.h"
#include "ostrelx/utility/symbol_table.h"

// The small value classes every script uses: booleans, numbers, and three classes
// whose values stand for something else (a tag reference, a member wrapper and a
// bound method). Each class is created on first use and never destroyed.
namespace ost::script {

// "<boolean>": the data word is 0 or 1.
class ClassBoolean final : public ScriptClass {
public:
    // Inline, like the makers below: the interpreter makes a boolean for every
    // comparison.
    static ClassBoolean& instance() {
        static ClassBoolean& object = *new ClassBoolean;
        return object;
    }

    float to_number(std::uint32_t data) override;
    std::string to_string(std::uint32_t data) override;
    bool to_boolean(std::uint32_t data) override;
    std::string type_name(std::uint32_t data) override;

private:
    ClassBoolean() : ScriptClass(Counting::uncounted) {}
};

// "<number>": the data word holds the bits of a 32-bit float.
class ClassNumber final : public ScriptClass {
public:
    static ClassNumber& instance() {
        static ClassNumber& object = *new ClassNumber;
        return object;
    }

    static float float_of(std::uint32_t data) { return std::bit_cast<float>(data); }

    float to_number(std::uint32_t data) override;
    // Whole numbers in the 32-bit range print as integers, others with "%1.8g".
    std::string to_string(std::uint32_t data) override;
    // True when the magnitude is above 5e-05; NaN is false.
    bool to_boolean(std::uint32_t data) override;
    // The other operand may be of any class: it is converted with its to_number.
    ScriptValue add(std::uint32_t data, ScriptValue other) override;
    ScriptValue subtract(std::uint32_t data, ScriptValue other) override;
    ScriptValue multiply(std::uint32_t data, ScriptValue other) override;
    // Division by zero gives 0.
    ScriptValue divide(std::uint32_t data, ScriptValue other) override;
    // Always 0.
    ScriptValue modulo(std::uint32_t data, ScriptValue other) override;
    bool less(std::uint32_t data, ScriptValue other) override;
    std::string type_name(std::uint32_t data) override;

private:
    ClassNumber() : ScriptClass(Counting::uncounted) {}
};

// "<tag>": the tag of a value as a place. Reading it gives the tag that the held
// value carries, assigning to it sets that tag.
class ClassTag final : public ScriptClass {
public:
    static ClassTag& instance();

    void retain(std::uint32_t data) override;
    void release(std::uint32_t data) override;
    float to_number(std::uint32_t data) override;
    std::string to_string(std::uint32_t data) override;
    bool to_boolean(std::uint32_t data) override;
    void assign(std::uint32_t data, ScriptValue value) override;
    ScriptValue call(std::uint32_t data, const ScriptArguments& arguments) override;
    ScriptValue get_member(std::uint32_t data, Symbol id, bool throw_if_missing) override;
    std::string type_name(std::uint32_t data) override;
    ScriptValue make_value(std::uint32_t data) override;

    // The values whose tags the references stand for.
    CountedTable<ScriptValue>& table() { return table_; }

private:
    ClassTag() = default;
    // The held value, copied out of the table: the table may move while it is used.
    ScriptValue target(std::uint32_t data) const;

    CountedTable<ScriptValue> table_;
};

// "<member>": calling it with a name gives the wrapped value's member of that name,
// or the void value when there is none.
class MemberClass final : public ScriptClass {
public:
    static MemberClass& instance();

    void retain(std::uint32_t data) override;
    void release(std::uint32_t data) override;
    float to_number(std::uint32_t data) override;
    std::string to_string(std::uint32_t data) override;
    bool to_boolean(std::uint32_t data) override;
    ScriptValue call(std::uint32_t data, const ScriptArguments& arguments) override;
    std::string type_name(std::uint32_t data) override;

    // The wrapped values.
    CountedTable<ScriptValue>& table() { return table_; }

private:
    MemberClass() = default;

    CountedTable<ScriptValue> table_;
};

// A bound method: a target value and the id of one of its methods.
struct MethodEntry {
    ScriptValue target;
    Symbol method;
};

// "<method>": calling it calls the method on the target with the same arguments.
class ClassIdMethod final : public ScriptClass {
public:
    static ClassIdMethod& instance();

    void retain(std::uint32_t data) override;
    void release(std::uint32_t data) override;
    float to_number(std::uint32_t data) override;
    std::string to_string(std::uint32_t data) override;
    bool to_boolean(std::uint32_t data) override;
    ScriptValue call(std::uint32_t data, const ScriptArguments& arguments) override;
    std::string type_name(std::uint32_t data) override;

    CountedTable<MethodEntry>& table() { return table_; }

private:
    ClassIdMethod() = default;

    CountedTable<MethodEntry> table_;
};

inline ScriptValue boolean_value(bool value) { return ScriptValue(ClassBoolean::instance(), value ? 1 : 0); }
inline ScriptValue number_value(float value) {
    return ScriptValue(ClassNumber::instance(), std::bit_cast<std::uint32_t>(value));
}
inline ScriptValue number_value_from_int(std::int32_t value) { return number_value(static_cast<float>(value)); }
// A tag reference to `target`, a member wrapper of it, a bound method of it: each a
// new slot in its class's table holding its own copy of the target, count 1.
ScriptValue make_tag_reference(ScriptValue target);
ScriptValue make_member_wrapper(const ScriptValue& target);
ScriptValue make_method_value(ScriptValue target, Symbol method);

}  // namespace ost::script
