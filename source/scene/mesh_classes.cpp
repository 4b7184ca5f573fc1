#include "ostrelx/scene/mesh_classes.h"

#include "ostrelx/scene/geometry.h"
#include "ostrelx/scene/geometry_producers.h"
#include "ostrelx/scene/topology.h"

namespace ost {

void add_mesh_classes(ObjectFactory& factory) {
    factory.add(type_ids::geometry, [] { return std::make_unique<Geometry>(); });
    factory.add(type_ids::topology, [] { return std::make_unique<Topology>(); });
    factory.add(type_ids::topology_ip, [] { return std::make_unique<TopologyIP>(); });
    factory.add(type_ids::normal_managing_gp, [] { return std::make_unique<NormalManagingGP>(); });
    factory.add(type_ids::texture_space_gp, [] { return std::make_unique<TextureSpaceGP>(); });
}

}  // namespace ost
