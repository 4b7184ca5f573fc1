#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/atlas/texture.h"
#include "ostrelx/platform/file.h"

// Texture records by name: the lower-case file name without its extension.
using TextureMap = std::map<std::string, std::unique_ptr<Texture>>;

// Files of one folder that a run writes.
struct FilesWritten {
    std::string folder;
    std::vector<std::string> names;                  // file names, as written
    std::vector<std::string> numbered_bitmap_stems;  // a stem, a number as the split writes it, ".bmp"
};

// The images a texture set writes into its folder, each named as texture_file_path
// names it: the image name with the extension of the set's format, or, for a cube map,
// with "dds". Which textures are cube maps is known only once they are found, so a DDS
// file of an image's name counts as the set's when it holds a cube map.
struct TextureSetWritten {
    std::string folder;
    TextureFileFormat file_format = DDS;
    std::vector<std::string> image_names;
    bool autofilled = false;  // its images are whatever textures it finds: any name may be one
};

// What a run writes, which the index never takes for a source.
struct RunOutputs {
    // The folders the run writes into (the output root, the -b folder): left out whole
    // where a walk reaches them below a textures root. A textures root that is one of
    // them is indexed, without the files the run writes there.
    std::vector<std::string> folders_written_into;
    // The folder of each split atlas: its atlas folders ("atlas" and a number) and its
    // "uv_tiling" folder are the run's, and left out wherever they are reached.
    std::vector<std::string> split_atlas_folders;
    // The files the sets write into their folders, and the bitmaps: left out wherever
    // their folder is reached. What else lies there (a set's own sources) is indexed.
    std::vector<FilesWritten> files;
    std::vector<TextureSetWritten> texture_sets;
};

// What an index build leaves out, the folders known by their identity on disk as they
// stand at that build.
struct LeftOutOfIndex {
    std::vector<ost::sys::FileIdentity> below_roots;  // folders written into
    std::vector<ost::sys::FileIdentity> everywhere;   // split atlases' folders
    std::vector<std::pair<ost::sys::FileIdentity, const FilesWritten*>> files;  // not owned
    std::vector<std::pair<ost::sys::FileIdentity, const TextureSetWritten*>> texture_sets;  // not owned
};

// The textures under the roots in force, found by name. A set definition names its
// textures without folder or extension; the index walks every root recursively, takes
// the files ending in "dds", "tga", "png" or "bmp" (lower case, as stored), and settles
// names found twice: a DDS file takes the name over, otherwise the first file found
// keeps it, and files of one name in different folders are reported on the warning
// stream. The index is built on first need and thrown away whenever a root changes.
// Each root is read once (its folders listed, each file's header read): a later build
// for a root read before enters what that reading found, and tells what it tells as
// the first build did.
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

    // Leaves what the run writes out of every build of the index, however a root
    // reaches it (see RunOutputs). Folders are recognised by their identity on disk
    // when a root is read: one the run creates later is not in that reading, and is
    // left out of the readings after it. Roots read before this call are read again.
    void leave_out(RunOutputs outputs);
    // An index of the same roots that leaves out the same, not built yet. It shares
    // this index's readings of the roots: a root that either of them reads is read
    // once for both.
    TextureIndex unbuilt_copy() const;

    // Enters every distinct root in slot order into the map, reading the roots not
    // read before, reporting each root and the running total on the verbose stream,
    // and marks the index built. A root that is no folder, or that is a folder of a
    // split atlas, is told on the warning stream, once per index.
    void index_textures();
    bool indexed() const { return indexed_; }

    // The texture of that exact name, or null.
    Texture* find(const std::string& name) const;
    const TextureMap& by_name() const { return by_name_; }

private:
    // What reading each root found, by root.
    struct RootReadings;

    LeftOutOfIndex left_out_now() const;

    std::vector<std::string> roots_;
    TextureMap by_name_;
    bool indexed_ = false;
    std::string default_root_;
    RunOutputs left_out_;
    std::set<std::string> reported_roots_;  // missing or left out, told once
    std::shared_ptr<RootReadings> readings_;  // shared with the unbuilt copies
};

// Adds the textures under `directory` to `textures`, recursively, in listing order with
// each folder scanned where it is listed. A file whose properties cannot be read, and a
// file whose name is not UTF-8, is reported on the warning stream (with the reader's
// reason on a line of its own when it gives one) and left out; a folder already on the
// path being walked (a link back up the tree) is not entered, nor is what `left_out`
// names. A folder that cannot be listed adds nothing.
void scan_texture_root(const std::string& directory, TextureMap& textures, const LeftOutOfIndex& left_out = {});
