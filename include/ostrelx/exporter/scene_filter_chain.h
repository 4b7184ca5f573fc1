#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ostrelx/exporter/filter_registry.h"
#include "ostrelx/exporter/scene_filter.h"

namespace ost {
class XMLNode;
}
namespace st {
class Scene;
}

// The filters of one export, in the order a filter configuration lists them, with
// the configuration's global parameters and the state the filters share during a run.
class SceneFilterChain {
public:
    // Filters are made by `registry`, which must outlive the chain.
    explicit SceneFilterChain(const FilterRegistry& registry = FilterRegistry::builtin());
    ~SceneFilterChain();
    SceneFilterChain(const SceneFilterChain&) = delete;
    SceneFilterChain& operator=(const SceneFilterChain&) = delete;

    // Appends the filters and parameters that `root`'s element children configure.
    // On any failure the chain is left without filters and std::runtime_error is
    // thrown with the cause; the parameters read before it are kept.
    void configure(const ost::XMLNode& root);
    // Applies every filter in order. A filter's exception ends the run and passes on;
    // what the earlier filters did to the scene and wrote to the report stays.
    void run(st::Scene& scene, std::ostream& report);
    // Destroys every filter; the parameters and the two flags are kept.
    void clear();

    const std::vector<std::unique_ptr<SceneFilter>>& filters() const { return filters_; }

    std::map<std::string, std::string> parameters;
    // Set by a filter that reported a failure of that severity.
    std::uint8_t warning_reported = 0;
    std::uint8_t error_reported = 0;

private:
    void configure_entry(const ost::XMLNode& entry);

    const FilterRegistry* registry_;
    std::vector<std::unique_ptr<SceneFilter>> filters_;
};
