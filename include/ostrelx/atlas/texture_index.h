#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ostrelx/atlas/texture.h"
#include "ostrelx/platform/file.h"

// Texture records by name: the lower-case file name without its extension.
using TextureMap = std::map<std::string, std::unique_ptr<Texture>>;

// The textures under the roots in force, found by name. A set definition names its
// textures without folder or extension; the index walks every root recursively, takes
// the files ending in "dds", "tga", "png" or "bmp" (lower case, as stored), and settles
// names found twice: a DDS file takes the name over, otherwise the first file found
// keeps it, and files of one name in different folders are reported on the warning
// stream. The index is built on first need and thrown away whenever a root changes.
class TextureIndex {
public:
    static constexpr std::size_t root_count = 10;

    // Slot 0 and the default root both start as `default_root`.
    explicit TextureIndex(std::string default_root);

    // Deletes every record; `indexed` stays as it is.
    void clear() { by_name_.clear(); }

    // Gives slot 0 to 9 a new root. A different value than the slot holds deletes
    // every record and marks the index unbuilt; the same value keeps it.
    void set_root(std::int32_t slot, const std::string& path);
    const std::vector<std::string>& roots() const { return roots_; }
    const std::string& default_root() const { return default_root_; }

    // The non-empty roots in slot order, each value once.
    std::vector<std::string> distinct_roots() const;

    // Leaves `folder` and everything below it out of every build of the index, however
    // a root reaches it: the program's own outputs (the output root, the bitmaps folder)
    // are never taken for sources. The folder is recognised by its identity on disk
    // when the index is built; one that does not exist yet leaves nothing out.
    void leave_out(std::string folder);

    // Scans every distinct root in slot order into the map, reporting each root and
    // the running total on the verbose stream, and marks the index built. A root that
    // is no folder, or that is left out, is told on the warning stream, once per index.
    void index_textures();
    bool indexed() const { return indexed_; }

    // The texture of that exact name, or null.
    Texture* find(const std::string& name) const;
    const TextureMap& by_name() const { return by_name_; }

private:
    std::vector<ost::sys::FileIdentity> left_out_identities() const;

    std::vector<std::string> roots_;
    TextureMap by_name_;
    bool indexed_ = false;
    std::string default_root_;
    std::vector<std::string> left_out_;
    std::set<std::string> reported_roots_;  // missing or left out, told once
};

// Adds the textures under `directory` to `textures`, recursively, in listing order with
// each folder scanned where it is listed. A file whose properties cannot be read, and a
// file whose name is not UTF-8, is reported on the warning stream (with the reader's
// reason on a line of its own when it gives one) and left out; a folder already on the
// path being walked (a link back up the tree), and a folder of `left_out`, is not
// entered. A folder that cannot be listed adds nothing.
void scan_texture_root(const std::string& directory, TextureMap& textures,
                       const std::vector<ost::sys::FileIdentity>& left_out = {});
