#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostrelx/utility/xml.h"

// The files that the includes of one top-level parse have read, and the trees kept
// of them. Private to the XML module.
namespace ost {

// Where an include stands: what reading the included file gives, besides the file.
struct IncludeSite {
    // The canonical paths of the files being parsed, outermost first.
    const std::vector<std::string>& open_files;
    // Elements open at the include, counted across files.
    std::int32_t element_depth;
    XMLMacroTable::State macros;
};

// How far a parse went: its deepest element and the most files it had open at an
// include, counted from the top-level parse or from an include's site.
struct IncludeReach {
    std::int32_t element_depth = 0;
    std::size_t open_files = 0;

    void extend(const IncludeReach& other);
};

// Each file that the includes of a parse name is read once. A later include of the
// same file takes the tree kept from that reading wherever reading the file again
// would give the same tree: its own text alone decides it, or the macros in scope
// are the same, and the reading stays within the depth bounds there and includes
// none of the files open there. Elsewhere the file is read again (and the error that
// reading gives, if any, is raised).
class IncludedDocuments {
public:
    class Reading;

    // The tree that an include at `site` may take for the file at `canonical_path`, or
    // null when the file is to be read.
    XMLDocument* reusable(const std::string& canonical_path, const IncludeSite& site);
    // Keeps the tree that `reading` gave, in place of any kept before for that file.
    void keep(const std::string& canonical_path, std::unique_ptr<XMLDocument> document, const Reading& reading);
    // True the first time the parse reads the file at `canonical_path` (its text or
    // binary form), false each time after.
    bool first_read(const std::string& canonical_path) { return read_.insert(canonical_path).second; }
    // Takes in how far the parse has gone at some point.
    void reach(const IncludeReach& reach) { reach_.extend(reach); }

private:
    struct Kept {
        std::unique_ptr<XMLDocument> document;
        // The macros in scope at the reading; none when it looked up no macro.
        std::optional<XMLMacroTable::State> macros;
        // How far the reading went below its site.
        IncludeReach below;
    };

    std::map<std::string, Kept> kept_;
    std::set<std::string> read_;
    IncludeReach reach_;
};

// One reading of an included file, while the object lives: it measures how far the
// reading goes below its site and whether it looks up any macro, and then leaves the
// parse's reach extended by the reading's.
class IncludedDocuments::Reading {
public:
    Reading(IncludedDocuments& documents, const IncludeSite& site, const XMLMacroTable& macros);
    ~Reading();
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

    // The macros in scope at the site, if the reading so far has looked any up.
    std::optional<XMLMacroTable::State> macros_used() const;
    // How far below the site the reading has gone so far.
    IncludeReach below() const;

private:
    IncludedDocuments& documents_;
    const IncludeReach site_;
    const XMLMacroTable::State macros_in_scope_;
    const XMLMacroTable& macros_;
    const std::uint64_t lookups_before_;
    // The reach of the parse before the reading: it is measured from the site alone.
    const IncludeReach reach_before_;
};

}  // namespace ost
