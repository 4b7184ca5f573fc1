/*
 * Builds an ordered list of scene filters from XML configuration and runs them over a scene in
 * that order. param elements are stored as name/value pairs. Every other element names a filter,
 * which is made through the registry, configured with its own element and appended. Each filter
 * receives the chain itself while it runs, so it can raise the chain's warning or error flags.
 */
#include "ostrelx/exporter/scene_filter_chain.h"

#include <exception>
#include <stdexcept>

#include "ostrelx/exporter/scene_values.h"
#include "ostrelx/utility/xml.h"

namespace {

// The names the chain compares configuration elements and attributes by.
struct ConfigurationNames {
    ost::Symbol param{"param"};
    ost::Symbol name{"name"};
    ost::Symbol value{"value"};
};

const ConfigurationNames& configuration_names() {
    static const ConfigurationNames names;
    return names;
}

// Interned while the program starts, like the names of every other unit.
[[maybe_unused]] const ConfigurationNames& names_at_startup = configuration_names();

}  // namespace

// Only the registry's address is kept, so the registry must outlive every configure call.
SceneFilterChain::SceneFilterChain(const FilterRegistry& registry) : registry_(&registry) {}

SceneFilterChain::~SceneFilterChain() { clear(); }

void SceneFilterChain::configure(const ost::XMLNode& root) {
    const ConfigurationNames& names = configuration_names();
    // On any failure the chain is emptied and the message rethrown as std::runtime_error, so the
    // original exception type is not kept.
    try {
        for (const ost::XMLNode& child : root.children(ost::XMLNode::element)) {
            if (child.name_symbol() == names.param) {
                parameters[child.parameter(names.name, ost::xml_empty_value())] =
                    child.parameter(names.value, ost::xml_empty_value());
                continue;
            }
            configure_entry(child);
        }
    } catch (const std::exception& failure) {
        // Half a chain would export a scene that skipped some of its filters.
        clear();
        throw std::runtime_error(failure.what());
    }
}

void SceneFilterChain::configure_entry(const ost::XMLNode& entry) {
    const ost::Symbol filter_name_attribute("filter_name");
    const ost::Symbol run_attribute("run");
    if (!entry.has_parameter(filter_name_attribute)) throw std::runtime_error("Filter name parameter not defined");
    const std::string& filter_name = entry.parameter(filter_name_attribute, ost::xml_empty_value());
    if (!entry.has_parameter(run_attribute)) throw std::runtime_error("Run parameter not defined for " + filter_name);
    // A run value other than true, in any letter case, skips the entry without error.
    if (st::to_lower(entry.parameter(run_attribute, ost::xml_empty_value())) != "true") return;

    const std::string lowered = st::to_lower(filter_name);
    // Names are lowered first, so Rule_Filter and rule_filter make the same filter.
    std::unique_ptr<SceneFilter> filter = registry_->make(lowered);
    if (!filter) throw std::runtime_error("Unrecognized filter: " + lowered);
    // A filter whose configure throws is never added, and the outer catch then clears the filters
    // already added.
    filter->configure(entry);
    filters_.push_back(std::move(filter));
}

void SceneFilterChain::run(st::Scene& scene, std::ostream& report) {
    for (const std::unique_ptr<SceneFilter>& filter : filters_) filter->apply(scene, report, *this);
}

void SceneFilterChain::clear() {
    filters_.clear();
}
