#pragma once

#include <cstdint>
#include <vector>

#include "ostrelx/scene/math.h"
#include "ostrelx/scene/persistent_object.h"

// The bones of a skinned model: the bone objects of its skeleton, one matrix per bone,
// and the matrix palette made from them that matrix-blending shaders read, with the
// palette entries of each boneset (the bones a group of triangles is drawn with).
namespace ost {

class Object3D;

namespace type_ids {
inline constexpr std::uint32_t bones = 0x57892A08;
inline constexpr std::uint32_t skin_bones = 0x65CC1825;
}  // namespace type_ids

class Bones : public PersistentObject {
public:
    static constexpr std::uint32_t own_id = type_ids::bones;

    bool is_kind_of(std::uint32_t id) const override { return id == own_id || PersistentObject::is_kind_of(id); }
    // The bonesets only; the name is not part of the saved form.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    void link_to_parent() override { rebuild_boneset_matrices(); }

    virtual std::uint32_t bone_count() const = 0;
    virtual Matrix4* palette_matrix(std::uint32_t index) = 0;
    virtual std::vector<Matrix4>& palette() = 0;
    virtual void update_palette() {}

    // The palette entries of a boneset's bones, in the boneset's order.
    const std::vector<const Matrix4*>& boneset_matrices(std::size_t boneset) const {
        return boneset_matrices_.at(boneset);
    }
    // Points each boneset's list at the palette; run after the palette is resized.
    void rebuild_boneset_matrices();

    // Raised each time the palette changes.
    std::uint32_t version = 0;
    std::vector<std::vector<std::uint32_t>> bonesets;

protected:
    Bones() = default;
    Bones(const Bones& other) : PersistentObject(other), bonesets(other.bonesets) {}

private:
    std::vector<std::vector<const Matrix4*>> boneset_matrices_;
};

class SkinBones : public Bones {
public:
    static constexpr std::uint32_t class_id = type_ids::skin_bones;

    SkinBones() = default;
    // Version 0, bone versions 0, boneset lists rebuilt by resolve_references.
    SkinBones(const SkinBones& other);
    SkinBones& operator=(const SkinBones&) = delete;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || Bones::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }
    void collect_references(SaveSet& set) override;
    std::unique_ptr<PersistentObject> clone() const override { return std::make_unique<SkinBones>(*this); }
    void resolve_references(CloneMapping& mapping) override;
    // Bonesets, root, bones, bone matrices and skin matrix. Bone and boneset counts
    // must fit the record, and every boneset entry must name a bone.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // After loading: the boneset lists and the palette from the bones' own world
    // transforms (the root's is not applied). The loader runs it once every scene
    // object is linked and its world transform computed.
    void link_to_parent() override;

    std::uint32_t bone_count() const override { return static_cast<std::uint32_t>(bones.size()); }
    Matrix4* palette_matrix(std::uint32_t index) override { return &palette_.at(index); }
    std::vector<Matrix4>& palette() override { return palette_; }
    // Recomputes the entries of the bones that moved (all when the root moved),
    // relative to the root.
    void update_palette() override;

    void set_bone_count(std::uint32_t count);
    void set_bone(std::uint32_t index, Object3D* bone) { bones.at(index) = bone; }
    void set_bone_matrix(std::uint32_t index, const Matrix4& matrix) { bone_matrices.at(index) = matrix; }

    Object3D* root = nullptr;
    // Not owned; a missing bone keeps its palette entry as it is.
    std::vector<Object3D*> bones;
    std::vector<Matrix4> bone_matrices;
    std::vector<std::uint32_t> bone_versions;
    std::uint32_t root_version = 0;
    Matrix4 skin_matrix;

private:
    std::vector<Matrix4> palette_;
};

// The product of two affine matrices: the fourth column of `a` is not read and that of
// the result is (0, 0, 0, 1).
Matrix4 affine_product(const Matrix4& a, const Matrix4& b);

}  // namespace ost
