#include "model_scene.h"

#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
#include <assimp/DefaultIOSystem.h>
#include <assimp/Importer.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ostrelx/platform/large_stack.h"
#include "ostrelx/utility/string_helpers.h"

namespace model {

namespace {

// The model's column-vector matrix as the host's row-vector one.
hostsdk::Matrix3 to_matrix3(const aiMatrix4x4& m) {
    return hostsdk::Matrix3(hostsdk::Point3{m.a1, m.b1, m.c1}, hostsdk::Point3{m.a2, m.b2, m.c2},
                            hostsdk::Point3{m.a3, m.b3, m.c3}, hostsdk::Point3{m.a4, m.b4, m.c4});
}

hostsdk::Point3 to_point(const aiVector3D& v) { return hostsdk::Point3{v.x, v.y, v.z}; }

// A rotation of the usual convention as the host's quaternion of the same rotation:
// the host turns the other way round, so the scalar part changes sign.
hostsdk::Quat to_host_quat(const aiQuaternion& q) { return hostsdk::Quat{q.x, q.y, q.z, -q.w}; }

// An animation time as a host tick, the nearest one inside the tick range.
hostsdk::TimeValue to_tick(double model_ticks, double ticks_per_second) {
    const double ticks = std::round(model_ticks / ticks_per_second * hostsdk::ticks_per_second);
    constexpr double lowest = std::numeric_limits<hostsdk::TimeValue>::min();
    constexpr double highest = std::numeric_limits<hostsdk::TimeValue>::max();
    return static_cast<hostsdk::TimeValue>(std::clamp(std::isnan(ticks) ? 0.0 : ticks, lowest, highest));
}

int to_out_of_range(aiAnimBehaviour behaviour) {
    return behaviour == aiAnimBehaviour_REPEAT ? hostsdk::out_of_range_loop : hostsdk::out_of_range_constant;
}

class Feeder {
public:
    Feeder(const aiScene& model, const std::filesystem::path& path) : model_(model), path_(path) {}

    std::unique_ptr<hostsdk::Scene> feed();

private:
    void add_tree(const aiNode& root);
    hostsdk::Node& add_node(const aiNode& source, hostsdk::Node* parent, const aiMatrix4x4& world);
    void add_meshes(const aiNode& source, hostsdk::Node& node);
    std::vector<hostsdk::Material*> assign_materials(const aiNode& source, hostsdk::Node& node);
    void add_bones(const aiMesh& source, std::uint32_t first_vertex, hostsdk::IGameObject& object,
                   const hostsdk::Matrix3& mesh_world);
    void add_animation(const aiAnimation& animation);

    const aiScene& model_;
    const std::filesystem::path& path_;
    std::unique_ptr<hostsdk::Scene> scene_;
    std::vector<hostsdk::Material*> materials_;
    // Meshes are filled once every node exists, as bones may come later in the tree.
    std::vector<std::pair<const aiNode*, hostsdk::Node*>> mesh_nodes_;
};

std::unique_ptr<hostsdk::Scene> Feeder::feed() {
    scene_ = std::make_unique<hostsdk::Scene>();
    scene_->file_path = path_.string();
    for (unsigned i = 0; i < model_.mNumMaterials; ++i) {
        aiString name;
        if (model_.mMaterials[i]->Get(AI_MATKEY_NAME, name) != AI_SUCCESS || name.length == 0)
            name.Set("material " + std::to_string(i));
        materials_.push_back(&scene_->add_material(name.C_Str(), true));
    }
    if (model_.mRootNode) add_tree(*model_.mRootNode);
    for (auto& [source, node] : mesh_nodes_) add_meshes(*source, *node);
    // The host plays one animation: the model's first.
    if (model_.mNumAnimations > 0 && model_.mAnimations[0]) add_animation(*model_.mAnimations[0]);
    return std::move(scene_);
}

// Each animated node gets its keys as the host's sampled keys, in the parent's space;
// scaling keys have no place there. The scene's range becomes the animation's.
void Feeder::add_animation(const aiAnimation& animation) {
    // Files that give no rate count 25 ticks a second, as assimp's own viewer does.
    const double rate = animation.mTicksPerSecond > 0 ? animation.mTicksPerSecond : 25.0;
    if (animation.mDuration > 0) scene_->end_time = to_tick(animation.mDuration, rate);
    for (unsigned c = 0; c < animation.mNumChannels; ++c) {
        const aiNodeAnim& channel = *animation.mChannels[c];
        hostsdk::Node* node = scene_->find_node(channel.mNodeName.C_Str());
        if (!node) continue;
        hostsdk::IGameControl& control = *node->igame_control;
        for (unsigned k = 0; k < channel.mNumPositionKeys; ++k)
            control.position_keys.push_back(
                {to_tick(channel.mPositionKeys[k].mTime, rate), to_point(channel.mPositionKeys[k].mValue)});
        for (unsigned k = 0; k < channel.mNumRotationKeys; ++k)
            control.rotation_keys.push_back(
                {to_tick(channel.mRotationKeys[k].mTime, rate), to_host_quat(channel.mRotationKeys[k].mValue)});
        for (hostsdk::Control* controller : {control.position_controller.get(), control.rotation_controller.get()}) {
            controller->before_range = to_out_of_range(channel.mPreState);
            controller->after_range = to_out_of_range(channel.mPostState);
        }
    }
}

// Every node of the model's tree, each after its parent and before its next sibling,
// walked without recursion: a chain of nodes is as deep as the file is long.
void Feeder::add_tree(const aiNode& root) {
    struct Pending {
        const aiNode* source;
        hostsdk::Node* parent;
        aiMatrix4x4 parent_world;
    };
    std::vector<Pending> pending{{&root, nullptr, aiMatrix4x4()}};
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        const aiMatrix4x4 world = next.parent_world * next.source->mTransformation;
        hostsdk::Node& node = add_node(*next.source, next.parent, world);
        // The first child on top, to be taken next.
        for (unsigned i = next.source->mNumChildren; i-- > 0;)
            pending.push_back({next.source->mChildren[i], &node, world});
    }
}

hostsdk::Node& Feeder::add_node(const aiNode& source, hostsdk::Node* parent, const aiMatrix4x4& world) {
    std::string name = source.mName.C_Str();
    if (name.empty()) name = "node " + std::to_string(scene_->GetTotalNodeCount() + 1);
    hostsdk::Node& node = scene_->add_node(name, parent);
    node.world_tm = to_matrix3(world);
    if (source.mNumMeshes > 0)
        mesh_nodes_.emplace_back(&source, &node);
    else
        node.object() = std::make_unique<hostsdk::IGameObject>(hostsdk::IGameObject::helper);
    return node;
}

// A host node has one material, and its faces pick sub-materials of it. A node whose
// meshes use one material gets that one. One whose meshes use several gets a material
// of its own, named after the node, with a sub-material of each material's name in
// the order the meshes first use them; faces then name those sub-materials, so each
// face keeps its own material in the export. Returns the material of each mesh.
std::vector<hostsdk::Material*> Feeder::assign_materials(const aiNode& source, hostsdk::Node& node) {
    std::vector<hostsdk::Material*> of_part;
    std::vector<hostsdk::Material*> used;
    // A model can give each of thousands of parts a material of its own.
    std::unordered_set<const hostsdk::Material*> seen;
    for (unsigned m = 0; m < source.mNumMeshes; ++m) {
        const unsigned index = model_.mMeshes[source.mMeshes[m]]->mMaterialIndex;
        hostsdk::Material* material = index < materials_.size() ? materials_[index] : nullptr;
        of_part.push_back(material);
        if (material && seen.insert(material).second) used.push_back(material);
    }
    if (used.size() <= 1) {
        node.material = used.empty() ? nullptr : used.front();
        return of_part;
    }
    hostsdk::Material& multi = scene_->add_material(std::string(node.GetName()) + " materials", true);
    std::map<hostsdk::Material*, hostsdk::Material*> sub_material_of;
    for (hostsdk::Material* material : used) {
        hostsdk::Material& sub = scene_->add_material(material->GetName(), false);
        multi.add_sub_material(&sub);
        sub_material_of[material] = &sub;
    }
    node.material = &multi;
    for (hostsdk::Material*& material : of_part)
        if (material) material = sub_material_of.at(material);
    return of_part;
}

void Feeder::add_meshes(const aiNode& source, hostsdk::Node& node) {
    node.object() = std::make_unique<hostsdk::IGameObject>(hostsdk::IGameObject::mesh_kind);
    hostsdk::IGameObject& object = *node.object();
    hostsdk::Mesh& mesh = object.make_mesh();
    const std::vector<hostsdk::Material*> part_materials = assign_materials(source, node);
    // Sized once: a large model's arrays would otherwise be copied as they grow.
    std::size_t vertices = 0, faces = 0;
    for (unsigned m = 0; m < source.mNumMeshes; ++m) {
        vertices += model_.mMeshes[source.mMeshes[m]]->mNumVertices;
        faces += model_.mMeshes[source.mMeshes[m]]->mNumFaces;
    }
    mesh.vertices.reserve(vertices);
    mesh.normals.reserve(vertices);
    mesh.faces.reserve(faces);
    for (unsigned m = 0; m < source.mNumMeshes; ++m) {
        const aiMesh& part = *model_.mMeshes[source.mMeshes[m]];
        const auto first = static_cast<std::uint32_t>(mesh.vertices.size());
        hostsdk::Material* material = part_materials[m];
        for (unsigned v = 0; v < part.mNumVertices; ++v) {
            mesh.vertices.push_back(to_point(part.mVertices[v]));
            mesh.normals.push_back(part.mNormals ? to_point(part.mNormals[v]) : hostsdk::Point3{0, 0, 1});
            if (part.mTangents && part.mBitangents) {
                mesh.tangents.push_back(to_point(part.mTangents[v]));
                mesh.binormals.push_back(to_point(part.mBitangents[v]));
            }
        }
        const auto add_map = [&](int number, auto&& value_of) {
            hostsdk::MapChannel& channel = mesh.add_map_channel(number);
            channel.vertices.reserve(vertices);
            // Earlier parts without this channel get zeros, so indices stay aligned.
            channel.vertices.resize(first);
            for (unsigned v = 0; v < part.mNumVertices; ++v) channel.vertices.push_back(value_of(v));
        };
        for (unsigned set = 0; set < AI_MAX_NUMBER_OF_TEXTURECOORDS; ++set)
            if (part.mTextureCoords[set])
                add_map(static_cast<int>(set) + 1, [&](unsigned v) { return to_point(part.mTextureCoords[set][v]); });
        if (part.mColors[0])
            add_map(0, [&](unsigned v) {
                const aiColor4D& c = part.mColors[0][v];
                return hostsdk::Point3{c.r, c.g, c.b};
            });
        for (auto& channel : mesh.map_channels) channel.vertices.resize(mesh.vertices.size());
        const std::size_t first_face = mesh.faces.size();
        for (unsigned f = 0; f < part.mNumFaces; ++f) {
            const aiFace& source_face = part.mFaces[f];
            if (source_face.mNumIndices != 3) continue;
            hostsdk::MeshFace face;
            for (int corner = 0; corner < 3; ++corner) face.vert[corner] = first + source_face.mIndices[corner];
            face.norm = face.vert;
            face.material = material;
            face.smoothing_group = 1;
            mesh.faces.push_back(face);
        }
        // Every channel the mesh has by now indexes this part's faces by their
        // vertices; faces of earlier parts without the channel keep zeros there.
        for (const auto& channel : mesh.map_channels) {
            std::vector<hostsdk::IndexTriple>& triples = mesh.map_face_triples(channel.number);
            triples.reserve(faces);
            triples.resize(first_face);
            for (std::size_t f = first_face; f < mesh.faces.size(); ++f) triples.push_back(mesh.faces[f].vert);
        }
        if (part.mNumBones > 0) add_bones(part, first, object, node.world_tm);
    }
    // Parts without tangents leave none: the host then derives them for every normal.
    if (mesh.tangents.size() != mesh.normals.size()) {
        mesh.tangents.clear();
        mesh.binormals.clear();
    }
    if (object.GetIGameSkin()) {
        object.GetIGameSkin()->vertices.resize(mesh.vertices.size());
        node.modifiers.push_back(&scene_->add_modifier(hostsdk::skin_modifier_class, true));
    }
}

void Feeder::add_bones(const aiMesh& source, std::uint32_t first_vertex, hostsdk::IGameObject& object,
                       const hostsdk::Matrix3& mesh_world) {
    hostsdk::Skin& skin = object.make_skin();
    skin.initial_skin_tm = mesh_world;
    for (unsigned b = 0; b < source.mNumBones; ++b) {
        const aiBone& bone = *source.mBones[b];
        hostsdk::Node* bone_node = scene_->find_node(bone.mName.C_Str());
        if (!bone_node)
            throw std::runtime_error(path_.string() + ": the bone " + bone.mName.C_Str() + " is not a node of the model");
        // The offset matrix takes the mesh's bind space into the bone's; the bone's
        // binding is the one that gives that offset back from the mesh's binding.
        skin.initial_bone_tms[bone_node] = to_matrix3(bone.mOffsetMatrix).Inverse() * mesh_world;
        for (unsigned w = 0; w < bone.mNumWeights; ++w) {
            const std::size_t vertex = first_vertex + bone.mWeights[w].mVertexId;
            if (skin.vertices.size() <= vertex) skin.vertices.resize(vertex + 1);
            skin.vertices[vertex].push_back(hostsdk::Skin::Influence{bone_node, bone.mWeights[w].mWeight});
        }
    }
}

// The reader's own file access, noting every file it opens besides the model file:
// the files the model names (an OBJ file's materials, a glTF file's buffers). The
// model file itself, which the reader opens several times, is passed over without
// taking memory: a small block taken amid the reader's large ones would stay there
// after them, and the heap would grow past it.
class NotingFileSystem : public Assimp::DefaultIOSystem {
public:
    NotingFileSystem(const std::string& model_file, std::vector<std::string>& files_read)
        : model_file_(model_file), files_read_(files_read) {}

    using DefaultIOSystem::Open;

    Assimp::IOStream* Open(const char* file, const char* mode) override {
        Assimp::IOStream* const stream = DefaultIOSystem::Open(file, mode);
        if (stream && file != model_file_ &&
            std::find(files_read_.begin(), files_read_.end(), file) == files_read_.end())
            files_read_.emplace_back(file);
        return stream;
    }

private:
    const std::string& model_file_;
    std::vector<std::string>& files_read_;
};

// The reader's model lives and goes here, with its importer.
std::unique_ptr<hostsdk::Scene> import_scene(const std::filesystem::path& path, std::vector<std::string>& files_read) {
    Assimp::Importer importer;
    const std::string model_file = path.string();
    // The importer owns its file access and deletes it.
    importer.SetIOHandler(std::make_unique<NotingFileSystem>(model_file, files_read).release());
    const aiScene* model =
        importer.ReadFile(model_file, aiProcess_Triangulate | aiProcess_SortByPType | aiProcess_ValidateDataStructure);
    if (!model) throw std::runtime_error("Cannot read the model " + model_file + ": " + importer.GetErrorString());
    return Feeder(*model, path).feed();
}

// The model reader recurses once per level of the model's node tree, several times
// over: reading, checking and freeing it. A Collada chain takes some 1.3 KiB of stack
// a level, so this room takes a tree of 800,000 levels, far beyond the deepest scene
// the exporter takes, and costs only the memory a model uses of it.
constexpr std::size_t reader_stack_size = std::size_t{1} << 30;

// Under an address-space limit, which counts the whole stack, the stack holds what the
// model can need. A level of nesting takes bytes of the file, so the file's size
// bounds the depth. Measured over chains of nested levels in the formats the reader
// takes, a byte of the file takes at most 98 bytes of stack (Collada with nothing but
// "<node>" and "</node>": 13 bytes and 1.27 KiB a level; text FBX 88, AC3D 59, X 27,
// glTF 24, and no real model of assimp's test set more than this bound gives); one of
// markup written by a program takes some 33 (Collada with a name and an id a level).
constexpr std::uintmax_t reader_stack_per_file_byte = 128;
// The reader's own frames, whatever the file.
constexpr std::uintmax_t reader_stack_base = std::uintmax_t{1} << 20;
// The room a model needs beside the stack while it is read, at the least: a Collada
// file flat as a grid takes 8 times its size on the heap, a chain of levels more.
constexpr std::uintmax_t reader_heap_per_file_byte = 16;

// Formats whose files nest nothing deeper than a level or two: their reading recurses
// no deeper for a larger file.
bool nests_nothing(const std::filesystem::path& path) {
    const std::string extension = ost::lower_case(path.extension().string());
    return extension == ".obj" || extension == ".ply" || extension == ".stl";
}

// Whether a zip archive ends the file, found as the reader's unzip finds one: by the
// record that closes the archive's directory (the signature "PK\5\6", 18 bytes and a
// comment of up to 65,535 bytes), looked for from the end of the file. What stands
// before the archive is not looked at, as the reader does not: a program that
// unpacks the archive (a self-extracting archive), the marker "PK00" of an archive
// made to be split, or nothing. A large archive (zip64) is found as well by the
// locator of its own directory, "PK\6\7", which stands before that record.
bool ends_in_zip_archive(std::istream& file) {
    constexpr std::size_t end_record_size = 22;
    constexpr std::size_t longest_comment = 65'535;
    constexpr std::string_view end_record_signature = "PK\x05\x06";
    constexpr std::string_view zip64_locator_signature = "PK\x06\x07";
    file.clear();
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < static_cast<std::streamoff>(end_record_size)) return false;
    const auto tail = static_cast<std::size_t>(
        std::min(size, static_cast<std::streamoff>(end_record_size + longest_comment)));
    std::string bytes(tail, '\0');
    file.seekg(size - static_cast<std::streamoff>(tail));
    file.read(bytes.data(), static_cast<std::streamsize>(tail));
    if (file.gcount() != static_cast<std::streamsize>(tail)) return false;
    // A signature counts only with room for its record behind it.
    const std::string_view searched =
        std::string_view(bytes).substr(0, tail - (end_record_size - end_record_signature.size()));
    return searched.find(end_record_signature) != std::string_view::npos ||
           searched.find(zip64_locator_signature) != std::string_view::npos;
}

// Whether the reader unpacks the file before it reads it: its size then bounds nothing
// of what it reads. The reader unpacks zip archives (a .zae, .3mf, .pk3 or .ifczip is
// one) wherever they start in the file, gzip files (a packed .blend), X files whose
// header says "tzip" or "bzip", XGL files named .zgl (zlib, whatever they hold) and
// its own binary dumps whose header says they are compressed. A binary FBX file
// deflates only its arrays, which nest nothing.
bool is_packed(const std::filesystem::path& path) {
    if (ost::lower_case(path.extension().string()) == ".zgl") return true;
    std::ifstream file(path, std::ios::binary);
    std::array<char, 64> head{};
    file.read(head.data(), head.size());
    const std::string_view start(head.data(), static_cast<std::size_t>(file.gcount()));
    constexpr std::string_view binary_dump = "ASSIMP.binary-dump.";
    // The dump's header: its signature, four words of version and flags, a 16-bit
    // "shortened" flag and at 62 the 16-bit "compressed" flag.
    constexpr std::size_t dump_compressed_flag = 62;
    const bool compressed_dump = start.starts_with(binary_dump) && start.size() >= dump_compressed_flag + 2 &&
                                 (start[dump_compressed_flag] != 0 || start[dump_compressed_flag + 1] != 0);
    // An X file's header: "xof ", the version, then the format at 8.
    const bool compressed_x = start.starts_with("xof ") && start.size() >= 12 &&
                              (start.substr(8, 4) == "tzip" || start.substr(8, 4) == "bzip");
    return start.starts_with("\x1f\x8b") || compressed_x || compressed_dump || ends_in_zip_archive(file);
}

// The stack the reader is given for `path`; it may read the file a second time.
ost::platform::StackRequest reader_stack_for(const std::filesystem::path& path) {
    // A file of no known size may need all the stack, and leaves it only a share of
    // the room.
    ost::platform::StackRequest request{reader_stack_size, reader_stack_size,
                                        std::numeric_limits<std::size_t>::max(), true};
    std::error_code error;
    const std::uintmax_t file_size = std::min<std::uintmax_t>(std::filesystem::file_size(path, error), reader_stack_size);
    if (error) return request;
    request.room_beside = static_cast<std::size_t>(file_size * reader_heap_per_file_byte);
    if (nests_nothing(path)) {
        request.most_used = 0;
    } else if (!is_packed(path)) {
        request.most_used = static_cast<std::size_t>(
            std::min<std::uintmax_t>(reader_stack_size, reader_stack_base + file_size * reader_stack_per_file_byte));
    }
    return request;
}

}  // namespace

std::unique_ptr<hostsdk::Scene> read_scene_file(const std::filesystem::path& path, std::vector<std::string>* files_read) {
    std::unique_ptr<hostsdk::Scene> scene;
    std::vector<std::string> files;
    // Where a stack beyond a share of an address-space limit's room left the reader too
    // little memory, it reads the file again with the share: a failed reading leaves
    // nothing behind, and a file that cannot be read fails again.
    ost::platform::run_on_large_stack(reader_stack_for(path), [&] { scene = import_scene(path, files); });
    if (files_read) *files_read = std::move(files);
    return scene;
}

}  // namespace model
