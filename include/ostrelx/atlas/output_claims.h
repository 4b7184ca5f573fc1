#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "ostrelx/platform/file.h"

// The files that the sets of one run write, so that no output of the run replaces
// another. Each file is claimed by the set that writes it before it is written; a
// claim that would make two sets write one file, or that needs as a folder what a
// set writes as a file (or the other way round), is refused.
//
// Files are compared by where they land on disk, not by how their paths are spelt:
// the deepest folder of the path that exists is known by its identity (device and
// inode, links followed), the rest of the path and the name by their text without
// regard to case, as the engine's own paths and a disk that ignores case take them.
// A folder is looked at once, the first time a path reaches it, so a folder the run
// creates later is still known by the text below the folder that stood before it.
class OutputClaims {
public:
    // A set that writes output; `description` names it in messages after "Set ", as
    // "x (defs.xml, line 2)". Returns its number.
    std::size_t add_set(std::string description);

    // Claims `path` for `set`. A set may claim its own file again. Raises
    // std::runtime_error naming both sets and both paths when the file, or a folder on
    // its way, is another claim's.
    void claim(std::size_t set, const std::string& path);

private:
    // A place on disk: a folder that exists, and the names below it.
    struct Place {
        ost::sys::FileIdentity folder;
        std::vector<std::string> below;
        auto operator<=>(const Place&) const = default;
    };
    struct Claim {
        std::size_t set;
        std::string path;
    };

    const Place& folder_place(const std::string& folder);
    const Place& folder_place(bool absolute, const std::vector<std::string>& components, std::size_t count);
    [[noreturn]] void refuse_same_file(const Claim& first, const Claim& second) const;
    [[noreturn]] void refuse_folder(const Claim& file, const Claim& inside) const;

    std::vector<std::string> sets_;
    std::map<Place, Claim> claims_;
    std::map<std::string, Place> folders_;  // by the folder's text, as first seen
};

// What one set of a run may write: its claims go to the run's record under its number.
class SetOutputs {
public:
    SetOutputs(OutputClaims& claims, std::size_t set) : claims_(&claims), set_(set) {}
    void claim(const std::string& path) const { claims_->claim(set_, path); }

private:
    OutputClaims* claims_;  // not owned; lives for the run
    std::size_t set_;
};
