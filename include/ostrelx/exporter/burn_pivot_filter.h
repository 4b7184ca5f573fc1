#pragma once

#include <ostream>
#include <string>

#include "ostrelx/exporter/scene_filter.h"

// Burns every node's pivot in, so that each object lies in its node's own frame: a
// mesh's positions are moved by the pivot, an object-less leaf (or a light or camera)
// takes the pivot into its transform, and the pivot becomes the identity. Works in
// single precision, as the engine does.
class BurnPivotFilter : public SceneFilter {
public:
    // Throws std::runtime_error for a node without a mesh that has children and a
    // pivot: its children's transforms do not hold the pivot, so it cannot be folded.
    void apply(st::Scene& scene, std::ostream& report, SceneFilterChain& chain) override;
    std::string name() const override;
    std::string description() const override;
};
