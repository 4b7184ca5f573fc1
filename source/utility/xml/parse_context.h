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
// Expansions nest at most this deep: text that macros keep changing is read again
// at most this often, whether it stays one run or markup splits it into several.
inline constexpr std::uint32_t max_macro_rereads = 1000;
// No expanded text may grow past this size.
inline constexpr std::size_t max_expanded_run = 64u * 1024u * 1024u;
// What expansions produce over one whole parse (text put back to be read again and
// macro bodies expanded at definition) stays below this size. A few bytes of
// definitions can otherwise refer to a large macro again and again, or re-read a
// large run at every level of a deep expansion, and exhaust memory or time.
inline constexpr std::size_t max_expanded_total = 2 * max_expanded_run;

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
    // The size of what expansions have produced so far.
    std::size_t expanded_total = 0;

    [[noreturn]] void parse_error(std::string_view message) const { reader.fail(message); }
    [[noreturn]] void expansion_too_deep(std::string_view macro_name) const {
        reader.fail("Macro expansion too deep: " + std::string(macro_name));
    }
    // Adds `size` bytes that an expansion produced; past the total limit the
    // expansion is stopped as a runaway of the macro that changed a text last.
    void count_expanded(std::size_t size) {
        if (size > max_expanded_total - expanded_total) expansion_too_deep(last_expanded_macro);
        expanded_total += size;
    }
};

}  // namespace ost
