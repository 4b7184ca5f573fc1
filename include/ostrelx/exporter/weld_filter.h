#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ostrelx/exporter/scene_filter.h"
#include "ostrelx/exporter/scene_tree.h"

// Welds the data channels of every mesh: elements equal within the tolerance of the
// channel's kind become one element, and the faces index the merged elements.
//
// Before that, with translate_uv on, every face's texture coordinates are moved by
// whole units to lie near the unit square, each face getting three coordinates of its
// own in every texture channel. Faces whose coordinates still leave the square in a
// direction their texture does not tile are counted in the mesh's metric
// "nr_illegally_tiling_faces". A texture tiles in u when its file name in the scene's
// materials file holds "_x_", in v with "_y_", in both with "_xy_".
class WeldFilter : public SceneFilter {
public:
    // Reads the "translate_uv" and "<kind>_tolerance" children (their "value"); a
    // later child wins, one without a value keeps the setting. A tolerance that is
    // negative or not a finite number is taken as 0, an exact match: such a tolerance
    // orders no elements, so welding with it would merge or scatter them at random.
    void configure(const ost::XMLNode& config) override;
    // Throws std::runtime_error "Error parsing materials xml definition." before any
    // mesh changes when the materials text does not parse, and "Encountered unknown
    // datachannel type when applying weldfilter" at a channel of a kind it cannot
    // weld. A face without an index triplet for a channel, or one indexing past the
    // channel's end, throws st::MessageException before that channel changes.
    void apply(st::Scene& scene, std::ostream& report, SceneFilterChain& chain) override;
    std::string name() const override;
    std::string description() const override;

    // Merges the elements of `channel` into groups under the tolerance, in place:
    // each group is kept once as the element of its lowest old index, and the groups
    // are sorted ascending. remap[old index] is the group's new index afterwards.
    // Elements with a component that is not a number join no group and no element
    // joins theirs: they follow the groups, exact copies sharing one element, in the
    // order each first appears.
    static void weld_channel(st::Vector3Channel& channel, std::vector<std::uint32_t>& remap, double tolerance);
    static void weld_channel(st::Vector2Channel& channel, std::vector<std::uint32_t>& remap, double tolerance);
    static void weld_channel(st::ScalarChannel& channel, std::vector<std::uint32_t>& remap, double tolerance);

    // Moves the triangle by whole units on each axis asked for, first u then v: by the
    // floor of its lowest coordinate, then by the floor of its mean, which leaves the
    // mean in [0, 1).
    static void translate_face_uvs(st::Vector<2>& p0, st::Vector<2>& p1, st::Vector<2>& p2, bool move_u, bool move_v);

    bool translate_uv = true;
    float position_tolerance = 0.00001f;
    float uv_tolerance = 0.00024f;
    float normal_tolerance = 0.00001f;
    float binormal_tolerance = 0.00001f;
    float tangent_tolerance = 0.00001f;
    float color_tolerance = 0.00001f;
    float alpha_tolerance = 0.00001f;
    float illumination_tolerance = 0.00001f;
};
