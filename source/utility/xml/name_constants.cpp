/*
 * Interns the engine's fixed names and a few XML names into the process-wide symbol table and
 * hands out their symbols. One list macro expands three times: into the text array, into a count
 * checked against engine_name_count, and into assignments to the named fields. All three follow
 * list order, so ids[i] and the i-th field hold the same symbol. Both groups are built on their
 * first call, which the initializer at the end forces during static initialization.
 */
#include "ostrelx/utility/name_constants.h"

#include <array>

namespace ost::names {

namespace {

constexpr std::array<std::string_view, engine_name_count> engine_texts_in_order{
#define OST_ENGINE_NAME_TEXT(field, text) std::string_view(text),
    OST_ENGINE_NAME_LIST(OST_ENGINE_NAME_TEXT)
#undef OST_ENGINE_NAME_TEXT
};

#define OST_ENGINE_NAME_COUNT(field, text) +1
// Each entry adds +1, so a three-entry list gives 0 +1 +1 +1 == 3; a mismatch stops the build.
static_assert(0 OST_ENGINE_NAME_LIST(OST_ENGINE_NAME_COUNT) == engine_name_count);
#undef OST_ENGINE_NAME_COUNT

// The ids and the named fields, filled together in list order.
struct EngineTable {
    std::array<Symbol, engine_name_count> ids;
    EngineNames fields;

    EngineTable() {
        SymbolTable& table = SymbolTable::instance();
        for (std::size_t i = 0; i < engine_name_count; ++i) ids[i] = table.intern(engine_texts_in_order[i]);
        std::size_t next = 0;
// `next` walks ids in the same order the texts were interned, so each field gets its own text's
// symbol.
#define OST_ENGINE_NAME_ASSIGN(field, text) fields.field = ids[next++];
        OST_ENGINE_NAME_LIST(OST_ENGINE_NAME_ASSIGN)
#undef OST_ENGINE_NAME_ASSIGN
    }
};

const EngineTable& engine_table() {
    // Never destroyed: ids stay readable during static destruction.
    static const EngineTable* const table = new EngineTable();
    return *table;
}

XmlNames make_xml_names() {
    SymbolTable& table = SymbolTable::instance();
    XmlNames names;
    names.text_node = table.intern("#text");
    names.xdefine = table.intern("xdefine");
    names.name = table.intern("name");
    names.value = table.intern("value");
    names.expression = table.intern("expression");
    names.href = table.intern("href");
    names.parse = table.intern("parse");
    return names;
}

}  // namespace

const EngineNames& engine() { return engine_table().fields; }

// Returns the constexpr array itself, so reading the texts interns nothing.
std::span<const std::string_view> engine_name_texts() { return engine_texts_in_order; }

std::span<const Symbol> engine_name_ids() { return engine_table().ids; }

const XmlNames& xml() {
    // A function-local static is built once, on first call, and the language makes that
    // initialization thread-safe.
    static const XmlNames names = make_xml_names();
    return names;
}

namespace {
// The start-up initializer: interns every group before main, engine list first.
[[maybe_unused]] const bool interned_at_start_up = (engine(), xml(), true);
}  // namespace

}  // namespace ost::names
