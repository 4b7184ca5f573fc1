/*
 * Reads boneset_size from the filter's XML configuration. apply then runs make_mesh_unique on
 * every node whose object is a Mesh reporting type mesh, passing along that size and the node's
 * name.
 */
#include "ostrelx/exporter/unique_vertex_filter.h"

#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/exporter/unique_vertices.h"
#include "ostrelx/utility/xml.h"

void UniqueVertexFilter::configure(const ost::XMLNode& config) {
    const ost::Symbol setting("boneset_size"), value("value");
    for (const ost::XMLNode& child : config.children(ost::XMLNode::element))
        if (child.name_symbol() == setting) child.int_parameter(boneset_size, value);
}

void UniqueVertexFilter::apply(st::Scene& scene, std::ostream&, SceneFilterChain&) {
    for (st::Node* node : scene.nodes())
        if (auto* mesh = dynamic_cast<st::Mesh*>(node->object()); mesh && mesh->type() == st::ObjectType::mesh)
            st::make_mesh_unique(*mesh, static_cast<std::uint32_t>(boneset_size), node->name());
}

std::string UniqueVertexFilter::name() const { return "UniqueVertexFilter"; }

std::string UniqueVertexFilter::description() const {
    return "Constructs a datachannel and index triplets for mesh containing unique vertices, using boneset size " +
           st::to_string(boneset_size);
}
