/*
 * Gives scripts access to timers and the timer manager through Lua faces, wrapper objects made on
 * first use and stored on the engine object itself. push_timer and push_timer_manager find or make
 * the face and push it, and a child timer gets the LuaChildTimer face so that the wider method
 * list applies to it. The method tables map Lua names to member functions through lua_method, and
 * the manager's methods turn face arguments back into engine timers before forwarding to the
 * manager.
 */
#include "ostrelx/lua/timer_binding.h"

#include <memory>

#include "ostrelx/utility/flavor.h"

namespace ost {
namespace {

// The physics timer is the exporter's: the atlas program's scripts do not see it.
bool offers_physics() { return current_flavor() != Flavor::quiltmake; }

// Makes the face on first use. A face of another kind (never made by this library
// for the same object) is not expected.
template <class Face, class Object>
Face& face_of(Object& object) {
    // An attached face of the right kind is reused, so repeated pushes of one object share one
    // face.
    if (auto* face = dynamic_cast<Face*>(object.script_face())) return *face;
    auto face = std::make_unique<Face>(object);
    // The reference is taken before the move, since the unique_ptr is empty after it and the
    // object then owns the face.
    Face& made = *face;
    object.set_script_face(std::move(face));
    return made;
}

// Shared by both forget_identity overrides below.
void forget_reference_identity(ScriptReferenceBase& face) {
    face.set_key(0);
    face.extension.release();
}

}  // namespace

void add_timer_lua_binding() {
    LuaClassBinding<LuaTimer>::queue_registration();
    LuaClassBinding<LuaChildTimer>::queue_registration();
    LuaClassBinding<LuaTimerManager>::queue_registration();
}

void push_timer(lua_State* state, Timer* timer) {
    if (timer == nullptr) {
        lua_pushnil(state);
    } else if (auto* child = dynamic_cast<ChildTimer*>(timer)) {
        face_of<LuaChildTimer>(*child).push(state);
    } else {
        face_of<LuaTimer>(*timer).push(state);
    }
}

void push_timer_manager(lua_State* state, TimerManager* manager) {
    if (manager == nullptr)
        lua_pushnil(state);
    else
        face_of<LuaTimerManager>(*manager).push(state);
}

// ---------------------------------------------------------------------------------

void LuaTimer::forget_identity() { forget_reference_identity(*this); }

std::span<const LuaMethod> LuaTimer::lua_methods() {
    static const LuaMethod methods[] = {
        {"time", &lua_method<LuaTimer, &LuaTimer::time>},
        {"delta_time", &lua_method<LuaTimer, &LuaTimer::delta_time>},
        {"reset", &lua_method<LuaTimer, &LuaTimer::reset>},
    };
    // The static array outlives every call, so the returned span stays valid.
    return methods;
}

LuaChildTimer::LuaChildTimer(ChildTimer& timer) : LuaTimer(timer) {
    // The child binding is queued here as well as through add_timer_lua_binding.
    LuaClassBinding<LuaChildTimer>::queue_registration();
}

std::span<const LuaMethod> LuaChildTimer::lua_methods() {
    // Timer's methods first, working on a ChildTimer handle through Timer's self fetch.
    static const LuaMethod methods[] = {
        {"time", &lua_method<LuaTimer, &LuaTimer::time>},
        {"delta_time", &lua_method<LuaTimer, &LuaTimer::delta_time>},
        {"reset", &lua_method<LuaTimer, &LuaTimer::reset>},
        {"multiplier", &lua_method<LuaChildTimer, &LuaChildTimer::multiplier>},
        {"is_paused", &lua_method<LuaChildTimer, &LuaChildTimer::is_paused>},
        {"set_multiplier", &lua_method<LuaChildTimer, &LuaChildTimer::set_multiplier>},
        {"pause", &lua_method<LuaChildTimer, &LuaChildTimer::pause>},
        {"play", &lua_method<LuaChildTimer, &LuaChildTimer::play>},
        {"max_step", &lua_method<LuaChildTimer, &LuaChildTimer::max_step>},
        {"set_max_step", &lua_method<LuaChildTimer, &LuaChildTimer::set_max_step>},
    };
    return methods;
}

// ---------------------------------------------------------------------------------

void LuaTimerManager::forget_identity() { forget_reference_identity(*this); }

void LuaTimerManager::ramp_multiplier(LuaChildTimer* timer, float first, float second, LuaTimer* reference) {
    // A nil face argument from Lua reaches the manager as a null timer.
    manager_->ramp_multiplier(timer ? &timer->child_timer() : nullptr, first, second,
                              reference ? &reference->timer() : nullptr);
}

ChildTimer* LuaTimerManager::make_timer(Symbol name, LuaTimer* parent) {
    // A missing parent is forwarded as null.
    return manager_->make_timer(name, parent ? &parent->timer() : nullptr);
}

std::span<const LuaMethod> LuaTimerManager::lua_methods() {
    using M = LuaTimerManager;
    static const LuaMethod methods[] = {
        {"game", &lua_method<M, &M::game>},
        {"pausable", &lua_method<M, &M::pausable>},
        {"wall", &lua_method<M, &M::wall>},
        {"wall_running", &lua_method<M, &M::wall_running>},
        {"main", &lua_method<M, &M::main>},
        {"game_animation", &lua_method<M, &M::game_animation>},
        {"physics", &lua_method<M, &M::physics>, &offers_physics},
        {"now", &lua_method<M, &M::now>},
        {"ramp_multiplier", &lua_method<M, &M::ramp_multiplier>},
        {"timer", &lua_method<M, &M::timer>},
        {"make_timer", &lua_method<M, &M::make_timer>},
        {"jump", &lua_method<M, &M::jump>},
    };
    return methods;
}

}  // namespace ost
