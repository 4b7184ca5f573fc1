#pragma once

// A measurement that a metric filter stores under a name in a scene object. The
// object owns the measurements it holds; the kinds of measurement derive from here.
namespace st {

class Metric {
public:
    virtual ~Metric() = default;
};

}  // namespace st
