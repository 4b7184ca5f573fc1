#include "ostrelx/exporter/ostrel_serializer.h"

#include "ostrelx/scene/persistent_object.h"

// Placeholder so that the serializer's parts can be built side by side; the mesh
// conversion replaces it.
void OstrelSerializer::convert_mesh(const st::Mesh&, ost::Model&, ost::PersistentObjectList&) {}
