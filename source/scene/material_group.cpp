/*
 * Holds an ordered list of material references and stores it as a count followed by one reference
 * index per entry.
 */
#include "ostrelx/scene/material_group.h"

#include <string>

#include "ostrelx/scene/archive_values.h"
#include "ostrelx/scene/material.h"

namespace ost {

// A count of zero or less gives an empty group.
MaterialGroup::MaterialGroup(int count) : materials(count > 0 ? static_cast<std::size_t>(count) : 0, nullptr) {}

void MaterialGroup::load(Archive& archive, ReferenceMap& references) {
    std::uint32_t count = read_u32(archive);
    // Each entry needs four bytes, so a count larger than the remaining bytes allow is rejected
    // before the list is allocated.
    if (count > bytes_left(archive) / 4)
        throw std::range_error("Material count " + std::to_string(count) + " exceeds the bytes left in " +
                               archive.name());
    materials.assign(count, nullptr);
    for (Material*& entry : materials) patch_reference(references, read_u32(archive), &entry);
}

void MaterialGroup::save(Archive& archive, ReferenceMap& references) const {
    write_u32(archive, static_cast<std::uint32_t>(materials.size()));
    for (const Material* material : materials) write_u32(archive, references.reference_index(material, false));
}

// A linear search that returns the first matching index, or -1 when the value is absent.
int index_of(std::uint32_t value, std::span<const std::uint32_t> table) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i] == value) return static_cast<int>(i);
    return -1;
}

}  // namespace ost
