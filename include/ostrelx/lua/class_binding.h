#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ostrelx/lua/lua_api.h"
#include "ostrelx/lua/lua_globals.h"
#include "ostrelx/lua/lua_stack.h"
#include "ostrelx/lua/registry_ref.h"
#include "ostrelx/lua/script_reference.h"
#include "ostrelx/lua/weak_pointer_table.h"

// One template binds every engine class to Lua. A class names itself and lists its
// methods; the template gives the handle checks, one Lua function per method with
// its argument and result conversions, the shared metatable entries ("alive", "key",
// "tostring", "extension", ...) and the registration that builds the class metatable
// in a state and publishes it as a global and in "__classes".
namespace ost {

// One entry of a class's method table. `wanted`, when set, decides at registration
// whether the method is installed (methods that only some programs offer).
struct LuaMethod {
    const char* name;
    lua_CFunction function;
    bool (*wanted)() = nullptr;
};

// A method parameter that receives a Lua function argument by its stack index.
struct LuaFunctionRef {
    lua_State* state;
    int index;
};

// A method parameter that receives the calling state; it takes no argument.
struct LuaCaller {
    lua_State* state;
};

// The __gc of reference handles, shared by all classes: drops the handle's count.
int lua_release_handle(lua_State* state);

// Raises the type error for the value at `index`: "Use : instead of . when calling
// methods of <class>" for the object itself, else "Argument <n> is not of type <class>".
[[noreturn]] void raise_lua_type_error(lua_State* state, int index, std::string_view class_name);

template <class T>
class LuaClassBinding {
public:
    static constexpr std::string_view class_name() { return T::lua_class_name; }

    // Hands the registration to add_lua_binding the first time it is asked.
    static void queue_registration() {
        if (registered_) return;
        registered_ = true;
        add_lua_binding(&LuaClassBinding::register_class);
    }

    // True while the class metatable belongs to the current state generation.
    static bool registered_on_current_state() { return metatable_.valid(); }
    static const LuaRegistryRef& metatable() { return metatable_; }

    // ---- references ----

    // The object behind the handle at `index`, or null for a destroyed (or dead)
    // object. Anything but a handle of this class raises the type error.
    static T* to_object(lua_State* state, int index) {
        CanHaveWeakPointer* object = resolve(state, index);
        if (object == nullptr) return nullptr;
        if (!object->is_instance_of(T::lua_type_id)) raise_lua_type_error(state, index, class_name());
        if (object->dead()) return nullptr;
        return static_cast<T*>(object);
    }

    // True for a handle of this class or of a destroyed object; raises nothing.
    static bool is_instance(lua_State* state, int index) {
        if (!is_handle(state, index)) return false;
        CanHaveWeakPointer* object = LuaWeakPointerTable::instance().object(handle_index(state, index));
        return object == nullptr || object->is_instance_of(T::lua_type_id);
    }

    static int push_reference(lua_State* state, T* object) {
        if (!metatable_.valid()) raise_not_registered(state);
        luaL_checkstack(state, 2, nullptr);
        auto* handle = static_cast<std::int32_t*>(lua_newuserdata(state, sizeof(std::int32_t)));
        *handle = LuaWeakPointerTable::none;
        metatable_.push(state);
        const int result = lua_setmetatable(state, -2);
        // The entry is counted only once the handle's __gc is in place to drop it.
        if (object != nullptr) *handle = object->acquire_weak_slot();
        return result;
    }

    // The object a method is called on (argument 1): a reference's object (null when
    // destroyed) or a value's copy.
    static T* method_self(lua_State* state) {
        if constexpr (is_value_class)
            return to_value(state, 1);
        else
            return to_object(state, 1);
    }

    // ---- values ----

    // The copy inside the value userdata at `index`; anything else raises the type error.
    static T* to_value(lua_State* state, int index) {
        if (lua_type(state, index) != LUA_TUSERDATA || lua_objlen(state, index) != value_box_size)
            raise_lua_type_error(state, index, class_name());
        void* box = lua_touserdata(state, index);
        if (tag_of(box) != T::lua_type_id) raise_lua_type_error(state, index, class_name());
        return std::launder(static_cast<T*>(value_of(box)));
    }

    static int push_value(lua_State* state, const T& value) {
        if (!metatable_.valid()) raise_not_registered(state);
        luaL_checkstack(state, 2, nullptr);
        void* box = lua_newuserdata(state, value_box_size);
        // The tag is written once the copy exists, so __gc never destroys a copy
        // that was not made.
        set_tag(box, 0);
        metatable_.push(state);
        const int result = lua_setmetatable(state, -2);
        new (value_of(box)) T(value);
        set_tag(box, T::lua_type_id);
        return result;
    }

    // ---- registration ----

    static void register_class(lua_State* state) {
        LuaStackGuard guard(state);
        luaL_checkstack(state, 4, nullptr);
        lua_createtable(state, 0, 0);
        metatable_.set(state, -1);
        const std::string name(class_name());
        lua_pushvalue(state, -1);
        lua_setfield(state, LUA_GLOBALSINDEX, name.c_str());
        lua_getfield(state, LUA_GLOBALSINDEX, "__classes");
        // A script may have replaced "__classes": only a table receives the class.
        if (lua_istable(state, -1)) {
            lua_pushvalue(state, -2);
            lua_setfield(state, -2, name.c_str());
        }
        lua_pop(state, 1);

        lua_pushvalue(state, -1);
        lua_setfield(state, -2, "__index");
        set_function(state, "__gc", is_value_class ? &release_value : &lua_release_handle);
        set_function(state, "__eq", &eq);
        lua_pushlstring(state, name.data(), name.size());
        lua_setfield(state, -2, "type_name");
        lua_pushlightuserdata(state, reinterpret_cast<void*>(static_cast<std::uintptr_t>(T::lua_type_id)));
        lua_setfield(state, -2, "type_id");
        set_function(state, "alive", &alive);
        set_function(state, "key", &key);
        set_function(state, "__tostring", &tostring);
        set_function(state, "tostring", &tostring);
        set_function(state, "extension", &extension);
        set_function(state, "set_extension", &set_extension);
        register_methods(state);
    }

    // Installs the class's methods in the metatable on top of the stack.
    static void register_methods(lua_State* state) {
        for (const LuaMethod& method : T::lua_methods()) {
            if (method.wanted != nullptr && !method.wanted()) continue;
            set_function(state, method.name, method.function);
        }
    }

    // ---- the shared metatable entries ----

    // Values: two userdata are never equal (Lua compares one userdata with itself
    // without asking). Handles: equal when they resolve to the same object.
    static int eq(lua_State* state) {
        if constexpr (is_value_class) return 0;
        if (!is_instance(state, 1) || !is_instance(state, 2)) return 0;
        lua_pushboolean(state, resolve(state, 1) == resolve(state, 2));
        return 1;
    }

    static int alive(lua_State* state) {
        lua_pushboolean(state, method_self(state) != nullptr);
        return 1;
    }

    static int key(lua_State* state) {
        if constexpr (is_value_class) {
            return 0;  // a copy has no identity
        } else {
            auto* object = method_self(state);
            if (object == nullptr) return 0;
            if (object->key() == 0) object->set_key(lua_next_key++);
            lua_pushlightuserdata(state, reinterpret_cast<void*>(static_cast<std::uintptr_t>(object->key())));
            return 1;
        }
    }

    static int tostring(lua_State* state) {
        auto* object = method_self(state);
        std::ostringstream text;
        text << "[" << class_name() << " ";
        if (object == nullptr)
            text << "NULL";
        else
            text << static_cast<const void*>(object);
        text << "]";
        const std::string result = text.str();
        lua_pushlstring(state, result.data(), result.size());
        return 1;
    }

    // Only references carry an extension; a value's copy has none.
    static int extension(lua_State* state) {
        if constexpr (is_value_class) {
            lua_pushnil(state);
        } else {
            auto* object = method_self(state);
            if (object == nullptr || !object->extension.valid())
                lua_pushnil(state);
            else
                object->extension.push(state);
        }
        return 1;
    }

    static int set_extension(lua_State* state) {
        if constexpr (!is_value_class) {
            if (auto* object = method_self(state)) {
                lua_settop(state, 2);
                object->extension.set(state, 2);
            }
        }
        return 0;
    }

private:
    static constexpr bool is_value_class = std::is_base_of_v<ScriptValueBase, T>;

    // Value userdata: the tag, then the copy at its alignment. Lua aligns userdata
    // blocks for doubles and pointers.
    static constexpr std::size_t value_offset = std::max(sizeof(std::uint32_t), alignof(T));
    static constexpr std::size_t value_box_size = value_offset + sizeof(T);

    static std::uint32_t tag_of(const void* box) {
        std::uint32_t tag;
        std::memcpy(&tag, box, sizeof tag);
        return tag;
    }
    static void set_tag(void* box, std::uint32_t tag) { std::memcpy(box, &tag, sizeof tag); }
    static void* value_of(void* box) { return static_cast<unsigned char*>(box) + value_offset; }

    // The __gc of value userdata: the copy's destructor runs.
    static int release_value(lua_State* state) {
        if (lua_type(state, 1) != LUA_TUSERDATA || lua_objlen(state, 1) != value_box_size) return 0;
        void* box = lua_touserdata(state, 1);
        if (tag_of(box) != T::lua_type_id) return 0;
        set_tag(box, 0);
        return guarded_lua_call(state, [box] {
            std::launder(static_cast<T*>(value_of(box)))->~T();
            return 0;
        });
    }

    static bool is_handle(lua_State* state, int index) {
        return lua_type(state, index) == LUA_TUSERDATA && lua_objlen(state, index) == sizeof(std::int32_t);
    }
    static std::int32_t handle_index(lua_State* state, int index) {
        std::int32_t value;
        std::memcpy(&value, lua_touserdata(state, index), sizeof value);
        return value;
    }
    // The object of a handle (null when destroyed); anything else raises the type error.
    static CanHaveWeakPointer* resolve(lua_State* state, int index) {
        if (!is_handle(state, index)) raise_lua_type_error(state, index, class_name());
        return LuaWeakPointerTable::instance().object(handle_index(state, index));
    }

    static void set_function(lua_State* state, const char* name, lua_CFunction function) {
        lua_pushcclosure(state, function, 0);
        lua_setfield(state, -2, name);
    }

    [[noreturn]] static void raise_not_registered(lua_State* state) {
        raise_lua_error(state, "Cannot push object " + std::string(class_name()) + " - klass not registered.");
    }

    static inline LuaRegistryRef metatable_;
    static inline bool registered_ = false;
};

// ---------------------------------------------------------------------------
// Argument and result conversions of bound methods. A class may add its own by
// specialising LuaArgument or LuaResult.

template <class T, class = void>
struct LuaArgument;

// Numbers outside the target's range are clamped and NaN reads as 0, so no script
// value gives the conversion an undefined result.
template <class Integer>
Integer lua_number_to_integer(lua_Number number) {
    if (std::isnan(number)) return 0;
    constexpr auto low = static_cast<lua_Number>(std::numeric_limits<Integer>::min());
    constexpr auto high = static_cast<lua_Number>(std::numeric_limits<Integer>::max());
    if (number <= low) return std::numeric_limits<Integer>::min();
    if (number >= high) return std::numeric_limits<Integer>::max();
    return static_cast<Integer>(number);
}

template <class Integer>
struct LuaArgument<Integer, std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>>> {
    static constexpr bool consumes = true;
    static Integer read(lua_State* state, int index) {
        return lua_number_to_integer<Integer>(lua_tonumber(state, index));
    }
};

template <class Float>
struct LuaArgument<Float, std::enable_if_t<std::is_floating_point_v<Float>>> {
    static constexpr bool consumes = true;
    static Float read(lua_State* state, int index) { return static_cast<Float>(lua_tonumber(state, index)); }
};

template <>
struct LuaArgument<bool> {
    static constexpr bool consumes = true;
    static bool read(lua_State* state, int index) { return lua_toboolean(state, index) != 0; }
};

template <>
struct LuaArgument<std::string> {
    static constexpr bool consumes = true;
    static const std::string& read(lua_State* state, int index) { return lua_to_string(state, index); }
};

template <>
struct LuaArgument<Symbol> {
    static constexpr bool consumes = true;
    static Symbol read(lua_State* state, int index) { return lua_to_symbol(state, index); }
};

template <>
struct LuaArgument<LuaFunctionRef> {
    static constexpr bool consumes = true;
    static LuaFunctionRef read(lua_State* state, int index) {
        luaL_checktype(state, index, LUA_TFUNCTION);
        return {state, index};
    }
};

template <>
struct LuaArgument<LuaCaller> {
    static constexpr bool consumes = false;
    static LuaCaller read(lua_State* state, int) { return {state}; }
};

// An argument that may be left out (or nil).
template <class T>
struct LuaArgument<std::optional<T>> {
    static constexpr bool consumes = true;
    static std::optional<T> read(lua_State* state, int index) {
        if (lua_isnoneornil(state, index)) return std::nullopt;
        return LuaArgument<T>::read(state, index);
    }
};

// A handle of a bound class.
template <class T>
struct LuaArgument<T*, std::enable_if_t<std::is_base_of_v<ScriptReferenceBase, T>>> {
    static constexpr bool consumes = true;
    static T* read(lua_State* state, int index) { return LuaClassBinding<T>::to_object(state, index); }
};

template <class R, class = void>
struct LuaResult;

template <>
struct LuaResult<std::string> {
    static int push(lua_State* state, const std::string& text) {
        lua_pushlstring(state, text.data(), text.size());
        return 1;
    }
};

template <class Integer>
struct LuaResult<Integer, std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>>> {
    static int push(lua_State* state, Integer value) {
        lua_pushinteger(state, static_cast<lua_Integer>(value));
        return 1;
    }
};

template <class Float>
struct LuaResult<Float, std::enable_if_t<std::is_floating_point_v<Float>>> {
    static int push(lua_State* state, Float value) {
        lua_pushnumber(state, static_cast<lua_Number>(value));
        return 1;
    }
};

template <>
struct LuaResult<bool> {
    static int push(lua_State* state, bool value) {
        lua_pushboolean(state, value);
        return 1;
    }
};

template <class T>
struct LuaResult<T*, std::enable_if_t<std::is_base_of_v<ScriptReferenceBase, T>>> {
    static int push(lua_State* state, T* object) {
        if (object == nullptr)
            lua_pushnil(state);
        else
            object->push(state);
        return 1;
    }
};

template <class T>
struct LuaResult<T, std::enable_if_t<std::is_base_of_v<ScriptValueBase, T>>> {
    static int push(lua_State* state, const T& value) {
        value.push(state);
        return 1;
    }
};

// The referenced value; the temporary reference is released after the push.
template <>
struct LuaResult<LuaRegistryRef> {
    static int push(lua_State* state, LuaRegistryRef reference) {
        reference.push(state);
        reference.release();
        return 1;
    }
};

// Every value of the range, which the method left on the stack.
template <>
struct LuaResult<LuaStackRange> {
    static int push(lua_State*, const LuaStackRange& range) { return range.size(); }
};

// ---------------------------------------------------------------------------
// Method functions.

namespace lua_detail {

template <class Member>
struct MemberTraits;

template <class R, class C, class... Args>
struct MemberTraits<R (C::*)(Args...)> {
    using Result = R;
    using Arguments = std::tuple<std::remove_cvref_t<Args>...>;
};

template <class R, class C, class... Args>
struct MemberTraits<R (C::*)(Args...) const> : MemberTraits<R (C::*)(Args...)> {};

// Stack positions of the arguments: the object is at 1, parameters that take no
// argument do not advance.
template <class... Args>
constexpr std::array<int, sizeof...(Args)> argument_positions(std::tuple<Args...>*) {
    int next = 2;
    return {(LuaArgument<Args>::consumes ? next++ : next)...};
}

template <auto Member, class T, class... Args, std::size_t... I>
int invoke(lua_State* state, T& self, std::tuple<Args...>*, std::index_sequence<I...>) {
    constexpr auto positions = argument_positions(static_cast<std::tuple<Args...>*>(nullptr));
    (void)positions;
    // Braced initialisation reads the arguments in order, so the first bad argument
    // is the one reported.
    std::tuple<decltype(LuaArgument<Args>::read(state, 0))...> arguments{
        LuaArgument<Args>::read(state, positions[I])...};
    using Result = typename MemberTraits<decltype(Member)>::Result;
    if constexpr (std::is_void_v<Result>) {
        (self.*Member)(std::get<I>(arguments)...);
        return 0;
    } else {
        return LuaResult<std::remove_cvref_t<Result>>::push(state, (self.*Member)(std::get<I>(arguments)...));
    }
}

}  // namespace lua_detail

// The Lua function of one method of T: resolves the object at argument 1, reads the
// arguments, calls the member and pushes its result.
template <class T, auto Member>
int lua_method(lua_State* state) {
    return guarded_lua_call(state, [state] {
        T* self = LuaClassBinding<T>::method_self(state);
        if (self == nullptr) raise_lua_error(state, "Called method of destroyed " + std::string(T::lua_class_name));
        using Arguments = typename lua_detail::MemberTraits<decltype(Member)>::Arguments;
        return lua_detail::invoke<Member>(state, *self, static_cast<Arguments*>(nullptr),
                                          std::make_index_sequence<std::tuple_size_v<Arguments>>{});
    });
}

}  // namespace ost
