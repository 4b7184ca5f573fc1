#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ostrelx/exporter/scene_filter.h"

// The filter names a configuration may select, each with the function that makes a
// new filter of that kind with its construction defaults. A name can be known
// without a maker: its filter is not part of this program, and the chain says so
// instead of failing on a configuration that names it.
class FilterRegistry {
public:
    using Maker = std::function<std::unique_ptr<SceneFilter>()>;

    // The registry of every filter of the exporter (see builtin_filters.cpp).
    static const FilterRegistry& builtin();

    // Registers `name` (lowercase); an empty maker marks a filter this program lacks.
    void add(std::string name, Maker maker);

    enum class Lookup { unknown, unavailable, made };
    struct Made {
        Lookup lookup = Lookup::unknown;
        std::unique_ptr<SceneFilter> filter;
    };
    // A new filter for the lowercase `name`, when the name is known and its filter built.
    Made make(std::string_view name) const;

private:
    std::map<std::string, Maker, std::less<>> makers_;
};

// A maker for filter classes that are default-constructible with their defaults.
template <typename Filter>
std::unique_ptr<SceneFilter> make_filter() {
    return std::make_unique<Filter>();
}
