#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "ostrelx/utility/locks.h"

namespace {

TEST(RefCountTable, ReusesReleasedSlot) {
    const auto a = ost::new_ref_count();
    const auto b = ost::new_ref_count();
    const auto c = ost::new_ref_count();
    EXPECT_EQ(ost::release_ref_count(b), 0u);
    EXPECT_EQ(ost::new_ref_count(), b);
    for (auto slot : {a, b, c}) ost::release_ref_count(slot);
}

// Whether another thread could take the section right now.
bool free_for_other_threads(ost::CriticalSection& section) {
    return std::async(std::launch::async, [&section] {
               if (!section.try_enter()) return false;
               section.leave();
               return true;
           }).get();
}

TEST(ScopedLock, ReleasedByHandThenDestroyedLeavesOnce) {
    ost::CriticalSection section;
    section.enter();  // held once outside the guard: one leave too many would free it
    {
        ost::ScopedLock guard(section);
        guard.release();
        guard.release();
        EXPECT_FALSE(free_for_other_threads(section));
    }
    EXPECT_FALSE(free_for_other_threads(section));
    section.leave();
    EXPECT_TRUE(free_for_other_threads(section));
}

// Counts live objects and deletions; a node may hold a child.
struct Tracked {
    static inline int alive = 0;
    static inline int deleted = 0;
    Tracked() { ++alive; }
    ~Tracked() {
        --alive;
        ++deleted;
    }
    ost::CountedPtr<Tracked> child;
};

class CountedPtrTest : public ::testing::Test {
protected:
    void SetUp() override { Tracked::alive = Tracked::deleted = 0; }
    void TearDown() override { EXPECT_EQ(Tracked::alive, 0); }
};

TEST_F(CountedPtrTest, AssignmentsThatKeepTheObjectTouchNoCount) {
    ost::CountedPtr<Tracked> p(new Tracked);
    ost::CountedPtr<Tracked> copy(p);
    const auto slot = static_cast<std::uint32_t>(p.slot());
    EXPECT_EQ(copy.slot(), p.slot());

    auto& same = p;  // through a reference, so the compiler sees no self-assignment
    p = same;
    p = copy;
    copy = p;
    EXPECT_EQ(p.get(), copy.get());
    EXPECT_EQ(Tracked::deleted, 0);
    // Two holders: one more reference gives 3, and letting it go gives 2 back.
    EXPECT_EQ(ost::add_ref_count(slot), 3u);
    EXPECT_EQ(ost::release_ref_count(slot), 2u);

    p = ost::CountedPtr<Tracked>();
    EXPECT_EQ(Tracked::deleted, 0);
    copy = ost::CountedPtr<Tracked>();
    EXPECT_EQ(Tracked::deleted, 1);
}

TEST_F(CountedPtrTest, NullCopiesTakeNoSlotAndDeleteNothing) {
    const auto probe = ost::new_ref_count();  // the next new slot, to see that none is taken
    ost::release_ref_count(probe);
    {
        ost::CountedPtr<Tracked> empty;
        ost::CountedPtr<Tracked> from_null(static_cast<Tracked*>(nullptr));
        ost::CountedPtr<Tracked> copy(empty);
        copy = from_null;
        empty = copy;
        EXPECT_EQ(copy.slot(), -1);
        EXPECT_EQ(from_null.slot(), -1);
    }
    EXPECT_EQ(Tracked::deleted, 0);
    const auto next = ost::new_ref_count();
    EXPECT_EQ(next, probe);
    ost::release_ref_count(next);
}

TEST_F(CountedPtrTest, LastCopyDeletes) {
    std::optional<ost::CountedPtr<Tracked>> first(std::in_place, new Tracked);
    ost::CountedPtr<Tracked> second(*first);
    first.reset();
    EXPECT_EQ(Tracked::deleted, 0);
    second = ost::CountedPtr<Tracked>();
    EXPECT_EQ(Tracked::deleted, 1);
}

TEST_F(CountedPtrTest, WalkingDownByAssigningTheChild) {
    // p holds the only reference to the parent, so the assignment frees the parent,
    // and with it the member being assigned from.
    ost::CountedPtr<Tracked> p(new Tracked);
    p->child = ost::CountedPtr<Tracked>(new Tracked);
    p->child->child = ost::CountedPtr<Tracked>(new Tracked);
    Tracked* const grandchild = p->child->child.get();

    p = p->child;
    EXPECT_EQ(Tracked::deleted, 1);
    p = p->child;
    EXPECT_EQ(Tracked::deleted, 2);
    EXPECT_EQ(p.get(), grandchild);
    EXPECT_EQ(Tracked::alive, 1);
}

struct Registered : ost::Singleton<Registered> {};

TEST(Singleton, DestroyingAnotherObjectLeavesTheInstance) {
    EXPECT_EQ(Registered::instance(), nullptr);
    {
        std::optional<Registered> earlier(std::in_place);
        Registered registered;
        EXPECT_EQ(Registered::instance(), &registered);
        earlier.reset();
        EXPECT_EQ(Registered::instance(), &registered);
    }
    EXPECT_EQ(Registered::instance(), nullptr);
}

struct Created : ost::AutoCreatedSingleton<Created> {
    static inline int constructed = 0;
    Created() { ++constructed; }
};

TEST(AutoCreatedSingleton, CreatedOnceOnFirstAccess) {
    Created& first = Created::instance();
    EXPECT_EQ(&Created::instance(), &first);
    EXPECT_EQ(Created::constructed, 1);
}

}  // namespace
