/*
 * Exposes C++ objects to scripts by handle rather than by pointer. A LibraryHelper gets a slot in
 * the WeakPointerTable the first time script_handle or make_value runs. Its script value carries
 * only that slot number, with CppClass as its class. Every CppClass operation turns the number
 * back into an object through object_of and copes with a null result, so a script value can
 * outlive its object. Calls and tag access then throw, conversions give zero, false or an empty
 * string, and the type name becomes "<destroyed c++class>".
 */
#include "ostrelx/script/engine_class.h"

#include "ostrelx/script/member_set.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/weak_pointer_table.h"
#include "value_release.h"

namespace ost::script {
namespace {

// Stands in for the type name once a handle no longer leads to an object, both in type_name and in
// the error that call throws.
constexpr const char* destroyed_type_name = "<destroyed c++class>";
constexpr const char* cannot_call = "Can't call this thing ";
constexpr const char* null_object = "LibraryHelper is null pointer!";

// Handles compared as signed numbers, so a handle of 0xFFFFFFFF counts as -1 and sorts before 0.
std::int32_t signed_handle(std::uint32_t data) { return static_cast<std::int32_t>(data); }

}  // namespace

// ---- LibraryHelper ----

LibraryHelper::LibraryHelper() = default;

LibraryHelper::~LibraryHelper() {
    detach_from_scripts();
    release_value(tag_);
}

void LibraryHelper::detach_from_scripts() {
    // An object that was never handed to scripts has no slot to unregister.
    if (weak_index_ == no_handle) return;
    WeakPointerTable::instance().unregister(weak_index_);
}

std::int32_t LibraryHelper::script_handle() {
    // Registration happens at most once per object, and on_registered runs right after weak_index_
    // holds the new slot.
    if (weak_index_ == no_handle) {
        weak_index_ = WeakPointerTable::instance().register_object(*this);
        on_registered();
    }
    return weak_index_;
}

bool LibraryHelper::has_member(Symbol id) {
    MemberSet* set = member_set();
    // No member set means no members; find gives a negative index for a missing id.
    return set && set->find(id) >= 0;
}

ScriptValue LibraryHelper::make_value() {
    return ScriptValue(CppClass::instance(), static_cast<std::uint32_t>(script_handle()));
}

ScriptValue LibraryHelper::get_member(Symbol id) {
    MemberSet* set = member_set();
    MemberFactory* factory = set ? set->factory(id) : nullptr;
    // A missing set or factory gives void instead of an error.
    return factory ? factory->make_member_value(*this) : void_value();
}

bool LibraryHelper::is_kind_of(std::uint32_t type) const { return type == type_id; }

void* LibraryHelper::query_interface(std::uint32_t) { return nullptr; }

void LibraryHelper::on_registered() {}

void LibraryHelper::on_unreferenced() {}

bool LibraryHelper::less(const LibraryHelper& other) const { return weak_index_ < other.weak_index_; }

ScriptValue LibraryHelper::call(const ScriptArguments&) { throw QSError(cannot_call + type_name()); }

ScriptValue object_value(LibraryHelper* object) { return object ? object->make_value() : void_value(); }

// ---- LibraryHelper::CppClass ----

LibraryHelper::CppClass& LibraryHelper::CppClass::instance() {
    // Allocated and never deleted, so the class stays usable by values released during static
    // destruction.
    static CppClass& instance = *new CppClass;
    return instance;
}

LibraryHelper* LibraryHelper::CppClass::object_of(std::uint32_t handle) {
    return WeakPointerTable::instance().object(handle);
}

void LibraryHelper::CppClass::retain(std::uint32_t data) { WeakPointerTable::instance().retain(data); }

void LibraryHelper::CppClass::release(std::uint32_t data) { WeakPointerTable::instance().release(data); }

// A live object converts to -1 and a destroyed one to 0.
float LibraryHelper::CppClass::to_number(std::uint32_t data) { return object_of(data) ? -1.0f : 0.0f; }

std::string LibraryHelper::CppClass::to_string(std::uint32_t data) {
    const LibraryHelper* object = object_of(data);
    return object ? object->type_name() : std::string();
}

bool LibraryHelper::CppClass::to_boolean(std::uint32_t data) { return object_of(data) != nullptr; }

bool LibraryHelper::CppClass::is_true(std::uint32_t data) { return object_of(data) != nullptr; }

ScriptValue LibraryHelper::CppClass::call(std::uint32_t data, const ScriptArguments& arguments) {
    LibraryHelper* object = object_of(data);
    // Calling a destroyed object throws "Can't call this thing <destroyed c++class>".
    if (!object) throw QSError(std::string(cannot_call) + destroyed_type_name);
    return object->call(arguments);
}

ScriptValue LibraryHelper::CppClass::get_tag(std::uint32_t data) {
    const LibraryHelper* object = object_of(data);
    if (!object) throw QSError(null_object);
    return object->tag_;
}

void LibraryHelper::CppClass::set_tag(std::uint32_t data, ScriptValue value) {
    LibraryHelper* object = object_of(data);
    if (!object) throw QSError(null_object);
    // The old tag is released last, when this object's tag is whole again.
    object->tag_ = std::move(value);
}

ScriptValue LibraryHelper::CppClass::get_member(std::uint32_t data, Symbol id, bool throw_if_missing) {
    if (LibraryHelper* object = object_of(data)) {
        if (MemberSet* set = object->member_set()) {
            if (MemberFactory* factory = set->factory(id)) return factory->make_member_value(*object);
        }
    }
    // Only when there is no live object, no member set or no factory for the id does the base
    // class's lookup run, with throw_if_missing passed on.
    return ScriptClass::get_member(data, id, throw_if_missing);
}

bool LibraryHelper::CppClass::less(std::uint32_t data, ScriptValue other) {
    // Values of other classes are ordered by the base class; equal handles are never less, whether
    // or not the object lives.
    if (&other.type() != this) return ScriptClass::less(data, std::move(other));
    if (other.data() == data) return false;
    const LibraryHelper* object = object_of(data);
    const LibraryHelper* other_object = object_of(other.data());
    if (object && other_object) return object->less(*other_object);
    // With one or both objects destroyed, the handles themselves decide.
    return signed_handle(data) < signed_handle(other.data());
}

std::string LibraryHelper::CppClass::type_name(std::uint32_t data) {
    const LibraryHelper* object = object_of(data);
    return object ? object->type_name() : destroyed_type_name;
}

void* LibraryHelper::CppClass::query_interface(std::uint32_t data, std::uint32_t interface_type) {
    LibraryHelper* object = object_of(data);
    return object ? object->query_interface(interface_type) : nullptr;
}

}  // namespace ost::script
