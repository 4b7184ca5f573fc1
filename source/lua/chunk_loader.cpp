/*
 * Compiles a Lua chunk from an archive without running it. lua_load pulls the source through
 * ChunkReader::read, which hands out up to 8012 bytes per call from one reused buffer, refuses a
 * chunk whose first byte is LUA_SIGNATURE's, and turns archive exceptions into Lua errors.
 * lua_load_chunk then throws LuaCompileError with the reader's message, or Lua's own when the
 * reader recorded none.
 */
#include "ostrelx/lua/chunk_loader.h"

#include <array>
#include <exception>

#include "ostrelx/lua/lua_errors.h"
#include "ostrelx/lua/lua_stack.h"
#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/virtual_file_system.h"

namespace ost {
namespace {

// Hands the archive to lua_load block by block.
class ChunkReader {
public:
    ChunkReader(Archive& archive, const std::string& chunk_name) : archive_(archive), chunk_name_(chunk_name) {}

    // lua_load's reader callback; data is the ChunkReader passed to lua_load.
    static const char* read(lua_State* state, void* data, std::size_t* size) {
        return static_cast<ChunkReader*>(data)->next_block(state, size);
    }

    // The reason the read stopped, when it was not Lua's own.
    const std::string& failure() const { return failure_; }

private:
    static constexpr std::size_t block_size = 8012;

    const char* next_block(lua_State* state, std::size_t* size) {
        *size = 0;
        // A position past the end counts as nothing left instead of wrapping.
        const std::uint64_t remaining = archive_.size() > archive_.position() ? archive_.size() - archive_.position() : 0;
        if (remaining == 0) return nullptr;
        const auto wanted = static_cast<std::uint32_t>(remaining < block_size ? remaining : block_size);
        std::uint32_t count = 0;
        try {
            count = archive_.checked_read(buffer_.data(), wanted);
        } catch (const std::exception& error) {
            // An exception must not cross the parser's frames; the load fails instead.
            stop(state, "[Lua] " + chunk_name_ + ": " + error.what());
        }
        // Only the first byte of the first block is tested, where a precompiled chunk's signature
        // starts.
        if (first_block_ && count > 0 && buffer_[0] == LUA_SIGNATURE[0])
            stop(state, "[Lua] " + chunk_name_ + ": precompiled chunks are not loaded");
        first_block_ = false;
        *size = count;
        return count > 0 ? buffer_.data() : nullptr;
    }

    // failure_ is set before raising, because the raise leaves this frame and lua_load_chunk reads
    // it afterwards.
    [[noreturn]] void stop(lua_State* state, std::string message) {
        failure_ = std::move(message);
        raise_lua_error(state, failure_);
    }

    Archive& archive_;
    // The name must outlive the reader, as it does inside lua_load_chunk.
    const std::string& chunk_name_;
    std::array<char, block_size> buffer_{};
    bool first_block_ = true;
    std::string failure_;
};

}  // namespace

void lua_load_chunk(lua_State* state, Archive& archive, const std::string& chunk_name) {
    luaL_checkstack(state, 1, nullptr);
    ChunkReader reader(archive, chunk_name);
    if (lua_load(state, &ChunkReader::read, &reader, chunk_name.c_str()) == 0) return;
    // lua_load leaves one message on the stack either way, and it is popped before throwing.
    std::string message = reader.failure().empty() ? lua_to_string(state, -1) : reader.failure();
    lua_pop(state, 1);
    throw LuaCompileError(message);
}

void lua_load_file(lua_State* state, std::string_view path) {
    Archive archive = open_file(path, "r");
    if (!archive.has_store()) throw LuaCompileError("[Lua] Cannot load file " + std::string(path));
    lua_load_chunk(state, archive, std::string(path));
}

}  // namespace ost
