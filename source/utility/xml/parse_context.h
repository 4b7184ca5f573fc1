#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "ostrelx/utility/symbol_table.h"
#include "ostrelx/utility/xml.h"
#include "ostrelx/utility/xml_reader.h"

// The state of one XML text parse, shared by the element parser and the macro
// expansion. Private to the XML module.
namespace ost {

// Elements nested deeper than this fail: the element parser recurses per level.
inline constexpr std::int32_t max_xml_nesting = 10000;
// A text run whose macros keep changing it is read again at most this often.
inline constexpr int max_macro_rereads = 1000;
// No expanded text may grow past this size.
inline constexpr std::size_t max_expanded_run = 64u * 1024u * 1024u;

struct ParseContext {
    XMLReader& reader;
    // The document's path, given to every node.
    std::string file;
    std::map<Symbol, std::string>& entities;
    // Set by an unknown entity reference; the parse then returns false.
    bool& failed;
    XMLMacroTable& macros;
    XMLDocument& document;
    // Elements open at this point, counted across included files.
    std::int32_t depth = 0;
    // The macro whose expansion changed a text most recently, named when a
    // runaway expansion is stopped.
    std::string last_expanded_macro;

    [[noreturn]] void parse_error(std::string_view message) const { reader.fail(message); }
    [[noreturn]] void expansion_too_deep(std::string_view macro_name) const {
        reader.fail("Macro expansion too deep: " + std::string(macro_name));
    }
};

}  // namespace ost
