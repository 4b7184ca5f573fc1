/*
 * Implements the host SDK's parameter and controller look-ups. Parameter blocks answer by id, with
 * zero or null for an unknown id. Controls answer interface queries and interpolate their position
 * keys linearly. Game controls give key times, subsampled key lists and the controllers for the
 * position and rotation channels.
 */
#include "ostrelx/hostsdk/controllers.h"

#include <algorithm>

namespace hostsdk {

namespace {

template <typename Key>
std::vector<Key> every_nth(const std::vector<Key>& keys, int rate) {
    // A rate of zero or less counts as one, so every key is kept; rate 3 over 7 keys keeps indices
    // 0, 3 and 6.
    const auto step = static_cast<std::size_t>(std::max(rate, 1));
    std::vector<Key> picked;
    for (std::size_t i = 0; i < keys.size(); i += step) picked.push_back(keys[i]);
    return picked;
}

template <typename Key>
std::vector<TimeValue> times_of(const std::vector<Key>& keys) {
    std::vector<TimeValue> times;
    for (const auto& key : keys) times.push_back(key.time);
    return times;
}

}  // namespace

int ParamBlock::GetInt(int id, TimeValue) const {
    const auto found = ints.find(id);
    return found == ints.end() ? 0 : found->second;
}

Node* ParamBlock::GetINode(int id, TimeValue) const {
    const auto found = nodes.find(id);
    return found == nodes.end() ? nullptr : found->second;
}

ControlInterface* Control::GetInterface(Interface_ID id) const {
    const auto found = interfaces_.find(id);
    return found == interfaces_.end() ? nullptr : found->second.get();
}

Point3 Control::value_at(TimeValue time) const {
    if (keys.empty()) return Point3{};
    // Keys must be sorted by time. upper_bound finds the first key strictly after time, and before
    // the first key or at or past the last one the nearest end value is held.
    const auto after = std::upper_bound(keys.begin(), keys.end(), time,
                                        [](TimeValue t, const Key& key) { return t < key.time; });
    if (after == keys.begin()) return keys.front().value;
    if (after == keys.end()) return keys.back().value;
    // Keys at 10 and 20 with time 15 give f = 0.5, the midpoint; a time equal to a key's time
    // gives f = 0 and that key's value.
    const Key& a = *(after - 1);
    const Key& b = *after;
    // In doubles: the difference of two ticks may not fit their type.
    const auto f = static_cast<float>((static_cast<double>(time) - a.time) / (static_cast<double>(b.time) - a.time));
    return Point3{a.value.x + f * (b.value.x - a.value.x), a.value.y + f * (b.value.y - a.value.y),
                  a.value.z + f * (b.value.z - a.value.z)};
}

std::vector<TimeValue> IGameControl::key_times(int channel) const {
    if (channel == position) return times_of(position_keys);
    if (channel == rotation) return times_of(rotation_keys);
    // Any other channel yields no times.
    return {};
}

std::vector<IGameControl::PositionKey> IGameControl::GetFullSampledPositionKeys(int rate) const {
    return every_nth(position_keys, rate);
}

std::vector<IGameControl::RotationKey> IGameControl::GetFullSampledRotationKeys(int rate) const {
    return every_nth(rotation_keys, rate);
}

Control* IGameControl::GetMaxControl(int channel) const {
    if (channel == position) return position_controller.get();
    if (channel == rotation) return rotation_controller.get();
    return nullptr;
}

}  // namespace hostsdk
