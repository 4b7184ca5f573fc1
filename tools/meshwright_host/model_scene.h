#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ostrelx/hostsdk/scene.h"

// Host scenes from model files, read through libassimp (OBJ, Collada, glTF, 3DS, X,
// SMD and the other formats it reads).
//
// Each model node becomes a host node with its world matrix; its meshes become one
// host mesh, its bones a Skin with an enabled Skin modifier. Faces keep their own
// material: a node whose meshes use several gets a material named after the node
// with those as its sub-materials. Texture coordinate set k becomes map channel
// k + 1 and the first vertex colour set map channel 0. Matrices go over whole, as
// row-vector matrices. The first animation becomes the nodes' sampled position and
// rotation keys, its quaternions turned into the host's convention.
namespace model {

// Throws std::runtime_error naming the file and the cause when it cannot be read.
// `files_read`, when given, gets the paths of the files the reader opened besides the
// model file: the files it names (an OBJ file's materials, a glTF file's buffers).
std::unique_ptr<hostsdk::Scene> read_scene_file(const std::filesystem::path& path,
                                                std::vector<std::string>* files_read = nullptr);

}  // namespace model
