#include "ostrelx/scene/material_group.h"

#include <string>

#include "ostrelx/scene/archive_values.h"

namespace ost {

namespace {

// Stores a loaded object into an entry when it is a material.
class MaterialPatcher : public ReferencePatcher {
public:
    explicit MaterialPatcher(PersistentObject** slot) : slot_(slot) {}
    bool patch(PersistentObject* loaded) override {
        *slot_ = loaded != nullptr && loaded->is_kind_of(type_ids::material) ? loaded : nullptr;
        return *slot_ != nullptr;
    }

private:
    PersistentObject** slot_;
};

}  // namespace

MaterialGroup::MaterialGroup(int count) : materials(count > 0 ? static_cast<std::size_t>(count) : 0, nullptr) {}

void MaterialGroup::collect_references(SaveSet& set) {
    for (PersistentObject* material : materials) collect_object(set, material);
}

void MaterialGroup::load(Archive& archive, ReferenceMap& references) {
    std::uint32_t count = read_u32(archive);
    if (count > bytes_left(archive) / 4)
        throw std::range_error("Material count " + std::to_string(count) + " exceeds the bytes left in " +
                               archive.name());
    materials.assign(count, nullptr);
    for (PersistentObject*& entry : materials) {
        std::uint32_t id = read_u32(archive);
        if (id != 0) references.add_reference_patch(id, std::make_unique<MaterialPatcher>(&entry));
    }
}

void MaterialGroup::save(Archive& archive, ReferenceMap& references) const {
    write_u32(archive, static_cast<std::uint32_t>(materials.size()));
    for (const PersistentObject* material : materials) write_u32(archive, references.reference_index(material, false));
}

int index_of(std::uint32_t value, std::span<const std::uint32_t> table) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i] == value) return static_cast<int>(i);
    return -1;
}

}  // namespace ost
