// Object lists read from model files: any bytes either load or give ObjectListError,
// and what loads saves to bytes that load and save again to the same bytes; then
// what loaded is drawn, lit and animated, which may refuse but never crash. Every
// model atom that reaches the render queue lies inside its vertex and index sources,
// and every index it draws names one of its vertices.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "ostrelx/scene/camera.h"
#include "ostrelx/scene/controller.h"
#include "ostrelx/scene/geometry.h"
#include "ostrelx/scene/geometry_producer.h"
#include "ostrelx/scene/light.h"
#include "ostrelx/scene/model.h"
#include "ostrelx/scene/model_lighting.h"
#include "ostrelx/scene/object3d.h"
#include "ostrelx/scene/persistent_object.h"
#include "ostrelx/scene/render_queue.h"
#include "ostrelx/scene/topology.h"

namespace {

std::string save(const ost::PersistentObjectList& list) {
    auto store = std::make_unique<ost::MemoryDataStore>();
    ost::MemoryDataStore* bytes = store.get();
    ost::Archive archive("saved", std::move(store), 0, 0, true);
    list.save_objects(archive);
    return bytes->bytes();
}

ost::PersistentObjectList load(const void* data, std::size_t size) {
    ost::Archive archive("fuzz.ostrel",
                         std::make_unique<ost::ConstMemoryDataStore>(data, static_cast<std::uint32_t>(size)), 0, size,
                         false);
    return ost::load_objects(archive);
}

// Streams the vertices of every loaded geometry producer: whatever loaded must be
// safe to draw.
void produce_vertices(const ost::PersistentObjectList& list) {
    for (const auto& object : list.objects()) {
        auto* producer = dynamic_cast<ost::GeometryProducer*>(object.get());
        if (producer == nullptr || producer->geometry() == nullptr) continue;
        std::vector<ost::VertexChannel> format;
        std::uint32_t count = 0;
        producer->get_format(format, count);
        std::size_t stride = 0;
        for (const auto& channel : format) stride += ost::element_size(channel.type);
        if (stride * count > (std::size_t{1} << 24)) continue;
        std::vector<std::byte> vertices(stride * count);
        producer->produce(vertices, 0, count);
    }
}

// Runs every loaded controller and scene object as a frame would: controllers are
// evaluated (look-at and IK ones read the loaded objects), objects and lights apply
// their slots up their hierarchy, boxes and copies are made. A scene that loaded may
// refuse a solve with an error, but nothing may crash.
void animate(const ost::PersistentObjectList& list) {
    std::ostringstream dump;
    for (const auto& object : list.objects()) {
        try {
            if (auto* controller = dynamic_cast<ost::Controller*>(object.get())) {
                for (float time : {-1.0f, 0.5f, 7.25f}) {
                    float f = 0;
                    ost::Vector3 v;
                    ost::GQuat q;
                    ost::Matrix4 m;
                    if (auto* typed = dynamic_cast<ost::FloatController*>(controller)) typed->evaluate(time, f);
                    if (auto* typed = dynamic_cast<ost::Vector3Controller*>(controller)) typed->evaluate(time, v);
                    if (auto* typed = dynamic_cast<ost::RotationController*>(controller)) {
                        typed->evaluate(time, q);
                        typed->evaluate_matrix(time, m);
                    }
                }
                std::vector<ost::Object3D*> read;
                controller->collect_objects(read);
                controller->print(dump);
            } else if (auto* node = dynamic_cast<ost::Object3D*>(object.get())) {
                node->update_hierarchy();
                node->distance_to_bounding_volume({1, 2, 3});
                node->world_oobb().quad_on_plane({0, 0, 1});
                std::unique_ptr<ost::PersistentObject> copy = node->clone();
                if (auto* light = dynamic_cast<ost::Light*>(node)) light->properties();
            }
        } catch (const std::exception&) {
        }
    }
}

// Stops the run when a submitted atom reaches past the sources it draws from.
class CheckingQueue : public ost::RenderQueue {
public:
    explicit CheckingQueue(bool sorted) : sorted_(sorted) {}
    bool unsorted() const override { return !sorted_; }
    void submit(ost::RenderAtom* atom) override {
        if (atom->index_source != nullptr) {
            std::uint32_t kind = 0, indices = 0;
            atom->index_source->get_format(kind, indices);
            const std::uint64_t per_primitive = atom->primitive_kind == ost::primitive_kinds::line_list ? 2 : 3;
            if (atom->start_index + per_primitive * atom->primitive_count > indices) std::abort();
        }
        for (ost::GeometryProducer* source : atom->vertex_sources) {
            if (source == nullptr) continue;
            std::vector<ost::VertexChannel> format;
            std::uint32_t vertices = 0;
            source->get_format(format, vertices);
            if (std::uint64_t{atom->first_vertex} + atom->vertex_count > vertices) std::abort();
            if (atom->index_source != nullptr) abort_on_index_past(*atom, vertices);
        }
    }

private:
    // Stops the run when an index the atom draws names no vertex of its source.
    static void abort_on_index_past(const ost::RenderAtom& atom, std::uint32_t vertices) {
        const std::uint32_t per_primitive = atom.primitive_kind == ost::primitive_kinds::line_list ? 2 : 3;
        std::vector<std::uint16_t> indices(std::size_t{atom.primitive_count} * per_primitive);
        atom.index_source->copy_indices(indices, atom.start_index);
        for (std::uint16_t index : indices)
            if (index >= vertices) std::abort();
    }

    bool sorted_;
};

// Draws every loaded model into sorted and unsorted queues, with and without a
// template, rebinds its materials, and binds a copy of it.
void draw_models(const ost::PersistentObjectList& list) {
    for (const auto& object : list.objects()) {
        auto* model = dynamic_cast<ost::Model*>(object.get());
        if (model == nullptr) continue;
        try {
            for (bool sorted : {true, false}) {
                CheckingQueue queue(sorted);
                model->render(queue);
                model->render_with_template(queue, nullptr);
            }
            model->apply_render_state(ost::Model::materials_changed);
            std::unique_ptr<ost::PersistentObject> copy = model->clone();
            copy->finalize();
        } catch (const std::exception&) {
        }
    }
}

// Reads every value a renderer asks of a model atom's shader parameters, the
// boneset palette entries included.
void read_shader_parameters(ost::Model::ShaderParameters& parameters) {
    volatile float sink = 0;
    ost::RasterizerSP* rasterizer = parameters.rasterizer();
    sink = static_cast<float>(rasterizer->value2());
    sink = static_cast<float>(rasterizer->shading().id());
    sink = static_cast<float>(rasterizer->states().size());
    sink = parameters.transform()->world().at(3, 0) + parameters.transform()->view().at(0, 0);
    ost::LightSP* light = parameters.light();
    (void)light->light_set();
    sink = light->diffuse()[3] + (*light->ambient_cube())[5][3];
    for (std::uint32_t i = 0; i < 10; ++i) (void)light->light(i, i % 2 == 1);
    for (const ost::Matrix4* bone : parameters.matrix_blending()->bone_matrices()) sink = bone->at(3, 3);
    sink = parameters.bounding_volume()->bounding_volume().radius;
    for (std::uint32_t channel = 0; channel < 15; ++channel) (void)parameters.texture(channel);
    if (ost::CustomSP* custom = parameters.custom()) sink = custom->scalar(ost::Symbol("time"));
    (void)sink;
}

// Lights every loaded model with the loaded lights (the first three as the nearest)
// and views it from the first loaded camera: cameras map points both ways, each
// model's atoms are read as a renderer reads them and the model is drawn culled by
// the camera's frustum.
void light_and_view_models(const ost::PersistentObjectList& list) {
    std::vector<ost::Light*> lights;
    ost::Camera* viewer = nullptr;
    for (const auto& object : list.objects()) {
        if (auto* light = dynamic_cast<ost::Light*>(object.get())) lights.push_back(light);
        if (auto* camera = dynamic_cast<ost::Camera*>(object.get())) {
            if (viewer == nullptr) viewer = camera;
            camera->screen_to_world(camera->world_to_screen({1, 2, 3}));
        }
    }
    ost::RenderContext context(false);
    context.camera = viewer;
    ost::LightingInfo info;
    for (std::size_t i = 0; i < lights.size() && i < info.lights.size(); ++i) {
        if (i < info.nearest.size()) info.nearest[i].light = lights[i];
        info.lights[i] = lights[i];
        info.light_count = static_cast<std::uint32_t>(i + 1);
    }
    for (const auto& object : list.objects()) {
        auto* model = dynamic_cast<ost::Model*>(object.get());
        if (model == nullptr) continue;
        info.owner = model;
        info.cube_stamp.reset();
        model->set_lighting_info(&info);
        try {
            for (auto& parameters : model->shader_parameters) read_shader_parameters(parameters);
            CheckingQueue queue(true);
            model->render(queue);
        } catch (const std::exception&) {
        }
        model->set_lighting_info(nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return 0;
    std::string first;
    try {
        ost::PersistentObjectList list = load(data, size);
        first = save(list);
        produce_vertices(list);
        animate(list);
        draw_models(list);
        light_and_view_models(list);
    } catch (const ost::ObjectListError&) {
        return 0;
    }
    if (save(load(first.data(), first.size())) != first) std::abort();
    return 0;
}
