/*
 * Tests Model: the layout of its saved record, loading with reference and range checks, cloning
 * and remapping references, naming and combining atoms, frustum and occluder culling, rendering
 * with depths and templates, keeping the skin palette current, rebinding materials, and its Lua
 * methods. SkinnedCrate builds a whole saved object graph whose ids are fixed by the order of
 * adding to the list. Tests can therefore patch single words of the model's payload by their
 * distance from the end of the saved bytes and expect a given load error. RecordingQueue keeps
 * each atom's depth as it was at submission. ModelCulling's orthographic camera makes the frustum
 * a box, so sphere placements map directly to inside, crossing and outside.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lua/lua_test_state.h"
#include "object_list_bytes.h"
#include "ostrelx/scene/bones.h"
#include "ostrelx/scene/camera.h"
#include "ostrelx/scene/geometry.h"
#include "ostrelx/scene/geometry_producers.h"
#include "ostrelx/scene/light.h"
#include "ostrelx/scene/material.h"
#include "ostrelx/scene/material_group.h"
#include "ostrelx/scene/model.h"
#include "ostrelx/scene/model_lighting.h"
#include "ostrelx/scene/render_queue.h"
#include "ostrelx/scene/resource_notifier.h"
#include "ostrelx/scene/script_values.h"
#include "ostrelx/scene/shader_parameters.h"
#include "ostrelx/scene/topology.h"

namespace ost {
namespace {

// Keeps what each submission carried: the atom and its depth at that moment.
class RecordingQueue : public RenderQueue {
public:
    // A queue is sorted unless told otherwise.
    explicit RecordingQueue(bool sorted = true) : sorted_(sorted) {}
    // The model leaves atom depths as they are for a queue that reports unsorted.
    bool unsorted() const override { return !sorted_; }
    // The depth is copied at submission because the model writes into the same atom on each
    // render, and a later render would overwrite it.
    void submit(RenderAtom* atom) override { submitted.push_back({atom, atom->depth}); }

    struct Submission {
        RenderAtom* atom;
        float depth;
    };
    std::vector<Submission> submitted;

private:
    bool sorted_;
};

// A skinned crate as the exporter writes one: a quad's geometry and six indices with
// their producers, two materials in a group, a root with two bones and their skin,
// and a model of two atoms drawing with the materials in reverse order.
struct SkinnedCrate {
    // Owns every object once the constructor ends; the raw pointers below stay valid for as long
    // as the list does.
    PersistentObjectList list;
    Geometry* geometry;
    TopologyIP* index_producer;
    NormalManagingGP* vertex_producer;
    Material* wood;
    Material* iron;
    MaterialGroup* group;
    Object3D* root;
    Object3D* bone;
    SkinBones* skin;
    Model* model;

    // Each object is built in a unique_ptr and its raw pointer taken before the move into the
    // list, which then holds ownership.
    SkinnedCrate() {
        auto quad = std::make_unique<Geometry>();
        const std::vector<VertexChannel> format{{channel_types::float3, semantics::position}};
        quad->set_format(4, format);
        // The four corners of the unit square in z = 0, three floats each.
        const float positions[12] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
        std::memcpy(quad->channel_data(0).data(), positions, sizeof positions);
        auto triangles = std::make_unique<Topology>();
        // Two triangles that share the diagonal from vertex 0 to vertex 2.
        triangles->indices = {0, 1, 2, 0, 2, 3};
        triangles->index_count = 6;
        // One group byte per vertex.
        triangles->group_bytes.assign(4, 0);
        auto indices = std::make_unique<TopologyIP>();
        indices->set_topology(triangles.get());
        auto vertices = std::make_unique<NormalManagingGP>();
        vertices->set_geometry(quad.get());
        vertices->set_topology(triangles.get());

        auto wood_material = std::make_unique<Material>();
        wood_material->name = Symbol("Wood");
        auto iron_material = std::make_unique<Material>();
        iron_material->name = Symbol("Iron");
        auto materials = std::make_unique<MaterialGroup>(2);
        materials->set_material(0, wood_material.get());
        materials->set_material(1, iron_material.get());

        auto root_object = std::make_unique<Object3D>();
        root_object->name = Symbol("root");
        auto bone_object = std::make_unique<Object3D>();
        bone_object->name = Symbol("bone");
        // Linked under the root, the bone sits one unit up.
        bone_object->link(root_object.get());
        bone_object->set_local_position({0, 1, 0});
        auto skin_bones = std::make_unique<SkinBones>();
        skin_bones->set_bone_count(2);
        skin_bones->set_bone(0, root_object.get());
        skin_bones->set_bone(1, bone_object.get());
        skin_bones->root = root_object.get();
        // Boneset 0 holds bones 0 and 1; boneset 1 holds only bone 1.
        skin_bones->bonesets = {{0, 1}, {1}};

        auto crate = std::make_unique<Model>();
        crate->name = Symbol("Crate");
        for (std::uint32_t i = 0; i < 2; ++i) {
            RenderAtom atom;
            atom.atom_kind = atom_kinds::model;
            atom.primitive_kind = primitive_kinds::triangle_list;
            atom.vertex_sources = {vertices.get()};
            atom.index_source = indices.get();
            // Atom i covers one triangle: three indices from 3 * i, with first_vertex i. Atom 0
            // takes indices 0–2 and atom 1 takes 3–5.
            atom.first_vertex = i;
            atom.primitive_count = 1;
            atom.start_index = 3 * i;
            atom.vertex_count = 3;
            crate->atoms.push_back(atom);
        }
        // Atom 0 draws with group entry 1 (iron) and atom 1 with entry 0 (wood).
        crate->material_indices = {1, 0};
        crate->material_group = materials.get();
        crate->bones = skin_bones.get();
        crate->flags = Model::cast_shadows_flag | Model::second_node_flag;
        crate->bounds.min = {0, 0, 0};
        crate->bounds.max = {1, 1, 0};
        crate->bounds.radius = 0.75f;

        geometry = quad.get();
        index_producer = indices.get();
        vertex_producer = vertices.get();
        wood = wood_material.get();
        iron = iron_material.get();
        group = materials.get();
        root = root_object.get();
        bone = bone_object.get();
        skin = skin_bones.get();
        model = crate.get();
        // Ids follow the list order: geometry 1, topology 2, index producer 3, vertex
        // producer 4, wood 5, iron 6, group 7, root 8, bone 9, skin 10, model 11.
        list.add(std::move(quad));
        list.add(std::move(triangles));
        list.add(std::move(indices));
        list.add(std::move(vertices));
        list.add(std::move(wood_material));
        list.add(std::move(iron_material));
        list.add(std::move(materials));
        list.add(std::move(root_object));
        list.add(std::move(bone_object));
        list.add(std::move(skin_bones));
        list.add(std::move(crate));
    }
};

// The model's position in the list, counted from 0. A record's id is its position plus 1, so this
// is id 11.
constexpr std::size_t model_record = 10;

// The bytes of a saved crate with one word of the model's payload replaced; `from_end`
// counts bytes back from the payload's end (the crate's model is the last record).
std::string with_model_word(std::string bytes, std::size_t from_end, std::uint32_t value) {
    // Overwrites four bytes in place, in the host's byte order.
    std::memcpy(bytes.data() + bytes.size() - from_end, &value, 4);
    return bytes;
}

TEST(ModelTest, SavesItsAtomsAndReferencesAfterTheObjectPart) {
    SkinnedCrate crate;
    const std::string payload = test::payload_of(test::save(crate.list), model_record);
    using test::bits;
    const std::string expected_tail =
        test::le({primitive_kinds::triangle_list, 4, 3, 2,  // vertex producer, index producer, two atoms
                  1, 0, 1, 0, 3, 1,                          // atom 0 draws with material 1
                  1, 1, 1, 3, 3, 0,                          // atom 1 with material 0
                  7, 0, 3,                                   // group, no light set, flags
                  0, 0, 0, bits(1), bits(1), 0, bits(0.75f), 0,
                  10});  // the skin
    // Four leading words and twelve trailing words make 64 bytes, and each atom adds six words, 24
    // bytes.
    ASSERT_EQ(expected_tail.size(), 64u + 2 * 24u);
    ASSERT_GT(payload.size(), expected_tail.size());
    // Only the tail is compared; the bytes before it belong to the object part of the record.
    EXPECT_EQ(payload.substr(payload.size() - expected_tail.size()), expected_tail);
}

TEST(ModelTest, LoadsSharedSourcesAndSavesTheSameBytesWithFlagsCleared) {
    SkinnedCrate crate;
    crate.model->atoms[1].primitive_kind = 5;  // only atom 0's kind is saved
    const std::string first = test::save(crate.list);
    PersistentObjectList loaded = test::load(first);
    // Linking after the load clears the flags: all else comes back byte for byte.
    constexpr std::size_t flags_from_end = 40;
    EXPECT_EQ(test::save(loaded), with_model_word(first, flags_from_end, 0));

    // Lookups go by list position, which is id minus 1: 3 is the vertex producer (id 4), 2 the
    // index producer, 6 the group and 9 the skin.
    auto& model = dynamic_cast<Model&>(loaded[model_record]);
    ASSERT_EQ(model.atoms.size(), 2u);
    for (const RenderAtom& atom : model.atoms) {
        EXPECT_EQ(atom.primitive_kind, primitive_kinds::triangle_list);
        ASSERT_EQ(atom.vertex_sources.size(), 1u);
        EXPECT_EQ(atom.vertex_sources[0], &loaded[3]);
        EXPECT_EQ(atom.index_source, &loaded[2]);
    }
    EXPECT_EQ(model.flags, 0u);
    EXPECT_EQ(model.material_group, &loaded[6]);
    EXPECT_EQ(model.bones, &loaded[9]);
    EXPECT_EQ(model.light_set, nullptr);
    // The materials come from the group; each atom is bound to its own provider and named.
    ASSERT_EQ(model.materials.size(), 2u);
    // Materials follow each atom's index into the group. Atom 0 names entry 1, iron at position 5,
    // and atom 1 names entry 0, wood at position 4.
    EXPECT_EQ(model.materials[0], &loaded[5]);
    EXPECT_EQ(model.materials[1], &loaded[4]);
    ASSERT_EQ(model.shader_parameters.size(), 2u);
    EXPECT_EQ(model.atoms[1].parameters, &model.shader_parameters[1]);
    EXPECT_EQ(model.shader_parameters[1].material(), &loaded[4]);
    // The atom's name joins the model's name and its material's name.
    EXPECT_EQ(model.atoms[0].name_key, Symbol("Crate:Iron"));
    EXPECT_EQ(model.combined_atoms.size(), 2u);  // skinned: one per atom
}

TEST(ModelTest, RefusesToSaveWithoutAnAtomThatHasAVertexSource) {
    PersistentObjectList list;
    auto model = std::make_unique<Model>();
    model->name = Symbol("Hollow");
    list.add(std::move(model));
    // A model without atoms is refused, and so is one whose only atom has no vertex source.
    EXPECT_THROW(test::save(list), ErrorWithCStack);
    auto& hollow = dynamic_cast<Model&>(list[0]);
    hollow.atoms.emplace_back();
    EXPECT_THROW(test::save(list), ErrorWithCStack);
}

TEST(ModelTest, LoadRefusesBrokenReferencesAndAtomsCleanly) {
    SkinnedCrate crate;
    const std::string bytes = test::save(crate.list);
    // Words of the model's payload, counted back from its end: the tail of 48 bytes
    // after the atoms, the two atoms of 24 bytes, and the four words before them.
    constexpr std::size_t group = 48, atom1 = 48 + 24, count = 48 + 2 * 24 + 4, vertex_producer = count + 8;
    struct Case {
        const char* what;
        std::size_t from_end;
        std::uint32_t value;
        const char* message;
    };
    // Ids 4 and 7 are the vertex producer and the group, which are the wrong classes for a skin
    // and a vertex source. atom1 - 20 is atom 1's last word, its material index. atom1 - 12 is its
    // fourth word, which holds 3 for atom 1; putting 4 there runs its three indices to 6, past an
    // index source of 6. A count of 3 claims an atom the record does not hold.
    const Case cases[] = {
        {"group id no record has", group, 99, "reference to id 99"},
        {"bones id of the wrong class", 4, 4, "wrong class"},
        {"vertex producer id of the wrong class", vertex_producer, 7, "wrong class"},
        {"no material group", group, 0, "has no material group"},
        {"material index outside the group", atom1 - 20, 2, "names material 2 of a group of 2"},
        {"atom past the index source", atom1 - 12, 4, "reaches past its index source of 6 indices"},
        {"atom past the vertex source", atom1 - 16, 4, "reaches past its vertex source of 4 vertices"},
        {"more atoms than the record holds", count, 3, "more than its record holds"},
        {"no atoms", count, 0, "has no render atoms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            test::load(with_model_word(bytes, c.from_end, c.value));
            ADD_FAILURE() << "loaded";
        } catch (const ObjectListError& error) {
            // The message has to name the broken part; the rest of its text is free.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    // A model payload cut anywhere is refused: the record and the list are made to
    // end where the payload ends.
    const std::size_t payload_at = bytes.size() - test::payload_of(bytes, model_record).size();
    // Every cut from an empty payload up to one byte short of the whole payload.
    for (std::size_t cut = payload_at; cut < bytes.size(); ++cut) {
        std::string cut_bytes = bytes.substr(0, cut);
        const auto total = static_cast<std::uint32_t>(cut);
        const auto payload_size = static_cast<std::uint32_t>(cut - payload_at);
        // Offset 4 holds the list's total size, and the four bytes just before the payload hold
        // the payload's size. Both are rewritten to match the cut, so only the payload's contents
        // fall short.
        std::memcpy(cut_bytes.data() + 4, &total, 4);
        std::memcpy(cut_bytes.data() + payload_at - 4, &payload_size, 4);
        EXPECT_THROW(test::load(cut_bytes), ObjectListError) << cut;
    }
}

// The model's index producer may serve another topology than the one its vertex
// producer reads: its indices are checked against the vertices all the same.
TEST(ModelTest, LoadRefusesAnIndexPastTheVerticesOfAnyIndexSource) {
    SkinnedCrate crate;
    auto stray = std::make_unique<Topology>();
    // The last index, at position 5, lies far past the quad's 4 vertices.
    stray->indices = {0, 1, 2, 0, 2, 60000};
    stray->index_count = 6;
    auto stray_indices = std::make_unique<TopologyIP>();
    stray_indices->set_topology(stray.get());
    // Both atoms read the stray indices, while the vertex producer still reads the quad's
    // topology.
    for (RenderAtom& atom : crate.model->atoms) atom.index_source = stray_indices.get();
    crate.list.add(std::move(stray));
    crate.list.add(std::move(stray_indices));
    try {
        test::load(test::save(crate.list));
        ADD_FAILURE() << "loaded";
    } catch (const ObjectListError& error) {
        EXPECT_NE(std::string(error.what()).find("index 60000 at position 5, past the 4 vertices"), std::string::npos)
            << error.what();
    }
}

TEST(ModelTest, CloneSharesMaterialsAndRemapsSourcesAndBones) {
    SkinnedCrate crate;
    // Two providers, one per atom, so finalize binds each atom to its own.
    crate.model->shader_parameters.emplace_back(crate.model);
    crate.model->shader_parameters.emplace_back(crate.model);
    crate.model->finalize();
    crate.model->depth_override = 4.0f;
    crate.model->no_culling = true;
    auto copy_object = crate.model->clone();
    auto& copy = dynamic_cast<Model&>(*copy_object);
    EXPECT_EQ(copy.atoms.size(), 2u);
    // A clone starts with no combined atoms.
    EXPECT_TRUE(copy.combined_atoms.empty());
    ASSERT_EQ(copy.shader_parameters.size(), 2u);
    EXPECT_EQ(copy.shader_parameters[1].model, &copy);
    // Until bound, the atoms point at no provider rather than at the source's.
    for (const RenderAtom& atom : copy.atoms) EXPECT_EQ(atom.parameters, nullptr);
    // finalize binds the copy's atoms to the copy's own providers.
    copy.finalize();
    EXPECT_EQ(copy.atoms[1].parameters, &copy.shader_parameters[1]);
    // The material group is shared, not copied, and the depth override, the culling switch and the
    // flags carry over.
    EXPECT_EQ(copy.material_group, crate.group);
    EXPECT_EQ(copy.depth_override, 4.0f);
    EXPECT_TRUE(copy.no_culling);
    EXPECT_EQ(copy.flags, crate.model->flags);

    TextureSpaceGP other_producer;
    SkinBones other_skin;
    CloneMapping mapping;
    mapping.add(crate.vertex_producer, &other_producer);
    mapping.add(crate.skin, &other_skin);
    mapping.add(crate.root, crate.root);  // the copy stays under the same parent
    copy.resolve_references(mapping);
    EXPECT_EQ(copy.atoms[1].vertex_sources[0], &other_producer);
    EXPECT_EQ(copy.bones, &other_skin);
    // A source missing from the mapping stays as it was: the index producer is still the crate's.
    EXPECT_EQ(copy.atoms[1].index_source, crate.index_producer);

    // This mapping lacks both the skin and the root, so patching the references fails.
    auto unmapped = crate.model->clone();
    CloneMapping without_skin;
    without_skin.add(crate.vertex_producer, &other_producer);
    try {
        unmapped->resolve_references(without_skin);
        ADD_FAILURE() << "resolved";
    } catch (const ErrorWithCStack& error) {
        EXPECT_STREQ(error.what(), "[Ostrel:CloneMapping] Reference patching failed.");
    }
}

TEST(ModelTest, AtomNamesJoinPrefixModelAndMaterial) {
    Material wood;
    wood.name = Symbol("Wood");
    Model crate;
    crate.name = Symbol("Crate");
    // Parts are joined with ':', and the prefix comes first when set; a model with no name and no
    // material gets a fixed text.
    EXPECT_EQ(crate.make_atom_name(&wood), Symbol("Crate:Wood"));
    crate.name_prefix = Symbol("Level1");
    EXPECT_EQ(crate.make_atom_name(&wood), Symbol("Level1:Crate:Wood"));
    EXPECT_EQ(Model().make_atom_name(nullptr), Symbol("MODEL_WITHOUT_NAME"));
}

TEST(ModelTest, AnUnskinnedModelCombinesItsAtomsIntoOneOverTheWholeIndexSource) {
    Geometry geometry;
    const std::vector<VertexChannel> format{{channel_types::float3, semantics::position}};
    geometry.set_format(120, format);
    Topology topology;
    topology.indices.assign(300, 0);
    topology.index_count = 300;
    TopologyIP indices;
    indices.set_topology(&topology);
    NormalManagingGP vertices;
    vertices.set_geometry(&geometry);
    Model model;
    // Five atoms of 20 primitives each, starting at index 60 * i and vertex 7 * i.
    for (std::uint32_t i = 0; i < 5; ++i) {
        RenderAtom atom;
        atom.atom_kind = atom_kinds::model;
        atom.vertex_sources = {&vertices};
        atom.index_source = &indices;
        atom.first_vertex = 7 * i;
        atom.start_index = 60 * i;
        atom.primitive_count = 20;
        model.atoms.push_back(atom);
    }
    model.finalize();
    ASSERT_EQ(model.combined_atoms.size(), 1u);
    const RenderAtom& combined = model.combined_atoms[0];
    // The combined atom draws all 5 * 20 = 100 primitives from index 0 and spans all 120 vertices
    // of the source, not only the ranges the atoms touch.
    EXPECT_EQ(combined.primitive_count, 100u);
    EXPECT_EQ(combined.start_index, 0u);
    EXPECT_EQ(combined.first_vertex, 0u);
    EXPECT_EQ(combined.vertex_count, 120u);
    EXPECT_EQ(combined.index_source, &indices);

    // A model without atoms cannot be finalized.
    model.atoms.clear();
    EXPECT_THROW(model.finalize(), ErrorWithCStack);
}

// A camera at the origin looking down −z whose frustum is the box x, y in [−1, 1],
// z in [−100, −1].
class ModelCulling : public ::testing::Test {
protected:
    ModelCulling() {
        camera.set_projection_type(Symbol("orthographic"));
        camera.set_orthographic_screen(-1, 1, -1, 1);
        camera.near_range = 1;
        camera.far_range = 100;
        camera.apply_controllers();
        context.camera = &camera;
        // With a radius of 0.5, a centre up to 0.5 outside a plane still touches the frustum.
        model.bounds.radius = 0.5f;
        RenderAtom atom;
        atom.atom_kind = atom_kinds::model;
        // Two identical atoms, enough to count submissions.
        model.atoms.assign(2, atom);
    }

    void place(const Vector3& position) {
        model.set_local_position(position);
        model.update_world_transform();
    }

    RenderContext context{false};
    Camera camera;
    Model model;
};

TEST_F(ModelCulling, SubmitsWhatTouchesTheFrustumAndLeavesOutTheRest) {
    // At x = 1.3 the sphere reaches in to 0.8, inside the x = 1 plane, while from 1.6 it only
    // reaches 1.1. A centre at z = -0.6 reaches -1.1, past the near plane at -1, and one at -100.4
    // reaches -99.9, inside the far plane at -100.
    const struct {
        Vector3 position;
        bool drawn;
    } cases[] = {
        {{0, 0, -10}, true},      // inside
        {{1.3f, 0, -10}, true},   // crosses the x = 1 plane
        {{1.6f, 0, -10}, false},  // wholly beyond it
        {{0, -1.6f, -10}, false},
        {{0, 0, -0.6f}, true},    // crosses the near plane
        {{0, 0, 0}, false},       // wholly in front of it
        {{0, 0, -100.4f}, true},
        {{0, 0, -101}, false},
    };
    for (const auto& c : cases) {
        place(c.position);
        EXPECT_EQ(model.passes_culling(), c.drawn) << c.position;
    }
}

TEST_F(ModelCulling, OccludersHiddenAndUnculledModels) {
    place({0, 0, -10});
    // A volume whose planes all have the sphere behind them hides it; one plane in
    // front is enough to see it. A volume without planes hides everything.
    const std::vector<std::vector<std::array<float, 4>>> behind{{{0, 0, 1, 0}, {1, 0, 0, 5}}};
    const std::vector<std::vector<std::array<float, 4>>> partly{{{0, 0, 1, 0}, {1, 0, 0, -5}}};
    const std::vector<std::vector<std::array<float, 4>>> empty_volume{{}};
    context.occluders = &behind;
    EXPECT_FALSE(model.passes_culling());
    context.occluders = &partly;
    EXPECT_TRUE(model.passes_culling());
    context.occluders = &empty_volume;
    EXPECT_FALSE(model.passes_culling());
    context.occluders = nullptr;

    // A hidden model fails culling and submits nothing; no_culling submits both atoms even while
    // the model is hidden.
    model.set_visibility(false);
    EXPECT_FALSE(model.passes_culling());
    RecordingQueue queue;
    model.render(queue);
    EXPECT_TRUE(queue.submitted.empty());
    model.no_culling = true;
    model.render(queue);
    EXPECT_EQ(queue.submitted.size(), 2u);
}

TEST_F(ModelCulling, RendersItsAtomsWithTheViewDepthOrItsOverride) {
    place({0.5f, 0, -10});
    RecordingQueue sorted;
    model.render(sorted);
    ASSERT_EQ(sorted.submitted.size(), 2u);
    // Atoms are submitted in their stored order.
    EXPECT_EQ(sorted.submitted[0].atom, &model.atoms[0]);
    EXPECT_EQ(sorted.submitted[1].atom, &model.atoms[1]);
    // The camera looks down its -z axis; in view space forward is +z.
    for (const auto& submission : sorted.submitted) EXPECT_FLOAT_EQ(submission.depth, 10.0f);

    model.depth_override = 3.0f;
    RecordingQueue sorted_again;
    model.render(sorted_again);
    // The override replaces the measured depth, here checked on atom 1.
    EXPECT_EQ(sorted_again.submitted[1].depth, 3.0f);

    // An unsorted queue takes the atoms as they are.
    model.atoms[0].depth = 8.0f;
    // depth_from_view turns the override off, but the unsorted queue still receives atom 0 with
    // the depth set by hand.
    model.depth_override = Model::depth_from_view;
    RecordingQueue unsorted(false);
    model.render(unsorted);
    EXPECT_EQ(unsorted.submitted[0].depth, 8.0f);

    // Without a camera the model is not culled and has no depth to measure.
    context.camera = nullptr;
    // Placed far outside where the frustum would be, the model still draws.
    place({50, 50, 50});
    RecordingQueue no_camera;
    model.render(no_camera);
    ASSERT_EQ(no_camera.submitted.size(), 2u);
    EXPECT_EQ(no_camera.submitted[0].depth, 0.0f);
}

TEST(ModelTest, RenderingWithATemplateSubmitsTheCombinedAtoms) {
    SkinnedCrate crate;
    // With no providers, finalize still builds the combined atoms, one per atom because the model
    // is skinned.
    crate.model->shader_parameters.clear();
    crate.model->finalize();
    const RenderTemplate shadow{Symbol("Shadow")};
    RecordingQueue queue;
    // The combined atoms are submitted instead of the atoms, each carrying the given template.
    crate.model->render_with_template(queue, &shadow);
    ASSERT_EQ(queue.submitted.size(), 2u);
    EXPECT_EQ(queue.submitted[0].atom, &crate.model->combined_atoms[0]);
    EXPECT_EQ(crate.model->combined_atoms[1].render_template, &shadow);
}

TEST(ModelTest, RenderingKeepsTheSkinPaletteOnTheMovedBone) {
    SkinnedCrate crate;
    const std::string bytes = test::save(crate.list);
    // Saving and loading links the model to its skin the way a load does.
    PersistentObjectList loaded = test::load(bytes);
    auto& model = dynamic_cast<Model&>(loaded[model_record]);
    auto& skin = dynamic_cast<SkinBones&>(loaded[9]);
    auto& bone = dynamic_cast<Object3D&>(loaded[8]);
    RecordingQueue queue;
    model.render(queue);
    // The first render fills the palette; its version and bone 1's matrix are kept for comparison.
    const std::uint32_t version = skin.version;
    const Matrix4 before = skin.palette()[1];

    bone.set_local_position({0, 3, 0});
    bone.update_world_transform();
    model.render(queue);
    // Moving the bone and rendering again advances the version by exactly one, and bone 1's entry
    // moves with it to (0, 3, 0), since the root stays at the origin.
    EXPECT_EQ(skin.version, version + 1);
    EXPECT_EQ(skin.palette()[1].translation(), (Vector3{0, 3, 0}));
    EXPECT_NE(skin.palette()[1], before);
    // Boneset 1 holds only bone 1, so its first matrix points into the palette itself.
    EXPECT_EQ(skin.boneset_matrices(1)[0], &skin.palette()[1]);
}

TEST(ModelTest, MaterialsChangedRebindsTheProvidersAndTheirTemplates) {
    SkinnedCrate crate;
    RenderSystem renderer;
    renderer.add_template(Symbol("Gouraud"));
    crate.model->shader_parameters.clear();
    crate.model->shader_parameters.emplace_back(crate.model);
    crate.model->shader_parameters.emplace_back(crate.model);
    crate.model->materials = {crate.iron, crate.wood};
    crate.model->finalize();
    // After finalize, the second material is taken away and materials_changed is applied.
    crate.model->materials = {crate.wood, nullptr};
    crate.model->apply_render_state(Model::materials_changed);
    EXPECT_EQ(crate.model->shader_parameters[0].material(), crate.wood);
    EXPECT_EQ(crate.model->shader_parameters[1].material(), nullptr);
    // Each atom takes its material's effective template, and an atom without a material takes
    // none.
    EXPECT_EQ(crate.model->atoms[0].render_template, crate.wood->effective_render_template());
    EXPECT_NE(crate.model->atoms[0].render_template, nullptr);
    EXPECT_EQ(crate.model->atoms[1].render_template, nullptr);
    // The model stamps the renderer's template version that it bound against.
    EXPECT_EQ(crate.model->template_stamp, renderer.templates_version);
}

class ModelScript : public ::testing::Test {
protected:
    void set_global(const char* name, Object3D* object) {
        // Pushes the object as a Lua value and binds it to the global name.
        object->push(lua.get());
        lua_setglobal(lua.get(), name);
    }

    test_support::TestLuaState lua;
};

TEST_F(ModelScript, AnswersItsFlagsBonesAndMaterials) {
    SkinnedCrate crate;
    crate.model->flags = Model::has_opacity_flag;
    crate.model->materials = {crate.iron, nullptr, crate.iron, crate.wood};
    set_global("crate", crate.model);
    EXPECT_EQ(lua.run("return crate:has_bones()"), "true");
    EXPECT_EQ(lua.run("return crate:has_opacity()"), "true");
    EXPECT_EQ(lua.run("return crate:cast_shadows()"), "false");
    // The null entry is left out, so the list is iron, iron, wood, and the same material comes
    // back as equal values.
    EXPECT_EQ(lua.run("local m = crate:materials() return #m"), "3");
    EXPECT_EQ(lua.run("local m = crate:materials() return m[1] == m[2] and m[3] ~= m[1]"), "true");
    EXPECT_EQ(lua.run("return crate:materials()[3].type_name"), "Material");
    EXPECT_EQ(lua.run("return crate:ambient_cube()"), "nil");  // no lighting from a renderer
    Light lamp;
    lamp.ambient_cube_colours[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    LightingInfo lighting;
    lighting.owner = crate.model;
    lighting.nearest[1].light = &lamp;
    crate.model->set_lighting_info(&lighting);
    EXPECT_EQ(lua.run("cube = crate:ambient_cube() return #cube"), "6");
    // The only light takes the whole share: side 4 is its colour.
    LuaStackGuard guard(lua.get());
    lua_getglobal(lua.get(), "cube");
    // Lua counts from 1, so entry 5 is side 4; only its first three components are read.
    lua_rawgeti(lua.get(), -1, 5);
    EXPECT_EQ(LuaArgument<Vector3>::read(lua.get(), -1), (Vector3{0.25f, 0.5f, 0.75f}));
    EXPECT_EQ(lua.run("crate:set_visibility(false) return crate:visibility()"), "false");
    EXPECT_FALSE(crate.model->visible);
    EXPECT_EQ(lua.run("return crate:name()"), "Crate");  // Object3D's methods come first
    EXPECT_EQ(lua.run("return crate.type_name"), "Model");
}

TEST_F(ModelScript, RefusesMethodsOfADestroyedModelAndOtherObjects) {
    auto doomed = std::make_unique<Model>();
    set_global("doomed", doomed.get());
    Object3D plain;
    set_global("plain", &plain);
    // The model is destroyed while Lua still holds it.
    doomed.reset();
    EXPECT_EQ(lua.error_of("return doomed:has_bones()"), "Called method of destroyed Model");
    // Calling with '.' passes the plain object as self, and the call is refused.
    EXPECT_EQ(lua.error_of("return doomed.has_bones(plain)"), "Use : instead of . when calling methods of Model");
}

}  // namespace
}  // namespace ost
