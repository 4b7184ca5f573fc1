#include "ostrelx/lua/lua_stack.h"

#include <deque>

#include "ostrelx/lua/lua_debugger.h"
#include "ostrelx/lua/lua_errors.h"
#include "ostrelx/lua/lua_globals.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/flavor.h"

namespace ost {

void raise_lua_error(lua_State* state, std::string_view message) {
    lua_pushlstring(state, message.data(), message.size());
    lua_error(state);
    // lua_error does not return: it throws to the nearest protected call.
    __builtin_unreachable();
}

namespace {

// The absolute index of `index`, or 0 when it names no value on the stack (pseudo
// indices included): reading such a slot would read past the stack.
int absolute_stack_index(lua_State* state, int index) {
    const int top = lua_gettop(state);
    const int absolute = index < 0 ? index + top + 1 : index;
    return absolute >= 1 && absolute <= top ? absolute : 0;
}

}  // namespace

const std::string& lua_to_string(lua_State* state, int index) {
    // One entry per absolute index. A deque never moves its entries when it grows,
    // so a text read at a low index stays valid while higher ones are read.
    static std::deque<std::string> texts;
    static const std::string no_text;
    const int absolute = absolute_stack_index(state, index);
    if (absolute == 0) return no_text;
    while (texts.size() <= static_cast<std::size_t>(absolute)) texts.emplace_back();
    std::string& text = texts[static_cast<std::size_t>(absolute)];
    std::size_t length = 0;
    const char* bytes = lua_tolstring(state, absolute, &length);
    if (bytes == nullptr)
        text.clear();
    else
        text.assign(bytes, length);
    return text;
}

Symbol lua_to_symbol(lua_State* state, int index) {
    const int absolute = absolute_stack_index(state, index);
    if (absolute == 0 || lua_tolstring(state, absolute, nullptr) == nullptr)
        raise_lua_error(state, "nil string used in lua call");
    return SymbolTable::instance().intern(lua_to_string(state, absolute));
}

int push_symbol_name(lua_State* state, Symbol symbol) {
    const std::string& text = SymbolTable::instance().string_of(symbol);
    lua_pushlstring(state, text.data(), text.size());
    return 1;
}

void LuaStackRange::append(const LuaStackRange& source) {
    luaL_checkstack(state, source.size() > 0 ? source.size() : 1, "too many values to pass on");
    for (int index = source.first; index <= source.last; ++index) {
        lua_pushvalue(state, index);
        ++last;
    }
}

LuaStackSlot::LuaStackSlot(lua_State* state, int index)
    : state_(state), index_(index < 0 ? index + lua_gettop(state) + 1 : index) {
    // The atlas program's build checks that engine code keeps its C stack short.
    if (current_flavor() == Flavor::quiltmake && index_ >= 20)
        check_failed(__FILE__, __LINE__, "false", "Lua C stack smashed");
}

LuaStackRange LuaStackSlot::call(const LuaStackRange& arguments) const {
    luaL_checkstack(state_, 2, nullptr);
    lua_pushcclosure(state_, &lua_error_handler, 0);
    const int handler = lua_gettop(state_);
    lua_pushvalue(state_, index_);
    LuaStackRange call_range{state_, handler + 1, handler + 1};
    call_range.append(arguments);
    return lua_protected_call(state_, handler, call_range.last);
}

int lua_error_handler(lua_State* state) {
    LuaDebugger debugger(state, false);
    lua_script_stack = debugger.traceback(1);
    return 1;
}

LuaStackRange lua_protected_call(lua_State* state, int handler, int last) {
    // A failure inside the handler itself leaves no stack behind: the text of an
    // earlier error must not be taken for it.
    lua_script_stack.clear();
    if (lua_pcall(state, last - handler - 1, LUA_MULTRET, handler) != 0)
        throw LuaRuntimeError(lua_to_string(state, -1), lua_script_stack);
    return {state, handler + 1, lua_gettop(state)};
}

}  // namespace ost
