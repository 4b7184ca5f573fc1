/*
 * Keeps filter makers by name; make builds a new filter, or returns nullptr for an unknown name.
 */
#include "ostrelx/exporter/filter_registry.h"

void FilterRegistry::add(std::string name, Maker maker) { makers_[std::move(name)] = std::move(maker); }

std::unique_ptr<SceneFilter> FilterRegistry::make(std::string_view name) const {
    const auto found = makers_.find(name);
    return found == makers_.end() ? nullptr : found->second();
}
