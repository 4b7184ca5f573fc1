#include "ostrelx/exporter/burn_pivot_filter.h"

#include <stdexcept>

#include "ostrelx/exporter/scene_tree.h"

namespace {

float single(double value) { return static_cast<float>(value); }

// Moves every position of the mesh by the pivot, rounding to single precision on the
// way in and out. Normals and the other channels keep their values: they only matter
// through equality later on, which one pivot applied to all of them would not change.
void transform_positions(st::Mesh& mesh, const ost::Matrix4& pivot) {
    auto* positions = dynamic_cast<st::Vector3Channel*>(mesh.find_channel(st::ChannelType::vertex));
    if (!positions) return;  // nothing to move
    for (st::Vector<3>& position : positions->values) {
        const float x = single(position[0]), y = single(position[1]), z = single(position[2]);
        for (int c = 0; c < 3; ++c)
            position[static_cast<std::size_t>(c)] =
                x * pivot.at(0, c) + y * pivot.at(1, c) + z * pivot.at(2, c) + pivot.at(3, c);
    }
}

void burn_into_transform(st::Node& node) {
    if (!node.children().empty())
        throw std::runtime_error("Node " + node.name() + " has children, no mesh and a non-identity pivot transform");
    node.transform() = st::from_matrix4(ost::affine_multiply(st::to_matrix4(node.pivot()), st::to_matrix4(node.transform())));
}

}  // namespace

void BurnPivotFilter::apply(st::Scene& scene, std::ostream&, SceneFilterChain&) {
    for (st::Node* node : scene.nodes()) {
        if (node->pivot().is_identity()) continue;
        if (auto* mesh = dynamic_cast<st::Mesh*>(node->object()))
            transform_positions(*mesh, st::to_matrix4(node->pivot()));
        else
            burn_into_transform(*node);
        node->pivot() = st::Matrix();
    }
}

std::string BurnPivotFilter::name() const { return "BurnPivotFilter"; }

std::string BurnPivotFilter::description() const {
    return "Transforms all vertices by pivot transform, sets pivot to identity";
}
