#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/symbol_table.h"
#include "ostrelx/utility/xml.h"
#include "ostrelx/utility/xml_reader.h"
#include "included_readings.h"
#include "node_memory.h"
#include "parameter_list.h"

// The state of one XML text parse, shared by the element parser and the macro
// expansion. Private to the XML module.
namespace ost {

// Elements nested deeper than this fail: the element parser recurses per level.
inline constexpr std::int32_t max_xml_nesting = 10000;
// Files open at once in one parse, the outermost one included. A file that an
// include reads is parsed while the including one waits, and each such level holds
// about 2 KiB of the thread's stack (about 14 KiB in a sanitizer build). The programs
// parse on their main thread, 8 MiB of stack by default: a hundred levels take under
// a fifth of it even in a sanitizer build, where a chain as long as the nesting
// limit allows would run off its end.
inline constexpr std::size_t max_include_depth = 100;
// Expansions nest at most this deep: text that macros keep changing is read again
// at most this often, whether it stays one run or markup splits it into several.
inline constexpr std::uint32_t max_macro_rereads = 1000;
inline constexpr std::size_t bytes_per_mib = 1024u * 1024u;

// What one top-level parse has produced, holds and read so far, shared by the
// document and every file it includes. A few bytes of definitions can refer to a
// large macro again and again, and a few include elements per file multiply over the
// levels, so without one budget for the whole parse either can exhaust memory or
// time.
struct XMLExpansionBudget {
    explicit XMLExpansionBudget(const XMLExpansionLimits& limits)
        : limits(limits), names_before(SymbolTable::instance().memory()) {}

    XMLExpansionLimits limits;
    std::size_t macro_output = 0;
    // What the parse holds for its includes: the nodes that included files gave (those
    // that includes took, and those of the files still being read), the name tables of
    // binary forms being read and the bytes kept of files read before. The macros in
    // scope and the names the parse adds to the run's table count beside it.
    std::size_t held_for_includes = 0;
    // What the table of names held when the parse began.
    std::size_t names_before;
    // The bytes of included files read again: every reading of a file after its first.
    std::size_t read_again = 0;
    std::size_t included_files = 0;

    // The names that the parse added to the run's table of names.
    std::size_t names_added() const {
        const std::size_t names = SymbolTable::instance().memory();
        return names > names_before ? names - names_before : 0;
    }
};

// A binary form read for an include nests deeper than the text may where the include
// stands: the text is read there instead, and fails as it does.
class XmbDeeperThanItsPlace : public std::runtime_error {
public:
    XmbDeeperThanItsPlace() : std::runtime_error("binary form nests deeper than its place") {}
};

// The element, attribute and entity names met in one parse with their symbols.
// Interning takes the process-wide table's lock and walks its index, and a document
// uses a few names over and over. A name's symbol never changes, so a remembered
// one is always right; when a name's few slots are taken, it replaces the first.
// Names longer than a slot holds are interned every time; markup names rarely are.
class NameCache {
public:
    // The symbol of `name`, interned when the cache does not hold it.
    Symbol symbol(std::string_view name) {
        if (name.empty() || name.size() > Entry::longest) return Symbol(name);
        const std::size_t first = first_slot(name);
        for (std::size_t step = 0; step < probe_length; ++step) {
            Entry& entry = entries_[(first + step) % slot_count];
            if (entry.length == 0) return remember(entry, name);
            if (entry.holds(name)) return Symbol(entry.symbol_id);
        }
        return remember(entries_[first], name);
    }
    // Whether `name` is the text of `symbol`, interning nothing.
    bool names(std::string_view name, Symbol symbol) {
        if (!name.empty() && name.size() <= Entry::longest) {
            const std::size_t first = first_slot(name);
            for (std::size_t step = 0; step < probe_length; ++step) {
                const Entry& entry = entries_[(first + step) % slot_count];
                if (entry.length == 0) break;
                if (entry.holds(name)) return entry.symbol_id == symbol.id();
            }
        }
        return symbol.text() == name;
    }

private:
    static constexpr std::size_t slot_count = 128;
    static constexpr std::size_t probe_length = 4;
    // A name's characters in place: the cache of a parse is made without a string
    // to construct or destroy per slot. A length of 0 marks a free slot, so the empty
    // name (an entity reference "&;") is interned each time.
    struct Entry {
        static constexpr std::size_t longest = 27;

        bool holds(std::string_view name) const {
            return name.size() == length && std::memcmp(text.data(), name.data(), length) == 0;
        }

        // Trivial, so that the slots are made by clearing their bytes.
        std::int32_t symbol_id;
        std::uint8_t length;
        std::array<char, longest> text;
    };

    // The slot a name starts its probe at, from its length and its first and last
    // bytes (up to eight of each): names in markup differ there, and hashing every
    // byte of them costs more than the probe.
    std::size_t first_slot(std::string_view name) {
        if (entries_.empty()) entries_.resize(slot_count);
        const std::size_t size = name.size();
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        if (size >= 8) {
            std::memcpy(&head, name.data(), 8);
            std::memcpy(&tail, name.data() + size - 8, 8);
        } else if (size >= 4) {
            std::uint32_t head32 = 0;
            std::uint32_t tail32 = 0;
            std::memcpy(&head32, name.data(), 4);
            std::memcpy(&tail32, name.data() + size - 4, 4);
            head = head32;
            tail = tail32;
        } else if (size > 0) {
            head = static_cast<unsigned char>(name[0]) | static_cast<unsigned char>(name[size / 2]) << 8 |
                   static_cast<unsigned char>(name[size - 1]) << 16;
        }
        const std::uint64_t hash = (head * 0x9E3779B97F4A7C15u) ^ (tail * 0xC2B2AE3D27D4EB4Fu) ^ size;
        return static_cast<std::size_t>(hash ^ hash >> 29 ^ hash >> 47) % slot_count;
    }
    static Symbol remember(Entry& entry, std::string_view name) {
        const Symbol symbol(name);
        entry.symbol_id = symbol.id();
        entry.length = static_cast<std::uint8_t>(name.size());
        std::memcpy(entry.text.data(), name.data(), name.size());
        return symbol;
    }

    std::vector<Entry> entries_;
};

struct ParseContext {
    XMLReader& reader;
    // The document's path, given to every node.
    std::string file;
    std::map<Symbol, std::string>& entities;
    // Set by an unknown entity reference; the parse then returns false.
    bool& failed;
    XMLMacroTable& macros;
    XMLDocument& document;
    XMLExpansionBudget& budget;
    IncludedReadings& readings;
    // Elements open at this point, counted across included files.
    std::int32_t depth = 0;
    // The position in the macro table of the first macro that this document defines
    // or takes from its includes: those before it stand in the including documents.
    std::size_t first_own_macro = 0;
    // The lowest position of a macro that expanded a reference in this document or in
    // a file it included, or none.
    std::size_t lowest_macro_used = XMLMacroTable::no_macro_found;
    // The macro whose expansion changed a text most recently, named when a
    // runaway expansion is stopped.
    std::string last_expanded_macro;
    // The document's path as the nodes hold it: one copy that they all share.
    XMLNode::SharedFile node_file;
    // The parameters of the start tag being read, kept here so that each element's
    // list is allocated once, at its final size.
    ParameterList start_tag_parameters;
    NameCache names;

    // The names that references of this included document, and of the files it
    // included, asked for where no macro of the name was in scope.
    NamesNotFound names_not_found;
    // Whether names_not_found holds them all: not where an included file was read from
    // its binary form without a record of its names.
    bool names_not_found_known = true;

    // The macro in scope that a reference to `name` expands, or null; remembered as
    // used, so that the parse tells whether the macros of an including document made
    // a difference, and where none is found, the name is remembered, so that the parse
    // tells where macros that no file here uses would make none.
    const XMLMacro* find_macro(std::string_view name) {
        const std::size_t position = macros.find_position(name);
        if (position == XMLMacroTable::no_macro_found) {
            note_name_not_found(name);
            return nullptr;
        }
        lowest_macro_used = std::min(lowest_macro_used, position);
        return macros.macros[position].get();
    }
    void note_name_not_found(std::string_view name);
    // Takes in what the parse of an included file found of its names (`names`, all of
    // them when `known`): kept as the file's record where its reading gave what it
    // gives alone, and counted among this document's names either way.
    void take_names_of_included_text(NamesNotFound names, bool known, bool used_outer_macros,
                                     const std::string& canonical_path);
    // Takes in the names of an included file read from its binary form: its record
    // (null when there is none), or nothing at all for a binary form that is the file
    // itself, with no text beside it.
    void take_names_of_binary_form(const NamesNotFound* record, bool without_text);
    // Adds the record of an included file to this document's names.
    void note_included_record(const NamesNotFound* record);
    // What `names` holds, as the bound counts it: its names and its list of records.
    static std::size_t memory_of_names(const NamesNotFound& names);
    // Whether a macro of an including document expanded a reference here: the tree is
    // then not what this document gives alone.
    bool used_outer_macros() const { return lowest_macro_used < first_own_macro; }
    // Takes in what the parse of a file that this document includes used.
    void note_macros_used(std::size_t lowest) { lowest_macro_used = std::min(lowest_macro_used, lowest); }

    // Whether the document is one that an include reads. Its nodes then count towards
    // what the parse holds, each one is linked to its parent (as a copy of the tree
    // would be, so that the include can move the nodes it takes instead of copying
    // them), and its macro definitions are listed for the include.
    bool reads_included_file() const { return document.including_context_ != nullptr; }
    // A node that the document's text gave, complete but for its children, about to
    // be placed below `parent` (null for the root).
    void place_node(XMLNode& node, XMLNode* parent) {
        if (reads_included_file()) place_included_node(node, parent, *this, file, document.macro_definitions_);
    }
    // An element of the document whose end tag was read. In an included document its
    // list of children is trimmed to its size, as a copy's is: the include moves it.
    void finish_element(XMLNode& element) {
        if (reads_included_file()) element.trim_children();
    }
    // The number of macro definitions listed for the include that reads this document:
    // those placed after an element opened stand inside it.
    std::size_t macro_definitions_listed() const { return document.macro_definitions_.size(); }
    // An element of an included document that goes without reaching its tree (an
    // include element, which what it includes replaces), with the macro definitions
    // listed from `definitions_before` on, which stand inside it: the parse no longer
    // holds them.
    void discard(std::unique_ptr<XMLNode> node, std::size_t definitions_before);

    [[noreturn]] void parse_error(std::string_view message) const { reader.fail(message); }
    [[noreturn]] void expansion_too_deep(std::string_view macro_name) const {
        reader.fail("Macro expansion too deep: " + std::string(macro_name));
    }
    // Fails the parse with the message of a passed bound of `limit_mib`, caused by
    // the file at `path`.
    [[noreturn]] void expansion_exceeds(std::size_t limit_mib, std::string_view path) const {
        throw XMLBoundExceeded(
            reader.failure_text("XML expansion exceeds " + std::to_string(limit_mib) + " MiB: " + std::string(path)));
    }
    // Fails unless a text that an expansion is growing, `size` bytes now, still fits
    // in what is left of the macro output budget; counts nothing. Checked at every
    // step, so one run cannot outgrow the budget before it is counted.
    void check_expanded_run(std::size_t size) const {
        if (size > macro_output_left()) expansion_exceeds(budget.limits.macro_output_mib, file);
    }
    // Adds `size` bytes that an expansion produced.
    void count_macro_output(std::size_t size) {
        if (size > macro_output_left()) expansion_exceeds(budget.limits.macro_output_mib, file);
        budget.macro_output += size;
    }
    // Everything the parse holds that its bound counts: what it holds for its
    // includes, the macros in scope and the names it added to the run's table.
    std::size_t held() const { return budget.held_for_includes + macros.memory() + budget.names_added(); }
    // Adds `bytes` of memory that the parse holds for the included file at `path`,
    // failing when they do not fit in what is left of the bound. Counted as each node
    // is made, so one huge file stops as soon as it passes the bound. Bytes kept of
    // files read before make room first: they only spare readings of the disk.
    void hold(std::size_t bytes, std::string_view path) {
        make_room(bytes, path);
        budget.held_for_includes += bytes;
    }
    // Fails unless `bytes` more fit in what the parse may still hold.
    void make_room(std::size_t bytes, std::string_view path) {
        if (fits_held(bytes)) return;
        release(readings.drop_kept());
        if (!fits_held(bytes)) expansion_exceeds(budget.limits.include_mib, path);
    }
    // Fails when what the parse holds already passes its bound, as the file at `path`
    // made it do (with macros it took, or names it added).
    void check_held(std::string_view path) { hold(0, path); }
    // Fails when a text of `bytes` that an included document is reading, not a node yet,
    // would not fit in what the parse may still hold.
    void check_growing(std::size_t bytes) {
        if (reads_included_file()) make_room(bytes, file);
    }
    bool fits_held(std::size_t bytes) const { return bytes <= room_left(); }
    // What the parse may still hold before it passes its bound.
    std::size_t room_left() const { return left(budget.limits.include_mib, held()); }
    // Takes off `bytes` that the parse held for its includes and has let go of.
    void release(std::size_t bytes) { budget.held_for_includes -= std::min(bytes, budget.held_for_includes); }
    // Counts a reading of `size` bytes, the text or binary form of the included file
    // at `path`: nothing the first time the parse reads that file, its size each time
    // after.
    void count_included_read(const std::string& canonical_path, std::size_t size, std::string_view path) {
        if (readings.count_reading(canonical_path)) return;
        if (size > left(budget.limits.read_again_mib, budget.read_again))
            expansion_exceeds(budget.limits.read_again_mib, path);
        budget.read_again += size;
    }
    // Counts one include of the file at `path`, failing the parse when the includes
    // of the whole parse would pass their bound.
    void count_included_file(std::string_view path) {
        if (budget.included_files >= budget.limits.included_files) {
            throw XMLBoundExceeded(reader.failure_text("XML includes exceed " +
                                                       std::to_string(budget.limits.included_files) +
                                                       " files: " + std::string(path)));
        }
        ++budget.included_files;
    }

    // A node of an included document, complete but for its children, placed below
    // `parent` (null for the root): linked to it, held by the parse that `counting`
    // belongs to (a bound passed is named after `path`), and listed among the
    // document's `macro_definitions` when it is one.
    static void place_included_node(XMLNode& node, XMLNode* parent, ParseContext& counting, std::string_view path,
                                    std::vector<XMLNode*>& macro_definitions) {
        // The include moves the node: it takes no more room than a copy of it would.
        node.trim_storage();
        place_trimmed_included_node(node, parent, counting, path, macro_definitions);
    }
    // place_included_node of a node whose storage has its size already, as the binary
    // reader makes each one.
    static void place_trimmed_included_node(XMLNode& node, XMLNode* parent, ParseContext& counting,
                                            std::string_view path, std::vector<XMLNode*>& macro_definitions) {
        node.set_parent(parent);
        counting.hold(memory_of(node), path);
        if (node.is_macro_definition()) macro_definitions.push_back(&node);
    }

private:
    static std::size_t left(std::size_t limit_mib, std::size_t used) {
        const std::size_t limit = limit_mib * bytes_per_mib;
        return used < limit ? limit - used : 0;
    }
    std::size_t macro_output_left() const { return left(budget.limits.macro_output_mib, budget.macro_output); }
};

}  // namespace ost
