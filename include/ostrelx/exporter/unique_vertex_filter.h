#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "ostrelx/exporter/scene_filter.h"

// Turns every mesh of the scene into the form the engine draws: unique vertices with
// tangent frames and, for skinned meshes, bonesets (see unique_vertices.h).
class UniqueVertexFilter : public SceneFilter {
public:
    // Reads "boneset_size" children (their "value" as atoi reads it); a later one wins,
    // one without a value keeps the setting as it was.
    void configure(const ost::XMLNode& config) override;
    void apply(st::Scene& scene, std::ostream& report, SceneFilterChain& chain) override;
    std::string name() const override;
    std::string description() const override;

    // Compared with bone counts as unsigned, so a negative setting means no limit.
    std::int32_t boneset_size = 48;
};
