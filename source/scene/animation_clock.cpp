#include "ostrelx/scene/animation_clock.h"

namespace ost {

namespace {

float running_position(const SceneClock& clock) {
    if (clock.paused) return clock.offset;
    float now = clock.timer != nullptr ? static_cast<float>(clock.timer->time) : 0.0f;
    return (now - clock.start) * clock.rate + clock.offset;
}

}  // namespace

bool SceneClock::reached_end() const {
    float p = running_position(*this);
    if (has_end && rate >= 0.0f && p >= end) return true;
    if (rate > 0.0f) return false;
    return end >= p;
}

float SceneClock::position() const { return reached_end() ? end : running_position(*this); }

SceneTimer& game_animation_timer() {
    static SceneTimer timer;
    return timer;
}

SceneClock* shared_animation_clock() {
    static SceneClock clock{&game_animation_timer()};
    return &clock;
}

std::uint32_t timer_frame_stamp() { return 0; }

}  // namespace ost
