#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "ostrelx/utility/symbol_table.h"

// Engine time: a tree of timers. A Timer holds a running time and its last step; a
// ChildTimer is driven by a parent timer, scaling each of the parent's steps by its
// multiplier, stepping by 0 while paused and at most by its maximum step. Steps and
// jumps (absolute times) flow from a root down through the children in the order they
// were attached. The TimerManager owns the engine's built-in timers, the user timers
// made by name and the multiplier ramps; playback clocks read a timer's time.
//
// Scripts see timers by reference. The utility library carries no script code: a
// binding library attaches a ScriptFace to a timer or the manager the first time it
// hands the object to a script, and the face goes when the object goes.
namespace ost {

// A binding's companion of one engine object.
class ScriptFace {
public:
    virtual ~ScriptFace() = default;
    // The object is being reused as a new one: scripts must not see its old
    // identity (key) or what they attached to it (extension).
    virtual void forget_identity() = 0;
};

// The slot that holds an object's script face.
class ScriptFaceSlot {
public:
    ScriptFace* script_face() const { return face_.get(); }
    void set_script_face(std::unique_ptr<ScriptFace> face) { face_ = std::move(face); }

private:
    std::unique_ptr<ScriptFace> face_;
};

class ChildTimerBase;

class Timer : public ScriptFaceSlot {
public:
    Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    // The children stay, detached.
    virtual ~Timer();

    double time() const { return time_; }
    float delta() const { return delta_; }
    const std::vector<ChildTimerBase*>& children() const { return children_; }

    // Time 0, then a jump to 0 on every child.
    void reset();
    // A step of a root: time and delta move by `step`, and every child advances.
    void step(float step);
    void advance_children(float step);
    void jump_children(float time);
    // A child that is not in the list leaves it unchanged.
    void remove_child(ChildTimerBase* child);

protected:
    double time_ = 0;
    float delta_ = 0;

private:
    friend class ChildTimerBase;
    std::vector<ChildTimerBase*> children_;
};

// The part of a child timer that its parent drives.
class ChildTimerBase {
public:
    ChildTimerBase() = default;
    ChildTimerBase(const ChildTimerBase&) = delete;
    ChildTimerBase& operator=(const ChildTimerBase&) = delete;
    // Detaches from the parent.
    virtual ~ChildTimerBase();

    Timer* parent() const { return parent_; }
    // Detaches from the old parent and appends itself to the new one's children;
    // null leaves it detached.
    virtual void set_parent(Timer* parent);
    virtual void advance(float parent_step) = 0;
    virtual void jump(float time) = 0;

private:
    friend class Timer;
    Timer* parent_ = nullptr;
};

class ChildTimer final : public Timer, public ChildTimerBase {
public:
    static constexpr float unlimited_step = std::numeric_limits<float>::max();

    // Detached, following jumps (the built-in timers).
    ChildTimer() = default;
    ChildTimer(Timer* parent, bool follows_jumps);

    // As ChildTimerBase, then takes the parent's delta and, when following jumps, its time.
    void set_parent(Timer* parent) override;
    // Steps by multiplier x parent step (0 while paused), at most the maximum step.
    void advance(float parent_step) override;
    // Only when following jumps: time = `time`, and the children jump too.
    void jump(float time) override;

    // Back to the state of a new child timer of `parent`, as the same object: its
    // children are detached and its script identity forgotten.
    void reset_as_new_child(Timer* parent);

    float multiplier() const { return multiplier_; }
    void set_multiplier(float multiplier) { multiplier_ = multiplier; }
    bool paused() const { return paused_; }
    void pause() { paused_ = true; }
    void play() { paused_ = false; }
    float max_step() const { return max_step_; }
    void set_max_step(float max_step) { max_step_ = max_step; }
    bool follows_jumps() const { return follows_jumps_; }

private:
    float multiplier_ = 1.0f;
    bool paused_ = false;
    bool follows_jumps_ = true;
    float max_step_ = unlimited_step;
};

// Where the manager reads the performance counter; tests give their own.
class PerformanceCounter {
public:
    virtual std::int64_t frequency() = 0;
    virtual std::int64_t counter() = 0;

protected:
    ~PerformanceCounter() = default;
};

// The engine clock (the processor-pinned counter of the timer clock).
PerformanceCounter& engine_performance_counter();

class TimerManager : public ScriptFaceSlot {
public:
    struct Ramp {
        ChildTimer* timer;
        float first;
        float second;
        Timer* reference;
    };

    // One step of 1/30 s as a float, which every jump adds after the jump itself.
    static constexpr float frame_step = 1.0f / 30.0f;
    static constexpr float game_animation_max_step = 0.1f;

    // The process's manager, made on first use; null when it cannot be allocated (a
    // later call tries again).
    static TimerManager* instance();

    explicit TimerManager(PerformanceCounter& counter = engine_performance_counter());
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;
    // The user timers go first, then the built-in ones in reverse order.
    ~TimerManager();

    Timer& wall_running() { return wall_running_; }
    Timer& wall() { return wall_; }
    Timer& main() { return main_; }
    Timer& physics() { return physics_; }
    ChildTimer& game() { return game_; }
    ChildTimer& pausable() { return pausable_; }
    ChildTimer& game_animation() { return game_animation_; }

    // Seconds since the manager was made.
    float now() const;
    // A reading of the manager's counter, and the seconds from such a reading to now.
    std::int64_t counter_reading() const { return counter_->counter(); }
    double seconds_since(std::int64_t reading) const;
    // "game", "pausable" and "game_animation" by name, else the user timer of that
    // name; null when there is none (the atlas program reports it on the error channel
    // as "[TimerManager] No such timer <name>").
    ChildTimer* timer(Symbol name);
    // A new user timer under `parent`, or the one of that name made new again (the
    // same object, so scripts' handles stay valid). Null when the timer would be its
    // own parent.
    ChildTimer* make_timer(Symbol name, Timer* parent);
    // Records the ramp, replacing one recorded for the same timer.
    void ramp_multiplier(ChildTimer* timer, float first, float second, Timer* reference);
    const std::map<ChildTimer*, Ramp>& ramps() const { return ramps_; }
    // Moves wall, wall_running and main by `hours`, then by one frame step; their
    // children take both as ordinary steps. physics does not move.
    void jump(float hours);

    std::uint32_t frame_stamp() const { return frame_stamp_; }
    std::int64_t frequency() const { return frequency_; }

private:
    PerformanceCounter* counter_;
    std::int64_t first_reading_ = 0;
    std::int64_t second_reading_ = 0;
    std::int64_t frequency_ = 1;
    std::int64_t start_ = 0;
    Timer wall_running_;
    Timer wall_;
    Timer main_;
    Timer physics_;
    ChildTimer game_;
    ChildTimer pausable_;
    ChildTimer game_animation_;
    std::map<ChildTimer*, Ramp> ramps_;
    std::map<Symbol, std::unique_ptr<ChildTimer>> user_timers_;
    std::uint32_t frame_stamp_ = 0;
};

// A position that runs with a timer's time.
struct PlaybackClock {
    Timer* timer = nullptr;
    float start = 0;   // the timer time at which the position was `offset`
    float offset = 0;  // the position at `start`, and while paused
    float rate = 1;    // position units per second of timer time
    bool paused = false;
    bool has_end = false;  // a forward-running clock stops at `end`
    float end = 0;

    bool reached_end() const;
    // `end` once reached, else the running position.
    float position() const;

private:
    float running_position() const;
};

// The two process-wide default clocks, made once over the manager's game and
// game_animation timers (rate 1, from 0, no end). Raises std::bad_alloc when the
// manager cannot be made.
void create_default_playback_clocks();
PlaybackClock& default_game_clock();
PlaybackClock& default_animation_clock();

}  // namespace ost
