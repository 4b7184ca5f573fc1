/*
 * Tests the weak handles through which Lua holds C++ objects, using the classes queued by
 * queue_test_classes before each state is built. A handle is a userdata whose bytes start with an
 * index into the one LuaWeakPointerTable. The tests read that index directly and follow the
 * entry's count and the free list as handles are pushed and collected. They also cover objects
 * destroyed or marked dead behind a live handle, null pushes, value types that Lua copies and
 * owns, calling one kind's __gc on the other kind, and pushing on a state that skipped the
 * registrations.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lua/bound_test_classes.h"
#include "lua/lua_test_state.h"
#include "ostrelx/lua/lua_errors.h"

using namespace test_support;
using ost::LuaWeakPointerTable;

namespace {

class WeakHandleTest : public ::testing::Test {
protected:
    WeakHandleTest() {
        queue_test_classes();
        state_ = std::make_unique<TestLuaState>();
    }

    // The entry index held by the handle in global `name`.
    std::int32_t handle_index(const char* name) {
        lua_getfield(L(), LUA_GLOBALSINDEX, name);
        // Reads the first int32 of the userdata block, so the global must hold a handle and not a
        // value copy.
        std::int32_t index = *static_cast<std::int32_t*>(lua_touserdata(L(), -1));
        lua_pop(L(), 1);
        return index;
    }

    lua_State* L() { return state_->get(); }
    std::string run(const std::string& code) { return state_->run(code); }

    // A reference to the process-wide instance, not a table that belongs to this state.
    LuaWeakPointerTable& table_ = LuaWeakPointerTable::instance();
    std::unique_ptr<TestLuaState> state_;
};

TEST_F(WeakHandleTest, TwoPushesShareOneEntryUntilTheLastHandleGoes) {
    Probe probe;
    set_global_handle(L(), "a", &probe);
    set_global_handle(L(), "b", &probe);
    const std::int32_t index = handle_index("a");
    EXPECT_EQ(handle_index("b"), index);
    // The entry is counted once per handle, so two pushes of one object give a single entry with a
    // count of 2.
    EXPECT_EQ(table_.count(index), 2);
    EXPECT_EQ(run("return a == b"), "true");

    run("a = nil");
    // A full collection makes the dropped handle's __gc run now, so the count drops from 2 to 1
    // before the check.
    state_->collect();
    EXPECT_EQ(table_.count(index), 1);
    EXPECT_EQ(run("return b:label()"), "probe");
    // The object is not released while any handle to it remains.
    EXPECT_EQ(probe.released, 0);

    run("b = nil");
    state_->collect();
    EXPECT_EQ(probe.released, 1);
    EXPECT_EQ(probe.weak_index(), LuaWeakPointerTable::none);
    // When the last handle goes, the object's own index resets to none and the entry goes to the
    // head of the free list.
    EXPECT_EQ(table_.free_head(), index);

    // The next object pushed takes the freed entry.
    Probe next;
    set_global_handle(L(), "c", &next);
    EXPECT_EQ(handle_index("c"), index);
}

TEST_F(WeakHandleTest, HandlesOfADestroyedObjectReadAsDestroyed) {
    auto probe = std::make_unique<Probe>();
    set_global_handle(L(), "p", probe.get());
    const std::int32_t index = handle_index("p");
    // The object is destroyed while its handle still lives in Lua.
    probe.reset();

    EXPECT_EQ(run("return p:alive()"), "false");
    EXPECT_EQ(run("return tostring(p)"), "[Probe NULL]");
    EXPECT_EQ(run("return p:key()"), "nil");
    EXPECT_EQ(run("return p:extension()"), "nil");
    try {
        run("return p:label()");
        FAIL() << "no error";
    } catch (const ost::LuaRuntimeError& error) {
        // The 39 characters are the 32-character message, the blank line and "SCRIP", so the
        // script stack text that follows is not compared.
        EXPECT_EQ(std::string(error.what()).substr(0, 39), "Called method of destroyed Probe\n\nSCRIP");
    }

    // Collecting the last handle frees the entry without touching the object.
    run("p = nil");
    state_->collect();
    EXPECT_EQ(table_.count(index), 0);
    EXPECT_EQ(table_.free_head(), index);
}

TEST_F(WeakHandleTest, ANullObjectPushesAHandleOfNothing) {
    set_global_handle<Probe>(L(), "p", nullptr);
    // A null push takes no entry, so its index is the none marker.
    EXPECT_EQ(handle_index("p"), LuaWeakPointerTable::none);
    EXPECT_EQ(run("return p:alive()"), "false");
    EXPECT_EQ(run("return tostring(p)"), "[Probe NULL]");
}

TEST_F(WeakHandleTest, ADeadObjectReadsAsDestroyed) {
    Probe probe;
    set_global_handle(L(), "p", &probe);
    // The object still exists but is marked dead. Handles treat it like a destroyed one, so method
    // calls throw.
    probe.set_dead(true);
    EXPECT_EQ(run("return p:alive()"), "false");
    EXPECT_THROW(run("return p:label()"), ost::LuaRuntimeError);
}

TEST_F(WeakHandleTest, ValuesAreCopiesThatLuaDestroys) {
    const int live_before = Spot::live;
    Probe probe;
    set_global_handle(L(), "p", &probe);
    // spot returns a Spot by value, and its sum here is 1.5 + 2.25 = 3.75.
    EXPECT_EQ(run("s = p:spot(1.5, 2.25) return s:sum()"), "3.75");
    EXPECT_EQ(run("return s:x()"), "1.5");
    EXPECT_EQ(run("return s.type_name"), "Spot");
    EXPECT_EQ(Spot::live, live_before + 1);  // only Lua's copy remains
    run("s = nil");
    state_->collect();
    // The collection runs the copy's __gc, which destroys the last Spot that Lua held.
    EXPECT_EQ(Spot::live, live_before);
}

TEST_F(WeakHandleTest, ValuesAndHandlesAreNotTakenForEachOther) {
    Probe probe;
    set_global_handle(L(), "p", &probe);
    run("s = p:spot(1, 2)");
    // Each call uses . and passes an object of the other kind as self: a value where a handle is
    // expected, or a handle where a value is expected.
    for (const auto& [code, message] : {std::pair{"return p.label(s)", "Use : instead of . when calling methods of Probe"},
                                        std::pair{"return s.sum(p)", "Use : instead of . when calling methods of Spot"}}) {
        try {
            run(code);
            ADD_FAILURE() << code << ": no error";
        } catch (const ost::LuaRuntimeError& error) {
            // Only as many characters as the message has are compared, which leaves out the script
            // stack after it.
            EXPECT_EQ(std::string(error.what()).substr(0, std::string(message).size()), message) << code;
        }
    }
    // A value's __gc never takes its bytes for an entry index, nor a handle's for a copy.
    run("getmetatable(p).__gc(s); getmetatable(s).__gc(p)");
    // Both objects are unharmed: the Spot still sums 1 + 2, and the Probe still answers its label.
    EXPECT_EQ(run("return s:sum()"), "3");
    EXPECT_EQ(run("return p:label()"), "probe");
}

TEST_F(WeakHandleTest, PushingAClassThatIsNotRegisteredOnTheStateFails) {
    // A newer state that did not run the registrations: the metatables are stale.
    TestLuaState bare({.classes_table = true, .run_bindings = false});
    Probe probe;
    lua_State* state = bare.get();
    // lua_cpcall runs the push in protected mode, with the probe passed as a light userdata at
    // index 1. The raised error comes back as a status code and a message on the stack.
    const int status = lua_cpcall(
        state,
        [](lua_State* inner) {
            ost::LuaClassBinding<Probe>::push_reference(inner, static_cast<Probe*>(lua_touserdata(inner, 1)));
            return 0;
        },
        &probe);
    ASSERT_NE(status, 0);
    EXPECT_EQ(ost::lua_to_string(state, -1), "Cannot push object Probe - klass not registered.");
    EXPECT_EQ(probe.weak_index(), LuaWeakPointerTable::none);  // no entry was taken
    // Clears the error message that lua_cpcall left on the stack.
    lua_settop(state, 0);
}

}  // namespace
