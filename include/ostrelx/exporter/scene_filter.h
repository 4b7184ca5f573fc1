#pragma once

#include <ostream>
#include <string>

namespace ost {
class XMLNode;
}
namespace st {
class Scene;
}

class SceneFilterChain;

// One step of the export's filter chain: it rewrites the scene tree in place or
// measures it and writes what it found to the report. The chain creates, owns and
// destroys its filters; nothing else holds one.
class SceneFilter {
public:
    SceneFilter() = default;
    virtual ~SceneFilter();
    SceneFilter(const SceneFilter&) = delete;
    SceneFilter& operator=(const SceneFilter&) = delete;

    // Reads the filter's settings from the child elements of its entry in the
    // configuration. A filter without settings keeps this empty default.
    virtual void configure(const ost::XMLNode& config);
    // Runs over the whole scene. Reporting filters write XML elements to `report`;
    // `chain` carries the state that filters share during one run.
    virtual void apply(st::Scene& scene, std::ostream& report, SceneFilterChain& chain) = 0;
    // A short display name.
    virtual std::string name() const = 0;
    // One line telling what the filter does, for some filters built from its settings.
    virtual std::string description() const = 0;
};
