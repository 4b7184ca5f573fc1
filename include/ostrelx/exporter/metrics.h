#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "ostrelx/exporter/metric.h"

namespace st {

// A number, held at single precision whatever it was computed from.
class FloatMetric : public Metric {
public:
    explicit FloatMetric(double value);
    // The decimal number at the start of the text (after white space); the rest is
    // ignored. A text that does not begin with a number gives 0.
    explicit FloatMetric(std::string_view text);

    MetricKind kind() const override { return MetricKind::float_metric; }
    // Six significant digits in general notation; "inf", "-inf" or "nan" when not finite.
    std::string to_string() const override;
    bool equals(const Metric& other) const override;
    bool less_than(const Metric& other) const override;
    bool intersects(const Metric& other) const override;

    float value;
};

// A set of integers, such as the mapping channels a mesh uses.
class SetMetric : public Metric {
public:
    SetMetric() = default;
    // The integers separated by white space at the start of the text, up to the first
    // thing that is not one.
    explicit SetMetric(std::string_view text);

    MetricKind kind() const override { return MetricKind::set_metric; }
    // Ascending, separated by one blank.
    std::string to_string() const override;
    bool equals(const Metric& other) const override;
    bool less_than(const Metric& other) const override;
    // True when the other set is empty or shares an integer with this one.
    bool intersects(const Metric& other) const override;

    std::set<std::int32_t> values;
};

}  // namespace st
