#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ostrelx/platform/file.h"

// The files that the sets of one run write, so that no output of the run replaces
// another. Each file is claimed by the set that writes it before it is written; a
// claim that would make two sets write one file, or that needs as a folder what a
// set writes as a file (or the other way round), is refused.
//
// Files are compared by where they land on disk, not by how their paths are spelt.
// A path is first followed as the system follows it when the file is written: every
// symbolic link on the way, the last name included, is replaced by its text, also
// when the link leads to a name that does not exist yet (the run may create it), so
// out/a/x and out/b/x are one file while out/a is a link to b, before or after b
// exists. A chain longer than the system follows is not followed further (the
// write fails there). The path that comes out is then known from each folder on its
// way that exists, by the folder's identity (device and inode) and the names below
// it, compared without regard to case, as the engine's own paths and a disk that
// ignores case take them. Two paths are one file when they meet at any such folder,
// so what exists when a file is claimed (a folder made by the run, or by an earlier
// run) never decides whether two claims meet. A device or a named pipe that a path
// leads to is not claimed: outputs are written into it as it stands, replacing none.
//
// The files the run reads are recorded too, by their identity: a claim whose file
// already exists as one of them (through a link, or as another name of one file) is
// refused, since writing it would destroy what the run reads.
class OutputClaims {
public:
    // A set that writes output; `description` names it in messages after "Set ", as
    // "x (defs.xml, line 2)". Returns its number.
    std::size_t add_set(std::string description);

    // Records a file the run reads: `set`'s (a texture), or with no set the run's own
    // (the set definition). Later claims of that file are refused. A path that leads
    // to no file records nothing.
    void add_input(const std::string& path, std::optional<std::size_t> set = std::nullopt);

    // Refuses, as a claim made now would be, a claim made before the inputs were all
    // recorded that lands on one of them: the run can then be refused before it writes
    // anything. Claims are gone through in the order of their sets.
    void refuse_claims_on_inputs() const;

    // Claims `path` for `set`. A set may claim its own file again. Raises
    // std::runtime_error naming both sets and both paths when the file, or a folder on
    // its way, is another claim's, and naming the output, the input and who reads it
    // when the file is one the run reads.
    void claim(std::size_t set, const std::string& path);

    // Holds `path`, before anything is written, for an extra bitmap that `set` may write:
    // another output there is refused as with claim, while another set's bitmap there
    // is left to whichever set writes its bitmap first (an atlas that places nothing
    // writes none).
    void reserve_bitmap(std::size_t set, const std::string& path);

    // Claims `path` for an extra bitmap of `set` that is about to be written. When
    // another set wrote its bitmap there, it keeps the file: nothing is claimed, and the
    // answer is the error that says so, naming both sets and the file; this set's bitmap
    // is then not to be written. Any other collision raises as with claim.
    std::optional<std::string> claim_bitmap(std::size_t set, const std::string& path);

private:
    // A place on disk: a folder that exists, and the names below it (lower case).
    struct Place {
        ost::sys::FileIdentity folder;
        std::vector<std::string> below;
        auto operator<=>(const Place&) const = default;
    };
    struct Claim {
        std::size_t set;
        std::string path;
        bool bitmap;
        // A bitmap held before the run, not written yet: another set's bitmap may take it.
        bool reserved = false;
    };
    // A file the run reads, and the set that reads it (none: the run itself).
    struct Input {
        std::string path;
        std::optional<std::size_t> set;
    };

    // Every place the file that `path` leads to is known by: each folder on its way
    // that exists, with the names below it.
    static std::vector<Place> places_of(const std::string& path);
    // Returns the other set's bitmap claim that keeps the file, if any.
    const Claim* add_claim(const Claim& claim);
    // Raises when the file that `claim` writes is one the run reads.
    void refuse_input(const Claim& claim) const;
    // Gives up another set's reserved bitmap: every place it is known by.
    void release(const Claim& reserved);
    [[noreturn]] void refuse_same_file(const Claim& first, const Claim& second) const;
    [[noreturn]] void refuse_folder(const Claim& file, const Claim& inside) const;

    std::vector<std::string> sets_;
    std::map<Place, Claim> claims_;  // each claim under every place its file is known by
    std::map<ost::sys::FileIdentity, Input> inputs_;
};

// What one set of a run may write: its claims go to the run's record under its number.
class SetOutputs {
public:
    SetOutputs(OutputClaims& claims, std::size_t set) : claims_(&claims), set_(set) {}
    void claim(const std::string& path) const { claims_->claim(set_, path); }
    void add_input(const std::string& path) const { claims_->add_input(path, set_); }
    std::optional<std::string> claim_bitmap(const std::string& path) const {
        return claims_->claim_bitmap(set_, path);
    }

private:
    OutputClaims* claims_;  // not owned; lives for the run
    std::size_t set_;
};
