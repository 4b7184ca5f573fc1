#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ostrelx/scene/persistent_object.h"

// The materials that a model's render atoms pick by index.
namespace ost {

class Material;

namespace type_ids {
inline constexpr std::uint32_t material_group = 0x29276B1D;
inline constexpr std::uint32_t material = 0x3C54609C;
}  // namespace type_ids

class MaterialGroup : public PersistentObject {
public:
    static constexpr std::uint32_t class_id = type_ids::material_group;

    // `count` null entries and the empty name.
    explicit MaterialGroup(int count = 0);

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || PersistentObject::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }
    // The payload is the count and one reference id per entry, without the name:
    // a loaded group has the empty name. An entry whose id names anything but a
    // material is a wrong-class reference.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;

    // The material of an entry (null for a null entry).
    Material* material(std::size_t index) const { return materials.at(index); }
    void set_material(std::size_t index, Material* material) { materials.at(index) = material; }

    // Not owned; null entries are allowed. Whoever saves the group lists its
    // materials: collecting the group's references adds none of them.
    std::vector<Material*> materials;
};

// The first index in `table` whose entry equals `value`, or -1.
int index_of(std::uint32_t value, std::span<const std::uint32_t> table);

}  // namespace ost
