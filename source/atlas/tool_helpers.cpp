/*
 * Gives the atlas tools small path, listing, file and text helpers built on POSIX calls. Path
 * strings are joined with '/', and a backslash is read as a separator too. list_directory uses
 * stat for each entry and sorts its result into one fixed order, so later steps see the same
 * sequence on every file system. Case folding here is ASCII-only and never depends on the locale.
 */
#include "ostrelx/atlas/tool_helpers.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "ostrelx/platform/path_changes.h"

namespace {

// Bytes outside A-Z and a-z, including every byte of a multibyte UTF-8 character, pass through
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

void slashes_forward(std::string& path) { std::replace(path.begin(), path.end(), '\\', '/'); }

void trim_trailing(std::string& text, char c) {
    while (!text.empty() && text.back() == c) text.pop_back();
}
// When text is all c, find_first_not_of gives npos and min clamps it to the size, so "///" becomes
// "".
void trim_leading(std::string& text, char c) { text.erase(0, std::min(text.size(), text.find_first_not_of(c))); }

// Listings in one fixed order whatever the file system returns: names compared by
// their ASCII-upper-cased bytes, then by their raw bytes.
bool listing_order(const DirectoryEntry& a, const DirectoryEntry& b) {
    // Example: "b.png" and "A.png" fold to "B.PNG" and "A.PNG", so "A.png" sorts first; "a.png"
    // and "A.png" fold to the same key and fall back to raw bytes, where 'A' sorts before 'a'.
    const auto folded = [](const std::string& name) {
        std::string key = name;
        std::transform(key.begin(), key.end(), key.begin(), ascii_upper);
        return key;
    };
    const std::string key_a = folded(a.file_name), key_b = folded(b.file_name);
    if (key_a != key_b) return key_a < key_b;
    return a.file_name < b.file_name;
}

bool is_regular_file(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

// Example: \Tex\\Wall.PNG/ lower-cases to \tex\\wall.png/, turns into /tex//wall.png/, is trimmed
// to tex//wall.png and collapses to tex/wall.png.
std::string normalise_path(std::string path) {
    std::transform(path.begin(), path.end(), path.begin(), ascii_lower);
    slashes_forward(path);
    trim_leading(path, '/');
    trim_trailing(path, '/');
    // The predicate treats only two neighbouring slashes as duplicates, so each run of '/' shrinks
    // to one.
    path.erase(std::unique(path.begin(), path.end(), [](char a, char b) { return a == '/' && b == '/'; }), path.end());
    return path;
}

// Example: ("root\\", "/x.png") gives "root/x.png". An empty b gives a with one trailing slash,
// which callers use to build a folder prefix.
std::string concat_path(std::string a, std::string b) {
    slashes_forward(a);
    slashes_forward(b);
    trim_trailing(a, '/');
    trim_trailing(b, '/');
    trim_leading(b, '/');
    return a + "/" + b;
}

// A path with no separator comes back whole, not as an empty string.
std::string parent_directory(const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(0, separator);
}

void create_directories(const std::string& path) {
    std::string copy = path;
    slashes_forward(copy);
    ost::sys::make_missing_folders(copy);
}

void list_directory(const std::string& directory, std::vector<DirectoryEntry>& out, bool directories_only,
                    const std::string& pattern) {
    // closedir runs on every return path. A folder that cannot be opened adds nothing to out.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
    if (!listing) return;
    std::vector<DirectoryEntry> found;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || ::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
        DirectoryEntry item;
        item.file_name = name;
        item.full_path = concat_path(directory, name);
        item.directory = directory;
        struct stat status {};
        // The name as it is on disk: the full path reads a backslash in it as a separator.
        const std::string disk_path = concat_path(directory, "") + name;
        item.is_directory = ::stat(disk_path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        // The extension follows the last dot: "a.tar.gz" gives stem "a.tar" and extension "gz",
        // and ".hidden" gives an empty stem. Folders and dotless names keep their whole name as
        // the stem.
        const std::size_t dot = name.rfind('.');
        if (item.is_directory || dot == std::string::npos) {
            item.stem = name;
        } else {
            item.stem = name.substr(0, dot);
            item.extension = name.substr(dot + 1);
        }
        if (!directories_only || item.is_directory) found.push_back(std::move(item));
    }
    // Only this call's entries are sorted, so anything already in out keeps its place ahead of
    // them.
    std::sort(found.begin(), found.end(), listing_order);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

// The device and inode numbers identify a folder under any path or link. A path that is missing or
// is not a folder gives nullopt.
std::optional<ost::sys::FileIdentity> folder_identity(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    return ost::sys::FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool file_exists(const std::string& path) { return is_regular_file(path) && std::ifstream(path).is_open(); }

bool read_whole_file(const std::string& path, std::string& out) {
    if (!is_regular_file(path)) return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    // The last read fails but still sets gcount, so the tail is appended. The loop stops once
    // gcount is 0. Bytes are appended to out, never replacing what it held.
    char block[4095];
    while (file.read(block, sizeof(block)) || file.gcount() > 0) out.append(block, static_cast<std::size_t>(file.gcount()));
    return true;
}

bool ends_with(const std::string& text, std::string_view end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void trim_spaces(std::string& text) {
    trim_leading(text, ' ');
    trim_trailing(text, ' ');
}

std::string int_to_string(std::int32_t value) { return std::to_string(value); }

// Seconds are truncated, and parts that are zero are skipped: 3725.9 gives "1 hours, 2 minutes, 5
// seconds", 3600 gives "1 hours", and 0.5 gives "less than 1 second".
std::string format_duration(float seconds) {
    const auto total = static_cast<std::int64_t>(seconds);
    const std::int64_t parts[3] = {total / 3600, (total % 3600) / 60, total % 60};
    const char* const words[3] = {" hours", " minutes", " seconds"};
    std::string text;
    for (int i = 0; i < 3; ++i) {
        if (parts[i] == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(parts[i]) + words[i];
    }
    return text.empty() ? "less than 1 second" : text;
}
