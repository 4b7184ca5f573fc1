/*
 * Turns C++ values into script values, builds the signature text shown for members, and supports
 * member factories that act on objects through a 32-bit handle. TMFactoryBase stores the object's
 * script handle as a value's data and forwards retain, release and conversions to the CppClass
 * singleton. Argument lists can be padded from the factory's defaults before checking. MemberSet
 * owns its factories and maps each symbol to one of them.
 */
#include "ostrelx/script/member_set.h"

#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/weak_pointer_table.h"

namespace ost::script {
namespace {

constexpr const char* object_destroyed = "Object already destroyed";
constexpr const char* too_few_arguments = "To few arguments to: ";

}  // namespace

// ---- conversions and signature texts ----

ScriptValue to_script_value(bool value) { return boolean_value(value); }

ScriptValue to_script_value(std::int32_t value) { return number_value_from_int(value); }

ScriptValue to_script_value(std::uint32_t value) { return number_value(static_cast<float>(value)); }

ScriptValue to_script_value(const std::string& value) { return string_value(value); }

ScriptValue to_script_value(ScriptValue value) { return value; }

// Arguments are joined with ", " and the result type is added only when non-empty, so
// {"int","string"} with "bool" gives "<member(int, string):bool>".
std::string method_signature(const std::vector<std::string_view>& arguments, std::string_view result) {
    std::string text = "<member(";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) text += ", ";
        text += arguments[i];
    }
    text += ")";
    if (!result.empty()) {
        text += ":";
        text += result;
    }
    text += ">";
    return text;
}

// For example, "int" gives "<int property>".
std::string property_signature(std::string_view type) {
    std::string text = "<";
    text += type;
    text += " property>";
    return text;
}

// ---- TMFactoryBase ----

ScriptValue TMFactoryBase::make_member_value(LibraryHelper& object) {
    // The value's data is the object's script handle, so later calls find the object again through
    // CppClass rather than holding a pointer.
    return ScriptValue(*this, static_cast<std::uint32_t>(object.script_handle()));
}

void TMFactoryBase::retain(std::uint32_t data) { LibraryHelper::CppClass::instance().retain(data); }

void TMFactoryBase::release(std::uint32_t data) { LibraryHelper::CppClass::instance().release(data); }

float TMFactoryBase::to_number(std::uint32_t data) { return LibraryHelper::CppClass::instance().to_number(data); }

bool TMFactoryBase::to_boolean(std::uint32_t data) { return LibraryHelper::CppClass::instance().to_boolean(data); }

std::string TMFactoryBase::to_string(std::uint32_t data) {
    // A handle whose object is gone yields an empty string, not the destroyed type name.
    return LibraryHelper::CppClass::object_of(data) ? type_name(data) : std::string();
}

std::string TMFactoryBase::type_name(std::uint32_t data) {
    const LibraryHelper* object = LibraryHelper::CppClass::object_of(data);
    return (object ? object->type_name() : destroyed_type_name) + "." + signature();
}

// Fills the missing trailing arguments from the end of defaults_. With defaults [a,b,c], one
// argument and three required, missing is 2 and b,c are appended. If there are too few defaults,
// the arguments come back unchanged. A padded result refers to storage, so storage must outlive
// it.
const ScriptArguments& TMFactoryBase::with_defaults(const ScriptArguments& arguments, std::size_t required,
                                                    ScriptArguments& storage) const {
    const std::size_t missing = required > arguments.size() ? required - arguments.size() : 0;
    if (missing == 0 || defaults_.empty() || defaults_.size() < missing) return arguments;
    storage = arguments;
    storage.insert(storage.end(), defaults_.end() - static_cast<std::ptrdiff_t>(missing), defaults_.end());
    return storage;
}

void check_arguments(TMFactoryBase& factory, const LibraryHelper* object, std::size_t required,
                     const ScriptArguments& arguments, std::uint32_t handle) {
    // A destroyed object is reported before the argument count.
    if (!object) throw QSError(object_destroyed);
    if (arguments.size() < required) throw QSError(too_few_arguments + factory.type_name(handle));
}

LibraryHelper& live_object(std::uint32_t handle) {
    LibraryHelper* object = LibraryHelper::CppClass::object_of(handle);
    if (!object) throw QSError(object_destroyed);
    return *object;
}

// ---- MemberSet ----

MemberSet::MemberSet(std::size_t initial_pair_count) { factories_.reserve(initial_pair_count); }

void MemberSet::add_factory(Symbol id, std::unique_ptr<MemberFactory> factory) {
    // The raw pointer is taken before the move, since factories_ then owns the object and members_
    // only lists it.
    MemberFactory* const listed = factory.get();
    factories_.push_back(std::move(factory));
    members_.add(id, listed);
}

MemberFactory* MemberSet::factory(Symbol id) {
    const std::int32_t position = members_.find(id);
    // A negative position means the symbol is absent, so nullptr is returned.
    return position >= 0 ? members_.value_at(position) : nullptr;
}

std::int32_t find_member_index(MemberSet& set, Symbol id) { return set.find(id); }

}  // namespace ost::script
