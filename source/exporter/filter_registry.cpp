#include "ostrelx/exporter/filter_registry.h"

void FilterRegistry::add(std::string name, Maker maker) { makers_[std::move(name)] = std::move(maker); }

FilterRegistry::Made FilterRegistry::make(std::string_view name) const {
    const auto found = makers_.find(name);
    if (found == makers_.end()) return {Lookup::unknown, nullptr};
    if (!found->second) return {Lookup::unavailable, nullptr};
    return {Lookup::made, found->second()};
}
