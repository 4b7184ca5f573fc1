#pragma once

#include <ostream>
#include <string>

#include "ostrelx/exporter/scene_filter.h"

// Thins the sampled controllers of the scene: of every run of samples that each lie
// within half the tolerance of the one before, only the first and the last are kept
// (of a run that reaches the end of the list only the first, unless the controller
// cycles). A controller left with at most one sample animates nothing and is deleted.
// Position, rotation, colour, multiplier, attenuation, hotspot and falloff
// controllers are packed; the others are left alone.
class SamplePackerFilter : public SceneFilter {
public:
    // Reads "tolerance" children (their "value" as atof reads it, kept at single
    // precision); a later one wins, one without a value keeps the tolerance.
    void configure(const ost::XMLNode& config) override;
    void apply(st::Scene& scene, std::ostream& report, SceneFilterChain& chain) override;
    std::string name() const override;
    std::string description() const override;

    double tolerance = 1e-7;
};
