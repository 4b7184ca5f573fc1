/*
 * Gives scene code the shared playback clock and the timer manager's game animation timer and
 * frame stamp; the timer calls throw std::bad_alloc when no manager exists.
 */
#include "ostrelx/scene/animation_clock.h"

#include <new>

namespace ost {

namespace {

TimerManager& timer_manager() {
    TimerManager* manager = TimerManager::instance();
    if (manager == nullptr) throw std::bad_alloc();
    return *manager;
}

}  // namespace

PlaybackClock* shared_animation_clock() { return &default_animation_clock(); }

ChildTimer& game_animation_timer() { return timer_manager().game_animation(); }

std::uint32_t timer_frame_stamp() { return timer_manager().frame_stamp(); }

}  // namespace ost
