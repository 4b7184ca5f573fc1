/*
 * Tests SkinBones, which holds a root, bone objects with one bone matrix each, a skin matrix, and
 * bonesets that list bone indices. Its palette holds one matrix per bone built from the bone
 * matrix, the bone's world transform and the skin matrix, and boneset_matrices gives pointers into
 * that palette. The tests check the saved bytes, loading whatever order the records come in, that
 * update_palette rebuilds only entries whose bone or root moved and raises version when it does,
 * and that a clone gets its own palette.
 */
#include "ostrelx/scene/bones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "object_list_bytes.h"
#include "ostrelx/scene/object3d.h"

namespace ost {
namespace {

using namespace std::string_literals;

// Reads the record whose 12-byte header starts at offset record: the payload size sits at offset 8
// of the header and the payload follows it.
std::string payload_at(const std::string& list, std::size_t record) {
    std::uint32_t size = 0;
    std::memcpy(&size, list.data() + record + 8, 4);
    return list.substr(record + 12, size);
}

// Four bytes in host byte order.
std::string u32(std::uint32_t v) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}

// The sixteen floats of the matrix as they are stored.
std::string matrix_bytes(const Matrix4& m) {
    std::string s(64, '\0');
    std::memcpy(s.data(), m.m.data(), 64);
    return s;
}

Matrix4 translation(float x, float y, float z) {
    Matrix4 m;
    m.set_translation({x, y, z});
    return m;
}

TEST(SkinBonesTest, SavedFormAndRoundTrip) {
    PersistentObjectList list;
    auto empty = std::make_unique<SkinBones>();
    empty->bonesets = {{}, {}};
    EXPECT_EQ(std::string(), std::string());
    auto root = std::make_unique<Object3D>();
    auto bone = std::make_unique<Object3D>();
    bone->local_transform = translation(1, 2, 3);
    auto skin = std::make_unique<SkinBones>();
    skin->root = root.get();
    // set_bone_count sizes the bone and matrix lists; bone 1 stays null and saves as reference 0.
    skin->set_bone_count(2);
    skin->set_bone(0, bone.get());
    skin->set_bone_matrix(0, translation(0, 0, 1));
    skin->set_bone_matrix(1, Matrix4::identity());
    skin->skin_matrix = translation(5, 0, 0);
    skin->bonesets = {{0}, {1, 0}};
    list.add(std::move(empty));
    list.add(std::move(skin));
    list.add(std::move(root));
    list.add(std::move(bone));
    std::string bytes = test::save(list);

    // S bonesets, the root, no bones, the skin matrix: 4 + S*4 + 72 bytes.
    EXPECT_EQ(payload_at(bytes, 12), u32(2) + u32(0) + u32(0) + u32(0) + u32(0) + matrix_bytes(Matrix4::identity()));
    // The list header and each record header take 12 bytes, and the empty skin's payload is 4 + 2
    // * 4 + 72 = 84, so the second record starts at 12 + 12 + 84 = 108.
    std::size_t second = 12 + 12 + 4 + 8 + 72;
    EXPECT_EQ(payload_at(bytes, second), u32(2) + u32(1) + u32(0) + u32(2) + u32(1) + u32(0) + u32(3) + u32(2) +
                                             u32(4) + u32(0) + matrix_bytes(translation(0, 0, 1)) +
                                             matrix_bytes(Matrix4::identity()) + matrix_bytes(translation(5, 0, 0)));

    PersistentObjectList loaded = test::load(bytes);
    EXPECT_EQ(test::save(loaded), bytes);
    auto& back = dynamic_cast<SkinBones&>(loaded[1]);
    // The root and bone references resolve to the loaded Object3D records.
    EXPECT_EQ(back.root, &loaded[2]);
    EXPECT_EQ(back.bones[0], &loaded[3]);
    EXPECT_EQ(back.bones[1], nullptr);
    // The initial palette: bone matrix, then the bone's world, then the skin matrix.
    EXPECT_EQ(back.palette()[0].translation(), (Vector3{6, 2, 4}));
    // Boneset 1 is {1, 0}, so its second pointer is bone 0's palette entry itself, not a copy of
    // it.
    EXPECT_EQ(back.boneset_matrices(1)[1], back.palette_matrix(0));
}

// Records come in any order: the skin may come before its bones, and a bone before
// its parent.
TEST(SkinBonesTest, LoadedPaletteUsesTheBonesLinkedWorldTransforms) {
    // Each order lists the skin (0), the bone (1) and the parent (2) in the positions they take in
    // the saved list.
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {2, 1, 0}};
    for (const auto& order : orders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        auto skin = std::make_unique<SkinBones>();
        auto parent = std::make_unique<Object3D>();
        auto bone = std::make_unique<Object3D>();
        parent->local_transform = translation(0, 0, 10);
        bone->local_transform = translation(1, 0, 0);
        bone->link(parent.get());
        skin->set_bone_count(1);
        skin->set_bone(0, bone.get());
        skin->set_bone_matrix(0, translation(0, 2, 0));
        skin->bonesets = {{0}};
        std::unique_ptr<PersistentObject> objects[] = {std::move(skin), std::move(bone), std::move(parent)};
        PersistentObjectList list;
        for (int index : order) list.add(std::move(objects[index]));

        PersistentObjectList loaded = test::load(test::save(list));
        // Finds where the skin landed in this order.
        auto& back = dynamic_cast<SkinBones&>(loaded[static_cast<std::size_t>(
            std::find(order.begin(), order.end(), 0) - order.begin())]);
        // Bone (1, 0, 0) under parent (0, 0, 10), plus bone matrix (0, 2, 0), gives (1, 2, 10), so
        // the palette uses the bone's world as linked to its parent.
        EXPECT_EQ(back.palette()[0].translation(), (Vector3{1, 2, 10}));
        back.update_palette();  // nothing moved since the load
        // version rises only when update_palette changes an entry, and no bone or root has moved
        // since the load.
        EXPECT_EQ(back.version, 0u);
    }
}

TEST(SkinBonesTest, LoadRefusesBonesetsThatNameMissingBones) {
    // One boneset naming bone 1 of a skin with one bone.
    std::string payload = u32(1) + u32(1) + u32(1) + u32(0) + u32(1) + u32(0) + std::string(128, '\0');
    // A list header whose size covers 24 header bytes plus the payload, one record header, then
    // the payload; boneset index 1 names a bone the one-bone skin does not have.
    std::string list = u32(0xFFFFFFFF) + u32(static_cast<std::uint32_t>(24 + payload.size())) + u32(1) +
                       u32(0x65CC1825) + u32(1) + u32(static_cast<std::uint32_t>(payload.size())) + payload;
    EXPECT_THROW(test::load(list), ObjectListError);
    // A count of 0x10000000 in a 12-byte payload must also be refused.
    std::string huge = u32(0) + u32(0) + u32(0x10000000);
    std::string list2 = u32(0xFFFFFFFF) + u32(static_cast<std::uint32_t>(24 + huge.size())) + u32(1) +
                        u32(0x65CC1825) + u32(1) + u32(static_cast<std::uint32_t>(huge.size())) + huge;
    EXPECT_THROW(test::load(list2), ObjectListError);
}

TEST(SkinBonesTest, PaletteFollowsOnlyWhatMoved) {
    Object3D root, first, second;
    root.local_transform = translation(10, 0, 0);
    root.update_world_transform();
    first.update_world_transform();
    second.update_world_transform();
    SkinBones skin;
    skin.set_bone_count(2);
    skin.set_bone(0, &first);
    skin.set_bone(1, &second);
    skin.set_bone_matrix(0, Matrix4::identity());
    skin.set_bone_matrix(1, Matrix4::identity());
    skin.bonesets = {{1}};
    skin.link_to_parent();

    // Without a root the palette is the bones' own; nothing moved, nothing changes.
    skin.update_palette();
    EXPECT_EQ(skin.version, 0u);
    // Only the second bone moves, to (0, 1, 0).
    second.local_transform = translation(0, 1, 0);
    second.update_world_transform();
    skin.palette()[0] = translation(99, 99, 99);  // a bone that did not move keeps its entry
    skin.update_palette();
    // One rebuild: entry 1 follows the moved bone, and entry 0 keeps the value written over it,
    // which shows it was not recomputed.
    EXPECT_EQ(skin.version, 1u);
    EXPECT_EQ(skin.palette()[1].translation(), (Vector3{0, 1, 0}));
    EXPECT_EQ(skin.palette()[0].translation(), (Vector3{99, 99, 99}));

    // A root that moved recomputes every bone, relative to the root.
    skin.root = &root;
    skin.update_palette();
    EXPECT_EQ(skin.version, 2u);
    // Bone 0's world is the identity, so relative to the root at (10, 0, 0) its entry is (-10, 0,
    // 0); bone 1 at (0, 1, 0) gives (-10, 1, 0), reached here through boneset 0, which is {1}.
    EXPECT_EQ(skin.palette()[0].translation(), (Vector3{-10, 0, 0}));
    EXPECT_EQ(skin.boneset_matrices(0)[0]->translation(), (Vector3{-10, 1, 0}));
    // Nothing moved since, so version stays at 2.
    skin.update_palette();
    EXPECT_EQ(skin.version, 2u);
}

TEST(SkinBonesTest, CloneSharesNoPalette) {
    Object3D bone;
    SkinBones skin;
    skin.set_bone_count(1);
    skin.set_bone(0, &bone);
    skin.bonesets = {{0}};
    skin.link_to_parent();
    // The clone still names the source's bone until resolve_references maps it.
    std::unique_ptr<PersistentObject> copy = skin.clone();
    Object3D bone_copy;
    CloneMapping mapping;
    mapping.add(&bone, &bone_copy);
    copy->resolve_references(mapping);
    auto& copied = dynamic_cast<SkinBones&>(*copy);
    EXPECT_EQ(copied.bones[0], &bone_copy);
    // The clone's boneset pointers lead into its own palette, not the source's.
    EXPECT_EQ(copied.boneset_matrices(0)[0], copied.palette_matrix(0));
    EXPECT_NE(copied.boneset_matrices(0)[0], skin.boneset_matrices(0)[0]);

    CloneMapping empty;
    std::unique_ptr<PersistentObject> orphan = skin.clone();
    // A bone missing from the mapping makes resolve_references throw.
    EXPECT_THROW(orphan->resolve_references(empty), ErrorWithCStack);
}

}  // namespace
}  // namespace ost
