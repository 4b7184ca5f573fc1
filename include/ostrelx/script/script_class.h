#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ostrelx/utility/symbol_table.h"

namespace ost::script {

class ScriptValue;

// The arguments of a call. Callees read them by index and neither keep nor release
// them; the caller's list may be refilled as soon as the callee runs script code,
// so a callee copies what it needs first.
using ScriptArguments = std::vector<ScriptValue>;

// The behaviour of a kind of script value. Every operation receives the value's
// data word, whose meaning is the class's own business (a float's bits, 0 or 1, an
// index into a table the class keeps). Classes are process-wide objects that live
// until the program ends; values never own their class.
//
// Values passed "by value" (assign, set_tag, the arithmetic operations, less) are
// the callee's own retained copies. Results are new values that the caller owns.
// Include "ostrelx/script/script_value.h" to use or implement a class.
class ScriptClass {
public:
    // Whether the class keeps counts for its data words. Values of a class made
    // `uncounted` skip the retain and release calls altogether (they would do
    // nothing), which spares the numbers, booleans and void values that make up
    // most of what a script moves around two virtual calls per copy. Such a class
    // must not override retain or release.
    enum class Counting : bool { uncounted, counted };

    ScriptClass() : ScriptClass(Counting::counted) {}
    explicit ScriptClass(Counting counting);
    ScriptClass(const ScriptClass&) = delete;
    ScriptClass& operator=(const ScriptClass&) = delete;

    // Reference counting of the data word. The base holds no counts.
    virtual void retain(std::uint32_t data);
    virtual void release(std::uint32_t data);

    virtual float to_number(std::uint32_t data);
    virtual std::string to_string(std::uint32_t data);
    virtual bool to_boolean(std::uint32_t data);
    // What conditional jumps ask; the base answers this class's to_boolean.
    virtual bool is_true(std::uint32_t data);
    // The interned text of to_string, so a number 3 has the id of "3".
    virtual Symbol to_id(std::uint32_t data);

    // The write side of a value that stands for a place.
    virtual void assign(std::uint32_t data, ScriptValue value);
    virtual ScriptValue call_method(std::uint32_t data, Symbol method, const ScriptArguments& arguments);
    virtual ScriptValue call(std::uint32_t data, const ScriptArguments& arguments);
    // The tag ("extension") that some values carry.
    virtual ScriptValue get_tag(std::uint32_t data);
    virtual void set_tag(std::uint32_t data, ScriptValue value);
    // "type_string" is the type name; any other missing member is a
    // MemberNotFoundError when `throw_if_missing`, else the void value.
    virtual ScriptValue get_member(std::uint32_t data, Symbol id, bool throw_if_missing);
    virtual bool has_member(std::uint32_t data, Symbol id);

    // Arithmetic with this value as the left operand.
    virtual ScriptValue add(std::uint32_t data, ScriptValue other);
    virtual ScriptValue subtract(std::uint32_t data, ScriptValue other);
    virtual ScriptValue multiply(std::uint32_t data, ScriptValue other);
    virtual ScriptValue divide(std::uint32_t data, ScriptValue other);
    virtual ScriptValue modulo(std::uint32_t data, ScriptValue other);
    // The base orders values of different classes by class rank and values of the
    // same class by their data words taken as signed.
    virtual bool less(std::uint32_t data, ScriptValue other);

    virtual std::string type_name(std::uint32_t data);
    // The read side of a value that stands for a place; plain values give
    // themselves.
    virtual ScriptValue make_value(std::uint32_t data);
    virtual void* query_interface(std::uint32_t data, std::uint32_t interface_type);
    // Nothing in the language calls this slot; scripted instances override it.
    virtual void retain_inner(std::uint32_t data);

    // The class's place in the order between values of different classes: classes
    // are numbered in the order they are created, so the order is the same on every
    // run of a program (class addresses would change with address randomisation).
    std::uint32_t rank() const { return rank_; }
    bool counts_references() const { return counting_ == Counting::counted; }

protected:
    // Classes live until the program ends and are never deleted through this base.
    ~ScriptClass() = default;

    // Builds the text of the base operator error: "Operator <a> + <b> does not exist!".
    [[noreturn]] void throw_missing_operator(std::uint32_t data, const char* operator_text,
                                             const ScriptValue& other);

private:
    std::uint32_t rank_;
    Counting counting_;
};

// The class of the void value: a plain ScriptClass, created on first use and never
// destroyed. Inline, since every default-made or moved-from value asks for it.
inline ScriptClass& void_class() {
    static ScriptClass& instance = *new ScriptClass(ScriptClass::Counting::uncounted);
    return instance;
}

}  // namespace ost::script
