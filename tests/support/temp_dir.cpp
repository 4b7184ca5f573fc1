/*
 * Makes a fresh folder under the system's temporary folder for a test and removes it afterwards,
 * with whole-file readers and writers beside it. Removal walks the tree through open folder
 * descriptors, examining each entry relative to its parent without following links, and goes on
 * past failures, reporting only whether everything went.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace test_support {
namespace {

std::vector<std::string> entry_names(int directory)
{
    std::vector<std::string> names;
    // fdopendir takes the descriptor over and closedir closes it, so a duplicate is handed over
    // and the caller's descriptor stays open.
    const int listing = dup(directory);
    if (listing < 0) return names;
    DIR* stream = fdopendir(listing);
    if (stream == nullptr) {
        close(listing);
        return names;
    }
    while (const dirent* entry = readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(stream);
    return names;
}

int open_directory_at(int parent, const char* name)
{
    // O_NOFOLLOW makes the opening fail for a symbolic link put in place after the entry was
    // examined, so the walk never leaves the tree.
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Empties the open folder. Each entry is examined through the folder's descriptor,
// so a link is seen as a link and never entered.
bool remove_contents(int directory)
{
    bool complete = true;
    for (const std::string& name : entry_names(directory)) {
        struct stat status {};
        if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            complete = false;
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            int child = open_directory_at(directory, name.c_str());
            // On EACCES the owner is given read, write and search rights and the opening tried
            // once more; a failed fchmodat shows only as the second opening failing.
            if (child < 0 && errno == EACCES) {
                // A test may have taken the permissions away.
                fchmodat(directory, name.c_str(), S_IRWXU, 0);
                child = open_directory_at(directory, name.c_str());
            }
            if (child < 0) {
                complete = false;
                continue;
            }
            // The contents go first because a folder is removed only when empty; a failure below
            // still lets the remaining entries be removed.
            complete = remove_contents(child) && complete;
            close(child);
            if (unlinkat(directory, name.c_str(), AT_REMOVEDIR) != 0) complete = false;
        } else if (unlinkat(directory, name.c_str(), 0) != 0) {
            complete = false;
        }
    }
    return complete;
}

std::runtime_error file_error(const std::string& what, const std::filesystem::path& path)
{
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

bool remove_tree(const std::filesystem::path& path)
{
    struct stat status {};
    // A path that is already gone counts as removed; any other failure to examine it does not.
    if (lstat(path.c_str(), &status) != 0) return errno == ENOENT;
    if (!S_ISDIR(status.st_mode)) return unlink(path.c_str()) == 0;
    const int directory = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) return false;
    const bool complete = remove_contents(directory);
    close(directory);
    return rmdir(path.c_str()) == 0 && complete;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the folder with
    // mode 0700.
    if (mkdtemp(pattern.data()) == nullptr) throw file_error("Cannot create temporary folder", pattern);
    path_ = pattern;
}

TempDir::~TempDir()
{
    if (!remove_tree(path_)) std::cerr << "warning: could not remove all of " << path_ << '\n';
}

std::filesystem::path TempDir::write_file(const std::filesystem::path& relative, std::string_view bytes) const
{
    const std::filesystem::path full = path_ / relative;
    // create_directories throws on failure; for a relative path without a parent this is the
    // folder itself, which already exists.
    std::filesystem::create_directories(full.parent_path());
    test_support::write_file(full, bytes);
    return full;
}

std::string TempDir::read_file(const std::filesystem::path& relative) const
{
    return test_support::read_file(path_ / relative);
}

std::filesystem::path TempDir::make_directory(const std::filesystem::path& relative) const
{
    const std::filesystem::path full = path_ / relative;
    std::filesystem::create_directories(full);
    return full;
}

void write_file(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw file_error("Cannot open for writing", path);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    // close flushes, so checking after it catches a failed write as well as a failed open.
    if (!file) throw file_error("Cannot write", path);
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) throw file_error("Cannot open for reading", path);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

}  // namespace test_support
