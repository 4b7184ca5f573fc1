/*
 * Tests small scene building blocks: AuthorTag and MaterialGroup payloads and round trips through
 * the list format, index_of, the GeometryProducer base with its instance counter, type answers and
 * refusals, and the ResourceNotifier that reports destroyed producers to a listener. The list
 * tests use the save and load helpers shared with the other scene tests, so loading goes through
 * the scene class factory.
 */
#include <gtest/gtest.h>

#include <array>

#include "object_list_bytes.h"
#include "ostrelx/scene/author_tag.h"
#include "ostrelx/scene/geometry_producer.h"
#include "ostrelx/scene/material.h"
#include "ostrelx/scene/material_group.h"
#include "ostrelx/scene/resource_notifier.h"

namespace ost {
namespace {

using test::load;
using test::save;

TEST(AuthorTagTest, UnnamedTagWithEmptyTextsIsSevenZeroBytes) {
    PersistentObjectList list;
    list.add(std::make_unique<AuthorTag>("", ""));
    // Pins the exact size of an empty, unnamed tag, every byte of it zero.
    EXPECT_EQ(test::payload_of(save(list), 0), std::string(7, '\0'));
}

TEST(AuthorTagTest, RoundTripsTextsAndValue) {
    PersistentObjectList list;
    auto tag = std::make_unique<AuthorTag>("artist@example.org", "scene.max");
    tag->value = 7;
    tag->name = Symbol("tag");
    list.add(std::move(tag));
    std::string bytes = save(list);
    PersistentObjectList loaded = load(bytes);
    auto& back = dynamic_cast<AuthorTag&>(loaded[0]);
    EXPECT_EQ(back.first_text, "artist@example.org");
    EXPECT_EQ(back.second_text, "scene.max");
    EXPECT_EQ(back.value, 7u);
    // Resaving the loaded tag gives identical bytes, so nothing is lost or reordered.
    EXPECT_EQ(save(loaded), bytes);
}

TEST(AuthorTagTest, TextWithoutItsZeroIsRefused) {
    // Name "", first text "ab" that runs into the end of the payload.
    std::string list("\xFF\xFF\xFF\xFF\x12\0\0\0\x01\0\0\0", 12);
    list += std::string("\x65\xC4\x23\x76\x01\0\0\0\x03\0\0\0\0ab", 15);
    // Writes the real total, 12 + 15 = 27, into the header so the only fault left is the
    // unterminated text.
    list[4] = static_cast<char>(list.size());
    try {
        load(list);
        FAIL();
    } catch (const ObjectListError& error) {
        EXPECT_NE(std::string(error.what()).find("without its terminating zero"), std::string::npos) << error.what();
    }
}

TEST(MaterialGroupTest, SavesCountAndIdsWithoutName) {
    PersistentObjectList list;
    auto group = std::make_unique<MaterialGroup>(3);
    auto first = std::make_unique<Material>();
    auto last = std::make_unique<Material>();
    group->name = Symbol("not written");
    group->materials[0] = first.get();
    group->materials[2] = last.get();
    list.add(std::move(group));
    list.add(std::move(first));
    list.add(std::move(last));
    std::string bytes = save(list);
    // The name given to the group is not written, and it loads back empty.
    EXPECT_EQ(test::payload_of(bytes, 0), std::string("\x03\0\0\0\x02\0\0\0\0\0\0\0\x03\0\0\0", 16));

    PersistentObjectList loaded = load(bytes);
    auto& back = dynamic_cast<MaterialGroup&>(loaded[0]);
    EXPECT_EQ(back.name, Symbol());
    // The entries come back as the list's own loaded objects, and the null slot stays null.
    EXPECT_EQ(back.materials[0], &loaded[1]);
    EXPECT_EQ(back.materials[1], nullptr);
    EXPECT_EQ(back.materials[2], &loaded[2]);
}

// The group's materials are listed by whoever saves the group, not reached through it.
TEST(MaterialGroupTest, CollectsNoReferences) {
    Material first, second;
    MaterialGroup group(0);
    group.materials = {&first, nullptr, &second};
    SaveSet collected;
    collect_object(collected, &group);
    // Collecting the group adds only the group itself; its materials are not followed.
    EXPECT_EQ(collected, SaveSet{&group});
}

TEST(MaterialGroupTest, RefusesCountBeyondPayloadAndNonMaterialEntry) {
    // A count of 0x40000000 entries in a 4-byte payload.
    std::string huge("\xFF\xFF\xFF\xFF\x18\0\0\0\x01\0\0\0\x1D\x6B\x27\x29\x01\0\0\0\x04\0\0\0\0\0\0\x40", 28);
    // 0x40000000 four-byte ids would need 4 GiB, while the payload holds only 4 bytes.
    EXPECT_THROW(load(huge), ObjectListError);

    // An entry that refers to the group itself, which is no material.
    std::string self("\xFF\xFF\xFF\xFF\x1C\0\0\0\x01\0\0\0\x1D\x6B\x27\x29\x01\0\0\0\x08\0\0\0\x01\0\0\0\x01\0\0\0", 32);
    // An entry that resolves to an object of the wrong class is an error, not a null entry.
    EXPECT_THROW(load(self), ObjectListError);
}

TEST(IndexOfTest, FindsFirstMatchOrMinusOne) {
    std::array<std::uint32_t, 4> table{5, 7, 7, 9};
    // With duplicates the first position wins; a missing value, or an empty table, gives -1.
    EXPECT_EQ(index_of(7, table), 1);
    EXPECT_EQ(index_of(5, table), 0);
    EXPECT_EQ(index_of(8, table), -1);
    EXPECT_EQ(index_of(8, {}), -1);
}

// Smallest concrete producer: it has no channels and produces nothing, so only base behaviour is
// under test.
class PlainProducer : public UVScaleOffsetBase {
public:
    void get_format(std::vector<VertexChannel>&, std::uint32_t& count) override { count = 0; }
    void produce(std::span<std::byte>, std::uint32_t, std::uint32_t) override {}
};

class RecordingListener : public ResourceListener {
public:
    void atom_destroyed(RenderAtom*) override {}
    void index_producer_destroyed(IndexProducer*) override {}
    void geometry_producer_destroyed(GeometryProducer* producer) override { destroyed.push_back(producer); }
    void light_destroyed(Light*) override {}
    std::vector<GeometryProducer*> destroyed;
};

TEST(GeometryProducerTest, InstanceIdsAreConsecutiveAndKindsCoverBases) {
    PlainProducer first;
    PlainProducer second;
    // Each construction takes the next number from one shared counter.
    EXPECT_EQ(second.instance_id, first.instance_id + 1);
    EXPECT_EQ(next_geometry_producer_instance_id(), second.instance_id + 1);
    EXPECT_EQ(first.type_id(), type_ids::geometry_producer);
    // The producer answers true for several base type ids, though its own type_id is
    // geometry_producer.
    for (std::uint32_t id : {0x11376E37u, 0x5B504537u, 0x2EB43C77u, 0x63BE3013u}) EXPECT_TRUE(first.is_kind_of(id));
    EXPECT_FALSE(first.is_kind_of(type_ids::material));
}

TEST(GeometryProducerTest, BaseRefusesGeometryAndTopology) {
    PlainProducer producer;
    try {
        producer.set_geometry(nullptr);
        FAIL();
    } catch (const ErrorWithCStack& error) {
        EXPECT_STREQ(error.what(), "[GeometryProducer] Cant set geometry to this type of GeometryProducer.");
    }
    try {
        producer.set_topology(nullptr);
        FAIL();
    } catch (const ErrorWithCStack& error) {
        EXPECT_STREQ(error.what(), "[GeometryProducer] Cant set topology to this type of GeometryProducer.");
    }
}

TEST(GeometryProducerTest, DestructionIsReportedOnlyWhileANotifierExists) {
    RecordingListener listener;
    GeometryProducer* address = nullptr;
    { PlainProducer before; }
    {
        ResourceNotifier notifier;
        notifier.listener = &listener;
        {
            PlainProducer producer;
            address = &producer;
        }
        // Clearing the listener through instance() reaches the live notifier, so the producer
        // destroyed next goes unreported.
        ResourceNotifier::instance()->listener = nullptr;
        { PlainProducer silent; }
    }
    { PlainProducer after; }
    // Of the four producers, only the one destroyed while the notifier had a listener is recorded.
    ASSERT_EQ(listener.destroyed.size(), 1u);
    EXPECT_EQ(listener.destroyed[0], address);
    // The published notifier is cleared once it is destroyed.
    EXPECT_EQ(ResourceNotifier::instance(), nullptr);
}

}  // namespace
}  // namespace ost
