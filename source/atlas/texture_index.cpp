#include "ostrelx/atlas/texture_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <utility>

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

void report_collision(const Texture& kept, const Texture& found) {
    *warning_stream << "Texture name collision between \n"
                    << kept.image().path() << "\n"
                    << " and \n"
                    << found.image().path() << " - check your texture roots!\n";
}

// Enters one file of the listing, or settles its name against the texture of that
// name already there.
void add_texture_file(const DirectoryEntry& entry, TextureMap& textures) {
    if (!ost::sys::is_valid_utf8(entry.file_name)) {
        *warning_stream << "Texture file name is not UTF-8, file skipped: " << ost::sys::escape_invalid_utf8(entry.full_path)
                        << "\n";
        return;
    }
    std::string name = ost::lower_case(entry.stem);
    auto found = std::make_unique<Texture>(name, entry.full_path);
    auto [slot, entered] = textures.try_emplace(std::move(name), nullptr);
    if (entered) {
        slot->second = std::move(found);
        return;
    }
    if (parent_directory(slot->second->image().path()) != parent_directory(found->image().path()))
        report_collision(*slot->second, *found);
    if (entry.extension == "dds") slot->second = std::move(found);
}

// Folders are known by their identity on disk, so a link back to a folder being walked,
// or a folder left out, is recognised whatever it is called.
void scan_folder(const std::string& directory, TextureMap& textures, std::vector<ost::sys::FileIdentity>& walk_path,
                 const std::vector<ost::sys::FileIdentity>& left_out) {
    const std::optional<ost::sys::FileIdentity> identity = ost::sys::file_identity(directory);
    if (!identity || std::find(walk_path.begin(), walk_path.end(), *identity) != walk_path.end() ||
        std::find(left_out.begin(), left_out.end(), *identity) != left_out.end())
        return;
    walk_path.push_back(*identity);

    std::vector<DirectoryEntry> entries;
    list_directory(directory, entries, false, "*");
    for (const DirectoryEntry& entry : entries) {
        // Paths here take a backslash for a separator, so such a name would stand for
        // another file (a\b.png for a/b.png): it cannot be addressed and is left out.
        if (entry.file_name.find('\\') != std::string::npos) {
            if (entry.is_directory || is_texture_extension(entry.extension))
                *warning_stream << "Name holds a backslash, left out of the index: "
                                << ost::sys::escape_invalid_utf8(concat_path(directory, "") + entry.file_name) << "\n";
            continue;
        }
        if (entry.is_directory) {
            scan_folder(entry.full_path, textures, walk_path, left_out);
            continue;
        }
        if (!is_texture_extension(entry.extension)) continue;
        try {
            add_texture_file(entry, textures);
        } catch (const UnreadableImage& error) {
            *warning_stream << error.what() << "\n" << error.reason() << "\n";
        } catch (const std::runtime_error& error) {
            *warning_stream << error.what() << "\n";
        }
    }
    walk_path.pop_back();
}

}  // namespace

TextureIndex::TextureIndex(std::string default_root) : roots_(root_count), default_root_(std::move(default_root)) {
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

void TextureIndex::leave_out(std::string folder) { left_out_.push_back(std::move(folder)); }

std::vector<ost::sys::FileIdentity> TextureIndex::left_out_identities() const {
    // Taken at each build: a folder the run writes into may appear after the first.
    std::vector<ost::sys::FileIdentity> identities;
    for (const std::string& folder : left_out_)
        if (const std::optional<ost::sys::FileIdentity> identity = ost::sys::file_identity(folder))
            identities.push_back(*identity);
    return identities;
}

void TextureIndex::index_textures() {
    const std::vector<ost::sys::FileIdentity> left_out = left_out_identities();
    for (const std::string& root : distinct_roots()) {
        // A root that is not there, or that the run writes into, would otherwise only
        // show as textures not found later; it is told once, however often the index
        // is built again.
        if (!is_folder(root) && reported_roots_.insert(root).second)
            *warning_stream << "Textures root " << root << " not found; no textures are indexed from it\n";
        const std::optional<ost::sys::FileIdentity> identity = ost::sys::file_identity(root);
        if (identity && std::find(left_out.begin(), left_out.end(), *identity) != left_out.end() &&
            reported_roots_.insert(root).second)
            *warning_stream << "Textures root " << root
                            << " is a folder this run writes into; no textures are indexed from it\n";
        *verbose_stream << "Indexing " << root << "... " << std::flush;
        scan_texture_root(root, by_name_, left_out);
        *verbose_stream << "done (" << by_name_.size() << " textures found)" << std::endl;
    }
    indexed_ = true;
}

Texture* TextureIndex::find(const std::string& name) const {
    const auto found = by_name_.find(name);
    return found == by_name_.end() ? nullptr : found->second.get();
}

void scan_texture_root(const std::string& directory, TextureMap& textures,
                       const std::vector<ost::sys::FileIdentity>& left_out) {
    std::vector<ost::sys::FileIdentity> walk_path;
    scan_folder(directory, textures, walk_path, left_out);
}
