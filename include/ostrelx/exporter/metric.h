#pragma once

#include <string>

// A measurement that a metric filter stores under a name in a scene object. The
// object owns the measurements it holds; the kinds of measurement derive from here
// (see metrics.h). Rules compare a stored measurement with one made from a rule's
// text, so every operation takes the other side as a plain metric and checks its kind.
namespace st {

enum class MetricKind { float_metric = 0, set_metric = 1 };

class Metric {
public:
    Metric() = default;
    virtual ~Metric() = default;
    Metric(const Metric&) = delete;
    Metric& operator=(const Metric&) = delete;

    virtual MetricKind kind() const = 0;
    // The value as text.
    virtual std::string to_string() const = 0;
    // Each throws std::runtime_error when the kinds cannot be compared so.
    virtual bool equals(const Metric& other) const = 0;
    virtual bool less_than(const Metric& other) const = 0;
    virtual bool intersects(const Metric& other) const = 0;

    // Free text a filter attaches, such as the faces it found; rules report it.
    std::string info;
};

}  // namespace st
