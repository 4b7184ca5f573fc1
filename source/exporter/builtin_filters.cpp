#include "ostrelx/exporter/filter_registry.h"

// Every filter name a configuration may select. A filter joins the exporter by
// including its header here and naming its maker in place of the empty one; until
// then a configuration that runs it is told that the filter is missing.
const FilterRegistry& FilterRegistry::builtin() {
    static const FilterRegistry registry = [] {
        FilterRegistry r;
        r.add("samplepacker", {});
        r.add("uniquevertex", {});
        r.add("uvduplicator", {});
        r.add("weld", {});
        r.add("billboard", {});
        r.add("zerochannel", {});
        r.add("burnpivot", {});
        r.add("vertextrimetric", {});
        r.add("boundingvolumemetric", {});
        r.add("degeneratetrianglesmetric", {});
        r.add("degenerateuvtrianglesmetric", {});
        r.add("rule", {});
        return r;
    }();
    return registry;
}
