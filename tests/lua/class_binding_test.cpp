/*
 * Tests how C++ classes are exposed to Lua: Probe and Other are seen by reference through handles
 * made with set_global_handle. The tests cover how lua_method converts arguments and results, how
 * it rejects a wrong self or argument, and how it turns C++ exceptions into Lua errors. They also
 * cover keys, equality, metatables, extensions, registry references, stack helpers, and the walk
 * that add_lua_binding makes over lua_live_states. Every test gets a fresh state in which globals
 * p, q and o are handles to the fixture's objects.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lua/bound_test_classes.h"
#include "lua/lua_test_state.h"
#include "ostrelx/lua/lua_errors.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/flavor.h"

using namespace test_support;

namespace {

class ClassBindingTest : public ::testing::Test {
protected:
    ClassBindingTest() {
        // Registrations run when a state is made, so they have to be queued before state_ is
        // created, or Probe, Other and Spot would be missing from it.
        queue_test_classes();
        state_ = std::make_unique<TestLuaState>();
        set_global_handle(L(), "p", &probe_);
        set_global_handle(L(), "q", &other_probe_);
        set_global_handle(L(), "o", &other_);
    }

    std::string error_of(const std::string& code) { return state_->error_of(code); }

    lua_State* L() { return state_->get(); }
    std::string run(const std::string& code) { return state_->run(code); }

    // These members are declared before state_, so they are destroyed after the state is closed.
    Probe probe_{"first"};
    Probe other_probe_{"second"};
    Other other_;
    // This is held by pointer so it can be built in the constructor body, after the classes are
    // queued.
    std::unique_ptr<TestLuaState> state_;
};

TEST_F(ClassBindingTest, MethodsConvertArgumentsAndResults) {
    const std::pair<const char*, std::string> cases[] = {
        {"return p:add(2, 3)", "5"},
        {"return p:add('40', 2)", "42"},           // a numeric string is a number
        {"return p:add(2.75, 1)", "3"},            // integers truncate
        {"return p:add(1e300, 0)", "2147483647"},  // and clamp
        {"return p:add(0/0, 7)", "7"},             // NaN reads as 0
        {"return p:label()", "first"},
        {"return p:join('a', 7)", "a+7"},
        {"return p:join('x\\0y', '')", std::string("x\0y+", 4)},
        {"return p:label_of(q)", "second"},
        {"return p:partner()", "nil"},
        {"return p:half(0.5)", "0.25"},
    };
    // Streaming the code into each expectation names the failing case.
    for (const auto& [code, result] : cases) EXPECT_EQ(run(code), result) << code;
    // Once partner_ is set, partner() pushes a fresh handle to other_probe_. That handle compares
    // equal to q, so equality goes by object and not by handle.
    probe_.partner_ = &other_probe_;
    EXPECT_EQ(run("return p:partner():label()"), "second");
    EXPECT_EQ(run("return p:partner() == q"), "true");
}

TEST_F(ClassBindingTest, WrongSelfOrArgumentsRaiseTypeErrors) {
    struct Case {
        const char* code;
        const char* error;
    };
    // The four dot calls all reach the method without a Probe as self: none at all, a handle of
    // Other, or a table. Each gives the same hint, including the call to alive. The label_of cases
    // then show that a number, nil, an Other handle and a foreign userdata are all refused as
    // argument 1.
    const Case cases[] = {
        {"return p.label()", "Use : instead of . when calling methods of Probe"},
        {"return p.alive()", "Use : instead of . when calling methods of Probe"},
        {"return p.label(o)", "Use : instead of . when calling methods of Probe"},
        {"return p.label({})", "Use : instead of . when calling methods of Probe"},
        {"return p:label_of(5)", "Argument 1 is not of type Probe"},
        {"return p:label_of(nil)", "Argument 1 is not of type Probe"},
        {"return p:label_of(o)", "Argument 1 is not of type Probe"},
        {"return p:label_of(io.stdout)", "Argument 1 is not of type Probe"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.code), c.error) << c.code;
}

TEST_F(ClassBindingTest, EngineExceptionsBecomeLuaErrorsWithTheirText) {
    // The std::runtime_error thrown by fail reaches the script as an error whose message is
    // exactly the exception's text.
    EXPECT_EQ(error_of("p:fail('disk on fire')"), "disk on fire");
    // The state goes on working, and a script can catch the error.
    EXPECT_EQ(run("local ok, message = pcall(p.fail, p, 'caught') return message"), "caught");
    EXPECT_EQ(run("return p:label()"), "first");
}

TEST_F(ClassBindingTest, KeysAreStablePerObjectAndUniqueAcrossClasses) {
    // key() returns a userdata that is equal across calls on one object and differs between two
    // Probes and between classes.
    EXPECT_EQ(run("return p:key() == p:key()"), "true");
    run("p2 = p:partner()");
    EXPECT_EQ(run("return p:key() ~= q:key() and p:key() ~= o:key() and q:key() ~= o:key()"), "true");
    EXPECT_EQ(run("return type(p:key())"), "userdata");
}

TEST_F(ClassBindingTest, EqualityComparesObjects) {
    // A second handle pushed for the same object compares equal to the first.
    set_global_handle(L(), "p_again", &probe_);
    EXPECT_EQ(run("return p == p_again"), "true");
    EXPECT_EQ(run("return p == q"), "false");
    EXPECT_EQ(run("return p == o"), "false");  // different classes: __eq is not asked
    set_global_handle<Probe>(L(), "n1", nullptr);
    set_global_handle<Probe>(L(), "n2", nullptr);
    // Handles pushed for null stand for destroyed objects, and two of them compare equal.
    EXPECT_EQ(run("return n1 == n2"), "true");  // two destroyed objects
}

TEST_F(ClassBindingTest, TheMetatableIsTheGlobalAndTheClassesEntry) {
    // One table serves as the metatable, the global Probe and __classes.Probe. Its __index is
    // itself, so methods and fields such as type_name are found on handles.
    EXPECT_EQ(run("return getmetatable(p) == Probe and Probe == __classes.Probe"), "true");
    EXPECT_EQ(run("return p.type_name"), "Probe");
    EXPECT_EQ(run("return Probe.__index == Probe"), "true");
    // tostring gives the class name followed by a hex address in brackets, and the tostring method
    // returns the same text.
    EXPECT_EQ(run("return tostring(p):match('^%[Probe 0x%x+%]$') ~= nil"), "true");
    EXPECT_EQ(run("return p:tostring() == tostring(p)"), "true");
}

TEST_F(ClassBindingTest, RegistrationWithoutAClassesTablePublishesTheGlobal) {
    // Probe is published as a global with either setting; __classes exists only when classes_table
    // is true.
    for (bool classes_table : {false, true}) {
        TestLuaState state({.classes_table = classes_table});
        EXPECT_EQ(state.run("return type(Probe)"), "table");
        EXPECT_EQ(state.run("return __classes ~= nil"), classes_table ? "true" : "false");
    }
    // A script that replaced "__classes" with something else breaks no registration.
    TestLuaState state;
    state.run("__classes = 5");
    // Calling register_class directly on a state whose __classes is a number still publishes the
    // global.
    ost::LuaClassBinding<Probe>::register_class(state.get());
    EXPECT_EQ(state.run("return type(Probe)"), "table");
}

TEST_F(ClassBindingTest, ExtensionsHoldAValueUntilTheObjectGoes) {
    // The probe lives on the heap so it can be destroyed while the handle e still exists.
    auto probe = std::make_unique<Probe>();
    set_global_handle(L(), "e", probe.get());
    run("t = {} e:set_extension(t)");
    EXPECT_EQ(run("return e:extension() == t"), "true");
    EXPECT_EQ(run("return p:extension()"), "nil");
    run("e:set_extension('replaced')");
    EXPECT_EQ(run("return e:extension()"), "replaced");
    // After the object is destroyed, the stale handle reads its extension as nil and ignores
    // writes.
    probe.reset();
    EXPECT_EQ(run("return e:extension()"), "nil");
    run("e:set_extension(1)");  // does nothing for a destroyed object
}

TEST_F(ClassBindingTest, RegistryReferencesGoStaleWithTheirState) {
    run("p:set_extension('kept')");
    // ref is the registry slot in the fixture's state that holds 'kept'.
    const int ref = probe_.extension.ref();
    {
        TestLuaState newer;
        // Once a newer state exists, the reference counts as invalid even though its slot is still
        // filled.
        EXPECT_FALSE(probe_.extension.valid());
        probe_.extension.release();  // only forgets: the older state is not touched
    }
    // The reference was not released in the old state's registry.
    lua_rawgeti(L(), LUA_REGISTRYINDEX, ref);
    EXPECT_EQ(describe_lua_value(L(), -1), "kept");
    lua_pop(L(), 1);
}

TEST_F(ClassBindingTest, PushingAnEmptyReferenceFailsTheAtlasAssertion) {
    const ost::LuaRegistryRef empty;
    const int top = lua_gettop(L());
    // In the default flavor, pushing an empty reference pushes nil and returns the index of the
    // new top.
    EXPECT_EQ(empty.push(L()), top + 1);
    EXPECT_TRUE(lua_isnil(L(), -1));
    lua_settop(L(), top);

    // Under quiltmake the same push throws an ErrorWithCStack whose text ends with the failed
    // check, and nothing is left on the stack.
    const ost::ScopedFlavor atlas(ost::Flavor::quiltmake);
    try {
        empty.push(L());
        FAIL() << "pushed";
    } catch (const ost::ErrorWithCStack& error) {
        EXPECT_TRUE(std::string(error.what()).ends_with(" hasref() ")) << error.what();
    }
    EXPECT_EQ(lua_gettop(L()), top);
}

TEST_F(ClassBindingTest, ResultsAndErrorsGoToTheCallingCoroutine) {
    // Results go to the coroutine's own stack: yield passes out "first" and 3, and the main chunk
    // joins them into "first3".
    EXPECT_EQ(run("local co = coroutine.create(function() local l = p:label() coroutine.yield(l, p:add(1, 2)) "
                  "return p:partner() end) "
                  "local ok, a, b = coroutine.resume(co) return a .. b"),
              "first3");
    EXPECT_EQ(run("local co = coroutine.create(function() return p.label() end) "
                  "local ok, message = coroutine.resume(co) return message"),
              "Use : instead of . when calling methods of Probe");
    // A table made in a coroutine outlives the coroutine.
    EXPECT_EQ(run("local co = coroutine.create(function() p:set_extension({5}) end) coroutine.resume(co) "
                  "co = nil collectgarbage() return p:extension()[1]"),
              "5");
}

TEST_F(ClassBindingTest, AProtectedCallGivesTheErrorWithTheScriptStack) {
    try {
        run("local function f()\n  local x = nil\n  return x + 1\nend\nf()\n");
        FAIL() << "no error";
    } catch (const ost::LuaRuntimeError& error) {
        EXPECT_STREQ(error.what(),
                     "script.lua:3: attempt to perform arithmetic on local 'x' (a nil value)\n\nSCRIPT STACK\n\n"
                     "f() @script.lua:3\n@script.lua:5\n");
    }
}

TEST_F(ClassBindingTest, AStackSlotCallsWithArgumentsAndKeepsTheResults) {
    run("function pair(a, b) return b, a end");
    lua_getfield(L(), LUA_GLOBALSINDEX, "pair");
    // The slot refers to the function by its position on the stack.
    const ost::LuaStackSlot function(L(), -1);
    lua_pushinteger(L(), 1);
    lua_pushstring(L(), "two");
    // The range runs from the first argument to the last, both inclusive.
    const ost::LuaStackRange arguments{L(), lua_gettop(L()) - 1, lua_gettop(L())};
    // The call passes 1 and "two" and returns both results of pair, in swapped order.
    const ost::LuaStackRange results = function.call(arguments);
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(describe_lua_value(L(), results.first), "two");
    EXPECT_EQ(describe_lua_value(L(), results.last), "1");
    // This stack is not guarded, so it is cleared by hand.
    lua_settop(L(), 0);
}

TEST_F(ClassBindingTest, StringsReadAtLowIndicesSurviveReadsAtHighOnes) {
    ost::LuaStackGuard guard(L());
    // The room check makes space for 45 pushes beyond Lua's default minimum.
    luaL_checkstack(L(), 50, nullptr);
    for (int i = 1; i <= 45; ++i) lua_pushfstring(L(), "value %d", i);
    // Both are references: the test checks that the low one is still valid after the high index is
    // read.
    const std::string& low = ost::lua_to_string(L(), 2);
    const std::string& high = ost::lua_to_string(L(), 45);
    EXPECT_EQ(low, "value 2");
    EXPECT_EQ(high, "value 45");
    // -1 and its absolute index share one entry.
    EXPECT_EQ(&ost::lua_to_string(L(), -1), &high);
    // Past the top, and pseudo indices, there is nothing to read.
    EXPECT_EQ(ost::lua_to_string(L(), 46), "");
    EXPECT_EQ(ost::lua_to_string(L(), -100), "");
    EXPECT_EQ(ost::lua_to_string(L(), LUA_REGISTRYINDEX), "");
}

TEST_F(ClassBindingTest, SymbolsNeedATextForm) {
    lua_pushstring(L(), "symbol_from_lua");
    EXPECT_EQ(ost::lua_to_symbol(L(), -1), ost::Symbol("symbol_from_lua"));
    lua_settop(L(), 0);
    // lua_cpcall runs the lambda in protected mode, so the Lua error that lua_to_symbol raises on
    // nil becomes a nonzero status with its message on the stack.
    const int status = lua_cpcall(
        L(),
        [](lua_State* inner) {
            lua_pushnil(inner);
            ost::lua_to_symbol(inner, -1);
            return 0;
        },
        nullptr);
    ASSERT_NE(status, 0);
    EXPECT_EQ(ost::lua_to_string(L(), -1), "nil string used in lua call");
    lua_settop(L(), 0);
}

// A registration that takes the next state out of the list while the list is walked.
ost::LuaStateLink* unlinked_by_binding = nullptr;
std::vector<lua_State*> states_bound;

// Records each state it is run on. The first time, it unlinks the link named by
// unlinked_by_binding and clears the pointer, so the unlink happens once.
void binding_that_unlinks(lua_State* state) {
    states_bound.push_back(state);
    if (unlinked_by_binding != nullptr) {
        ost::lua_live_states.unlink(*unlinked_by_binding);
        unlinked_by_binding = nullptr;
    }
}

TEST_F(ClassBindingTest, BindingsRunOnLiveStatesAndOnStatesMadeLater) {
    TestLuaState second;
    TestLuaState third;
    // With `third` out of the list the walk starts on `second`, which the binding
    // unlinks under the cursor: the walk goes on to the fixture's state.
    ost::lua_live_states.unlink(third.link());
    unlinked_by_binding = &second.link();
    states_bound.clear();
    // New states are linked at the head, so with third unlinked the walk visits second and then
    // the fixture's state; second is unlinked during its own visit.
    ost::add_lua_binding(&binding_that_unlinks);
    EXPECT_EQ(states_bound, (std::vector<lua_State*>{second.get(), L()}));
    // Both links are restored so the list holds every live state again before second and third are
    // destroyed.
    ost::lua_live_states.link(second.link());
    ost::lua_live_states.link(third.link());

    // A state made later runs every queued binding, this one included.
    states_bound.clear();
    TestLuaState later;
    EXPECT_EQ(states_bound, std::vector<lua_State*>{later.get()});
    // The binding is taken off the queue so states made by later tests do not run it.
    std::erase(ost::lua_class_bindings, &binding_that_unlinks);
}

}  // namespace
