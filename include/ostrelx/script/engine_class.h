#pragma once

#include <cstdint>
#include <string>

#include "ostrelx/script/script_value.h"
#include "ostrelx/utility/symbol_table.h"

// Engine objects that scripts see. A bound class derives from LibraryHelper; its
// script values hold the object's handle in the weak pointer table and reach the
// object only through it, so a value that outlives its object reads as a destroyed
// object instead of dangling.
namespace ost::script {

class MemberSet;

// Something that answers script members by name: every bound engine object, and a
// script program offering its globals to another.
class Library {
public:
    Library() = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    virtual ~Library() = default;

    virtual bool has_member(Symbol id) = 0;
    // The script value of this object.
    virtual ScriptValue make_value() = 0;
    // The member of that name, or the void value.
    virtual ScriptValue get_member(Symbol id) = 0;
};

// A second base of bound engine objects with no operations of its own.
class ScriptInterface {};

// The base of every bound engine class.
//
// The object gets its handle the first time a script value is made of it and gives
// it up when the last such value goes, at which point `on_unreferenced` runs and
// may delete the object. A later value registers it again, maybe under another
// handle. Destroying the object while values still hold the handle turns those
// values into destroyed-object values.
//
// Objects are not copyable: a copy that kept the handle would leave a second
// object on a slot that the first one clears when it dies.
class LibraryHelper : public Library, public ScriptInterface {
public:
    class CppClass;

    // The type id that every bound engine object answers to.
    static constexpr std::uint32_t type_id = 0x312C214A;
    static constexpr std::int32_t no_handle = -1;

    LibraryHelper();
    ~LibraryHelper() override;

    // Members come from the class's member set.
    bool has_member(Symbol id) override;
    // Registers the object on first use and returns its value.
    ScriptValue make_value() override;
    ScriptValue get_member(Symbol id) override;

    virtual bool is_kind_of(std::uint32_t type) const;
    // The object as one of its interfaces, or null; subclasses answer their own.
    virtual void* query_interface(std::uint32_t interface_type);
    // The object has just received its handle.
    virtual void on_registered();
    // The last script value of the object has gone and the handle was given up.
    // An object that belongs to scripts deletes itself here; callers must not touch
    // the object after releasing a value of it.
    virtual void on_unreferenced();
    virtual std::string type_name() const = 0;
    // Orders by handle (signed).
    virtual bool less(const LibraryHelper& other) const;
    // Engine objects cannot be called unless their class says otherwise.
    virtual ScriptValue call(const ScriptArguments& arguments);
    virtual MemberSet* member_set() = 0;

    // The handle, or no_handle while no script value names the object.
    std::int32_t weak_index() const { return weak_index_; }
    // The handle, registering the object first when it has none. Each value made
    // from it must hold a count of its own.
    std::int32_t script_handle();
    // The "extension" value of the object.
    const ScriptValue& tag() const { return tag_; }

protected:
    // Gives the handle up at once: values that still hold it read as a destroyed
    // object from now on. The destructor does this; a subclass whose destructor
    // releases script values (which may name the object itself) calls it first.
    void detach_from_scripts();

private:
    friend class WeakPointerTable;

    std::int32_t weak_index_ = no_handle;
    ScriptValue tag_;
};

// The script class of engine-object values; the data word is the handle.
class LibraryHelper::CppClass final : public ScriptClass {
public:
    static CppClass& instance();

    // The object of a value of this class (or of a member value), null once it has
    // been destroyed.
    static LibraryHelper* object_of(std::uint32_t handle);

    void retain(std::uint32_t data) override;
    void release(std::uint32_t data) override;
    // -1 while the object lives, 0 once it has been destroyed.
    float to_number(std::uint32_t data) override;
    std::string to_string(std::uint32_t data) override;
    // Whether the object lives.
    bool to_boolean(std::uint32_t data) override;
    bool is_true(std::uint32_t data) override;
    ScriptValue call(std::uint32_t data, const ScriptArguments& arguments) override;
    ScriptValue get_tag(std::uint32_t data) override;
    void set_tag(std::uint32_t data, ScriptValue value) override;
    ScriptValue get_member(std::uint32_t data, Symbol id, bool throw_if_missing) override;
    bool less(std::uint32_t data, ScriptValue other) override;
    std::string type_name(std::uint32_t data) override;
    void* query_interface(std::uint32_t data, std::uint32_t interface_type) override;

private:
    CppClass() = default;
};

// The value of an engine object: the void value for null, else the object's value.
ScriptValue object_value(LibraryHelper* object);

}  // namespace ost::script

namespace ost {

// An empty base that the script containers carry.
struct StiffObject {};

// Links every live object of T into one class-wide list, in order of construction.
// Each object holds its neighbours; the class holds the last object and a cursor
// for walks, which destruction moves off an object that goes away.
template <typename T>
class InstanceList {
public:
    static T* last_instance() { return as_object(last_); }
    // The walk's cursor, and whether it is set. Destroying the object under the
    // cursor moves the cursor to the previous object and clears the flag.
    static T* cursor() { return as_object(cursor_); }
    static bool cursor_flag() { return cursor_flag_; }
    static void set_cursor(T* object) {
        cursor_ = object;
        cursor_flag_ = object != nullptr;
    }

    T* previous_instance() const { return as_object(previous_); }
    T* next_instance() const { return as_object(next_); }

protected:
    InstanceList() { link(); }
    // A copy is an object of its own, linked at the end.
    InstanceList(const InstanceList&) { link(); }
    InstanceList& operator=(const InstanceList&) { return *this; }
    ~InstanceList() {
        if (previous_) previous_->next_ = next_;
        if (next_) next_->previous_ = previous_;
        if (last_ == this) last_ = previous_;
        if (cursor_ == this) {
            cursor_ = previous_;
            cursor_flag_ = false;
        }
    }

private:
    // Links are kept as list nodes and turned into objects only when read, when
    // the objects are whole (not while they are being built or torn down).
    static T* as_object(InstanceList* node) { return static_cast<T*>(node); }

    void link() {
        previous_ = last_;
        if (last_) last_->next_ = this;
        last_ = this;
        cursor_ = nullptr;
        cursor_flag_ = false;
    }

    InstanceList* previous_ = nullptr;
    InstanceList* next_ = nullptr;

    static inline InstanceList* last_ = nullptr;
    static inline InstanceList* cursor_ = nullptr;
    static inline bool cursor_flag_ = false;
};

}  // namespace ost
