/*
 * Tests for the timer tree, the TimerManager's built-in timers and named user timers, and
 * PlaybackClock. Stepping a Timer passes a delta down to its ChildTimers, each scaling it by its
 * multiplier and bounding it by its max step, while jumps set times only along children that
 * follow jumps. The manager tests run over a FakeCounter whose ticks the test moves by hand, so
 * readings of real time come out exact.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "ostrelx/utility/debug_channels.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/timers.h"

namespace {

// A counter that moves only when the test says so.
class FakeCounter final : public ost::PerformanceCounter {
public:
    // At 1000 ticks per second, adding 2500 ticks reads as 2.5 s and adding 250 reads as 0.25 s.
    std::int64_t frequency() override { return 1000; }
    std::int64_t counter() override { return ticks; }
    // Starts away from zero; now() reads 2.5 after 2500 more ticks, so the manager counts from the
    // reading it takes when built, not from zero.
    std::int64_t ticks = 5000;
};

class TimerManagerTest : public ::testing::Test {
protected:
    FakeCounter counter;
    // Declared after counter, so counter is built first and destroyed last, and it outlives the
    // manager that reads it.
    ost::TimerManager manager{counter};
};

// Root step 0.3 times the child's multiplier 2 gives 0.6, which the 0.5 max step cuts to 0.5; the
// grandchild has multiplier 1 and gets that 0.5 unchanged.
TEST(Timers, ChildStepIsScaledAndBoundedAndPassedDown) {
    ost::Timer root;
    ost::ChildTimer child(&root, true);
    ost::ChildTimer grandchild(&child, true);
    child.set_multiplier(2);
    child.set_max_step(0.5f);
    root.step(0.3f);
    EXPECT_FLOAT_EQ(child.delta(), 0.5f);
    EXPECT_FLOAT_EQ(grandchild.delta(), 0.5f);
    EXPECT_DOUBLE_EQ(grandchild.time(), 0.5);

    // While paused, the child passes a delta of 0 down, so the grandchild stops too.
    child.pause();
    root.step(0.25f);
    EXPECT_EQ(child.delta(), 0.0f);
    EXPECT_DOUBLE_EQ(child.time(), 0.5);  // kept while paused
    EXPECT_EQ(grandchild.delta(), 0.0f);
    // After play, 0.125 × 2 = 0.25 is under the 0.5 bound, so time goes from 0.5 to 0.75.
    child.play();
    root.step(0.125f);
    EXPECT_DOUBLE_EQ(child.time(), 0.75);
}

TEST(Timers, JumpsReachOnlyChildrenThatFollowThem) {
    ost::Timer root;
    ost::ChildTimer follower(&root, true);
    // Built with false, so it ignores jumps and also blocks them from reaching below_loner.
    ost::ChildTimer loner(&root, false);
    ost::ChildTimer below_loner(&loner, true);
    root.step(0.5f);
    // follower's time becomes 10; loner and below_loner keep the 0.5 their step gave them.
    root.jump_children(10);
    EXPECT_DOUBLE_EQ(follower.time(), 10);
    EXPECT_FLOAT_EQ(follower.delta(), 0.5f);  // a jump leaves the delta
    EXPECT_DOUBLE_EQ(loner.time(), 0.5);
    EXPECT_DOUBLE_EQ(below_loner.time(), 0.5);

    // A new child takes its parent's delta and, following jumps, its time.
    ost::ChildTimer late(&follower, true);
    EXPECT_DOUBLE_EQ(late.time(), 10);
    EXPECT_FLOAT_EQ(late.delta(), 0.5f);
}

TEST(Timers, DestroyingEitherEndOfALinkLeavesNoDanglingPointer) {
    auto parent = std::make_unique<ost::Timer>();
    auto child = std::make_unique<ost::ChildTimer>(parent.get(), true);
    ost::ChildTimer other(parent.get(), true);
    // Destroying a child removes it from its parent's list, leaving only other.
    child.reset();
    EXPECT_EQ(parent->children().size(), 1u);
    // Destroying a parent clears each child's parent pointer to null.
    parent.reset();
    EXPECT_EQ(other.parent(), nullptr);
    other.set_parent(nullptr);  // nothing to detach from
}

TEST_F(TimerManagerTest, BuiltInTreeIsWiredAsSpecifiedOnConstruction) {
    EXPECT_EQ(manager.pausable().parent(), &manager.main());
    EXPECT_EQ(manager.game().parent(), &manager.pausable());
    EXPECT_EQ(manager.game_animation().parent(), &manager.wall());
    EXPECT_FLOAT_EQ(manager.game_animation().max_step(), 0.1f);
    EXPECT_TRUE(manager.physics().children().empty());
    EXPECT_TRUE(manager.wall_running().children().empty());
}

// jump takes hours: 1 gives 3600 s, plus one 1/30 s frame, on each root and on pausable and game
// under main.
TEST_F(TimerManagerTest, JumpMovesTheRootsByTheHoursAndOneFrame) {
    manager.jump(1);
    const double jumped = 3600.0 + static_cast<double>(1.0f / 30.0f);
    for (ost::Timer* timer : {&manager.main(), &manager.wall(), &manager.wall_running(),
                              static_cast<ost::Timer*>(&manager.pausable()), static_cast<ost::Timer*>(&manager.game())})
        EXPECT_DOUBLE_EQ(timer->time(), jumped);
    // Two ordinary steps, each bounded by 0.1 s.
    EXPECT_DOUBLE_EQ(manager.game_animation().time(), static_cast<double>(0.1f) + static_cast<double>(1.0f / 30.0f));
    // physics is not moved by a jump.
    EXPECT_EQ(manager.physics().time(), 0);
    EXPECT_FLOAT_EQ(manager.main().delta(), 1.0f / 30.0f);
}

TEST_F(TimerManagerTest, ResetOfMainJumpsItsChildrenToZeroKeepingTheirDeltas) {
    manager.jump(0.5f);
    // Resetting main sets the times of main and its children to zero but leaves their 1/30 s
    // deltas.
    manager.main().reset();
    EXPECT_EQ(manager.main().time(), 0);
    EXPECT_EQ(manager.pausable().time(), 0);
    EXPECT_EQ(manager.game().time(), 0);
    EXPECT_FLOAT_EQ(manager.game().delta(), 1.0f / 30.0f);
}

TEST_F(TimerManagerTest, NamedTimersAreTheThreeBuiltInsAndTheUserTimers) {
    std::ostringstream errors;
    // Sends the error channel into errors for this test's scope.
    const ost::ScopedDebugChannel capture(ost::DebugChannel::error, errors);
    EXPECT_EQ(manager.timer("game"), &manager.game());
    EXPECT_EQ(manager.timer("pausable"), &manager.pausable());
    EXPECT_EQ(manager.timer("game_animation"), &manager.game_animation());
    // Only game, pausable, game_animation and timers from make_timer are found by name.
    EXPECT_EQ(manager.timer("main"), nullptr);
    EXPECT_EQ(errors.str(), "");  // only the atlas program reports it
    {
        // Under Flavor::quiltmake, the failed lookup writes the error line checked below.
        const ost::ScopedFlavor atlas(ost::Flavor::quiltmake);
        EXPECT_EQ(manager.timer("main"), nullptr);
    }
    EXPECT_EQ(errors.str(), "[TimerManager] No such timer main\n");

    ost::ChildTimer* const mine = manager.make_timer("mine", &manager.game());
    EXPECT_EQ(manager.timer("mine"), mine);
}

TEST_F(TimerManagerTest, MakingATimerAgainRenewsTheSameObjectUnderTheNewParent) {
    // 0.001 hours is 3.6 s plus one frame, so wall has a nonzero time for the renewed timer to
    // copy.
    manager.jump(0.001f);
    ost::ChildTimer* const first = manager.make_timer("t", &manager.game());
    ost::ChildTimer below(first, true);
    first->set_multiplier(3);
    first->pause();
    first->set_max_step(1);
    manager.main().step(0.25f);

    // Renewing reuses the object: it moves under wall, leaves game's list, copies wall's time and
    // delta, resets multiplier, pause and max step, and drops its children.
    ost::ChildTimer* const again = manager.make_timer("t", &manager.wall());
    ASSERT_EQ(again, first);
    EXPECT_EQ(again->parent(), &manager.wall());
    EXPECT_EQ(manager.game().children().size(), 0u);
    // The copied time goes through float, so it is compared with wall's time rounded to float.
    EXPECT_DOUBLE_EQ(again->time(), static_cast<float>(manager.wall().time()));
    EXPECT_EQ(again->delta(), manager.wall().delta());
    EXPECT_EQ(again->multiplier(), 1.0f);
    EXPECT_FALSE(again->paused());
    EXPECT_EQ(again->max_step(), ost::ChildTimer::unlimited_step);
    EXPECT_TRUE(again->children().empty());
    EXPECT_EQ(below.parent(), nullptr);

    // A timer cannot become its own parent.
    EXPECT_EQ(manager.make_timer("t", again), nullptr);
    EXPECT_EQ(again->parent(), &manager.wall());
}

TEST_F(TimerManagerTest, NowAndSecondsSinceCountAtTheCounterFrequency) {
    counter.ticks += 2500;
    EXPECT_FLOAT_EQ(manager.now(), 2.5f);
    const std::int64_t reading = manager.counter_reading();
    counter.ticks += 250;
    EXPECT_DOUBLE_EQ(manager.seconds_since(reading), 0.25);
}

TEST_F(TimerManagerTest, RampsAreRecordedOncePerTimer) {
    // A second ramp of the same timer replaces the first; the map is keyed by timer, so only the
    // later values 0.5, 2 and main remain.
    manager.ramp_multiplier(&manager.game(), 1, 0, &manager.wall());
    manager.ramp_multiplier(&manager.game(), 0.5f, 2, &manager.main());
    ASSERT_EQ(manager.ramps().size(), 1u);
    const auto& ramp = manager.ramps().at(&manager.game());
    EXPECT_EQ(ramp.first, 0.5f);
    EXPECT_EQ(ramp.second, 2.0f);
    EXPECT_EQ(ramp.reference, &manager.main());
}

TEST(TimerManagerLifetime, UserTimersUnderEachOtherAndBuiltInsGoCleanly) {
    FakeCounter counter;
    auto manager = std::make_unique<ost::TimerManager>(counter);
    ost::ChildTimer* const a = manager->make_timer("a", &manager->game());
    manager->make_timer("b", a);
    manager->make_timer("c", &manager->pausable());
    // Destroying the manager tears down b under a, a under game, and c under pausable.
    manager.reset();  // a sanitizer build reports any use after free here
}

// The expected values fit position = third value + (timer time 5 − second value) × rate: 1 + 3 × 1
// = 4; a paused clock stays at 1; with an end of 3 the 4 is cut to 3 and reported reached;
// backwards 4 − 5 = −1 stops at 0.
TEST(PlaybackClock, PositionRunsWithTheTimerUntilItsEnd) {
    ost::Timer timer;
    timer.step(5);
    struct Case {
        ost::PlaybackClock clock;
        float position;
        bool reached_end;
    };
    const Case cases[] = {
        {{&timer, 2, 1, 1, false, false, 0}, 4, false},
        {{&timer, 2, 1, 1, true, false, 0}, 1, false},
        {{&timer, 2, 1, 1, false, true, 3}, 3, true},
        {{&timer, 2, 1, 1, false, true, 8}, 4, false},
        {{&timer, 0, 10, -1, false, false, 0}, 5, false},  // running backwards, not yet at 0
        {{&timer, 0, 4, -1, false, false, 0}, 0, true},
        {{&timer, 0, 1, 0, false, false, 0}, 1, false},  // standing still short of its end
    };
    for (const Case& c : cases) {
        // Labels any failure with the expected position of its case.
        SCOPED_TRACE(c.position);
        EXPECT_EQ(c.clock.reached_end(), c.reached_end);
        EXPECT_FLOAT_EQ(c.clock.position(), c.position);
    }
}

TEST(PlaybackClock, DefaultClocksRunOverGameAndGameAnimation) {
    ost::PlaybackClock& game = ost::default_game_clock();
    ost::PlaybackClock& animation = ost::default_animation_clock();
    ost::TimerManager* const manager = ost::TimerManager::instance();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(game.timer, &manager->game());
    EXPECT_EQ(animation.timer, &manager->game_animation());
    EXPECT_EQ(animation.rate, 1.0f);
    EXPECT_FALSE(animation.has_end);
    // Creating the default clocks again keeps the same game clock object.
    ost::create_default_playback_clocks();
    EXPECT_EQ(&ost::default_game_clock(), &game);
}

}  // namespace
