/*
 * Keeps a tree of timers in which each Timer holds raw pointers to its ChildTimerBase children and
 * passes every step and jump down to them. Each ChildTimer scales its parent's step, caps it and
 * can pause. It can also ignore jumps, which shields its whole subtree from them. Parent and child
 * unlink each other when either is destroyed, so no list keeps a pointer to a dead timer.
 * TimerManager builds the fixed tree of main, pausable, game, wall and game_animation timers,
 * holds named user timers and converts performance-counter readings into seconds. PlaybackClock
 * turns a timer's time into a playback position.
 */
#include "ostrelx/utility/timers.h"

#include <algorithm>
#include <new>
#include <ostream>

#include "ostrelx/utility/debug_channels.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/timer_clock.h"

namespace ost {

// ---------------------------------------------------------------------------------
// Timer

Timer::~Timer() {
    // The children outlive their parent detached, so none of them reaches back into
    // a destroyed timer.
    for (ChildTimerBase* child : children_) child->parent_ = nullptr;
}

// Only `time_` and the children that follow jumps go back to zero; `delta_` keeps the last step.
void Timer::reset() {
    time_ = 0;
    jump_children(0);
}

// Children get the raw step and scale it themselves: a step of 0.016 reaches a child with
// multiplier 2 as 0.032.
void Timer::step(float step) {
    time_ += step;
    delta_ = step;
    advance_children(step);
}

void Timer::advance_children(float step) {
    for (ChildTimerBase* child : children_) child->advance(step);
}

void Timer::jump_children(float time) {
    for (ChildTimerBase* child : children_) child->jump(time);
}

// A child that is not in the list is ignored, and only its first entry is removed.
void Timer::remove_child(ChildTimerBase* child) {
    const auto found = std::find(children_.begin(), children_.end(), child);
    if (found != children_.end()) children_.erase(found);
}

// ---------------------------------------------------------------------------------
// ChildTimerBase and ChildTimer

ChildTimerBase::~ChildTimerBase() {
    if (parent_ != nullptr) parent_->remove_child(this);
}

// The old parent drops the child before the new one takes it, so setting the same parent again
// moves the child to the end of the list.
void ChildTimerBase::set_parent(Timer* parent) {
    if (parent_ != nullptr) parent_->remove_child(this);
    if (parent != nullptr) parent->children_.push_back(this);
    parent_ = parent;
}

// `follows_jumps_` is set in the initializer list because set_parent reads it.
ChildTimer::ChildTimer(Timer* parent, bool follows_jumps) : follows_jumps_(follows_jumps) { set_parent(parent); }

// A newly attached child takes its parent's current delta and, if it follows jumps, its parent's
// time.
void ChildTimer::set_parent(Timer* parent) {
    ChildTimerBase::set_parent(parent);
    if (parent == nullptr) return;
    delta_ = parent->delta();
    if (follows_jumps_) jump(static_cast<float>(parent->time()));
}

void ChildTimer::advance(float parent_step) {
    float step = 0;
    // With multiplier 3, a parent step of 0.05 and max_step 0.1, min(0.15, 0.1) gives 0.1. A
    // paused timer still passes a step of 0 to its children.
    if (!paused_) step = std::min(multiplier_ * parent_step, max_step_);
    delta_ = step;
    time_ += step;
    advance_children(step);
}

void ChildTimer::jump(float time) {
    // Returning here also keeps the jump from every timer below this one.
    if (!follows_jumps_) return;
    time_ = time;
    jump_children(time);
}

void ChildTimer::reset_as_new_child(Timer* parent) {
    // The base set_parent is called so that detaching copies no delta or time. Each child's
    // set_parent(nullptr) removes it from this list, which is how the loop below ends.
    ChildTimerBase::set_parent(nullptr);
    while (!children().empty()) children().front()->set_parent(nullptr);
    time_ = 0;
    delta_ = 0;
    multiplier_ = 1.0f;
    paused_ = false;
    follows_jumps_ = true;
    max_step_ = unlimited_step;
    if (ScriptFace* face = script_face()) face->forget_identity();
    // Attaching last copies the new parent's delta and time onto the freshly reset fields.
    set_parent(parent);
}

// ---------------------------------------------------------------------------------
// TimerManager

namespace {

class EngineCounter final : public PerformanceCounter {
public:
    std::int64_t frequency() override {
        std::int64_t value = 0;
        query_performance_frequency(&value);
        return value;
    }
    std::int64_t counter() override {
        std::int64_t value = 0;
        query_performance_counter(&value);
        return value;
    }
};

}  // namespace

PerformanceCounter& engine_performance_counter() {
    // Built on the first call and shared by every caller after it.
    static EngineCounter counter;
    return counter;
}

TimerManager* TimerManager::instance() {
    static TimerManager* manager = nullptr;
    // When allocation fails this returns null, and the next call tries again.
    if (manager == nullptr) manager = new (std::nothrow) TimerManager();
    return manager;
}

TimerManager::TimerManager(PerformanceCounter& counter) : counter_(&counter) {
    // The frequency is held at 1 or more, so now() and seconds_since() never divide by zero.
    frequency_ = std::max<std::int64_t>(counter_->frequency(), 1);
    second_reading_ = counter_->counter();
    first_reading_ = counter_->counter();
    pausable_.set_parent(&main_);
    game_.set_parent(&pausable_);
    game_animation_.set_parent(&wall_);
    game_animation_.set_max_step(game_animation_max_step);
    // The start is read last, so now() counts from the end of setup.
    start_ = counter_->counter();
}

TimerManager::~TimerManager() {
    ramps_.clear();
    user_timers_.clear();
}

float TimerManager::now() const {
    const long double elapsed = static_cast<long double>(counter_->counter() - start_);
    // Long double keeps precision on large counts before the result is narrowed: 3,000,000 ticks
    // at 1,000,000 Hz gives 3.0.
    return static_cast<float>(elapsed / static_cast<long double>(frequency_));
}

double TimerManager::seconds_since(std::int64_t reading) const {
    return static_cast<double>(counter_->counter() - reading) / static_cast<double>(frequency_);
}

ChildTimer* TimerManager::timer(Symbol name) {
    static const Symbol game_name("game");
    static const Symbol pausable_name("pausable");
    static const Symbol game_animation_name("game_animation");
    // The built-in names are checked first, so this lookup never returns a user timer named
    // "game".
    if (name == game_name) return &game_;
    if (name == pausable_name) return &pausable_;
    if (name == game_animation_name) return &game_animation_;
    if (const auto found = user_timers_.find(name); found != user_timers_.end()) return found->second.get();
    // Under any other flavor a missing name returns null without a message.
    if (current_flavor() == Flavor::quiltmake)
        debug_channel(DebugChannel::error) << "[TimerManager] No such timer " << name.text() << std::endl;
    return nullptr;
}

ChildTimer* TimerManager::make_timer(Symbol name, Timer* parent) {
    // operator[] makes an empty slot for a new name.
    auto& slot = user_timers_[name];
    if (slot == nullptr) {
        slot = std::make_unique<ChildTimer>(parent, true);
        return slot.get();
    }
    // A timer under itself would step and jump itself without end.
    if (parent == slot.get()) return nullptr;
    // The existing object is reused in place, so pointers to it stay valid while its children are
    // detached.
    slot->reset_as_new_child(parent);
    return slot.get();
}

void TimerManager::ramp_multiplier(ChildTimer* timer, float first, float second, Timer* reference) {
    if (timer == nullptr) return;
    // Each timer has one ramp, and a later call replaces it.
    ramps_.insert_or_assign(timer, Ramp{timer, first, second, reference});
}

void TimerManager::jump(float hours) {
    // 1.5 hours gives 5400 seconds.
    const float seconds = hours * 3600.0f;
    for (Timer* root : {&wall_, &wall_running_, &main_}) root->step(seconds);
    // This second, frame-sized step leaves each timer's delta at frame_step rather than the jump.
    // The children's multipliers and caps apply to both steps.
    for (Timer* root : {&wall_, &wall_running_, &main_}) root->step(frame_step);
}

// ---------------------------------------------------------------------------------
// Playback clocks

float PlaybackClock::running_position() const {
    if (paused) return offset;
    // time 10, start 4, rate 0.5 and offset 1 give (10 - 4) * 0.5 + 1 = 4.
    return (static_cast<float>(timer->time()) - start) * rate + offset;
}

bool PlaybackClock::reached_end() const {
    const float position = running_position();
    // Past the end of a clock that has one and runs forward or stands still, this is true. For a
    // positive rate it is false otherwise, and for any other rate it compares end with the
    // position.
    if (has_end && rate >= 0 && position >= end) return true;
    if (rate > 0) return false;
    return end >= position;
}

// Once the end is reached, the position stays at end.
float PlaybackClock::position() const { return reached_end() ? end : running_position(); }

namespace {

std::array<std::unique_ptr<PlaybackClock>, 2>& default_clocks() {
    static std::array<std::unique_ptr<PlaybackClock>, 2> clocks;
    return clocks;
}

}  // namespace

void create_default_playback_clocks() {
    auto& clocks = default_clocks();
    // Returns early on every call after the first, so both clocks are made once.
    if (clocks[0] != nullptr) return;
    TimerManager* const manager = TimerManager::instance();
    // Raised here, where the manager's allocation failed, so that no clock is left with a null
    // timer.
    if (manager == nullptr) throw std::bad_alloc();
    clocks[0] = std::make_unique<PlaybackClock>(PlaybackClock{.timer = &manager->game()});
    clocks[1] = std::make_unique<PlaybackClock>(PlaybackClock{.timer = &manager->game_animation()});
}

PlaybackClock& default_game_clock() {
    create_default_playback_clocks();
    return *default_clocks()[0];
}

PlaybackClock& default_animation_clock() {
    create_default_playback_clocks();
    return *default_clocks()[1];
}

}  // namespace ost
