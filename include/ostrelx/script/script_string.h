#pragma once

#include <cstdint>
#include <string>

#include "ostrelx/script/counted_table.h"
#include "ostrelx/script/script_value.h"
#include "ostrelx/utility/symbol_table.h"

// Script strings: values whose data word indexes a pool of texts. A text may be
// known only by its interned id and is then fetched from the symbol table the first
// time its characters are needed; a text made at run time is interned only when
// someone asks for its id. Texts are UTF-8 byte strings.
namespace ost::script {

// One text of the pool.
struct StringEntry {
    enum class State : std::uint32_t {
        text_only = 0,
        id_only = 1,
        text_and_id = 2,
    };

    State state = State::text_and_id;
    std::string text;
    Symbol id;
};

// "<string>", with the string library: the properties "size" and "good_number"
// and sixteen methods ("substring", "format", "replace", ...).
class ClassString final : public ScriptClass {
public:
    static ClassString& instance();

    void retain(std::uint32_t data) override;
    // The last release frees the slot and empties its entry at once.
    void release(std::uint32_t data) override;
    // The number at the start of the text, read in decimal only; -1 when there is
    // none, 0 for the empty text.
    float to_number(std::uint32_t data) override;
    std::string to_string(std::uint32_t data) override;
    // False for the empty text and for exactly "false".
    bool to_boolean(std::uint32_t data) override;
    Symbol to_id(std::uint32_t data) override;
    // Substrings on characters: (start) or (start, count); other counts give the
    // string itself.
    ScriptValue call(std::uint32_t data, const ScriptArguments& arguments) override;
    ScriptValue call_method(std::uint32_t data, Symbol method, const ScriptArguments& arguments) override;
    ScriptValue get_member(std::uint32_t data, Symbol id, bool throw_if_missing) override;
    // Concatenation with the other value's text.
    ScriptValue add(std::uint32_t data, ScriptValue other) override;
    // Repetition; a count of 0 or less gives the empty text.
    ScriptValue multiply(std::uint32_t data, ScriptValue other) override;
    // Byte-wise against another string, by class otherwise.
    bool less(std::uint32_t data, ScriptValue other) override;
    std::string type_name(std::uint32_t data) override;

    const CountedTable<StringEntry>& pool() const { return pool_; }

private:
    friend ScriptValue string_value(const std::string& text);
    friend ScriptValue make_string_value_from_id(Symbol id);

    ClassString() = default;
    // The entry's text, fetched from the symbol table first when only the id is
    // known. The reference is good only until the next string is made.
    const std::string& text(std::uint32_t data);
    ScriptValue make(StringEntry entry);

    CountedTable<StringEntry> pool_;
};

// A string value of a text.
ScriptValue string_value(const std::string& text);
// A string value of an interned name; its text is fetched when first read.
ScriptValue make_string_value_from_id(Symbol id);

}  // namespace ost::script
