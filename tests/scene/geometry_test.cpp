/*
 * Tests Geometry, which keeps each channel's bytes as one contiguous array in channel order and
 * tracks their offsets and the per-vertex stride. It checks how set_format keeps the data of
 * channels that remain, what release_local_copy drops, the saved payload, and the load-time
 * refusal of layouts the record cannot hold. Further cases cover Topology's saved form and
 * TopologyIP's holds, index copying, destruction notice and saved reference. u32 writes a value in
 * native byte order, and one_record builds a whole list around a single record with a hand-made
 * payload.
 */
#include "ostrelx/scene/geometry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "object_list_bytes.h"
#include "ostrelx/scene/resource_notifier.h"
#include "ostrelx/scene/topology.h"

namespace ost {
namespace {

using namespace std::string_literals;

constexpr VertexChannel position{channel_types::float3, semantics::position};
constexpr VertexChannel uv{channel_types::float2, semantics::first_texture + 1};
constexpr VertexChannel colour{channel_types::packed_colour, semantics::colour};

// Fills each byte of every channel with channel number * 16 + byte index within the
// channel's array, so moved or lost bytes show.
void fill_pattern(Geometry& geometry) {
    for (std::size_t c = 0; c < geometry.channels.size(); ++c) {
        auto bytes = geometry.channel_data(c);
        // Byte i of channel c becomes c * 16 + i, truncated to 8 bits; byte 3 of channel 1 is 19.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(c * 16 + i);
    }
}

std::string payload_of(const std::string& list_bytes) {
    // one record: 12 bytes of list header, 12 of record header
    return list_bytes.substr(24);
}

std::string save_one(std::unique_ptr<PersistentObject> object) {
    PersistentObjectList list;
    list.add(std::move(object));
    return test::save(list);
}

std::string u32(std::uint32_t v) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}

// A list with one record of the given type and payload.
std::string one_record(std::uint32_t type, const std::string& payload) {
    // The second field is the total length, 24 header bytes plus the payload; the record header
    // ends with the payload size.
    return u32(0xFFFFFFFF) + u32(static_cast<std::uint32_t>(24 + payload.size())) + u32(1) + u32(type) + u32(1) +
           u32(static_cast<std::uint32_t>(payload.size())) + payload;
}

TEST(GeometryTest, SetFormatKeepsMatchedChannels) {
    Geometry geometry;
    std::vector<VertexChannel> two{position, uv};
    geometry.set_format(4, two);
    EXPECT_EQ(geometry.stride, 20u);
    // Channels are stored one after another, not interleaved: position's 4 * 12 = 48 bytes come
    // first, so uv starts at 48 and the total is 4 * 20 = 80.
    EXPECT_EQ(geometry.channel_offsets, (std::vector<std::uint32_t>{0, 48}));
    ASSERT_EQ(geometry.data.size(), 80u);
    fill_pattern(geometry);
    const std::uint8_t* before = geometry.data.data();

    geometry.set_format(4, two);  // same count, same list: untouched
    // An unchanged count and channel list must not reallocate, so the buffer's address stays the
    // same.
    EXPECT_EQ(geometry.data.data(), before);

    Geometry grown = geometry;
    std::vector<VertexChannel> three{colour, position, uv};
    grown.set_format(4, three);
    // Colour takes 4 * 4 = 16 bytes and position 48, so uv starts at 64.
    EXPECT_EQ(grown.channel_offsets, (std::vector<std::uint32_t>{0, 16, 64}));
    // Channels present in both lists keep their bytes even though their offsets moved.
    EXPECT_TRUE(std::ranges::equal(grown.channel_data(1), geometry.channel_data(0)));
    EXPECT_TRUE(std::ranges::equal(grown.channel_data(2), geometry.channel_data(1)));

    Geometry dropped = geometry;
    std::vector<VertexChannel> only_uv{uv};
    dropped.set_format(4, only_uv);
    // Only uv is left: 4 vertices of 8 bytes each.
    EXPECT_EQ(dropped.data.size(), 32u);
    EXPECT_TRUE(std::ranges::equal(dropped.channel_data(0), geometry.channel_data(1)));

    Geometry shrunk = geometry;
    shrunk.set_format(2, two);
    // Shrinking the vertex count keeps each channel's leading vertices: 2 * 12 = 24 position bytes
    // and 2 * 8 = 16 uv bytes.
    EXPECT_TRUE(std::ranges::equal(shrunk.channel_data(0), geometry.channel_data(0).first(24)));
    EXPECT_TRUE(std::ranges::equal(shrunk.channel_data(1), geometry.channel_data(1).first(16)));
}

TEST(GeometryTest, TypeZeroChannelTakesNoBytes) {
    Geometry geometry;
    std::vector<VertexChannel> list{position, {channel_types::none, 9}, uv};
    geometry.set_format(3, list);
    // The 36 position bytes for 3 vertices come first, and the none channel adds nothing, so it
    // and uv both start at 36.
    EXPECT_EQ(geometry.channel_offsets, (std::vector<std::uint32_t>{0, 36, 36}));
    EXPECT_EQ(geometry.stride, 20u);
}

TEST(GeometryTest, ReleaseDropsDataButKeepsFormat) {
    Geometry geometry;
    std::vector<VertexChannel> one{position};
    geometry.set_format(2, one);
    geometry.release_local_copy();
    EXPECT_TRUE(geometry.data.empty());
    EXPECT_EQ(geometry.vertex_count, 0u);
    EXPECT_EQ(geometry.stride, 0u);
    // Release clears the data, vertex count and stride but keeps the channel list.
    EXPECT_EQ(geometry.channels.size(), 1u);

    Geometry kept;
    kept.set_format(2, one);
    // With discard_when_released off, the release keeps all 2 * 12 = 24 bytes.
    kept.discard_when_released = false;
    kept.release_local_copy();
    EXPECT_EQ(kept.data.size(), 24u);
}

TEST(GeometryTest, GoldenBytesAndRoundTrip) {
    auto empty = std::make_unique<Geometry>();
    empty->name = Symbol("box.Geometry");
    // An empty geometry saves a zero vertex count, a zero channel count and then its name with a
    // terminating zero.
    EXPECT_EQ(payload_of(save_one(std::move(empty))), u32(0) + u32(0) + "box.Geometry\0"s);

    auto geometry = std::make_unique<Geometry>();
    std::vector<VertexChannel> list{position, colour};
    geometry->set_format(1, list);
    const float p[3] = {1.0f, 2.0f, -0.5f};
    std::memcpy(geometry->channel_data(0).data(), p, 12);
    const std::uint32_t argb = 0x80FF2010;
    std::memcpy(geometry->channel_data(1).data(), &argb, 4);
    std::string bytes = save_one(std::move(geometry));
    // Vertex count, channel count, then each channel's type and semantic, then the 12 position
    // bytes and 4 colour bytes in memory order, then the single zero byte of an empty name.
    EXPECT_EQ(payload_of(bytes), u32(1) + u32(2) + u32(3) + u32(1) + u32(5) + u32(5) +
                                     "\x00\x00\x80\x3F\x00\x00\x00\x40\x00\x00\x00\xBF\x10\x20\xFF\x80"s + "\0"s);
    PersistentObjectList loaded = test::load(bytes);
    EXPECT_EQ(test::save(loaded), bytes);
    auto& back = dynamic_cast<Geometry&>(loaded[0]);
    EXPECT_EQ(back.stride, 16u);
    EXPECT_EQ(back.channel_offsets, (std::vector<std::uint32_t>{0, 12}));
}

TEST(GeometryTest, PayloadWithoutNameLoadsUnnamed) {
    // The payload stops right after the 4 data bytes with no name bytes, and it must still load,
    // with an empty name.
    std::string payload = u32(1) + u32(1) + u32(channel_types::float1) + u32(1) + "\0\0\x80\x3F"s;
    PersistentObjectList loaded = test::load(one_record(type_ids::geometry, payload));
    EXPECT_EQ(loaded[0].name, Symbol());
    EXPECT_EQ(dynamic_cast<Geometry&>(loaded[0]).data.size(), 4u);
}

TEST(GeometryTest, LoadRefusesLayoutsTheRecordCannotHold) {
    struct Case {
        const char* what;
        std::string payload;
    };
    // The last case needs 3 vertices of 12 bytes, 36 in all, but supplies only 35.
    const Case cases[] = {
        {"channel count past the record", u32(1) + u32(0x10000000)},
        {"type outside the size table", u32(1) + u32(1) + u32(9) + u32(1) + std::string(64, '\0')},
        // 0x40000000 vertices of 16 bytes wrap to 0 in 32 bits
        {"data size that wraps", u32(0x40000000) + u32(1) + u32(4) + u32(1) + "\0"s},
        {"data longer than the record", u32(3) + u32(1) + u32(3) + u32(1) + std::string(35, '\0')},
    };
    for (const Case& c : cases)
        EXPECT_THROW(test::load(one_record(type_ids::geometry, c.payload)), ObjectListError) << c.what;
}

TEST(TopologyTest, GoldenBytesAndRoundTrip) {
    auto topology = std::make_unique<Topology>(3, 6);
    topology->name = Symbol("box.Topology");
    // Kind 3 and 6 zeroed 16-bit indices (12 bytes), then a group-byte count of 0 and the name.
    EXPECT_EQ(payload_of(save_one(std::move(topology))),
              u32(3) + u32(6) + std::string(12, '\0') + u32(0) + "box.Topology\0"s);

    auto filled = std::make_unique<Topology>(3, 3);
    filled->indices = {0, 1, 0x0102};
    filled->group_bytes = {0, 1, 3};
    std::string bytes = save_one(std::move(filled));
    // Index 0x0102 appears as bytes 02 01, each index taking two bytes; the group count and bytes
    // follow, then an empty name's zero.
    EXPECT_EQ(payload_of(bytes), u32(3) + u32(3) + "\0\0\x01\0\x02\x01"s + u32(3) + "\0\x01\x03"s + "\0"s);
    EXPECT_EQ(test::save(test::load(bytes)), bytes);
}

TEST(TopologyTest, PayloadEndingAfterGroupBytesLoadsUnnamed) {
    // The payload ends right after the group bytes, and the topology still loads, unnamed.
    PersistentObjectList loaded = test::load(one_record(type_ids::topology, u32(3) + u32(1) + "\x07\0"s + u32(1) + "\x01"s));
    auto& topology = dynamic_cast<Topology&>(loaded[0]);
    EXPECT_EQ(topology.name, Symbol());
    EXPECT_EQ(topology.indices, (std::vector<std::uint16_t>{7}));
    EXPECT_EQ(topology.group_bytes, (std::vector<std::uint8_t>{1}));
}

TEST(TopologyTest, LoadRefusesCountsPastTheRecord) {
    // 0x80000000 indices would need 4 GiB of bytes, and the second case claims 5 group bytes where
    // only 2 remain.
    EXPECT_THROW(test::load(one_record(type_ids::topology, u32(3) + u32(0x80000000) + "\0\0"s)), ObjectListError);
    EXPECT_THROW(test::load(one_record(type_ids::topology, u32(3) + u32(0) + u32(5) + "\0\0"s)), ObjectListError);
}

TEST(TopologyIPTest, HoldsDecideWhenIndicesGo) {
    Topology topology(3, 6);
    topology.indices = {0, 1, 2, 2, 1, 3};
    TopologyIP producer;
    producer.set_topology(&topology);
    EXPECT_EQ(producer.acquire(), &topology);
    producer.acquire();
    // Two holds and one release leave it held, so the indices survive and copying from offset 3
    // yields the last three.
    producer.release();
    std::vector<std::uint16_t> out(3);
    producer.copy_indices(out, 3);
    EXPECT_EQ(out, (std::vector<std::uint16_t>{2, 1, 3}));
    // Copying three indices from offset 4 would read past the sixth index, so it throws
    // std::out_of_range.
    EXPECT_THROW(producer.copy_indices(out, 4), std::out_of_range);

    producer.release();
    // The last release drops the indices, but get_format still reports kind 3 and count 6.
    EXPECT_TRUE(topology.indices.empty());
    std::uint32_t kind = 0, count = 0;
    producer.get_format(kind, count);
    EXPECT_EQ(kind, 3u);
    EXPECT_EQ(count, 6u);
    // With the indices gone, even offset 0 is out of range.
    EXPECT_THROW(producer.copy_indices(out, 0), std::out_of_range);
    EXPECT_THROW(producer.release(), std::logic_error);

    TopologyIP unlinked;
    // acquire with no topology set throws std::logic_error.
    EXPECT_THROW(unlinked.acquire(), std::logic_error);
}

TEST(TopologyIPTest, DestructionIsReportedToTheListener) {
    struct Listener : ResourceListener {
        std::vector<std::uintptr_t> gone;
        void atom_destroyed(RenderAtom*) override {}
        void index_producer_destroyed(IndexProducer* producer) override {
            gone.push_back(reinterpret_cast<std::uintptr_t>(producer));
        }
        void geometry_producer_destroyed(GeometryProducer*) override {}
        void light_destroyed(Light*) override {}
    } listener;
    delete new TopologyIP;  // no notifier: nothing to tell
    ResourceNotifier notifier;
    notifier.listener = &listener;
    auto producer = std::make_unique<TopologyIP>();
    // The address is taken as IndexProducer*, because that is the pointer the listener receives,
    // and it can differ from the TopologyIP* address.
    auto address = reinterpret_cast<std::uintptr_t>(static_cast<IndexProducer*>(producer.get()));
    producer.reset();
    ASSERT_EQ(listener.gone.size(), 1u);
    EXPECT_EQ(listener.gone[0], address);
}

TEST(TopologyIPTest, SavesOnlyTheReference) {
    auto unlinked = std::make_unique<TopologyIP>();
    unlinked->name = Symbol("box.IndexProducer");
    std::string bytes = save_one(std::move(unlinked));
    // An unlinked producer saves a single zero where the reference goes, and it loads back with a
    // null topology.
    EXPECT_EQ(payload_of(bytes), u32(0));
    EXPECT_EQ(dynamic_cast<TopologyIP&>(test::load(bytes)[0]).topology(), nullptr);

    PersistentObjectList list;
    auto topology = std::make_unique<Topology>(3, 0);
    auto producer = std::make_unique<TopologyIP>();
    producer->set_topology(topology.get());
    list.add(std::move(producer));
    list.add(std::move(topology));
    std::string linked = test::save(list);
    PersistentObjectList loaded = test::load(linked);
    // The reference resolves to the loaded topology, and re-saving gives the same bytes.
    EXPECT_EQ(dynamic_cast<TopologyIP&>(loaded[0]).topology(), &loaded[1]);
    EXPECT_EQ(test::save(loaded), linked);
}

}  // namespace
}  // namespace ost
