#pragma once

#include <cstdint>

#include "ostrelx/exporter/scene_tree.h"

// Bonesets split the faces of a skinned mesh into groups that each use few enough
// bones to be drawn with one matrix palette.
namespace st {

// Within every run of faces of one material, takes next the face whose influence
// slots reuse the most bones already taken in that run (the earliest on a tie).
void order_faces_by_bone_locality(Mesh& mesh);

// Appends the mesh's bonesets to its skin and gives each face the index of its own.
// A new boneset starts with every new material and whenever the next face would
// bring the boneset past `boneset_size` distinct bones; a skin with no more bones
// than that gets one boneset of all bones per material run.
void build_bonesets(Mesh& mesh, std::uint32_t boneset_size);

}  // namespace st
