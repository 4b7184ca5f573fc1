/*
 * Keeps bone sets, lists of indices into a palette of skinning matrices, and for skinned meshes
 * the bone objects, their bind matrices and the palette built from them. Load reads bone sets,
 * then root and bone references and matrices, and checks each bone set index against the bone
 * count. link_to_parent fills the palette from world transforms; update_palette recomputes only
 * entries whose bone or root has a new render counter, and bumps version when any changed. Each
 * bone set keeps pointers into the palette, rebuilt after linking or resolving references.
 */
#include "ostrelx/scene/bones.h"

#include <stdexcept>
#include <string>

#include "ostrelx/scene/archive_values.h"
#include "ostrelx/scene/object3d.h"

namespace ost {

namespace {

void write_matrix(Archive& archive, const Matrix4& matrix) {
    for (float value : matrix.m) write_f32(archive, value);
}

Matrix4 read_matrix(Archive& archive) {
    Matrix4 matrix;
    for (float& value : matrix.m) value = read_f32(archive);
    return matrix;
}

// A count read from the payload that must leave at least `bytes_each` bytes per item.
std::uint32_t read_count(Archive& archive, std::uint64_t bytes_each, const char* what) {
    std::uint32_t count = read_u32(archive);
    // Dividing avoids overflow of count times size: with 10 bytes left and 4 per item, at most 2
    // items pass.
    if (count > bytes_left(archive) / bytes_each)
        throw std::range_error(std::string(what) + " count " + std::to_string(count) + " runs past the end of " +
                               archive.name());
    return count;
}

}  // namespace

// Multiplies two affine transforms with translation in row 3: the last column is taken as
// (0,0,0,1) and written back so. For a translation a with row 3 equal to t and b the identity, the
// result keeps row 3 equal to t.
Matrix4 affine_product(const Matrix4& a, const Matrix4& b) {
    Matrix4 result;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            float value = a.at(r, 0) * b.at(0, c) + a.at(r, 1) * b.at(1, c) + a.at(r, 2) * b.at(2, c);
            if (r == 3) value += b.at(3, c);
            result.at(r, c) = value;
        }
        result.at(r, 3) = r == 3 ? 1.0f : 0.0f;
    }
    return result;
}

void Bones::save(Archive& archive, ReferenceMap&) const {
    write_u32(archive, static_cast<std::uint32_t>(bonesets.size()));
    for (const auto& boneset : bonesets) {
        write_u32(archive, static_cast<std::uint32_t>(boneset.size()));
        for (std::uint32_t bone : boneset) write_u32(archive, bone);
    }
}

void Bones::load(Archive& archive, ReferenceMap&) {
    bonesets.assign(read_count(archive, 4, "Boneset"), {});
    for (auto& boneset : bonesets) {
        boneset.resize(read_count(archive, 4, "Boneset bone"));
        for (std::uint32_t& bone : boneset) bone = read_u32(archive);
    }
}

void Bones::rebuild_boneset_matrices() {
    std::vector<Matrix4>& entries = palette();
    boneset_matrices_.resize(bonesets.size());
    for (std::size_t i = 0; i < bonesets.size(); ++i) {
        boneset_matrices_[i].resize(bonesets[i].size());
        // at() throws std::out_of_range for a bone index past the palette's end.
        for (std::size_t j = 0; j < bonesets[i].size(); ++j)
            boneset_matrices_[i][j] = &entries.at(bonesets[i][j]);
    }
}

// Bone versions restart at zero in the copy, so the next update recomputes each entry whose bone
// counter is not zero.
SkinBones::SkinBones(const SkinBones& other)
    : Bones(other), root(other.root), bones(other.bones), bone_matrices(other.bone_matrices),
      bone_versions(other.bones.size(), 0), skin_matrix(other.skin_matrix), palette_(other.palette_) {}

void SkinBones::set_bone_count(std::uint32_t count) {
    bones.resize(count, nullptr);
    bone_versions.resize(count, 0);
    bone_matrices.resize(count);
    palette_.resize(count);
}

void SkinBones::collect_references(SaveSet& set) {
    collect_object(set, root);
    for (Object3D* bone : bones) collect_object(set, bone);
}

void SkinBones::resolve_references(CloneMapping& mapping) {
    root = clone_lookup(mapping, root);
    for (Object3D*& bone : bones) bone = clone_lookup(mapping, bone);
    rebuild_boneset_matrices();
}

void SkinBones::save(Archive& archive, ReferenceMap& references) const {
    Bones::save(archive, references);
    write_u32(archive, references.reference_index(root, false));
    write_u32(archive, static_cast<std::uint32_t>(bones.size()));
    for (Object3D* bone : bones) write_u32(archive, references.reference_index(bone, false));
    for (const Matrix4& matrix : bone_matrices) write_matrix(archive, matrix);
    write_matrix(archive, skin_matrix);
}

void SkinBones::load(Archive& archive, ReferenceMap& references) {
    Bones::load(archive, references);
    patch_reference(references, read_u32(archive), &root);
    // Each bone takes a reference and a matrix: 68 bytes.
    std::uint32_t count = read_count(archive, 68, "Bone");
    bones.assign(count, nullptr);
    for (Object3D*& bone : bones) patch_reference(references, read_u32(archive), &bone);
    bone_matrices.assign(count, Matrix4{});
    for (Matrix4& matrix : bone_matrices) matrix = read_matrix(archive);
    skin_matrix = read_matrix(archive);
    bone_versions.assign(count, 0);
    palette_.assign(count, Matrix4{});
    // Checked only once the bone count is known, since bone sets are read before the bones.
    for (std::size_t i = 0; i < bonesets.size(); ++i)
        for (std::uint32_t bone : bonesets[i])
            if (bone >= count)
                throw std::range_error("Boneset " + std::to_string(i) + " names bone " + std::to_string(bone) +
                                       " of " + std::to_string(count));
}

void SkinBones::link_to_parent() {
    rebuild_boneset_matrices();
    for (std::size_t i = 0; i < bones.size(); ++i) {
        if (bones[i] == nullptr) continue;
        // Entry i is the bind matrix, then the bone's world transform, then the skin matrix.
        palette_[i] = affine_product(affine_product(bone_matrices[i], bones[i]->world_transform), skin_matrix);
        bone_versions[i] = bones[i]->change_counter;
    }
    if (root != nullptr) root_version = root->change_counter;
}

void SkinBones::update_palette() {
    Matrix4 root_inverse;
    bool root_moved = false;
    if (root != nullptr) {
        root_inverse = root->render_transform();
        root_inverse.inverse();
        if (root->render_counter() != root_version) {
            root_version = root->render_counter();
            root_moved = true;
        }
    }
    bool changed = false;
    for (std::size_t i = 0; i < bones.size(); ++i) {
        if (bones[i] == nullptr) continue;
        std::uint32_t counter = bones[i]->render_counter();
        // An unchanged bone is skipped unless the root moved, since each entry includes the root's
        // inverse.
        if (!root_moved && counter == bone_versions[i]) continue;
        palette_[i] = affine_product(
            affine_product(affine_product(bone_matrices[i], bones[i]->render_transform()), root_inverse), skin_matrix);
        bone_versions[i] = counter;
        changed = true;
    }
    // Incremented once per call, however many entries changed.
    if (changed) ++version;
}

}  // namespace ost
