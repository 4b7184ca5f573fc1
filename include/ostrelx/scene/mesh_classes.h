#pragma once

#include "ostrelx/scene/persistent_object.h"

namespace ost {

// Adds the makers of the mesh and material classes: geometry, topology, index and
// geometry producers, skin bones, materials, and the models drawn from them.
void add_mesh_classes(ObjectFactory& factory);

}  // namespace ost
