#include "ostrelx/exporter/sample_packer_filter.h"

#include <cstddef>
#include <list>

#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/utility/xml.h"

namespace {

bool near_equal(double previous, double current, double half_tolerance) {
    return current - half_tolerance <= previous && previous <= current + half_tolerance;
}

template <std::size_t N>
bool near_equal(const st::Vector<N>& previous, const st::Vector<N>& current, double half_tolerance) {
    for (std::size_t k = 0; k < N; ++k)
        if (!near_equal(previous[k], current[k], half_tolerance)) return false;
    return true;
}

// Each sample is compared with its predecessor as the list stood before packing, so a
// slow drift collapses to its two ends however far it goes in total.
template <typename T>
void pack(std::list<st::Sample<T>>& samples, double tolerance, bool cycling) {
    if (samples.empty()) return;
    const double half_tolerance = tolerance * 0.5;
    st::Sample<T> previous = samples.front();
    bool run_open = false;
    for (auto sample = std::next(samples.begin()); sample != samples.end();) {
        if (near_equal(previous.value, sample->value, half_tolerance)) {
            previous = *sample;
            sample = samples.erase(sample);
            run_open = true;
            continue;
        }
        if (run_open) samples.insert(sample, previous);  // the run's last sample ends it
        run_open = false;
        previous = *sample;
        ++sample;
    }
    // Past its last key a controller holds the last value, so a run reaching the end
    // needs no closing sample. A cycling controller loops over its keys' time range
    // instead, which must stay the sampled range, or the loop would come round early.
    if (run_open && cycling && samples.size() > 1) samples.push_back(previous);
}

// Packs a controller sampled with values of T; true when at most one sample is left.
// A controller that does not hold such samples is left alone.
template <typename T>
bool pack_as(st::Controller& controller, double tolerance) {
    auto* sampled = dynamic_cast<st::SampleController<T>*>(&controller);
    if (!sampled) return false;
    pack(sampled->samples, tolerance, controller.cycling() != 0);
    return sampled->samples.size() <= 1;
}

// Whether the controller animates nothing after packing (at most one sample).
bool pack_controller(st::Controller& controller, double tolerance) {
    switch (controller.type()) {
    case st::ControllerType::position:
    case st::ControllerType::color:
        return pack_as<st::Vector<3>>(controller, tolerance);
    case st::ControllerType::rotation:
        return pack_as<st::Vector<4>>(controller, tolerance);
    case st::ControllerType::multiplier:
    case st::ControllerType::attenuation:
    case st::ControllerType::hotspot:
    case st::ControllerType::falloff:
        return pack_as<double>(controller, tolerance);
    default:
        return false;
    }
}

}  // namespace

void SamplePackerFilter::configure(const ost::XMLNode& config) {
    const ost::Symbol value("value");
    for (const ost::XMLNode& child : config.children(ost::XMLNode::element)) {
        if (child.name() != "tolerance") continue;
        float read = 0.0f;
        if (child.float_parameter(read, value)) tolerance = read;
    }
}

void SamplePackerFilter::apply(st::Scene& scene, std::ostream&, SceneFilterChain&) {
    std::list<st::Controller*>& controllers = scene.controllers();
    for (auto controller = controllers.begin(); controller != controllers.end();) {
        if (!pack_controller(**controller, tolerance)) {
            ++controller;
            continue;
        }
        (*controller)->node()->remove_controller(*controller);
        delete *controller;
        controller = controllers.erase(controller);
    }
}

std::string SamplePackerFilter::name() const { return "Sample Packer Filter"; }

std::string SamplePackerFilter::description() const { return "Using a tolerance of " + st::to_string(tolerance); }
