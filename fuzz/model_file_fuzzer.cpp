// Model files, which meshwright_host reads through libassimp into a host scene (the
// reader finds the format from the bytes). Any bytes are read or refused with an
// error; a scene that is read must be one the host could have given: every face
// index inside its mesh's vertices, normals and map channels, a face material that
// is its node's material or one of that material's sub-materials, and a skin with
// one entry per vertex and a bone for every influence.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "model_scene.h"

namespace {

void check_indices(const hostsdk::IndexTriple& indices, std::size_t size, const char* what) {
    for (std::uint32_t index : indices)
        if (index >= size) fuzz::fail(std::string("a face names a ") + what + " past the end");
}

bool may_use(const hostsdk::Node& node, const hostsdk::Material* material) {
    if (!material || material == node.material) return true;
    if (!node.material) return false;
    for (int i = 0; i < node.material->NumSubMaterials(); ++i)
        if (node.material->GetSubMaterial(i) == material) return true;
    return false;
}

void check_mesh(const hostsdk::Node& node, const hostsdk::Mesh& mesh) {
    for (const hostsdk::MeshFace& face : mesh.faces) {
        check_indices(face.vert, mesh.vertices.size(), "vertex");
        check_indices(face.norm, mesh.normals.size(), "normal");
        if (!may_use(node, face.material)) fuzz::fail("a face's material is not among its node's");
    }
    for (const hostsdk::MapFaces& list : mesh.map_face_lists()) {
        const hostsdk::MapChannel* channel = mesh.map_channel(list.number);
        if (!channel) fuzz::fail("a face names a map channel the mesh lacks");
        if (list.triples.size() > mesh.faces.size()) fuzz::fail("a map channel names faces the mesh lacks");
        for (const hostsdk::IndexTriple& indices : list.triples)
            check_indices(indices, channel->vertices.size(), "map vertex");
    }
}

void check_skin(const hostsdk::Mesh& mesh, const hostsdk::Skin& skin) {
    if (skin.vertices.size() != mesh.vertices.size()) fuzz::fail("a skin's vertices differ from its mesh's");
    for (const auto& influences : skin.vertices)
        if (std::any_of(influences.begin(), influences.end(), [](const auto& i) { return i.bone == nullptr; }))
            fuzz::fail("a skin influence without a bone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path path = fuzz::scratch_folder() / "fuzzed.model";
    fuzz::write_bytes(path, fuzz::input(data, size));
    std::unique_ptr<hostsdk::Scene> scene;
    try {
        scene = model::read_scene_file(path);
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (const auto& node : scene->nodes()) {
        const hostsdk::IGameObject* object = node->object().get();
        if (!object || !object->mesh()) continue;
        check_mesh(*node, *object->mesh());
        if (object->GetIGameSkin()) check_skin(*object->mesh(), *object->GetIGameSkin());
    }
    return 0;
}
