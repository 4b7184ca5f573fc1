#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ostrelx/exporter/scene_filter.h"

// Texture channels are addressed by their host map channel number throughout.

// Gives every mesh that has one texture channel and lacks another a copy of the
// first under the second's number, with the faces indexing the copy as they index
// the original.
class UVDuplicatorFilter : public SceneFilter {
public:
    struct Duplicate {
        std::int32_t source = 0;
        std::int32_t destination = 0;
    };

    // Reads "duplicate" children (their "source" and "destination" as atoi reads
    // them). One that lacks either number says nothing to copy and is passed over.
    void configure(const ost::XMLNode& config) override;
    // The copies are made in order, each on the mesh as the earlier ones left it.
    // A face without a triplet for the source channel throws st::MessageException and
    // leaves that mesh as it was.
    void apply(st::Scene& scene, std::ostream& report, SceneFilterChain& chain) override;
    std::string name() const override;
    std::string description() const override;

    std::vector<Duplicate> duplicates;
};

// Sets every coordinate of the listed texture channels to (0, 0) in every mesh.
class ZeroChannelFilter : public SceneFilter {
public:
    // Reads "zero" children (their "channel" as atoi reads it, 0 when absent).
    void configure(const ost::XMLNode& config) override;
    void apply(st::Scene& scene, std::ostream& report, SceneFilterChain& chain) override;
    std::string name() const override;
    std::string description() const override;

    std::vector<std::int32_t> channels;
};
