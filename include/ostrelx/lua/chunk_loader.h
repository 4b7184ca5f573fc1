#pragma once

#include <string>
#include <string_view>

#include "ostrelx/lua/lua_api.h"

namespace ost {

class Archive;

// Compiles the Lua chunk that `archive` holds from its position to its end and
// pushes it as a function; `chunk_name` names it in Lua's messages. Only source text
// is compiled: a precompiled chunk could make the interpreter read and write outside
// its memory, so it is refused. Every failure throws LuaCompileError and pushes
// nothing: "[Lua] <chunk name>: precompiled chunks are not loaded", Lua's syntax
// message, or "[Lua] <chunk name>: " and the read error.
void lua_load_chunk(lua_State* state, Archive& archive, const std::string& chunk_name);

// Opens `path` through the virtual file system (mode "r") and compiles it with the
// path as its chunk name. A file that cannot be opened throws LuaCompileError
// "[Lua] Cannot load file <path>".
void lua_load_file(lua_State* state, std::string_view path);

}  // namespace ost
