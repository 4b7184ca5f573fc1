#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ostrelx/lua/class_binding.h"

namespace test_support {

class Spot;

// A class that Lua sees by reference.
class Probe : public ost::ScriptReference<Probe> {
public:
    static constexpr std::string_view lua_class_name = "Probe";
    static constexpr std::uint32_t lua_type_id = 0x5E5E0001;
    static std::span<const ost::LuaMethod> lua_methods();

    explicit Probe(std::string label = "probe") : label_(std::move(label)) {}

    std::int32_t add(std::int32_t a, std::int32_t b) const { return a + b; }
    const std::string& label() const { return label_; }
    std::string join(const std::string& a, const std::string& b) const { return a + "+" + b; }
    // The other probe's label; the argument is checked to be a Probe.
    std::string label_of(Probe* other) const { return other != nullptr ? other->label_ : "none"; }
    Probe* partner() const { return partner_; }
    double half(double value) const { return value / 2; }
    // Engine code that fails.
    void fail(const std::string& message) const { throw std::runtime_error(message); }
    Spot spot(double x, double y) const;

    void last_weak_reference_released() override { ++released; }

    Probe* partner_ = nullptr;
    int released = 0;

private:
    std::string label_;
};

// A second reference class, to see that handles of one class are refused by another.
class Other : public ost::ScriptReference<Other> {
public:
    static constexpr std::string_view lua_class_name = "Other";
    static constexpr std::uint32_t lua_type_id = 0x5E5E0002;
    static std::span<const ost::LuaMethod> lua_methods() { return {}; }
};

// A class that Lua sees by value. `live` counts the copies that exist.
class Spot : public ost::ScriptValue<Spot> {
public:
    static constexpr std::string_view lua_class_name = "Spot";
    static constexpr std::uint32_t lua_type_id = 0x7A6B0003;
    static std::span<const ost::LuaMethod> lua_methods();

    Spot(double x, double y) : x_(x), y_(y) { ++live; }
    Spot(const Spot& other) : ScriptValue(other), x_(other.x_), y_(other.y_) { ++live; }
    ~Spot() override { --live; }

    double x() const { return x_; }
    double sum() const { return x_ + y_; }

    void load(ost::Archive&) override {}
    void save(ost::Archive&) const override {}

    static inline int live = 0;

private:
    double x_;
    double y_;
};

inline Spot Probe::spot(double x, double y) const { return Spot(x, y); }

inline std::span<const ost::LuaMethod> Probe::lua_methods() {
    static const ost::LuaMethod methods[] = {
        {"add", &ost::lua_method<Probe, &Probe::add>},
        {"label", &ost::lua_method<Probe, &Probe::label>},
        {"join", &ost::lua_method<Probe, &Probe::join>},
        {"label_of", &ost::lua_method<Probe, &Probe::label_of>},
        {"partner", &ost::lua_method<Probe, &Probe::partner>},
        {"half", &ost::lua_method<Probe, &Probe::half>},
        {"fail", &ost::lua_method<Probe, &Probe::fail>},
        {"spot", &ost::lua_method<Probe, &Probe::spot>},
    };
    return methods;
}

inline std::span<const ost::LuaMethod> Spot::lua_methods() {
    static const ost::LuaMethod methods[] = {
        {"x", &ost::lua_method<Spot, &Spot::x>},
        {"sum", &ost::lua_method<Spot, &Spot::sum>},
    };
    return methods;
}

// Queues the test classes' registrations, as their first construction would.
inline void queue_test_classes() {
    ost::LuaClassBinding<Probe>::queue_registration();
    ost::LuaClassBinding<Other>::queue_registration();
    ost::LuaClassBinding<Spot>::queue_registration();
}

// Sets global `name` to a handle of the object.
template <class T>
void set_global_handle(lua_State* state, const char* name, T* object) {
    ost::LuaClassBinding<T>::push_reference(state, object);
    lua_setfield(state, LUA_GLOBALSINDEX, name);
}

}  // namespace test_support
