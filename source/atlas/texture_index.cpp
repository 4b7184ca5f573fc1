#include "ostrelx/atlas/texture_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include "ostrelx/atlas/image_reader.h"
#include "ostrelx/atlas/program_streams.h"
#include "ostrelx/atlas/tool_helpers.h"
#include "ostrelx/platform/directory.h"
#include "ostrelx/platform/file.h"
#include "ostrelx/utility/string_helpers.h"

namespace {

bool is_texture_extension(const std::string& extension) {
    return extension == "dds" || extension == "tga" || extension == "png" || extension == "bmp";
}

// A texture file that a root holds, with the properties its header gave.
struct TextureFile {
    std::string name;  // the index's name: the file name without extension, in lower case
    std::string path;
    ImageProperties properties;
    bool dds = false;
};

// One thing that reading a root met, in listing order: a texture file, or a line for
// the warning stream about a file it leaves out.
using RootEntry = std::variant<TextureFile, std::string>;
using RootReading = std::vector<RootEntry>;

// Reads one file of the listing. A cube map that the run copies to this very file is
// its output, not a source, and is left out.
void read_texture_file(const DirectoryEntry& entry, bool is_cube_copy_if_cube, RootReading& reading) {
    if (!ost::sys::is_valid_utf8(entry.file_name)) {
        reading.emplace_back("Texture file name is not UTF-8, file skipped: " +
                             ost::sys::escape_invalid_utf8(entry.full_path) + "\n");
        return;
    }
    const ImageProperties properties = source_image_properties(entry.full_path);
    if (is_cube_copy_if_cube && properties.is_cube) return;
    reading.emplace_back(TextureFile{ost::lower_case(entry.stem), entry.full_path, properties, entry.extension == "dds"});
}

void report_collision(const std::string& kept_path, const std::string& found_path) {
    *warning_stream << "Texture name collision between \n"
                    << kept_path << "\n"
                    << " and \n"
                    << found_path << " - check your texture roots!\n";
}

// Enters a texture file with a record of its own, or settles its name against the
// texture of that name already there.
void enter_texture_file(const TextureFile& file, TextureMap& textures) {
    auto [slot, entered] = textures.try_emplace(file.name, nullptr);
    if (!entered) {
        const std::string& kept_path = slot->second->image().path();
        if (parent_directory(kept_path) != parent_directory(file.path)) report_collision(kept_path, file.path);
        if (!file.dds) return;
    }
    slot->second = std::make_unique<Texture>(file.name, file.path, file.properties);
}

// Enters what reading a root found as if its files were read again: new records, names
// settled in the same order, and the same lines told.
void enter_reading(const RootReading& reading, TextureMap& textures) {
    for (const RootEntry& entry : reading) {
        if (const auto* warning = std::get_if<std::string>(&entry)) *warning_stream << *warning;
        else enter_texture_file(std::get<TextureFile>(entry), textures);
    }
}

bool contains(const std::vector<ost::sys::FileIdentity>& identities, const ost::sys::FileIdentity& identity) {
    return std::find(identities.begin(), identities.end(), identity) != identities.end();
}

// "0", "1", ... "12": a number as the split build writes it, without leading zeros.
bool is_written_number(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos &&
           (text == "0" || text.front() != '0');
}

// A file of the folder that the run writes.
bool is_written(const DirectoryEntry& entry, const FilesWritten& files) {
    if (std::find(files.names.begin(), files.names.end(), entry.file_name) != files.names.end()) return true;
    if (!entry.file_name.ends_with(".bmp")) return false;
    const std::string_view stem = std::string_view(entry.file_name).substr(0, entry.file_name.size() - 4);
    return std::any_of(files.numbered_bitmap_stems.begin(), files.numbered_bitmap_stems.end(),
                       [&](const std::string& prefix) {
                           return stem.starts_with(prefix) && is_written_number(stem.substr(prefix.size()));
                       });
}

// Whether a texture set writes a file of the folder: `always` for an image of a
// texture that is no cube map, `if_cube` for the file a cube map would be copied to.
enum class WrittenBySet { no, always, if_cube };

WrittenBySet written_by(const DirectoryEntry& entry, const TextureSetWritten& set) {
    const bool image_name = set.autofilled || std::find(set.image_names.begin(), set.image_names.end(), entry.stem) !=
                                                  set.image_names.end();
    if (!image_name) return WrittenBySet::no;
    if (entry.file_name == texture_file_path(entry.stem, set.file_format, false)) return WrittenBySet::always;
    if (entry.file_name == texture_file_path(entry.stem, set.file_format, true)) return WrittenBySet::if_cube;
    return WrittenBySet::no;
}

bool is_left_out_folder(const ost::sys::FileIdentity& identity, bool is_root, const LeftOutOfIndex& left_out) {
    return contains(left_out.everywhere, identity) || (!is_root && contains(left_out.below_roots, identity));
}

// Folders are known by their identity on disk, so a link back to a folder being walked,
// or a folder left out, is recognised whatever it is called.
void read_folder(const std::string& directory, RootReading& reading, std::vector<ost::sys::FileIdentity>& walk_path,
                 const LeftOutOfIndex& left_out) {
    const std::optional<ost::sys::FileIdentity> identity = ost::sys::file_identity(directory);
    if (!identity || contains(walk_path, *identity) || is_left_out_folder(*identity, walk_path.empty(), left_out))
        return;
    std::vector<const FilesWritten*> written_here;
    for (const auto& [folder, files] : left_out.files)
        if (folder == *identity) written_here.push_back(files);
    std::vector<const TextureSetWritten*> sets_here;
    for (const auto& [folder, set] : left_out.texture_sets)
        if (folder == *identity) sets_here.push_back(set);
    walk_path.push_back(*identity);

    std::vector<DirectoryEntry> entries;
    list_directory(directory, entries, false, "*");
    for (const DirectoryEntry& entry : entries) {
        // Paths here take a backslash for a separator, so such a name would stand for
        // another file (a\b.png for a/b.png): it cannot be addressed and is left out.
        if (entry.file_name.find('\\') != std::string::npos) {
            if (entry.is_directory || is_texture_extension(entry.extension))
                reading.emplace_back("Name holds a backslash, left out of the index: " +
                                     ost::sys::escape_invalid_utf8(concat_path(directory, "") + entry.file_name) + "\n");
            continue;
        }
        if (entry.is_directory) {
            read_folder(entry.full_path, reading, walk_path, left_out);
            continue;
        }
        if (!is_texture_extension(entry.extension)) continue;
        if (std::any_of(written_here.begin(), written_here.end(),
                        [&](const FilesWritten* files) { return is_written(entry, *files); }))
            continue;
        bool written_if_cube = false;
        bool written = false;
        for (const TextureSetWritten* set : sets_here) {
            const WrittenBySet by_set = written_by(entry, *set);
            written = written || by_set == WrittenBySet::always;
            written_if_cube = written_if_cube || by_set == WrittenBySet::if_cube;
        }
        if (written) continue;
        try {
            read_texture_file(entry, written_if_cube, reading);
        } catch (const UnreadableImage& error) {
            reading.emplace_back(std::string(error.what()) + "\n" + error.reason() + "\n");
        } catch (const std::runtime_error& error) {
            reading.emplace_back(std::string(error.what()) + "\n");
        }
    }
    walk_path.pop_back();
}

RootReading read_root(const std::string& directory, const LeftOutOfIndex& left_out) {
    RootReading reading;
    std::vector<ost::sys::FileIdentity> walk_path;
    read_folder(directory, reading, walk_path, left_out);
    return reading;
}

}  // namespace

// The roots an index and its unbuilt copies have read, each read once.
struct TextureIndex::RootReadings {
    // What reading `root` found, read now when it was not read before.
    const RootReading& of(const std::string& root, const LeftOutOfIndex& left_out) {
        auto found = by_root.find(root);
        if (found == by_root.end()) found = by_root.emplace(root, read_root(root, left_out)).first;
        return found->second;
    }

    std::map<std::string, RootReading> by_root;
};

TextureIndex::TextureIndex(std::string default_root)
    : roots_(root_count), default_root_(std::move(default_root)), readings_(std::make_shared<RootReadings>()) {
    roots_[0] = default_root_;
}

void TextureIndex::set_root(std::int32_t slot, const std::string& path) {
    if (slot < 0 || static_cast<std::size_t>(slot) >= root_count)
        throw std::out_of_range("Texture root slot " + std::to_string(slot) + " is not 0 to 9");
    std::string& root = roots_[static_cast<std::size_t>(slot)];
    if (root == path) return;
    clear();
    indexed_ = false;
    root = path;
}

std::vector<std::string> TextureIndex::distinct_roots() const {
    std::vector<std::string> distinct;
    for (const std::string& root : roots_)
        if (!root.empty() && std::find(distinct.begin(), distinct.end(), root) == distinct.end())
            distinct.push_back(root);
    return distinct;
}

namespace {

bool is_folder(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

void TextureIndex::leave_out(RunOutputs outputs) {
    left_out_ = std::move(outputs);
    // What a root holds less what the run writes: a reading made before would hold it.
    readings_ = std::make_shared<RootReadings>();
}

TextureIndex TextureIndex::unbuilt_copy() const {
    TextureIndex copy(default_root_);
    copy.roots_ = roots_;
    copy.left_out_ = left_out_;
    copy.readings_ = readings_;
    return copy;
}

namespace {

void add_identity(const std::string& folder, std::vector<ost::sys::FileIdentity>& identities) {
    if (const std::optional<ost::sys::FileIdentity> identity = folder_identity(folder)) identities.push_back(*identity);
}

}  // namespace

LeftOutOfIndex TextureIndex::left_out_now() const {
    // Taken at each build: a folder the run writes into may appear after the first.
    LeftOutOfIndex now;
    for (const std::string& folder : left_out_.folders_written_into) add_identity(folder, now.below_roots);
    for (const std::string& folder : left_out_.split_atlas_folders) {
        std::vector<DirectoryEntry> entries;
        list_directory(folder, entries, true, "*");
        for (const DirectoryEntry& entry : entries) {
            const std::string_view name = entry.file_name;
            if (name == "uv_tiling" || (name.starts_with("atlas") && is_written_number(name.substr(5))))
                add_identity(entry.full_path, now.everywhere);
        }
    }
    for (const FilesWritten& files : left_out_.files)
        if (const std::optional<ost::sys::FileIdentity> identity = folder_identity(files.folder))
            now.files.emplace_back(*identity, &files);
    for (const TextureSetWritten& set : left_out_.texture_sets)
        if (const std::optional<ost::sys::FileIdentity> identity = folder_identity(set.folder))
            now.texture_sets.emplace_back(*identity, &set);
    return now;
}

void TextureIndex::index_textures() {
    const LeftOutOfIndex left_out = left_out_now();
    for (const std::string& root : distinct_roots()) {
        // A root that is not there, or that is a split atlas's folder, would otherwise
        // only show as textures not found later; it is told once, however often the
        // index is built again.
        if (!is_folder(root) && reported_roots_.insert(root).second)
            *warning_stream << "Textures root " << root << " not found; no textures are indexed from it\n";
        const std::optional<ost::sys::FileIdentity> identity = ost::sys::file_identity(root);
        if (identity && is_left_out_folder(*identity, true, left_out) && reported_roots_.insert(root).second)
            *warning_stream << "Textures root " << root
                            << " is a folder this run writes into; no textures are indexed from it\n";
        *verbose_stream << "Indexing " << root << "... " << std::flush;
        enter_reading(readings_->of(root, left_out), by_name_);
        *verbose_stream << "done (" << by_name_.size() << " textures found)" << std::endl;
    }
    indexed_ = true;
}

Texture* TextureIndex::find(const std::string& name) const {
    const auto found = by_name_.find(name);
    return found == by_name_.end() ? nullptr : found->second.get();
}

void scan_texture_root(const std::string& directory, TextureMap& textures, const LeftOutOfIndex& left_out) {
    enter_reading(read_root(directory, left_out), textures);
}
