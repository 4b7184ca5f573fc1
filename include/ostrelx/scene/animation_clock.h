#pragma once

#include <cstdint>

#include "ostrelx/utility/timers.h"

// The clock that animated scene objects are evaluated on, and the frame stamp that
// the IK solver compares: the engine timers' default animation clock and the timer
// manager's stamp.
namespace ost {

// The clock every Animatable's controller slots read: the default clock over the
// game_animation timer, made on first use and shared by all.
PlaybackClock* shared_animation_clock();
// The game_animation timer behind the shared clock.
ChildTimer& game_animation_timer();
// The timer manager's frame stamp: 0 from the start, advanced by nothing in the
// scene model.
std::uint32_t timer_frame_stamp();

}  // namespace ost
