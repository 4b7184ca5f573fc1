/*
 * Tests the script binding of the timer manager. A manager built on a counter that never moves is
 * pushed into a fresh Lua state as the global "timers". Each test then drives it from script and
 * checks both the returned text and the C++ manager. The binding is added before the state is
 * made, because TestLuaState runs queued registrations only in its constructor. The flavor is
 * chosen when the fixture is constructed, which lets the derived fixture repeat the same setup
 * under quiltmake.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lua/lua_test_state.h"
#include "ostrelx/lua/timer_binding.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/timers.h"

using namespace test_support;

namespace {

// Reports a frequency of 1000 and a counter stuck at 0, so the timer readings here never depend on
// real elapsed time.
class StillCounter final : public ost::PerformanceCounter {
public:
    std::int64_t frequency() override { return 1000; }
    std::int64_t counter() override { return 0; }
};

// A manager of the test's own, handed to scripts as the global "timers".
class TimerBindingTest : public ::testing::Test {
protected:
    explicit TimerBindingTest(ost::Flavor flavor = ost::Flavor::meshwright) : flavor_(flavor) {}

    void SetUp() override {
        ost::add_timer_lua_binding();
        state_ = std::make_unique<TestLuaState>();
        ost::push_timer_manager(state_->get(), manager_.get());
        lua_setfield(state_->get(), LUA_GLOBALSINDEX, "timers");
    }

    std::string run(const std::string& code) { return state_->run(code); }
    std::string error_of(const std::string& code) { return state_->error_of(code); }

    // Declared first, so the flavor is in force before the manager and the state below are built,
    // and it is undone only after both are destroyed.
    ost::ScopedFlavor flavor_;
    StillCounter counter_;
    // Declared after counter_, so the counter already exists when the manager is constructed from
    // it.
    std::unique_ptr<ost::TimerManager> manager_ = std::make_unique<ost::TimerManager>(counter_);
    // Declared last, so the Lua state closes before the manager and the counter are destroyed.
    std::unique_ptr<TestLuaState> state_;
};

TEST_F(TimerBindingTest, ScriptsReachTheTimersByNameAndHandleThemAsTheSameObjects) {
    EXPECT_EQ(run("return timers:timer('game') == timers:game()"), "true");
    EXPECT_EQ(run("return timers:timer('main')"), "nil");
    EXPECT_EQ(run("return timers:game().type_name .. ' ' .. timers:main().type_name"), "ChildTimer Timer");
    EXPECT_EQ(run("return timers:main().pause"), "nil");  // Timer handles have no ChildTimer methods
    EXPECT_EQ(run("local g = timers:game() g:set_multiplier(0.5) g:set_max_step(0.25) g:pause()"
                  "return g:multiplier() .. ',' .. g:max_step() .. ',' .. tostring(g:is_paused())"),
              "0.5,0.25,true");
    EXPECT_TRUE(manager_->game().paused());
    EXPECT_EQ(run("timers:game():play() timers:jump(0.5) return timers:pausable():time() == timers:main():time()"),
              "true");
    EXPECT_EQ(manager_->main().time(), 1800.0 + static_cast<double>(1.0f / 30.0f));
    EXPECT_EQ(run("return timers:physics():time()"), "0");
}

TEST_F(TimerBindingTest, MakingATimerAgainKeepsItsHandlesButNotItsIdentity) {
    // Making a timer that already exists returns a handle equal to the first one. The checks that
    // follow show that its extension is cleared, its key changes and the C++ timer moves under the
    // new parent.
    EXPECT_EQ(run("first = timers:make_timer('fade', timers:wall())"
                  "first:set_extension({}) first_key = first:key()"
                  "return timers:make_timer('fade', timers:main()) == first"),
              "true");
    EXPECT_EQ(run("return first:extension()"), "nil");
    EXPECT_EQ(run("return first:key() ~= first_key"), "true");
    EXPECT_EQ(manager_->timer("fade")->parent(), &manager_->main());
    // Naming the timer itself as its parent gives nil.
    EXPECT_EQ(run("return timers:make_timer('fade', first)"), "nil");
}

TEST_F(TimerBindingTest, WrongArgumentsAndDestroyedTimersAreScriptErrors) {
    EXPECT_EQ(error_of("timers:make_timer('x', 5)"), "Argument 2 is not of type Timer");
    EXPECT_EQ(error_of("timers:ramp_multiplier(timers:main(), 1, 0, timers:wall())"),
              "Argument 1 is not of type ChildTimer");
    EXPECT_EQ(error_of("timers:make_timer({}, timers:wall())"), "nil string used in lua call");
    run("kept = timers:make_timer('kept', timers:game()) manager = timers");
    // The manager goes while the script still holds handles to it and to one of its timers, so
    // those handles now read as destroyed.
    manager_.reset();
    EXPECT_EQ(error_of("kept:time()"), "Called method of destroyed Timer");
    EXPECT_EQ(error_of("manager:now()"), "Called method of destroyed TimerManager");
    // alive() answers on a destroyed handle without raising an error.
    EXPECT_EQ(run("return kept:alive()"), "false");
}

TEST_F(TimerBindingTest, RampsAreRecordedFromScripts) {
    run("timers:ramp_multiplier(timers:game(), 1, 0.5, timers:wall())");
    ASSERT_EQ(manager_->ramps().size(), 1u);
    // Only one ramp exists, so the value of the first entry is that ramp.
    const auto& ramp = manager_->ramps().begin()->second;
    EXPECT_EQ(ramp.timer, &manager_->game());
    // The script's third argument, 0.5, lands in the ramp field named second.
    EXPECT_EQ(ramp.second, 0.5f);
    EXPECT_EQ(ramp.reference, &manager_->wall());
}

class AtlasTimerBindingTest : public TimerBindingTest {
protected:
    AtlasTimerBindingTest() : TimerBindingTest(ost::Flavor::quiltmake) {}
};

TEST_F(AtlasTimerBindingTest, TheAtlasProgramOffersNoPhysicsTimer) {
    // physics is looked up by indexing, not called. Under this flavor the handle has no such
    // member, while game_animation is still a function.
    EXPECT_EQ(run("return timers.physics"), "nil");
    EXPECT_EQ(run("return type(timers.game_animation)"), "function");
}

}  // namespace
