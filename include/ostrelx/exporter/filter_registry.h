#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ostrelx/exporter/scene_filter.h"

// The filter names a configuration may select, each with the function that makes a
// new filter of that kind with its construction defaults.
class FilterRegistry {
public:
    using Maker = std::function<std::unique_ptr<SceneFilter>()>;

    // The registry of every filter of the exporter (see builtin_filters.cpp).
    static const FilterRegistry& builtin();

    // Registers `name` (lowercase) with the maker of its filters.
    void add(std::string name, Maker maker);

    // A new filter for the lowercase `name`, or null when no filter has that name.
    std::unique_ptr<SceneFilter> make(std::string_view name) const;

private:
    std::map<std::string, Maker, std::less<>> makers_;
};

// A maker for filter classes that are default-constructible with their defaults.
template <typename Filter>
std::unique_ptr<SceneFilter> make_filter() {
    return std::make_unique<Filter>();
}
