#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/engine_class.h"
#include "ostrelx/script/member_set.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/script_string.h"
#include "ostrelx/script/script_value.h"
#include "ostrelx/script/weak_pointer_table.h"

namespace {

using namespace ost::script;
using ost::Symbol;

constexpr std::uint32_t lamp_type_id = 0x1A3B5C7D;

// A small engine class: one member, counters for the lifecycle hooks, and the
// choice to belong to scripts (and so delete itself when they let it go).
class Lamp : public LibraryHelper, public StaticMemberSet<Lamp>, public ost::InstanceList<Lamp> {
public:
    explicit Lamp(bool owned_by_script = false, int* deletions = nullptr)
        : owned_by_script_(owned_by_script), deletions_(deletions) {}
    ~Lamp() override {
        if (deletions_) ++*deletions_;
    }

    static std::unique_ptr<MemberSet> make_member_set() {
        auto set = std::make_unique<MemberSet>();
        set->add("brightness", &Lamp::brightness);
        return set;
    }

    std::int32_t brightness() const { return 7; }

    std::string type_name() const override { return "<Lamp>"; }
    MemberSet* member_set() override { return &static_member_set(); }
    bool is_kind_of(std::uint32_t type) const override {
        return type == lamp_type_id || LibraryHelper::is_kind_of(type);
    }
    void* query_interface(std::uint32_t type) override {
        return type == lamp_type_id ? this : LibraryHelper::query_interface(type);
    }
    void on_registered() override { ++registered; }
    void on_unreferenced() override {
        ++unreferenced;
        if (owned_by_script_) delete this;
    }

    int registered = 0;
    int unreferenced = 0;

private:
    bool owned_by_script_;
    int* deletions_;
};

// Counts its calls' arguments; orders itself against other lamps by `rank`.
class CallableLamp final : public Lamp {
public:
    explicit CallableLamp(int rank = 0) : rank_(rank) {}
    std::string type_name() const override { return "<CallableLamp>"; }
    ScriptValue call(const ScriptArguments& arguments) override {
        return number_value_from_int(static_cast<std::int32_t>(arguments.size()));
    }
    bool less(const LibraryHelper& other) const override {
        return rank_ < static_cast<const CallableLamp&>(other).rank_;
    }

private:
    int rank_;
};

WeakPointerTable& table() { return WeakPointerTable::instance(); }

std::int32_t count_of(const ScriptValue& value) { return table().count(value.data()); }

template <typename Error = QSError>
std::string error_of(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const Error& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(EngineObjectBinding, ValuesOfOneObjectShareOneCountedHandle) {
    Lamp lamp;
    const std::int32_t in_use_before = table().in_use();
    EXPECT_EQ(lamp.weak_index(), LibraryHelper::no_handle);
    {
        ScriptValue first = lamp.make_value();
        ScriptValue second = lamp.make_value();
        EXPECT_EQ(&first.type(), &LibraryHelper::CppClass::instance());
        EXPECT_EQ(first.data(), second.data());
        EXPECT_EQ(lamp.weak_index(), static_cast<std::int32_t>(first.data()));
        EXPECT_EQ(count_of(first), 3);  // two values and the registration
        EXPECT_EQ(lamp.registered, 1);
        EXPECT_EQ(table().in_use(), in_use_before + 1);

        second = ScriptValue();
        EXPECT_EQ(count_of(first), 2);
        EXPECT_EQ(lamp.unreferenced, 0);
    }
    // The last value gave the handle up: the slot is free and holds null.
    EXPECT_EQ(lamp.unreferenced, 1);
    EXPECT_EQ(lamp.weak_index(), LibraryHelper::no_handle);
    EXPECT_EQ(table().in_use(), in_use_before);
    EXPECT_EQ(table().object(static_cast<std::uint32_t>(table().free_head())), nullptr);

    const ScriptValue again = lamp.make_value();
    EXPECT_EQ(lamp.registered, 2);
    EXPECT_EQ(count_of(again), 2);
}

TEST(EngineObjectBinding, LiveObjectValueAnswersForItsObject) {
    Lamp lamp;
    const ScriptValue value = lamp.make_value();
    EXPECT_EQ(value.to_number(), -1.0f);
    EXPECT_TRUE(value.to_boolean());
    EXPECT_TRUE(value.is_true());
    EXPECT_EQ(value.to_string(), "<Lamp>");
    EXPECT_EQ(value.type_name(), "<Lamp>");
    EXPECT_EQ(value.to_id(), Symbol("<Lamp>"));
    EXPECT_EQ(value.member(Symbol("type_string"), true).to_string(), "<Lamp>");
    EXPECT_EQ(value.member(Symbol("brightness"), true).call({}).to_number(), 7.0f);
    EXPECT_EQ(error_of<MemberNotFoundError>([&] { value.member(Symbol("wattage"), true); }),
              "cant find member: wattage in type <Lamp>");
    EXPECT_TRUE(value.member(Symbol("wattage"), false).is_void());
    EXPECT_EQ(error_of([&] { value.call({}); }), "Can't call this thing <Lamp>");
    EXPECT_EQ(value.type().query_interface(value.data(), lamp_type_id), &lamp);
    EXPECT_EQ(value.type().query_interface(value.data(), 0x5), nullptr);
    EXPECT_TRUE(lamp.is_kind_of(LibraryHelper::type_id));
    EXPECT_FALSE(lamp.is_kind_of(0x5));

    // The object's own Library face.
    EXPECT_TRUE(lamp.has_member(Symbol("brightness")));
    EXPECT_FALSE(lamp.has_member(Symbol("wattage")));
    EXPECT_EQ(lamp.get_member(Symbol("brightness")).type_name(), "<Lamp>.<member():number>");
    EXPECT_TRUE(lamp.get_member(Symbol("wattage")).is_void());

    EXPECT_TRUE(object_value(nullptr).is_void());
    EXPECT_EQ(object_value(&lamp).data(), value.data());
}

TEST(EngineObjectBinding, CallableObjectIsCalledThroughItsValue) {
    CallableLamp lamp;
    const ScriptValue value = lamp.make_value();
    EXPECT_EQ(value.call({number_value(1), number_value(2)}).to_number(), 2.0f);
}

// An object destroyed while scripts hold its value: the value reads as a destroyed
// object and never reaches the freed memory (run under AddressSanitizer).
TEST(EngineObjectBinding, ValueOfDestroyedObjectReadsAsDestroyed) {
    const std::int32_t in_use_before = table().in_use();
    auto lamp = std::make_unique<Lamp>();
    const ScriptValue held = lamp->make_value();
    const ScriptValue tag_place = held.member(Symbol("extension"), true);
    lamp.reset();

    EXPECT_FALSE(held.to_boolean());
    EXPECT_FALSE(held.is_true());
    EXPECT_EQ(held.to_number(), 0.0f);
    EXPECT_EQ(held.to_string(), "");
    EXPECT_EQ(held.type_name(), "<destroyed c++class>");
    EXPECT_EQ(held.type().query_interface(held.data(), lamp_type_id), nullptr);
    EXPECT_EQ(error_of([&] { held.call({}); }), "Can't call this thing <destroyed c++class>");
    EXPECT_EQ(error_of([&] { held.get_tag(); }), "LibraryHelper is null pointer!");
    EXPECT_EQ(error_of([&] { held.set_tag(number_value(1)); }), "LibraryHelper is null pointer!");
    EXPECT_EQ(error_of([&] { tag_place.make_value(); }), "LibraryHelper is null pointer!");
    EXPECT_EQ(error_of<MemberNotFoundError>([&] { held.member(Symbol("brightness"), true); }),
              "cant find member: brightness in type <destroyed c++class>");
    EXPECT_EQ(held.member(Symbol("type_string"), true).to_string(), "<destroyed c++class>");

    // The handle stays taken while the two values (the value and the tag
    // reference's copy of it) hold it.
    EXPECT_EQ(count_of(held), 2);
    EXPECT_EQ(table().in_use(), in_use_before + 1);
}

// Handles are reused only once nothing holds them: every value holds a count on its
// handle, and a slot returns to the free list only at count 0. So a value made of a
// destroyed object can never name the object that receives the slot next.
TEST(EngineObjectBinding, ReusedHandleNeverReachesTheNewObject) {
    auto first = std::make_unique<Lamp>();
    ScriptValue old_value = first->make_value();
    const std::uint32_t old_handle = old_value.data();
    first.reset();

    Lamp second;
    const ScriptValue second_value = second.make_value();
    EXPECT_NE(second_value.data(), old_handle) << "a held handle was handed out again";
    EXPECT_FALSE(old_value.to_boolean());
    EXPECT_EQ(old_value.type_name(), "<destroyed c++class>");

    old_value = ScriptValue();  // the last holder: the slot is free now
    EXPECT_EQ(table().free_head(), static_cast<std::int32_t>(old_handle));
    EXPECT_EQ(table().object(old_handle), nullptr);

    Lamp third;
    const ScriptValue third_value = third.make_value();
    EXPECT_EQ(third_value.data(), old_handle);  // last freed, first reused
    EXPECT_EQ(third_value.type().query_interface(third_value.data(), lamp_type_id), &third);
    EXPECT_EQ(second_value.type().query_interface(second_value.data(), lamp_type_id), &second);

    // A data word that was never handed out names no object.
    EXPECT_EQ(table().object(0x7FFFFFFF), nullptr);
    EXPECT_EQ(table().object(0xFFFFFFFF), nullptr);
}

TEST(EngineObjectBinding, ScriptOwnedObjectDeletesItselfWithItsLastValue) {
    int deletions = 0;
    auto* lamp = new Lamp(/*owned_by_script=*/true, &deletions);
    ScriptValue value = lamp->make_value();
    ScriptValue copy = value;
    value = ScriptValue();
    EXPECT_EQ(deletions, 0);
    copy = ScriptValue();
    EXPECT_EQ(deletions, 1);
}

TEST(EngineObjectBinding, TagIsReadAndWrittenThroughExtension) {
    Lamp lamp;
    const ScriptValue value = lamp.make_value();
    EXPECT_TRUE(value.get_tag().is_void());
    value.member(Symbol("extension"), true).assign(string_value("warm"));
    EXPECT_EQ(value.get_tag().to_string(), "warm");
    EXPECT_EQ(lamp.tag().to_string(), "warm");
    value.set_tag(number_value(3));
    EXPECT_EQ(value.member(Symbol("extension"), true).make_value().to_number(), 3.0f);
}

TEST(EngineObjectBinding, DestroyingAnObjectReleasesItsTag) {
    const std::int32_t strings_before = ClassString::instance().pool().in_use();
    const std::int32_t handles_before = table().in_use();
    {
        auto lamp = std::make_unique<Lamp>();
        lamp->make_value().set_tag(string_value("kept by the lamp"));
        // A tag that names its own object: the lamp never becomes unreferenced, and
        // destroying it must neither touch it again nor leak the handle.
        auto other = std::make_unique<Lamp>();
        const ScriptValue other_value = other->make_value();
        other_value.set_tag(other_value);
        EXPECT_EQ(count_of(other_value), 3);
    }
    EXPECT_EQ(ClassString::instance().pool().in_use(), strings_before);
    EXPECT_EQ(table().in_use(), handles_before);
}

TEST(EngineObjectBinding, ValuesOrderByHandleUnlessBothObjectsOrderThemselves) {
    Lamp a;
    Lamp b;
    const ScriptValue va = a.make_value();
    const ScriptValue vb = b.make_value();
    ASSERT_LT(static_cast<std::int32_t>(va.data()), static_cast<std::int32_t>(vb.data()));
    EXPECT_TRUE(va.less(vb));
    EXPECT_FALSE(vb.less(va));
    EXPECT_FALSE(va.less(va.make_value()));

    // Another class of value: the base order between classes.
    const ScriptValue number = number_value(1);
    EXPECT_EQ(va.less(number), va.type().rank() < number.type().rank());

    // Both objects alive: the objects' own order, here the reverse of the handles.
    CallableLamp low(1);
    auto high = std::make_unique<CallableLamp>(0);
    const ScriptValue vlow = low.make_value();
    const ScriptValue vhigh = high->make_value();
    ASSERT_LT(static_cast<std::int32_t>(vlow.data()), static_cast<std::int32_t>(vhigh.data()));
    EXPECT_FALSE(vlow.less(vhigh));
    EXPECT_TRUE(vhigh.less(vlow));
    // One of them destroyed: by handle again.
    high.reset();
    EXPECT_TRUE(vlow.less(vhigh));
    EXPECT_FALSE(vhigh.less(vlow));
}

// A bound object whose own fields hold script values, possibly of itself, as a
// container does. It gives its handle up before it releases them, so releasing the
// value of itself cannot make it unreferenced while it is being destroyed.
class Shelf final : public LibraryHelper {
public:
    explicit Shelf(int* deletions) : deletions_(deletions) {}
    ~Shelf() override {
        detach_from_scripts();
        items.clear();
        ++*deletions_;
    }
    std::string type_name() const override { return "<Shelf>"; }
    MemberSet* member_set() override { return nullptr; }
    void on_unreferenced() override { delete this; }

    std::vector<ScriptValue> items;

private:
    int* deletions_;
};

TEST(EngineObjectBinding, ObjectHoldingItsOwnValueIsDestroyedOnce) {
    int deletions = 0;
    auto* shelf = new Shelf(&deletions);
    const std::int32_t in_use_before = table().in_use();
    shelf->items.push_back(shelf->make_value());
    delete shelf;
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(table().in_use(), in_use_before);
}

TEST(EngineObjectBinding, InstanceListFollowsConstructionAndDestruction) {
    auto a = std::make_unique<Lamp>();
    auto b = std::make_unique<Lamp>();
    auto c = std::make_unique<Lamp>();
    EXPECT_EQ(Lamp::last_instance(), c.get());
    EXPECT_EQ(c->previous_instance(), b.get());
    EXPECT_EQ(b->previous_instance(), a.get());
    EXPECT_EQ(a->next_instance(), b.get());

    Lamp::set_cursor(b.get());
    EXPECT_TRUE(Lamp::cursor_flag());
    b.reset();
    EXPECT_EQ(Lamp::cursor(), a.get());
    EXPECT_FALSE(Lamp::cursor_flag());
    EXPECT_EQ(a->next_instance(), c.get());
    EXPECT_EQ(c->previous_instance(), a.get());

    c.reset();
    EXPECT_EQ(Lamp::last_instance(), a.get());
    EXPECT_EQ(a->next_instance(), nullptr);
}

}  // namespace
