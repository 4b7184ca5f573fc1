#pragma once

#include <cstdint>
#include <vector>

#include "ostrelx/scene/persistent_object.h"

// The time range of a scene's animation and the objects it animates.
namespace ost {

class Animatable;

namespace type_ids {
inline constexpr std::uint32_t animation_data = 0x5DC011B8;
}

class AnimationData : public PersistentObject {
public:
    static constexpr std::uint32_t class_id = type_ids::animation_data;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || PersistentObject::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }
    void collect_references(SaveSet& set) override;
    // The name, start and end time, the object count and one id per object.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;

    float start_time = 0.0f;
    float end_time = 0.0f;
    // Not owned.
    std::vector<Animatable*> objects;
};

}  // namespace ost
