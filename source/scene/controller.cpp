#include "ostrelx/scene/controller.h"

namespace ost {

namespace {

// Moves the first and last `count` keys toward the mean of the two end keys, fully
// at the ends and less with each key inward, so that a cycle closes without a jump.
template <typename T, typename Mean, typename Blend>
void blend_ends(std::vector<typename KeyList<T>::Key>& keys, int count, Mean mean, Blend blend) {
    std::size_t k = keys.size();
    if (count < 1 || k < 2) return;
    T mid = mean(keys.front().value, keys.back().value);
    for (std::size_t j = 0; j < k / 2 && j < static_cast<std::size_t>(count); ++j) {
        float t = 1.0f - static_cast<float>(j) / static_cast<float>(count);
        keys[j].value = blend(keys[j].value, mid, t);
        keys[k - 1 - j].value = blend(keys[k - 1 - j].value, mid, t);
    }
}

}  // namespace

void LinearVector3Controller::blend_cycle_ends(int count) {
    blend_ends<Vector3>(
        keys.keys, count, [](const Vector3& a, const Vector3& b) { return (a + b) * 0.5f; },
        [](const Vector3& value, const Vector3& mid, float t) { return mid * t + value * (1.0f - t); });
}

void QuatLinearRotationController::blend_cycle_ends(int count) {
    blend_ends<GQuat>(
        keys.keys, count, [](const GQuat& a, const GQuat& b) { return slerp(a, b, 0.5f); },
        [](const GQuat& value, const GQuat& mid, float t) { return slerp(value, mid, t); });
}

}  // namespace ost
