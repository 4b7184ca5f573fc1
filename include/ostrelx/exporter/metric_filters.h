#pragma once

#include <ostream>
#include <string>

#include "ostrelx/exporter/scene_filter.h"

// The filters that measure every mesh of the scene and store the measurements as
// metrics in the mesh, for the rule filter to check. They have no settings.

// "vertices", "triangles", "vertices_per_tri" and "mapping_channels", also written to
// the report. Counts unique vertices, so it runs after the unique-vertex filter.
class VertexTriMetricFilter : public SceneFilter {
public:
    void apply(st::Scene& scene, std::ostream& report, SceneFilterChain& chain) override;
    std::string name() const override;
    std::string description() const override;
};

// "sphere_radius" about the pivot, "optimal_sphere_radius" about the centre of the
// bounding box and their ratio, also written to the report.
class BoundingVolumeMetricFilter : public SceneFilter {
public:
    void apply(st::Scene& scene, std::ostream& report, SceneFilterChain& chain) override;
    std::string name() const override;
    std::string description() const override;
};

// "degenerate_triangles": the faces whose positions span (almost) no area.
class DegenerateTrianglesMetricFilter : public SceneFilter {
public:
    void apply(st::Scene& scene, std::ostream& report, SceneFilterChain& chain) override;
    std::string name() const override;
    std::string description() const override;
};

// "degenerate_uvtriangles_channel<N>" per texture channel N, naming the first ten
// such faces in its info.
class DegenerateUVTrianglesMetricFilter : public SceneFilter {
public:
    void apply(st::Scene& scene, std::ostream& report, SceneFilterChain& chain) override;
    std::string name() const override;
    std::string description() const override;
};
