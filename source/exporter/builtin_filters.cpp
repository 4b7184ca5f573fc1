/*
 * Builds, once per process, the table that maps each configuration filter name to a function that
 * creates that filter.
 */
#include "ostrelx/exporter/filter_registry.h"

#include <utility>

#include "ostrelx/exporter/billboard_filter.h"
#include "ostrelx/exporter/burn_pivot_filter.h"
#include "ostrelx/exporter/metric_filters.h"
#include "ostrelx/exporter/rule_filter.h"
#include "ostrelx/exporter/sample_packer_filter.h"
#include "ostrelx/exporter/unique_vertex_filter.h"
#include "ostrelx/exporter/uv_channel_filters.h"
#include "ostrelx/exporter/weld_filter.h"

// Every filter name a configuration may select. A filter joins the exporter by
// including its header here and naming its maker (make_filter<ItsClass>) beside its
// name.
const FilterRegistry& FilterRegistry::builtin() {
    // A function-local static is initialised on the first call, thread-safely since C++11. The
    // immediately invoked lambda fills the table while the stored registry stays const.
    static const FilterRegistry registry = [] {
        const std::pair<const char*, Maker> filters[] = {
            {"samplepacker", make_filter<SamplePackerFilter>},
            {"uniquevertex", make_filter<UniqueVertexFilter>},
            {"uvduplicator", make_filter<UVDuplicatorFilter>},
            {"weld", make_filter<WeldFilter>},
            {"billboard", make_filter<BillboardFilter>},
            {"zerochannel", make_filter<ZeroChannelFilter>},
            {"burnpivot", make_filter<BurnPivotFilter>},
            {"vertextrimetric", make_filter<VertexTriMetricFilter>},
            {"boundingvolumemetric", make_filter<BoundingVolumeMetricFilter>},
            {"degeneratetrianglesmetric", make_filter<DegenerateTrianglesMetricFilter>},
            {"degenerateuvtrianglesmetric", make_filter<DegenerateUVTrianglesMetricFilter>},
            {"rule", make_filter<RuleFilter>},
        };
        FilterRegistry r;
        // add overwrites a name already present, so a name listed twice keeps its last maker; the
        // order of the array does not affect lookup.
        for (const auto& [name, maker] : filters) r.add(name, maker);
        return r;
    }();
    return registry;
}
