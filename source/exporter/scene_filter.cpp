#include "ostrelx/exporter/scene_filter.h"

// Defined here so that the filter's type information lives in one object file.
SceneFilter::~SceneFilter() = default;

void SceneFilter::configure(const ost::XMLNode&) {}
