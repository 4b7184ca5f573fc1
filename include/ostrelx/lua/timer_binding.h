#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ostrelx/lua/class_binding.h"
#include "ostrelx/utility/timers.h"

// Lua sees timers and the timer manager by reference, through the classes "Timer",
// "ChildTimer" and "TimerManager". The first time an object is pushed, a face of the
// right class is made and kept in the object's script face slot; it lives as long as
// the object, so handles of a destroyed timer read as destroyed.
namespace ost {

// Queues the registrations of the three classes (once).
void add_timer_lua_binding();

// Push a handle of the object (its face made on first use), or nil for null. A child
// timer is pushed as a ChildTimer, any other timer as a Timer.
void push_timer(lua_State* state, Timer* timer);
void push_timer_manager(lua_State* state, TimerManager* manager);

class LuaTimer : public ScriptReference<LuaTimer>, public ScriptFace {
public:
    static constexpr std::string_view lua_class_name = "Timer";
    static constexpr std::uint32_t lua_type_id = 0xEFB47773;
    static std::span<const LuaMethod> lua_methods();

    explicit LuaTimer(Timer& timer) : timer_(&timer) {}

    Timer& timer() const { return *timer_; }
    void forget_identity() override;

    // ---- Lua methods ----
    float time() const { return static_cast<float>(timer_->time()); }
    float delta_time() const { return timer_->delta(); }
    void reset() { timer_->reset(); }

private:
    Timer* timer_;
};

class LuaChildTimer final : public LuaTimer {
public:
    static constexpr std::string_view lua_class_name = "ChildTimer";
    static constexpr std::uint32_t lua_type_id = 0xD2533B05;
    static std::span<const LuaMethod> lua_methods();

    explicit LuaChildTimer(ChildTimer& timer);

    std::uint32_t type_id() const override { return lua_type_id; }
    bool is_kind_of(std::uint32_t id) const override { return id == lua_type_id; }
    bool is_instance_of(std::uint32_t id) const override {
        return id == lua_type_id || id == LuaTimer::lua_type_id || id == base_type_id;
    }
    int push(lua_State* state) override { return LuaClassBinding<LuaChildTimer>::push_reference(state, this); }

    ChildTimer& child_timer() const { return static_cast<ChildTimer&>(timer()); }

    // ---- Lua methods ----
    float multiplier() const { return child_timer().multiplier(); }
    bool is_paused() const { return child_timer().paused(); }
    void set_multiplier(float multiplier) { child_timer().set_multiplier(multiplier); }
    void pause() { child_timer().pause(); }
    void play() { child_timer().play(); }
    float max_step() const { return child_timer().max_step(); }
    void set_max_step(float max_step) { child_timer().set_max_step(max_step); }
};

class LuaTimerManager final : public ScriptReference<LuaTimerManager>, public ScriptFace {
public:
    static constexpr std::string_view lua_class_name = "TimerManager";
    static constexpr std::uint32_t lua_type_id = 0x733DEFF4;
    static std::span<const LuaMethod> lua_methods();

    explicit LuaTimerManager(TimerManager& manager) : manager_(&manager) {}

    void forget_identity() override;

    // ---- Lua methods ----
    ChildTimer* game() const { return &manager_->game(); }
    ChildTimer* pausable() const { return &manager_->pausable(); }
    Timer* wall() const { return &manager_->wall(); }
    Timer* wall_running() const { return &manager_->wall_running(); }
    Timer* main() const { return &manager_->main(); }
    ChildTimer* game_animation() const { return &manager_->game_animation(); }
    Timer* physics() const { return &manager_->physics(); }
    float now() const { return manager_->now(); }
    void ramp_multiplier(LuaChildTimer* timer, float first, float second, LuaTimer* reference);
    ChildTimer* timer(Symbol name) const { return manager_->timer(name); }
    ChildTimer* make_timer(Symbol name, LuaTimer* parent);
    void jump(float hours) { manager_->jump(hours); }

private:
    TimerManager* manager_;
};

template <>
struct LuaResult<Timer*> {
    static int push(lua_State* state, Timer* timer) {
        push_timer(state, timer);
        return 1;
    }
};

template <>
struct LuaResult<ChildTimer*> {
    static int push(lua_State* state, ChildTimer* timer) {
        push_timer(state, timer);
        return 1;
    }
};

}  // namespace ost
