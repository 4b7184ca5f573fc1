#include "ostrelx/exporter/ostrel_serializer.h"

#include "ostrelx/scene/persistent_object.h"

// Placeholder so that the serializer's parts can be built side by side; the scene
// conversion and the file write replace it.
