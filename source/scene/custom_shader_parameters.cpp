/*
 * Supplies named shader inputs of five kinds (vectors, scalars, textures, matrices, states) from
 * variable objects kept in lists that are allocated on first use. It also keeps a playback clock
 * whose time and delta time are registered as scalar variables by both constructors. Lookups scan
 * the matching list by name and return a neutral value when the name is absent. Copying duplicates
 * the lists and, when deep, clones each variable. for_each_variable lets save collection and
 * clone-reference resolution rewrite entries in place, skipping the two time variables. The clock
 * functions rebase offset and start on the timer so the position stays continuous across play,
 * pause and seeks.
 */
#include "ostrelx/scene/custom_shader_parameters.h"

#include <algorithm>
#include <type_traits>

#include "ostrelx/scene/render_names.h"

namespace ost {

namespace {

// Without a timer the clock reads as time 0.
float timer_now(const PlaybackClock& clock) {
    return clock.timer != nullptr ? static_cast<float>(clock.timer->time()) : 0.0f;
}

// Captures the current position as the new offset and restarts the reference time, so later
// positions count from now.
void rebase(PlaybackClock& clock) {
    clock.offset = clock_time(clock);
    clock.start = timer_now(clock);
}

template <typename T>
CustomShaderVariable<T>* find_in(const CustomShaderParameterSource::VariableList<T>& list, Symbol name) {
    // A list that was never allocated holds no variables of that kind.
    if (!list) return nullptr;
    auto found = std::ranges::find_if(*list, [&](const auto& entry) { return entry.name == name; });
    return found == list->end() ? nullptr : found->variable;
}

// A shallow copy shares variable pointers with other; a deep copy clones each one.
template <typename T>
void copy_list(CustomShaderParameterSource::VariableList<T>& own,
               const CustomShaderParameterSource::VariableList<T>& other, bool deep) {
    if (!other) {
        own.reset();
        return;
    }
    own = std::make_unique<std::vector<CustomShaderParameterSource::Entry<T>>>(*other);
    if (!deep) return;
    for (auto& entry : *own) {
        if (entry.variable == nullptr) continue;
        // A copy made here belongs to whoever copies the group of objects, as every
        // variable belongs to its creator; a variable that cannot be copied is shared.
        std::unique_ptr<PersistentObject> copy = entry.variable->clone();
        // When the clone is not of the list's type, the unique_ptr destroys it and the entry keeps
        // pointing at other's variable.
        if (auto* typed = dynamic_cast<CustomShaderVariable<T>*>(copy.get())) {
            entry.variable = typed;
            (void)copy.release();
        }
    }
}

}  // namespace

float clock_time(const PlaybackClock& clock) { return clock.position(); }

bool clock_is_playing(const PlaybackClock& clock) { return !clock.paused && !clock.reached_end(); }

// Clearing has_end drops any end point, so the clock runs on past the old one.
void clock_set_time(PlaybackClock& clock, float time) {
    clock.offset = time;
    clock.start = timer_now(clock);
    clock.has_end = false;
}

// The rate is set only after rebasing, so time up to now counts at the old rate.
void clock_play(PlaybackClock& clock, float rate) {
    rebase(clock);
    clock.paused = false;
    clock.has_end = false;
    rebase(clock);
    clock.rate = rate;
}

// Rebasing first freezes the position reached so far as the offset before playback stops.
void clock_pause(PlaybackClock& clock) {
    rebase(clock);
    clock.paused = true;
    clock.has_end = false;
}

void clock_stop(PlaybackClock& clock) {
    clock_pause(clock);
    clock_set_time(clock, 0.0f);
    clock.has_end = false;
}

float CustomShaderParameterSource::DeltaTimeVariable::value() const {
    const PlaybackClock& clock = owner_->clock;
    if (clock.paused || clock.reached_end() || clock.timer == nullptr) return 0.0f;
    // Delta time is zero whenever the clock is not advancing, so effects driven by it hold still.
    return clock.timer->delta() * clock.rate;
}

CustomShaderParameterSource::CustomShaderParameterSource() : clock(default_game_clock()) {
    register_time_variables();
}

CustomShaderParameterSource::CustomShaderParameterSource(const CustomShaderParameterSource& other)
    : CustomSP(other), PersistentObject(other), ScriptReference<CustomShaderParameterSource>(other),
      clock(default_game_clock()) {
    // Copies everything deeply before the time entries are registered again below.
    copy_from(other, true);
    // Re-registering points the time entries at this object's own time variables, overwriting the
    // pointers the copy took from other.
    register_time_variables();
}

void CustomShaderParameterSource::register_time_variables() {
    // Both names go through add_scalar_variable, which replaces an existing entry of the same
    // name.
    add_scalar_variable(material_names().time, &time_variable_);
    add_scalar_variable(material_names().delta_time, &delta_time_variable_);
}

bool CustomShaderParameterSource::is_kind_of(std::uint32_t id) const {
    return id == class_id || id == type_ids::script_reference_base;
}

void CustomShaderParameterSource::copy_from(const CustomShaderParameterSource& other, bool deep) {
    // A self-copy returns early, so copy_list never reads a list it is replacing.
    if (&other == this) return;
    name = other.name;
    clock = other.clock;
    variable_kinds_ = other.variable_kinds_;
    copy_list(vectors_, other.vectors_, deep);
    copy_list(scalars_, other.scalars_, deep);
    copy_list(textures_, other.textures_, deep);
    copy_list(matrices_, other.matrices_, deep);
    copy_list(states_, other.states_, deep);
}

void CustomShaderParameterSource::add_scalar_variable(Symbol variable_name, ScalarVariable* variable) {
    // The scalar list is created on first use and then kept.
    if (!scalars_) scalars_ = std::make_unique<std::vector<Entry<float>>>();
    auto found = std::ranges::find_if(*scalars_, [&](const auto& entry) { return entry.name == variable_name; });
    if (found != scalars_->end())
        found->variable = variable;
    else
        scalars_->push_back({variable_name, variable});
    // The kind map records the name even when the entry already existed.
    variable_kinds_[variable_name] = variable_kinds::scalar;
}

ScalarVariable* CustomShaderParameterSource::find_scalar_variable(Symbol variable_name) const {
    return find_in(scalars_, variable_name);
}

float CustomShaderParameterSource::scalar(Symbol variable_name) const {
    auto* variable = find_in(scalars_, variable_name);
    return variable != nullptr ? variable->value() : 0.0f;
}

// Falls back to the base class for unknown names. The value lives in a thread-local static, so the
// returned reference stays valid until the next call on the same thread.
const Vector3& CustomShaderParameterSource::vector3(Symbol variable_name) const {
    auto* variable = find_in(vectors_, variable_name);
    if (variable == nullptr) return CustomSP::vector3(variable_name);
    static thread_local Vector3 value;
    value = variable->value();
    return value;
}

const Matrix4& CustomShaderParameterSource::matrix4(Symbol variable_name) const {
    auto* variable = find_in(matrices_, variable_name);
    // An unknown matrix name reads as identity.
    if (variable == nullptr) return Matrix4::identity();
    static thread_local Matrix4 value;
    value = variable->value();
    return value;
}

const Texture* CustomShaderParameterSource::texture(Symbol variable_name) const {
    auto* variable = find_in(textures_, variable_name);
    return variable != nullptr ? variable->value() : nullptr;
}

std::uint32_t CustomShaderParameterSource::state(Symbol variable_name) const {
    auto* variable = find_in(states_, variable_name);
    return variable != nullptr ? variable->value() : 0;
}

std::uint32_t CustomShaderParameterSource::variable_kind(Symbol variable_name) const {
    auto found = variable_kinds_.find(variable_name);
    return found == variable_kinds_.end() ? variable_kinds::none : found->second;
}

std::unique_ptr<PersistentObject> CustomShaderParameterSource::clone() const {
    return std::make_unique<CustomShaderParameterSource>(*this);
}

// The callback receives each variable pointer by reference and may replace it; a replacement must
// cast to the list's variable type, otherwise an error is thrown.
template <typename F>
void CustomShaderParameterSource::for_each_variable(F f) {
    auto walk = [&](auto& list) {
        if (!list) return;
        for (auto& entry : *list) {
            using Variable = std::remove_reference_t<decltype(entry.variable)>;
            PersistentObject* variable = entry.variable;
            f(variable);
            if (variable == entry.variable) continue;
            auto* typed = dynamic_cast<Variable>(variable);
            // A copy of another kind would be read as this list's kind.
            if (typed == nullptr) throw ErrorWithCStack("[Ostrel:CloneMapping] Reference patching failed.");
            entry.variable = typed;
        }
    };
    walk(vectors_);
    walk(scalars_);
    walk(textures_);
    walk(matrices_);
    walk(states_);
}

void CustomShaderParameterSource::collect_references(SaveSet& set) {
    for_each_variable([&](PersistentObject*& variable) {
        // The built-in time variables belong to this object, so they are left out of the save set.
        if (!is_own_time_variable(variable)) collect_object(set, variable);
    });
}

void CustomShaderParameterSource::resolve_references(CloneMapping& mapping) {
    for_each_variable([&](PersistentObject*& variable) {
        if (variable == nullptr || is_own_time_variable(variable)) return;
        // The pointer is swapped for its mapped copy, and the copy then resolves its own
        // references.
        variable = clone_mapping_lookup(mapping, variable);
        variable->resolve_references(mapping);
    });
}

}  // namespace ost
