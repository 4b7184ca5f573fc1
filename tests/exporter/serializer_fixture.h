/*
 * Builds scenes in memory and runs the Ostrel serializer over them, so tests can inspect its
 * object list without writing a file. add_node, add_samples and make_light create scene parts on
 * the heap and pass them to the scene. Converted runs a single conversion in its constructor and
 * keeps the warning, error and log streams next to the resulting list. find, count and listing
 * then query that list by name and by dynamic class.
 */
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/exporter/ostrel_serializer.h"
#include "ostrelx/scene/object3d.h"
#include "ostrelx/scene/persistent_object.h"

// Scenes for the serializer and what it makes of them.
namespace serializer_fixture {

// Both transforms are default-constructed matrices. Object and parent default to null, so a bare
// call gives an empty root-level node.
inline st::Node& add_node(st::Scene& scene, const std::string& name, st::Object* object = nullptr,
                          st::Node* parent = nullptr) {
    auto* node = new st::Node(name, st::Matrix(), st::Matrix(), parent, object);
    scene.add_node(node);
    return *node;
}

template <typename T>
st::SampleController<T>& add_samples(st::Scene& scene, st::Node& node, st::ControllerType type,
                                     std::vector<std::pair<double, T>> samples) {
    auto* controller = new st::SampleController<T>(type, &node);
    // Samples are appended in the order given. Nothing here sorts them by time.
    for (auto& [time, value] : samples) controller->samples.push_back({time, value});
    scene.add_controller(controller);
    return *controller;
}

inline st::Light* make_light(st::LightType type = st::LightType::omnidirectional, double start = 0.0,
                             double end = 100.0) {
    // Only type, start and end vary. Colour, intensity and the remaining numbers are fixed so
    // tests can check for these exact values.
    return new st::Light(type, {{1.0, 0.5, 0.25}}, 2.0, end, start, 0.0, 0.0, 70.0, 45.0, 1.0, 0,
                         st::SpotShape::circle, nullptr, 1);
}

// One conversion without a file, with the three streams it wrote.
struct Converted {
    std::ostringstream warnings, errors, log;
    ost::PersistentObjectList list;

    // The streams are members, so they stay readable after the local serializer is destroyed at
    // the end of this constructor.
    explicit Converted(st::Scene& scene) {
        OstrelSerializer serializer(scene, "unused.ostrel", warnings, errors, log);
        list = serializer.convert_scene();
    }

    // The first listed object of that name and class, or null.
    template <typename T = ost::Object3D>
    T* find(const std::string& name) const {
        // The name is matched before the class. An earlier object of that name but another class
        // is skipped rather than ending the search.
        for (const auto& object : list.objects())
            if (object->name == ost::Symbol(name))
                if (auto* found = dynamic_cast<T*>(object.get())) return found;
        return nullptr;
    }
    template <typename T>
    std::size_t count() const {
        std::size_t n = 0;
        // Counts objects whose dynamic class is T or derives from it.
        for (const auto& object : list.objects()) n += dynamic_cast<const T*>(object.get()) != nullptr ? 1 : 0;
        return n;
    }
    // "type_id name" of every listed object, in list order.
    std::vector<std::string> listing() const {
        std::vector<std::string> lines;
        for (const auto& object : list.objects()) {
            std::ostringstream line;
            // The type id is written in hexadecimal with no prefix or padding, then one space and
            // the name.
            line << std::hex << object->type_id() << " " << object->name.text();
            lines.push_back(line.str());
        }
        return lines;
    }
};

}  // namespace serializer_fixture
