/*
 * Implements the script string type. Each string value's data word is an index into a pool of
 * entries, and an entry holds text, an interned Symbol id, or both, with a state saying which. The
 * missing half is built from the other the first time text() or to_id() asks for it, and the state
 * then becomes text_and_id so that work is done once per entry. Pool slots are counted through
 * retain and release. Operators, calls and member lookups read the text and return new strings
 * through string_value, and anything not handled here goes to the ScriptClass defaults.
 */
#include "ostrelx/script/script_string.h"

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/number_conversion.h"
#include "string_library.h"

namespace ost::script {
namespace {

// make stores the signed pool index cast to uint32, so this cast gets the same index back.
std::int32_t index_of(std::uint32_t data) { return static_cast<std::int32_t>(data); }

// Interned on the first call and kept in a function-local static, so get_member compares against
// one stored id instead of building a Symbol on every lookup.
Symbol size_name() {
    static const Symbol id("size");
    return id;
}

Symbol good_number_name() {
    static const Symbol id("good_number");
    return id;
}

// Evaluated during static initialization, so these names and the library's method names are
// interned before the first string member lookup.
[[maybe_unused]] const bool names_interned =
    (size_name(), good_number_name(), string_library::intern_method_names(), true);

}  // namespace

// Allocated with new and never destroyed, so the instance stays usable even while other static
// objects are being torn down.
ClassString& ClassString::instance() {
    static ClassString& instance = *new ClassString;
    return instance;
}

ScriptValue ClassString::make(StringEntry entry) {
    const std::int32_t index = pool_.allocate();
    pool_[index] = std::move(entry);
    return ScriptValue(*this, static_cast<std::uint32_t>(index));
}

ScriptValue string_value(const std::string& text) {
    return ClassString::instance().make({StringEntry::State::text_only, text, Symbol()});
}

ScriptValue make_string_value_from_id(Symbol id) {
    return ClassString::instance().make({StringEntry::State::id_only, std::string(), id});
}

// Only an id_only entry does work here: its text is fetched from the Symbol once and kept. The
// reference returned points into the pool entry.
const std::string& ClassString::text(std::uint32_t data) {
    StringEntry& entry = pool_[index_of(data)];
    if (entry.state == StringEntry::State::id_only) {
        entry.text = entry.id.text();
        entry.state = StringEntry::State::text_and_id;
    }
    return entry.text;
}

void ClassString::retain(std::uint32_t data) { pool_.retain(index_of(data)); }

void ClassString::release(std::uint32_t data) {
    // Freed texts give their storage back at once rather than when the slot is reused.
    if (pool_.release(index_of(data))) pool_[index_of(data)] = StringEntry();
}

// The value starts at 0 for empty text and at -1 for any other text, and scan_number may then
// overwrite it. Its result is ignored here: good_number is the member that reports it.
float ClassString::to_number(std::uint32_t data) {
    const std::string& t = text(data);
    float value = t.empty() ? 0.0f : -1.0f;
    string_library::scan_number(t, value);
    return value;
}

std::string ClassString::to_string(std::uint32_t data) { return text(data); }

// Only the empty text and the exact text "false" are false, so "False", "0" and " false" are all
// true.
bool ClassString::to_boolean(std::uint32_t data) {
    const std::string& t = text(data);
    return !t.empty() && t != "false";
}

Symbol ClassString::to_id(std::uint32_t data) {
    StringEntry& entry = pool_[index_of(data)];
    if (entry.state == StringEntry::State::text_only) {
        entry.id = Symbol(entry.text);
        entry.state = StringEntry::State::text_and_id;
    }
    return entry.id;
}

// Calling a string with one or two arguments takes a substring: start comes from the first, and
// count from the second or -1 when there is none. For example "hello"(1, 3) passes start 1 and
// count 3 to substring. Any other number of arguments gives back the same string value.
ScriptValue ClassString::call(std::uint32_t data, const ScriptArguments& arguments) {
    if (arguments.size() != 1 && arguments.size() != 2) return ScriptValue(*this, data);
    const std::int32_t start = truncate_to_int32(arguments[0].to_number());
    const std::int32_t count = arguments.size() == 2 ? truncate_to_int32(arguments[1].to_number()) : -1;
    return string_value(string_library::substring(text(data), start, count));
}

ScriptValue ClassString::call_method(std::uint32_t data, Symbol method, const ScriptArguments& arguments) {
    const string_library::Method run = string_library::find_method(method);
    if (run == nullptr) return ScriptClass::call_method(data, method, arguments);
    // A copy: the method may make strings (and run script code) while it reads it.
    const std::string t = text(data);
    return run(t, arguments);
}

// size is the length of what to_characters returns, not the byte length of the text. size and
// good_number are tested before the library's method names, so they take precedence.
ScriptValue ClassString::get_member(std::uint32_t data, Symbol id, bool throw_if_missing) {
    if (id == size_name()) {
        const std::size_t characters = string_library::to_characters(text(data)).size();
        return number_value(static_cast<float>(characters));
    }
    if (id == good_number_name()) {
        float ignored = 0.0f;
        return boolean_value(string_library::scan_number(text(data), ignored));
    }
    if (string_library::find_method(id) != nullptr) return make_method_value(ScriptValue(*this, data), id);
    return ScriptClass::get_member(data, id, throw_if_missing);
}

// The right operand is turned into text whatever its type, so string + number concatenates the
// number's text form.
ScriptValue ClassString::add(std::uint32_t data, ScriptValue other) {
    const std::string right = other.to_string();
    return string_value(text(data) + right);
}

// A count of zero or less gives the empty string. For example "ab" * 3 reserves 6 bytes and
// appends "ab" three times, giving "ababab".
ScriptValue ClassString::multiply(std::uint32_t data, ScriptValue other) {
    const std::int32_t times = truncate_to_int32(other.to_number());
    const std::string& t = text(data);
    std::string result;
    // An empty text repeated any number of times is empty: no need to count up to
    // a count that may be two thousand million.
    if (times > 0 && !t.empty()) {
        result.reserve(t.size() * static_cast<std::size_t>(times));
        for (std::int32_t i = 0; i < times; ++i) result += t;
    }
    return string_value(result);
}

// A string compared with a value of another class is ordered by class rank in ScriptClass::less.
bool ClassString::less(std::uint32_t data, ScriptValue other) {
    if (&other.type() != this) return ScriptClass::less(data, std::move(other));
    // std::string compares bytes as unsigned, then the shorter first. Reading a
    // text never moves the pool, so both references stay good.
    const std::string& right = text(other.data());
    return text(data) < right;
}

std::string ClassString::type_name(std::uint32_t) { return "<string>"; }

}  // namespace ost::script
