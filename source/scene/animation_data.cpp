/*
 * Loads and saves a start time, an end time and a list of animated objects, each stored as one
 * 32-bit reference; collecting references brings the objects into the save set too.
 */
#include "ostrelx/scene/animation_data.h"

#include <stdexcept>
#include <string>

#include "ostrelx/scene/animatable.h"
#include "ostrelx/scene/archive_values.h"

namespace ost {

void AnimationData::collect_references(SaveSet& set) {
    for (Animatable* object : objects) collect_object(set, object);
}

void AnimationData::load(Archive& archive, ReferenceMap& references) {
    PersistentObject::load(archive, references);
    start_time = read_f32(archive);
    end_time = read_f32(archive);
    std::uint32_t count = read_u32(archive);
    // Each object takes four bytes, so a count of 10 needs at least 40 bytes left; a larger count
    // is rejected before the list is sized.
    if (count > bytes_left(archive) / 4)
        throw std::range_error("Animated object count " + std::to_string(count) + " exceeds the bytes left in " +
                               archive.name());
    objects.assign(count, nullptr);
    for (Animatable*& object : objects) patch_reference(references, read_u32(archive), &object);
}

void AnimationData::save(Archive& archive, ReferenceMap& references) const {
    PersistentObject::save(archive, references);
    write_f32(archive, start_time);
    write_f32(archive, end_time);
    write_u32(archive, static_cast<std::uint32_t>(objects.size()));
    for (const Animatable* object : objects) write_u32(archive, references.reference_index(object, false));
}

}  // namespace ost
