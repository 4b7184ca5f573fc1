/*
 * Two scene filters take their settings from XML child elements and then walk every mesh in the
 * scene. One copies a two-component texture channel to a new channel number, and the other resets
 * every value of the listed texture channels. configure appends to the filter's list, apply uses
 * that list on each mesh through for_each_mesh, and description reports it, so apply does nothing
 * until configure has added entries.
 */
#include "ostrelx/exporter/uv_channel_filters.h"

#include <memory>
#include <vector>

#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/utility/xml.h"

namespace {

template <typename Visit>
void for_each_mesh(st::Scene& scene, Visit visit) {
    // Nodes whose object is not a Mesh are skipped.
    for (st::Node* node : scene.nodes())
        if (auto* mesh = dynamic_cast<st::Mesh*>(node->object())) visit(*mesh);
}

// Texture channels always hold two-component coordinates; anything else is not one
// this filter can copy or clear.
st::Vector2Channel* texture_channel(const st::Mesh& mesh, std::int32_t number) {
    // A channel of any other type yields null, so callers treat it like a missing one.
    return dynamic_cast<st::Vector2Channel*>(mesh.find_texture_channel(number));
}

// Every face's triplet for the source is looked up before any face changes: a face
// without one throws, and no face is left indexing a copy that never joined the mesh.
void duplicate_channel(st::Mesh& mesh, const st::Vector2Channel& source, std::int32_t destination) {
    std::vector<st::IndexTriplet> triplets;
    for (const st::Face& face : mesh.faces()) triplets.push_back(face.triplet(&source));

    auto copy = std::make_unique<st::Vector2Channel>(st::ChannelType::texture_vertex);
    copy->number = destination;
    copy->values = source.values;
    auto triplet = triplets.begin();
    for (st::Face& face : mesh.faces()) {
        // The copied triplet keeps the source's indices and only points at the new channel, so the
        // shared values line up.
        triplet->channel = copy.get();
        face.triplets.push_back(*triplet++);
    }
    // This runs only after every face refers to the copy, and ownership then moves to the mesh.
    mesh.add_data_channel(std::move(copy));
}

}  // namespace

void UVDuplicatorFilter::configure(const ost::XMLNode& config) {
    const ost::Symbol source("source"), destination("destination");
    for (const ost::XMLNode& child : config.children(ost::XMLNode::element)) {
        if (child.name() != "duplicate") continue;
        Duplicate duplicate;
        // A pair is kept only when both parameters are read; otherwise the element is dropped.
        if (child.int_parameter(duplicate.source, source) && child.int_parameter(duplicate.destination, destination))
            duplicates.push_back(duplicate);
    }
}

void UVDuplicatorFilter::apply(st::Scene& scene, std::ostream&, SceneFilterChain&) {
    for_each_mesh(scene, [this](st::Mesh& mesh) {
        for (const Duplicate& duplicate : duplicates) {
            const st::Vector2Channel* source = texture_channel(mesh, duplicate.source);
            // A destination that already exists, of any type, is left alone; entries run in order,
            // so 1->2 followed by 2->3 also fills 3.
            if (source && !mesh.find_texture_channel(duplicate.destination))
                duplicate_channel(mesh, *source, duplicate.destination);
        }
    });
}

std::string UVDuplicatorFilter::name() const { return "UV Duplicator Filter"; }

std::string UVDuplicatorFilter::description() const {
    std::string text = "Duplicates uvsets, channels ";
    for (std::size_t i = 0; i < duplicates.size(); ++i) {
        if (i) text += ", ";
        // For pairs (1,2) and (0,3) this gives "Duplicates uvsets, channels 1->2, 0->3".
        text += st::to_string(duplicates[i].source) + "->" + st::to_string(duplicates[i].destination);
    }
    return text;
}

void ZeroChannelFilter::configure(const ost::XMLNode& config) {
    const ost::Symbol channel("channel");
    for (const ost::XMLNode& child : config.children(ost::XMLNode::element)) {
        if (child.name() != "zero") continue;
        std::int32_t number = 0;
        // If the parameter cannot be read, number stays 0 and channel 0 is listed.
        child.int_parameter(number, channel);
        channels.push_back(number);
    }
}

void ZeroChannelFilter::apply(st::Scene& scene, std::ostream&, SceneFilterChain&) {
    for_each_mesh(scene, [this](st::Mesh& mesh) {
        for (std::int32_t number : channels)
            if (st::Vector2Channel* channel = texture_channel(mesh, number))
                for (st::Vector<2>& value : channel->values) value = st::Vector<2>{};
    });
}

std::string ZeroChannelFilter::name() const { return "Zero Channel Filter"; }

std::string ZeroChannelFilter::description() const {
    std::string text = "Zeroes uv-channels, channels ";
    // Each number is followed by a space, e.g. "channels 1 2 ".
    for (std::int32_t number : channels) text += st::to_string(number) + " ";
    return text;
}
