/*
 * Tests two filters on texture channels: one copies a numbered texture channel to a new number and
 * gives each face a triplet for the copy, the other sets the values of listed texture channels to
 * zero. Each filter is built from an XML settings string by configured and run on the one-mesh
 * scene of MeshFixture through run. Each is then checked through the mesh's channels, faces and
 * description text. The last test builds both filters by name through a SceneFilterChain and runs
 * them in the configured order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ostrelx/exporter/scene_filter_chain.h"
#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/exporter/uv_channel_filters.h"
#include "ostrelx/utility/xml.h"

namespace {

// The pointer is taken before the unique_ptr is moved into the mesh, since the moved-from
// unique_ptr no longer holds it.
st::Vector2Channel* add_texture_channel(st::Mesh& mesh, std::int32_t number, std::vector<st::Vector<2>> values) {
    auto channel = std::make_unique<st::Vector2Channel>(st::ChannelType::texture_vertex);
    channel->number = number;
    channel->values = std::move(values);
    st::Vector2Channel* added = channel.get();
    mesh.add_data_channel(std::move(channel));
    return added;
}

// One mesh node with a position channel and two faces; texture channel 1 holds three
// coordinates that the faces index (0 1 2) and (2 1 0).
struct MeshFixture {
    // The position channel holds three zero vectors; only its length matters. With first 0 and
    // then 2, each face gets (first, 1, 2 - first), that is (0 1 2) and then (2 1 0), in both
    // channels.
    MeshFixture() {
        mesh = new st::Mesh(nullptr, 0, 0);
        auto positions = std::make_unique<st::Vector3Channel>(st::ChannelType::vertex);
        positions->values.resize(3);
        vertices = positions.get();
        mesh->add_data_channel(std::move(positions));
        uv1 = add_texture_channel(*mesh, 1, {{{0.25, 0.5}}, {{1, 0}}, {{0, 1}}});
        for (std::uint32_t first : {0u, 2u}) {
            st::Face face(0, nullptr);
            face.triplets.push_back({vertices, {first, 1, 2 - first}});
            face.triplets.push_back({uv1, {first, 1, 2 - first}});
            mesh->add_face(face);
        }
        scene.add_node(new st::Node("mesh", st::Matrix(), st::Matrix(), nullptr, mesh));
    }

    // Numbers in the order channels_of_type yields them; tests compare the whole list, so an extra
    // or missing channel shows.
    std::vector<std::int32_t> texture_numbers() const {
        std::vector<std::int32_t> numbers;
        for (st::DataChannel* channel : mesh->channels_of_type(st::ChannelType::texture_vertex))
            numbers.push_back(channel->number);
        return numbers;
    }

    // Applies the filter directly with an empty chain; both filters are expected to write nothing
    // to the report.
    void run(SceneFilter& filter) {
        std::ostringstream report;
        SceneFilterChain chain;
        filter.apply(scene, report, chain);
        EXPECT_EQ(report.str(), "");
    }

    st::Scene scene;
    st::Mesh* mesh;
    st::Vector3Channel* vertices;
    st::Vector2Channel* uv1;
};

// A parse failure is only recorded by EXPECT_TRUE, so the filter is still configured and returned.
template <typename Filter>
std::unique_ptr<Filter> configured(const std::string& settings) {
    ost::XMLDocument document;
    EXPECT_TRUE(document.parse_from_string("<config>" + settings + "</config>"));
    auto filter = std::make_unique<Filter>();
    filter->configure(document.root());
    return filter;
}

TEST(UVDuplicatorFilter, SettingsAndDescription) {
    struct Case {
        const char* settings;
        const char* description;
    };
    // In the second case ' +4x' reads as 4 and '-2' stays negative, while the capitalised
    // Duplicate element and the zero element are ignored; in the third the unparsable 'x' reads as
    // 0.
    const Case cases[] = {
        {R"(<duplicate source="1" destination="2"/><duplicate source="1" destination="3"/>)",
         "Duplicates uvsets, channels 1->2, 1->3"},
        {R"(<duplicate source=" +4x" destination="-2"/><Duplicate source="5" destination="6"/><zero channel="1"/>)",
         "Duplicates uvsets, channels 4->-2"},
        {R"(<duplicate source="x" destination="3"/>)", "Duplicates uvsets, channels 0->3"},
        // Without both numbers there is nothing to copy.
        {R"(<duplicate source="1"/><duplicate destination="2"/>)", "Duplicates uvsets, channels "},
    };
    for (const Case& c : cases) EXPECT_EQ(configured<UVDuplicatorFilter>(c.settings)->description(), c.description);
    EXPECT_EQ(UVDuplicatorFilter().name(), "UV Duplicator Filter");
}

TEST(UVDuplicatorFilter, ChainedDuplicatesCopyTheCopyAndEveryFaceIndexesEachNewChannel) {
    MeshFixture fixture;
    // Traced: 1->2 copies channel 1; 2->3 then copies that fresh copy; 1->3 finds 3 already
    // present and does nothing; 9->4 finds no channel 9. So two channels are added after the
    // position channel and channel 1, in that order.
    auto filter = configured<UVDuplicatorFilter>(
        R"(<duplicate source="1" destination="2"/><duplicate source="2" destination="3"/>)"
        R"(<duplicate source="1" destination="3"/><duplicate source="9" destination="4"/>)");
    fixture.run(*filter);

    EXPECT_EQ(fixture.texture_numbers(), (std::vector<std::int32_t>{1, 2, 3}));
    ASSERT_EQ(fixture.mesh->data_channels().size(), 4u);
    EXPECT_EQ(fixture.mesh->data_channels()[2]->number, 2);
    EXPECT_EQ(fixture.mesh->data_channels()[3]->number, 3);
    for (std::int32_t number : {2, 3}) {
        auto* copy = static_cast<st::Vector2Channel*>(fixture.mesh->find_texture_channel(number));
        EXPECT_EQ(copy->values, fixture.uv1->values);
        for (const st::Face& face : fixture.mesh->faces()) {
            EXPECT_EQ(face.triplets.size(), 4u);
            const st::IndexTriplet& original = face.triplet(fixture.uv1);
            const st::IndexTriplet& copied = face.triplet(copy);
            EXPECT_EQ(std::vector<std::uint32_t>(copied.index, copied.index + 3),
                      std::vector<std::uint32_t>(original.index, original.index + 3));
        }
    }
}

TEST(UVDuplicatorFilter, PresentDestinationOrMissingSourceChangesNothing) {
    MeshFixture fixture;
    // Channel 2 already exists with one different value, so the 1->2 copy must leave it alone;
    // 3->4 has no source.
    add_texture_channel(*fixture.mesh, 2, {{{9, 9}}});
    auto filter = configured<UVDuplicatorFilter>(
        R"(<duplicate source="1" destination="2"/><duplicate source="3" destination="4"/>)");
    fixture.run(*filter);

    EXPECT_EQ(fixture.texture_numbers(), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(static_cast<st::Vector2Channel*>(fixture.mesh->find_texture_channel(2))->values,
              (std::vector<st::Vector<2>>{{{9, 9}}}));
    for (const st::Face& face : fixture.mesh->faces()) EXPECT_EQ(face.triplets.size(), 2u);
}

TEST(UVDuplicatorFilter, FaceWithoutSourceTripletFailsAndLeavesTheMeshAsItWas) {
    MeshFixture fixture;
    // Only the second face is broken; the checks below require that the exception leaves the first
    // face with its two triplets and adds no channel 2.
    fixture.mesh->faces().back().triplets.pop_back();  // the second face loses its channel 1 triplet
    auto filter = configured<UVDuplicatorFilter>(R"(<duplicate source="1" destination="2"/>)");

    EXPECT_THROW(fixture.run(*filter), st::MessageException);
    EXPECT_EQ(fixture.texture_numbers(), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(fixture.mesh->faces().front().triplets.size(), 2u);
    EXPECT_EQ(fixture.mesh->faces().back().triplets.size(), 1u);
}

TEST(ZeroChannelFilter, SettingsAndDescription) {
    // A zero element without a channel reads as 0, the capitalised Zero is skipped and -1 is kept;
    // each number is followed by one space.
    EXPECT_EQ(configured<ZeroChannelFilter>(R"(<zero channel="2"/><zero/><Zero channel="3"/><zero channel="-1"/>)")
                  ->description(),
              "Zeroes uv-channels, channels 2 0 -1 ");
    EXPECT_EQ(ZeroChannelFilter().description(), "Zeroes uv-channels, channels ");
    EXPECT_EQ(ZeroChannelFilter().name(), "Zero Channel Filter");
}

TEST(ZeroChannelFilter, ZeroesOnlyTheListedTextureChannelsThatExist) {
    MeshFixture fixture;
    st::Vector2Channel* uv2 = add_texture_channel(*fixture.mesh, 2, {{{3, 4}}});
    fixture.vertices->values = {{{1, 2, 3}}, {{4, 5, 6}}, {{7, 8, 9}}};
    const auto positions = fixture.vertices->values;
    // Channel 0 names no texture channel, and neither does 7.
    auto filter = configured<ZeroChannelFilter>(R"(<zero channel="1"/><zero/><zero channel="7"/>)");
    fixture.run(*filter);

    // Channel 1 keeps its length with every value zeroed; channel 2 is not listed, the position
    // channel is not a texture channel, and no channel 7 is made.
    EXPECT_EQ(fixture.uv1->values, (std::vector<st::Vector<2>>(3, st::Vector<2>{})));
    EXPECT_EQ(uv2->values, (std::vector<st::Vector<2>>{{{3, 4}}}));
    EXPECT_EQ(fixture.vertices->values, positions);
    EXPECT_EQ(fixture.texture_numbers(), (std::vector<std::int32_t>{1, 2}));
}

}  // namespace

namespace {

TEST(UVChannelFilters, ChainMakesBothByNameWithTheirSettings) {
    ost::XMLDocument document;
    // Names and run values differ in case ('UVDuplicator', 'zerochannel', 'true', 'True'), yet
    // both filters are made, in document order.
    ASSERT_TRUE(document.parse_from_string(R"(<filter_configs>
        <config filter_name="UVDuplicator" run="true"><duplicate source="1" destination="2"/></config>
        <config filter_name="zerochannel" run="True"><zero channel="2"/></config>
    </filter_configs>)"));
    SceneFilterChain chain;
    chain.configure(document.root());
    ASSERT_EQ(chain.filters().size(), 2u);
    EXPECT_EQ(chain.filters()[0]->description(), "Duplicates uvsets, channels 1->2");
    EXPECT_EQ(chain.filters()[1]->description(), "Zeroes uv-channels, channels 2 ");

    // Run in that order, the copy is made and then cleared while channel 1 keeps its values.
    MeshFixture fixture;
    std::ostringstream report;
    // The duplicator runs first, so channel 2 is made as a copy of channel 1's three values and
    // only then zeroed.
    chain.run(fixture.scene, report);
    EXPECT_EQ(static_cast<st::Vector2Channel*>(fixture.mesh->find_texture_channel(2))->values,
              (std::vector<st::Vector<2>>(3, st::Vector<2>{})));
    EXPECT_EQ(fixture.uv1->values[0], (st::Vector<2>{{0.25, 0.5}}));
}

}  // namespace
