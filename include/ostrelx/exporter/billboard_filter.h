#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "ostrelx/exporter/scene_filter.h"
#include "ostrelx/exporter/scene_tree.h"

// Merges each billboard group into one mesh. A group is a node without an object
// whose name begins with "billboard_group:"; its members are its mesh children. The
// merged mesh hangs on the group node and holds every member's channels one after
// another, with the positions moved into the group node's frame, plus two channels
// the engine draws billboards from: the centre channel (each member's origin in the
// group's frame, one per member) and the corner channel (texture channel 8: each
// face corner's place in its member's x-y plane). Its bounds are the box around the
// centres, widened by the largest corner distance met so far.
//
// The members are deleted. Whatever referred to one is mended first: its
// controllers are deleted, look-at, IK and light or camera targets aiming at it are
// cleared, it leaves IK chains, and nodes hung on it (children, skin roots and skin
// bones) are hung on the group node instead, children keeping their place in the
// world.
class BillboardFilter : public SceneFilter {
public:
    // The texture channel number the engine reads billboard corners from. Its
    // coordinates name the corners of the quad, so they keep their values.
    static constexpr std::int32_t corner_channel_number = 8;

    // Groups are merged in creation order of their group nodes, members in name
    // order. Throws std::runtime_error naming the group when a group node has an
    // object of its own (before anything changes), when members differ in material
    // or in their channels, or when their channels and faces do not fit together
    // (before that group changes); st::MessageException when a member face lacks a
    // triplet for one of its mesh's channels. Groups merged before a failure stay
    // merged.
    void apply(st::Scene& scene, std::ostream& report, SceneFilterChain& chain) override;
    std::string name() const override;
    std::string description() const override;

    // Appends to `billboard` a channel of `type` holding each member's channel at
    // `index`, one after another, and points the member faces' triplets for those
    // channels at it, their indices moved by the sizes of the parts before. The
    // channel takes the last member's number. Every member's channel at `index`
    // must hold elements of type T.
    template <typename T>
    static void merge_channel(st::Mesh& billboard, st::ChannelType type, std::size_t index,
                              std::span<st::Node* const> members);
};
