#include "ostrelx/exporter/filter_registry.h"

#include <utility>

#include "ostrelx/exporter/unique_vertex_filter.h"

// Every filter name a configuration may select. A filter joins the exporter by
// including its header here and naming its maker (make_filter<ItsClass>) beside its
// name; until then a configuration that runs it is told that the filter is missing.
const FilterRegistry& FilterRegistry::builtin() {
    static const FilterRegistry registry = [] {
        const std::pair<const char*, Maker> filters[] = {
            {"samplepacker", {}},
            {"uniquevertex", make_filter<UniqueVertexFilter>},
            {"uvduplicator", {}},
            {"weld", {}},
            {"billboard", {}},
            {"zerochannel", {}},
            {"burnpivot", {}},
            {"vertextrimetric", {}},
            {"boundingvolumemetric", {}},
            {"degeneratetrianglesmetric", {}},
            {"degenerateuvtrianglesmetric", {}},
            {"rule", {}},
        };
        FilterRegistry r;
        for (const auto& [name, maker] : filters) r.add(name, maker);
        return r;
    }();
    return registry;
}
