/*
 * Registers a creator for each scene mesh class with the object factory, keyed by that class's
 * type id. The factory can then build a default-constructed object of any of these classes from
 * its id alone. Each creator returns a new object in a unique_ptr.
 */
#include "ostrelx/scene/mesh_classes.h"

#include "ostrelx/scene/bones.h"
#include "ostrelx/scene/geometry.h"
#include "ostrelx/scene/geometry_producers.h"
#include "ostrelx/scene/material.h"
#include "ostrelx/scene/model.h"
#include "ostrelx/scene/topology.h"

namespace ost {

void add_mesh_classes(ObjectFactory& factory) {
    factory.add(type_ids::geometry, [] { return std::make_unique<Geometry>(); });
    factory.add(type_ids::topology, [] { return std::make_unique<Topology>(); });
    factory.add(type_ids::topology_ip, [] { return std::make_unique<TopologyIP>(); });
    factory.add(type_ids::normal_managing_gp, [] { return std::make_unique<NormalManagingGP>(); });
    factory.add(type_ids::texture_space_gp, [] { return std::make_unique<TextureSpaceGP>(); });
    factory.add(type_ids::skin_bones, [] { return std::make_unique<SkinBones>(); });
    factory.add(type_ids::custom_shader_parameter_source,
                [] { return std::make_unique<CustomShaderParameterSource>(); });
    factory.add(type_ids::material, [] { return std::make_unique<Material>(); });
    factory.add(type_ids::model, [] { return std::make_unique<Model>(); });
}

}  // namespace ost
