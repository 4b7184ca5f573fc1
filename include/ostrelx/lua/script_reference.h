#pragma once

#include <cstdint>
#include <memory>

#include "ostrelx/lua/lua_api.h"
#include "ostrelx/lua/registry_ref.h"
#include "ostrelx/lua/weak_pointer_table.h"

namespace ost {

class Archive;
template <class T>
class LuaClassBinding;

// An engine object that Lua sees by reference: a handle holding its weak-pointer
// entry. The object stays owned by the engine.
class ScriptReferenceBase : public CanHaveWeakPointer {
public:
    ScriptReferenceBase() = default;
    // A copy is a new object: its own extension starts empty.
    ScriptReferenceBase(const ScriptReferenceBase& other) : CanHaveWeakPointer(other) {}
    ScriptReferenceBase& operator=(const ScriptReferenceBase&) { return *this; }
    ~ScriptReferenceBase() override = default;

    // Pushes a new handle of this object with its class metatable.
    virtual int push(lua_State* state) = 0;

    // A Lua value that scripts attach to the object.
    LuaRegistryRef extension;
};

// The base of a class T that Lua sees by reference. T names itself to Lua with
//     static constexpr std::string_view lua_class_name;
//     static constexpr std::uint32_t lua_type_id;
//     static std::span<const LuaMethod> lua_methods();
// The first construction of a T queues T's class registration.
template <class T>
class ScriptReference : public ScriptReferenceBase {
public:
    ScriptReference() { LuaClassBinding<T>::queue_registration(); }
    ScriptReference(const ScriptReference& other) : ScriptReferenceBase(other) {
        LuaClassBinding<T>::queue_registration();
    }
    ScriptReference& operator=(const ScriptReference&) { return *this; }

    std::uint32_t type_id() const override { return T::lua_type_id; }
    bool is_kind_of(std::uint32_t id) const override { return id == type_id(); }
    bool is_instance_of(std::uint32_t id) const override { return is_kind_of(id) || id == base_type_id; }
    int push(lua_State* state) override { return LuaClassBinding<T>::push_reference(state, static_cast<T*>(this)); }
};

// An engine object that Lua sees by value: a userdata holding its tag and a copy.
class ScriptValueBase {
public:
    virtual ~ScriptValueBase() = default;
    virtual std::uint32_t type_id() const = 0;
    virtual bool is_kind_of(std::uint32_t id) const = 0;
    virtual bool is_instance_of(std::uint32_t id) const = 0;
    virtual int push(lua_State* state) const = 0;
    virtual void load(Archive& archive) = 0;
    virtual void save(Archive& archive) const = 0;
};

// The base of a class T that Lua sees by value, named as for ScriptReference, with
// its tag as lua_type_id. The userdata's copy is destroyed when Lua collects it.
template <class T>
class ScriptValue : public ScriptValueBase {
public:
    ScriptValue() { LuaClassBinding<T>::queue_registration(); }
    ScriptValue(const ScriptValue&) : ScriptValue() {}
    ScriptValue& operator=(const ScriptValue&) { return *this; }

    std::uint32_t type_id() const override { return T::lua_type_id; }
    bool is_kind_of(std::uint32_t id) const override { return id == type_id(); }
    bool is_instance_of(std::uint32_t id) const override { return is_kind_of(id); }
    int push(lua_State* state) const override {
        return LuaClassBinding<T>::push_value(state, static_cast<const T&>(*this));
    }
    std::unique_ptr<T> clone() const { return std::make_unique<T>(static_cast<const T&>(*this)); }
    T& value() { return static_cast<T&>(*this); }
};

}  // namespace ost
