// Real models that nobody here wrote, from Debian's assimp-testmodels, exported by the
// real host program and plug-in and read back through the engine's object-list loader.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ostrelx/scene/bones.h"
#include "ostrelx/scene/controller.h"
#include "ostrelx/scene/geometry.h"
#include "ostrelx/scene/material.h"
#include "ostrelx/scene/material_group.h"
#include "ostrelx/scene/model.h"
#include "ostrelx/scene/object3d.h"
#include "ostrelx/scene/persistent_object.h"
#include "ostrelx/scene/topology.h"
#include "scene/object_list_bytes.h"
#include "support/cli_harness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunResult;

const fs::path models_folder(ASSIMP_MODELS);

enum Kind : unsigned { static_mesh = 0, skinned = 1, animated = 2 };

struct RealModel {
    // The model first, then the files it names, all from one folder of the collection.
    std::vector<const char*> files;
    unsigned kind;
    // For a model the host refuses: what its message says after the file name.
    const char* refusal = nullptr;
    // For a model whose export is written with errors in its summary: one of them.
    const char* summary_error = nullptr;
};

const RealModel real_models[] = {
    {{"OBJ/spider.obj", "OBJ/spider.mtl"}, static_mesh},
    // Its root node scales: the file is written, its summary reports the error.
    {{"Collada/duck.dae"}, static_mesh, nullptr, "Node VisualSceneNode has a scaling transform"},
    {{"Collada/box_nested_animation.dae"}, skinned | animated},
    {{"Collada/anims_with_full_rotations_between_keys.DAE"}, animated},
    {{"3DS/RotatingCube.3DS"}, animated},
    {{"3DS/TargetCameraAnim.3ds"}, animated},
    {{"X/BCN_Epileptic.X"}, skinned | animated},
    // A reference pose: its one frame of animation is packed away as constant.
    {{"SMD/holy_grailref.smd"}, skinned},
    {{"MD5/SimpleCube.md5mesh"}, skinned},
    {{"PLY/cube.ply"}, static_mesh},
    {{"STL/Spider_binary.stl"}, static_mesh},
    {{"glTF2/simple_skin/simple_skin.gltf"}, skinned | animated},
    {{"glTF2/BoxTextured-glTF/BoxTextured.gltf", "glTF2/BoxTextured-glTF/BoxTextured0.bin"}, static_mesh},
    {{"MS3D/jeep1.ms3d"}, static_mesh},
    {{"IQM/mrfixit.iqm"}, static_mesh},
    // Outside input that the reader lets through: a material that is not defined, a
    // triangle whose index lies past its vertices (dropped), positions at infinity.
    {{"invalid/malformed2.obj"}, static_mesh},
    {{"glTF2/IndexOutOfRange/IndexOutOfRange.gltf", "glTF2/IndexOutOfRange/IndexOutOfRange.bin"}, static_mesh},
    {{"glTF2/BoxWithInfinites-glTF-Binary/BoxWithInfinites.glb"}, static_mesh},
    {{"invalid/empty.obj"}, static_mesh, ": OBJ-file is too small"},
    // Its mesh names four bones, but its frames hold only two of them.
    {{"X/anim_test.x"}, skinned | animated, ": the bone joint3 is not a node of the model"},
    // A matrix that assimp's own reader does not take.
    {{"Collada/library_animation_clips.dae"}, animated, ": Cannot parse string"},
};

// What kinds of objects a model file holds.
struct Census {
    int nodes = 0;  // Object3D and every class derived from it
    int models = 0;
    int geometries = 0;
    int topologies = 0;
    int material_groups = 0;
    int materials = 0;
    int skin_bones = 0;
    int controllers = 0;
};

Census take_census(const ost::PersistentObjectList& list) {
    Census census;
    for (const auto& object : list.objects()) {
        const ost::PersistentObject* p = object.get();
        census.nodes += dynamic_cast<const ost::Object3D*>(p) != nullptr;
        census.models += dynamic_cast<const ost::Model*>(p) != nullptr;
        census.geometries += dynamic_cast<const ost::Geometry*>(p) != nullptr;
        census.topologies += dynamic_cast<const ost::Topology*>(p) != nullptr;
        census.material_groups += dynamic_cast<const ost::MaterialGroup*>(p) != nullptr;
        census.materials += dynamic_cast<const ost::Material*>(p) != nullptr;
        census.skin_bones += dynamic_cast<const ost::SkinBones*>(p) != nullptr;
        census.controllers += dynamic_cast<const ost::Controller*>(p) != nullptr;
    }
    return census;
}

// Reads a model file as the engine does; throws ObjectListError when it is damaged.
ost::PersistentObjectList load_model_file(const fs::path& path) {
    return ost::test::load(test_support::read_file(path));
}

// One export of a model copied into a folder of its own, with the settings there too.
class ModelExport {
public:
    explicit ModelExport(const RealModel& model) {
        for (const char* file : model.files) fs::copy_file(models_folder / file, folder / fs::path(file).filename());
        model_name_ = fs::path(model.files.front()).filename().string();
    }

    RunResult run(const std::string& output) const {
        test_support::RunOptions options;
        options.working_directory = folder.path();
        options.environment.emplace_back("MESHWRIGHT_SETTINGS_ROOT", (folder / "settings").string());
        options.timeout = std::chrono::seconds(60);
        return test_support::run_program(MESHWRIGHT_HOST_PROGRAM, {model_name_, output}, options);
    }

    test_support::TempDir folder;

private:
    std::string model_name_;
};

// The summary's text, as the progress dialog's summary field shows it.
std::string summary_of(const RunResult& result) {
    const std::string field = "1021 edit \"";
    const std::size_t start = result.standard_output.find(field);
    if (start == std::string::npos) return {};
    return result.standard_output.substr(start, result.standard_output.find('\n', start) - start);
}

bool assimp_models_installed() { return fs::exists(models_folder / "OBJ/spider.obj"); }

TEST(RealModels, EachExportsToAModelFileThatLoadsOrFailsWithItsReason) {
    if (!assimp_models_installed()) GTEST_SKIP() << "assimp-testmodels is not installed (scripts/setup.sh installs it)";
    for (const RealModel& model : real_models) {
        SCOPED_TRACE(model.files.front());
        ModelExport run(model);
        const RunResult result = run.run("model");
        if (result.signal_number != 0 || result.timed_out) {
            ADD_FAILURE() << (result.timed_out ? "the host hung and was killed"
                                               : "the host ended by signal " + std::to_string(result.signal_number))
                          << "\n" << result.standard_error;
            continue;
        }

        if (model.refusal) {
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_NE(result.standard_error.find(model.refusal), std::string::npos) << result.standard_error;
            EXPECT_FALSE(fs::exists(run.folder / "model.ostrel"));
            continue;
        }
        const std::string summary = summary_of(result);
        ASSERT_EQ(result.exit_code, model.summary_error ? 1 : 0) << result.standard_error << summary;
        if (model.summary_error) {
            EXPECT_NE(summary.find("EXPORT ABORTED!"), std::string::npos) << summary;
            EXPECT_NE(summary.find(model.summary_error), std::string::npos) << summary;
        }
        EXPECT_NE(result.standard_output.find("1023 static \"Export Done\""), std::string::npos);
        ASSERT_TRUE(fs::exists(run.folder / "model.ostrel")) << summary;

        Census census;
        try {
            census = take_census(load_model_file(run.folder / "model.ostrel"));
        } catch (const std::exception& failure) {
            ADD_FAILURE() << "the model file does not load: " << failure.what();
            continue;
        }
        EXPECT_GE(census.models, 1) << summary;
        EXPECT_GE(census.nodes, census.models);
        EXPECT_EQ(census.geometries, census.models);
        EXPECT_EQ(census.topologies, census.models);
        // Every file holds the default group and material besides the model's own.
        EXPECT_GE(census.material_groups, 2);
        EXPECT_GE(census.materials, 2);
        EXPECT_EQ(census.skin_bones > 0, (model.kind & skinned) != 0) << census.skin_bones << " skins";
        if (model.kind & animated) {
            EXPECT_GT(census.controllers, 0) << summary;
        }
    }
}

// A model mesh whose faces use two materials reaches the host as one node with one
// material, so the node gets a material of its own with the two as sub-materials:
// each face keeps its material in the model file.
TEST(RealModels, FacesOfOneMeshKeepTheirOwnMaterials) {
    test_support::TempDir folder;
    folder.write_file("panel.mtl", "newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\n");
    folder.write_file("panel.obj",
                      "mtllib panel.mtl\no panel\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                      "usemtl red\nf 1 2 3\nusemtl blue\nf 1 3 4\n");
    test_support::RunOptions options;
    options.working_directory = folder.path();
    options.environment.emplace_back("MESHWRIGHT_SETTINGS_ROOT", (folder / "settings").string());
    const RunResult result = test_support::run_program(MESHWRIGHT_HOST_PROGRAM, {"panel.obj", "panel"}, options);
    ASSERT_EQ(result.exit_code, 0) << result.standard_error;
    EXPECT_EQ(result.standard_output.find("Unable to find material"), std::string::npos) << summary_of(result);

    const ost::PersistentObjectList list = load_model_file(folder / "panel.ostrel");
    const ost::Model* panel = nullptr;
    for (const auto& object : list.objects())
        if (object->name == ost::Symbol("panel")) panel = dynamic_cast<const ost::Model*>(object.get());
    ASSERT_NE(panel, nullptr);
    std::set<std::string> materials;
    for (const ost::Material* material : panel->materials) materials.insert(material->name.text());
    EXPECT_EQ(materials, (std::set<std::string>{"red", "blue"}));
}

// Two processes exporting one model write the same bytes: nothing in the file may
// depend on where things were allocated or on the order of a hash table.
TEST(RealModels, ExportingTwiceGivesTheSameBytes) {
    if (!assimp_models_installed()) GTEST_SKIP() << "assimp-testmodels is not installed (scripts/setup.sh installs it)";
    const RealModel models[] = {
        {{"X/BCN_Epileptic.X"}, skinned | animated},
        {{"OBJ/spider.obj", "OBJ/spider.mtl"}, static_mesh},
    };
    for (const RealModel& model : models) {
        SCOPED_TRACE(model.files.front());
        ModelExport run(model);
        ASSERT_EQ(run.run("first").exit_code, 0);
        ASSERT_EQ(run.run("second").exit_code, 0);
        const std::string first = run.folder.read_file("first.ostrel");
        EXPECT_GT(first.size(), 0u);
        EXPECT_TRUE(first == run.folder.read_file("second.ostrel"));
    }
}

}  // namespace
