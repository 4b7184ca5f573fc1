#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/engine_class.h"
#include "ostrelx/script/number_conversion.h"
#include "ostrelx/script/script_string.h"
#include "ostrelx/script/script_value.h"

// Member factories: the script members of bound engine classes. A factory binds
// one member function (or a getter and setter pair) of a class; reading member m of
// object O gives the value (m's factory, O's handle), and calling that value
// converts the script arguments, calls the member function on O and converts its
// result back into a script value.
namespace ost::script {

// The factory interface that a member set stores.
class MemberFactory {
public:
    MemberFactory() = default;
    MemberFactory(const MemberFactory&) = delete;
    MemberFactory& operator=(const MemberFactory&) = delete;
    virtual ~MemberFactory() = default;

    // The member value of `object`: registers the object as its make_value does and
    // returns (this factory's class, the object's handle).
    virtual ScriptValue make_member_value(LibraryHelper& object) = 0;
    // The member's signature text, e.g. "<member(number):object>".
    virtual std::string signature() const = 0;
};

// ---- conversions ----

// The name of a bound class in signature texts. Classes whose values scripts know
// by name specialise this; the others are "object".
template <typename T>
struct BoundClassName {
    static constexpr std::string_view value = "object";
};

template <typename T>
concept BoundClass = std::derived_from<T, LibraryHelper>;

ScriptValue to_script_value(bool value);
ScriptValue to_script_value(std::int32_t value);
// Counts of 2^31 and up stay positive.
ScriptValue to_script_value(std::uint32_t value);
ScriptValue to_script_value(const std::string& value);
ScriptValue to_script_value(ScriptValue value);
template <BoundClass T>
ScriptValue to_script_value(T* object) {
    return object_value(object);
}
// A text literal would otherwise turn into a boolean.
ScriptValue to_script_value(const char* value) = delete;

// How a member type crosses into and out of scripts, and its name in signature
// texts. A type without a specialisation cannot be bound.
template <typename T>
struct ScriptType;

template <>
struct ScriptType<bool> {
    static constexpr std::string_view name = "object";
    static bool from_value(const ScriptValue& value) { return value.to_boolean(); }
    static ScriptValue to_value(bool value) { return to_script_value(value); }
};

template <>
struct ScriptType<std::int32_t> {
    static constexpr std::string_view name = "number";
    static std::int32_t from_value(const ScriptValue& value) { return truncate_to_int32(value.to_number()); }
    static ScriptValue to_value(std::int32_t value) { return to_script_value(value); }
};

// Results only.
template <>
struct ScriptType<std::uint32_t> {
    static constexpr std::string_view name = "number";
    static ScriptValue to_value(std::uint32_t value) { return to_script_value(value); }
};

// Arguments only.
template <>
struct ScriptType<float> {
    static constexpr std::string_view name = "number";
    static float from_value(const ScriptValue& value) { return value.to_number(); }
};

template <>
struct ScriptType<std::string> {
    static constexpr std::string_view name = "string";
    static std::string from_value(const ScriptValue& value) { return value.to_string(); }
    static ScriptValue to_value(const std::string& value) { return to_script_value(value); }
};

template <>
struct ScriptType<ScriptValue> {
    static constexpr std::string_view name = "object";
    static ScriptValue from_value(const ScriptValue& value) { return value; }
    static ScriptValue to_value(ScriptValue value) { return value; }
};

// Results only: the object's value, the void value for null.
template <BoundClass T>
struct ScriptType<T*> {
    static constexpr std::string_view name = BoundClassName<T>::value;
    static ScriptValue to_value(T* object) { return to_script_value(object); }
};

// Arguments are taken by value or by const reference.
template <typename A>
using ArgumentType = std::remove_cvref_t<A>;

template <typename A>
concept TakenByValueOrConstReference =
    !std::is_reference_v<A> || std::is_const_v<std::remove_reference_t<A>>;

template <typename A>
concept BindableArgument = TakenByValueOrConstReference<A> && requires(const ScriptValue& value) {
    { ScriptType<ArgumentType<A>>::from_value(value) } -> std::convertible_to<ArgumentType<A>>;
};

template <typename R>
concept BindableResult = std::is_void_v<R> || requires(R result) {
    { ScriptType<std::remove_cvref_t<R>>::to_value(result) } -> std::same_as<ScriptValue>;
};

// ---- signature texts ----

// "<member(number, string):object>"; `result` empty for a member without one.
std::string method_signature(const std::vector<std::string_view>& arguments, std::string_view result);
// "<number property>".
std::string property_signature(std::string_view type);

template <typename R>
constexpr std::string_view result_name() {
    if constexpr (std::is_void_v<R>)
        return {};
    else
        return ScriptType<std::remove_cvref_t<R>>::name;
}

// ---- the common base ----

// A factory's two faces: the member factory that the set stores, and the script
// class of the member values it makes, whose data word is the object's handle.
// Member values count on the handle like the object's own values, so a member value
// keeps the handle alive and its release can leave the object unreferenced.
class TMFactoryBase : public MemberFactory, public ScriptClass {
public:
    static constexpr const char* destroyed_type_name = "<destroyed c++ class>";

    ScriptValue make_member_value(LibraryHelper& object) override;

    // The default values of the member's trailing arguments.
    const std::vector<ScriptValue>& defaults() const { return defaults_; }
    void set_defaults(std::vector<ScriptValue> defaults) { defaults_ = std::move(defaults); }

    void retain(std::uint32_t data) override;
    void release(std::uint32_t data) override;
    float to_number(std::uint32_t data) override;
    bool to_boolean(std::uint32_t data) override;
    std::string to_string(std::uint32_t data) override;
    // The object's type name, ".", and the signature text.
    std::string type_name(std::uint32_t data) override;

protected:
    // The argument list a member with `required` arguments works on: when
    // arguments are missing and enough defaults exist, a copy of the list in
    // `storage` completed from the end of the defaults; otherwise the list itself.
    const ScriptArguments& with_defaults(const ScriptArguments& arguments, std::size_t required,
                                         ScriptArguments& storage) const;

private:
    std::vector<ScriptValue> defaults_;
};

// The guard of every member call: "Object already destroyed" when the object has
// gone, "To few arguments to: " and the member value's type name when fewer than
// `required` arguments were given. Arguments beyond those are ignored.
void check_arguments(TMFactoryBase& factory, const LibraryHelper* object, std::size_t required,
                     const ScriptArguments& arguments, std::uint32_t handle);

// The object of a member value for a call, checked again after the arguments were
// converted (conversions may run script code that destroys the object).
LibraryHelper& live_object(std::uint32_t handle);

// ---- method factories ----

// Binds a member function of T returning R and taking A... (at most three).
template <typename R, typename T, typename M, typename... A>
    requires BoundClass<T> && BindableResult<R> && (BindableArgument<A> && ...)
class TMMethodFactory final : public TMFactoryBase {
public:
    static constexpr std::size_t arity = sizeof...(A);
    static_assert(arity <= 3, "members take at most three arguments");

    explicit TMMethodFactory(M method) : method_(method) {}

    std::string signature() const override {
        return method_signature({ScriptType<ArgumentType<A>>::name...}, result_name<R>());
    }

    ScriptValue call(std::uint32_t data, const ScriptArguments& arguments) override {
        ScriptArguments storage;
        const ScriptArguments& list = with_defaults(arguments, arity, storage);
        check_arguments(*this, LibraryHelper::CppClass::object_of(data), arity, list, data);
        return invoke(data, list, std::index_sequence_for<A...>{});
    }

private:
    template <std::size_t... I>
    ScriptValue invoke(std::uint32_t data, [[maybe_unused]] const ScriptArguments& list, std::index_sequence<I...>) {
        // Every argument is converted, first to last, before the call: the list
        // may be refilled as soon as the member runs script code.
        [[maybe_unused]] std::tuple<ArgumentType<A>...> converted{
            ScriptType<ArgumentType<A>>::from_value(list[I])...};
        T& object = static_cast<T&>(live_object(data));
        if constexpr (std::is_void_v<R>) {
            (object.*method_)(std::move(std::get<I>(converted))...);
            return void_value();
        } else {
            using Result = ScriptType<std::remove_cvref_t<R>>;
            return Result::to_value((object.*method_)(std::move(std::get<I>(converted))...));
        }
    }

    M method_;
};

// The factories by number of arguments, for a member function returning R.
template <typename R>
struct ReturnType {
    template <typename T, typename M>
    using TMReturnOnlyFactory = TMMethodFactory<R, T, M>;
    template <typename T, typename A1, typename M>
    using TMOneArgumentFactory = TMMethodFactory<R, T, M, A1>;
    template <typename T, typename A1, typename A2, typename M>
    using TMTwoArgumentFactory = TMMethodFactory<R, T, M, A1, A2>;
    template <typename T, typename A1, typename A2, typename A3, typename M>
    using TMThreeArgumentFactory = TMMethodFactory<R, T, M, A1, A2, A3>;
};

// ---- property factory ----

// Binds a property of type V through a getter (V () of T) and a setter (void (V)
// of T). Its member values stand for a place: reading one gives the property's
// current value, assigning to one calls the setter.
template <typename T, typename V, typename Getter, typename Setter>
    requires BoundClass<T> && BindableResult<V> && BindableArgument<V>
class TMPropertyFactory final : public TMFactoryBase {
public:
    TMPropertyFactory(Getter getter, Setter setter) : getter_(getter), setter_(setter) {}

    std::string signature() const override { return property_signature(ScriptType<V>::name); }

    // The property's value; the void value once the object has been destroyed.
    ScriptValue make_value(std::uint32_t data) override {
        T* object = static_cast<T*>(LibraryHelper::CppClass::object_of(data));
        if (!object) return void_value();
        return ScriptType<V>::to_value((object->*getter_)());
    }

    void assign(std::uint32_t data, ScriptValue value) override {
        live_object(data);
        V converted = ScriptType<V>::from_value(value);
        T& object = static_cast<T&>(live_object(data));
        (object.*setter_)(std::move(converted));
    }

    ScriptValue call(std::uint32_t data, const ScriptArguments& arguments) override {
        return make_value(data).call(arguments);
    }

    ScriptValue get_member(std::uint32_t data, Symbol id, bool throw_if_missing) override {
        return make_value(data).member(id, throw_if_missing);
    }

private:
    Getter getter_;
    Setter setter_;
};

// ---- making factories from member function pointers ----

template <typename M>
struct MemberFunction;

#define OST_SCRIPT_MEMBER_FUNCTION(QUALIFIERS)                               \
    template <typename R, typename T, typename... A>                         \
    struct MemberFunction<R (T::*)(A...) QUALIFIERS> {                       \
        using Object = T;                                                    \
        using Result = R;                                                    \
        using Factory = TMMethodFactory<R, T, R (T::*)(A...) QUALIFIERS, A...>; \
    };
OST_SCRIPT_MEMBER_FUNCTION()
OST_SCRIPT_MEMBER_FUNCTION(const)
OST_SCRIPT_MEMBER_FUNCTION(noexcept)
OST_SCRIPT_MEMBER_FUNCTION(const noexcept)
#undef OST_SCRIPT_MEMBER_FUNCTION

// A new factory for a member function of a bound class.
template <typename M>
std::unique_ptr<TMFactoryBase> make_member_factory(M method) {
    return std::make_unique<typename MemberFunction<M>::Factory>(method);
}

// A new factory for a property: the getter's result type is the property's type.
template <typename Getter, typename Setter>
std::unique_ptr<TMFactoryBase> make_property_factory(Getter getter, Setter setter) {
    using T = typename MemberFunction<Getter>::Object;
    using V = std::remove_cvref_t<typename MemberFunction<Getter>::Result>;
    static_assert(std::is_same_v<typename MemberFunction<Setter>::Result, void>, "a setter returns nothing");
    static_assert(std::is_base_of_v<typename MemberFunction<Setter>::Object, T>,
                  "getter and setter belong to one class");
    return std::make_unique<TMPropertyFactory<T, V, Getter, Setter>>(getter, setter);
}

}  // namespace ost::script
