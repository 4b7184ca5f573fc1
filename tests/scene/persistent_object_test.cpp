/*
 * Tests saving and loading of persistent object lists: exact bytes for tiny lists, round trips of
 * objects that refer to each other, and refusal of damaged input with messages that carry the file
 * name and byte offset. Linked gives each object one reference field, written as a 4-byte id that
 * ReferenceMap assigns on save and that patch_reference resolves on load, possibly only after the
 * target's record has been read. The ReferencePatchTest cases drive ReferenceMap and CloneMapping
 * directly, without an archive.
 */
#include "ostrelx/scene/persistent_object.h"

#include <gtest/gtest.h>

#include "object_list_bytes.h"

#include <cstring>
#include <vector>

namespace ost {
namespace {

using test::save;

// A persistent object with one reference field, written as its reference id.
class Linked : public PersistentObject {
public:
    static constexpr std::uint32_t class_id = 0x11223344;
    std::uint32_t type_id() const override { return class_id; }
    bool is_kind_of(std::uint32_t id) const override { return id == class_id || PersistentObject::is_kind_of(id); }
    // Writes the base fields first, then the target's id; a target outside the list being saved
    // ends the save in UnkownReferenceError, as ReferenceToAnUnlistedObjectNamesTheReferrer shows.
    void save(Archive& archive, ReferenceMap& references) const override {
        PersistentObject::save(archive, references);
        std::uint32_t id = references.reference_index(target, false);
        archive.checked_write(&id, 4);
    }
    // Mirrors save: the base reads its fields, then the id is read and handed to patch_reference,
    // which may fill target only once the referred record is registered, so a reference to a later
    // record still resolves.
    void load(Archive& archive, ReferenceMap& references) override {
        PersistentObject::load(archive, references);
        std::uint32_t id = 0;
        if (archive.checked_read(&id, 4) != 4) throw std::range_error("short reference");
        patch_reference(references, id, &target);
    }
    Linked* target = nullptr;
};

// Knows only the two classes these tests write, so any other type id in the input is an unknown
// type.
ObjectFactory test_factory() {
    ObjectFactory factory;
    factory.add(type_ids::persistent_object, [] { return std::make_unique<PersistentObject>(); });
    factory.add(Linked::class_id, [] { return std::make_unique<Linked>(); });
    return factory;
}

// Loads through test_factory instead of the scene classes, still under the name model.ostrel that
// the error messages must carry.
PersistentObjectList load(const std::string& bytes) { return test::load(bytes, test_factory()); }

// Two named objects that refer to each other, the first listed first or last.
PersistentObjectList linked_pair(bool reversed) {
    auto a = std::make_unique<Linked>();
    auto b = std::make_unique<Linked>();
    a->name = Symbol("alpha");
    b->name = Symbol("beta");
    a->target = b.get();
    b->target = a.get();
    PersistentObjectList list;
    // Swapping changes only which object is listed first; the links stay mutual, so each order has
    // one reference to an earlier record and one to a later record.
    if (reversed) std::swap(a, b);
    list.add(std::move(a));
    list.add(std::move(b));
    return list;
}

TEST(ObjectListTest, GoldenBytes) {
    // An empty list is the 12-byte header alone; one object adds a 12-byte record header and a
    // 1-byte payload, so 12 + 12 + 1 = 25 bytes.
    EXPECT_EQ(save(PersistentObjectList{}), std::string("\xFF\xFF\xFF\xFF\x0C\0\0\0\0\0\0\0", 12));
    PersistentObjectList one;
    one.add(std::make_unique<PersistentObject>());
    EXPECT_EQ(save(one), std::string("\xFF\xFF\xFF\xFF\x19\0\0\0\x01\0\0\0"
                                     "\x77\x3C\xB4\x2E\x01\0\0\0\x01\0\0\0\0",
                                     25));
}

TEST(ObjectListTest, MutualReferencesSaveLoadAndSaveAgainToTheSameBytes) {
    for (bool reversed : {false, true}) {
        std::string first = save(linked_pair(reversed));
        PersistentObjectList loaded = load(first);
        ASSERT_EQ(loaded.size(), 2u);
        auto& a = dynamic_cast<Linked&>(loaded[0]);
        auto& b = dynamic_cast<Linked&>(loaded[1]);
        EXPECT_EQ(a.target, &b);
        EXPECT_EQ(b.target, &a);
        EXPECT_EQ(a.name.text(), reversed ? "beta" : "alpha");
        // Saving the loaded list must reproduce the first bytes exactly, whichever order the
        // references were patched in.
        EXPECT_EQ(save(loaded), first);
    }
}

TEST(ObjectListTest, ReferenceToAnUnlistedObjectNamesTheReferrer) {
    Linked outside;
    auto referrer = std::make_unique<Linked>();
    referrer->name = Symbol("door");
    referrer->target = &outside;
    PersistentObjectList list;
    list.add(std::move(referrer));
    auto store = std::make_unique<MemoryDataStore>();
    MemoryDataStore* bytes = store.get();
    Archive archive("list", std::move(store), 0, 0, true);
    try {
        list.save_objects(archive);
        FAIL() << "saved a dangling reference";
    } catch (const UnkownReferenceError& error) {
        EXPECT_STREQ(error.what(), "Object door tried to create a reference to an unknown object!");
    }
    // The failed save leaves the total-size field at offset 4 zero.
    EXPECT_EQ(bytes->bytes().substr(4, 4), std::string(4, '\0'));
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) { std::memcpy(&bytes[at], &value, 4); }

TEST(ObjectListTest, HostileFilesAreRefusedWithTheOffset) {
    const std::string good = save(linked_pair(false));  // records at 12 and 34, payloads at 24 and 46, beta's reference at 51
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        const char* message;
    };
    // Each case overwrites one 32-bit word of the good bytes: 4 and 8 are the header's total and
    // count, and 12, 16 and 20 a record's type, id and payload size. Offset 38 is beta's id, set
    // to alpha's 1; a 3-byte payload ends alpha's record at 24 + 3 = 27; retyping alpha as a plain
    // object leaves its 4-byte reference unread.
    const Case cases[] = {
        {"marker", 0, 0, "at offset 0: not an object list"},
        {"total past the file", 4, 1000, "at offset 4: total size 1000"},
        {"huge count", 8, 0xFFFFFFFF, "at offset 8: object count 4294967295"},
        {"unknown type", 12, 0xDEADBEEF, "at offset 12: unknown type id 0xDEADBEEF"},
        {"id zero", 16, 0, "at offset 16: reference id 0"},
        {"repeated id", 38, 1, "at offset 38: reference id 1 repeats"},
        {"payload past the end", 20, 0x7FFFFFFF, "at offset 20: payload of 2147483647 bytes"},
        {"short payload", 20, 3, "at offset 27: payload of type 0x11223344 is malformed"},
        {"dangling reference", 51, 9, "reference to id 9, which no record has"},
        {"wrong class", 12, type_ids::persistent_object, "has 4 bytes left over"},
    };
    for (const Case& c : cases) {
        std::string bytes = good;
        put_u32(bytes, c.at, c.value);
        try {
            load(bytes);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const ObjectListError& error) {
            // Messages are matched as substrings, and each must also name the archive.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.what << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find("model.ostrel"), std::string::npos);
        }
    }
}

TEST(ObjectListTest, EveryTruncationIsAnError) {
    const std::string good = save(linked_pair(false));
    // Every proper prefix, the empty string included, must throw rather than yield a partial list.
    for (std::size_t length = 0; length < good.size(); ++length)
        EXPECT_THROW(load(good.substr(0, length)), ObjectListError) << length;
}

TEST(ObjectListTest, NameWithoutItsZeroDoesNotReadIntoTheNextRecord) {
    PersistentObjectList list;
    auto named = std::make_unique<PersistentObject>();
    named->name = Symbol("ab");
    list.add(std::move(named));
    list.add(std::make_unique<PersistentObject>());
    std::string bytes = save(list);
    put_u32(bytes, 20, 2);  // the payload "ab\0" cut to "ab"; the zero is left over
    EXPECT_THROW(load(bytes), ObjectListError);
}

TEST(ReferencePatchTest, PatchesWaitInOrderAndCheckTheClass) {
    ReferenceMap references;
    Linked first, second, third;
    Linked target;
    PersistentObject plain;
    patch_reference(references, 5, &first.target);
    patch_reference(references, 5, &second.target);
    first.target = &third;
    // Id 0 sets the field to null at once instead of waiting, yet first's earlier wait on id 5
    // stays queued.
    patch_reference(references, 0, &first.target);
    EXPECT_EQ(first.target, nullptr);
    // Two waits on the same id list it only once.
    EXPECT_EQ(references.unresolved_ids(), std::vector<std::uint32_t>{5});
    references.register_object(5, &target);
    EXPECT_EQ(first.target, &target);  // its earlier read of id 5 still waited and ran now
    EXPECT_EQ(second.target, &target);
    patch_reference(references, 5, &third.target);  // already known: patched at once
    EXPECT_EQ(third.target, &target);
    // Id 6 names a plain PersistentObject, which is no Linked: the patch sets the field to null
    // and is counted as a mismatch instead of throwing.
    references.register_object(6, &plain);
    patch_reference(references, 6, &third.target);
    EXPECT_EQ(third.target, nullptr);
    EXPECT_EQ(references.mismatched_patches(), 1u);
}

TEST(ReferencePatchTest, CloneLookup) {
    CloneMapping mapping;
    Linked source, copy, stranger;
    // A null source maps to null without any entry.
    EXPECT_EQ(clone_lookup<Linked>(mapping, nullptr), nullptr);
    mapping.add(&source, &copy);
    EXPECT_EQ(clone_lookup(mapping, &source), &copy);
    try {
        // An object never added to the mapping throws instead of mapping to null.
        clone_lookup(mapping, &stranger);
        FAIL();
    } catch (const ErrorWithCStack& error) {
        EXPECT_STREQ(error.what(), "[Ostrel:CloneMapping] Reference patching failed.");
    }
}

}  // namespace
}  // namespace ost
