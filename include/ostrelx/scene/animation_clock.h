#pragma once

#include <cstdint>

// The clock that animated scene objects are evaluated on, and the frame stamp that
// the IK solver compares. These stand in for the engine timers' playback clock and
// timer manager until those are part of the tree; they keep the same fields and
// rules, so the scene code switches by changing this header only.
namespace ost {

// A timer as far as a clock reads it: its running time in seconds.
struct SceneTimer {
    double time = 0.0;
    // The length of the last frame: the last step the timer advanced by.
    float frame_delta = 0.0f;

    void advance(float step) {
        time += step;
        frame_delta = step;
    }
    void jump(float to) { time = to; }
};

// A position that runs with a timer: at `start` (timer time) it was `offset`, and
// it moves `rate` units per second of timer time, unless paused.
struct SceneClock {
    SceneTimer* timer = nullptr;
    float start = 0.0f;
    float offset = 0.0f;
    float rate = 1.0f;
    bool paused = false;
    bool has_end = false;
    float end = 0.0f;

    bool reached_end() const;
    // `end` once reached, else the running position.
    float position() const;
};

// The clock every Animatable's controller slots read: the default clock over the
// game animation timer, made on first use and shared by all.
SceneClock* shared_animation_clock();
// The game animation timer behind the shared clock.
SceneTimer& game_animation_timer();
// The timers' frame stamp: 0 from the start, advanced by nothing in the scene model.
std::uint32_t timer_frame_stamp();

}  // namespace ost
