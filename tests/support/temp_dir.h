#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes. Removal never follows a symbolic link: a link is removed
// itself, what it points to stays.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of `relative` inside the folder.
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

    // Writes `bytes` to `relative`, creating the missing parent folders; returns the full path.
    std::filesystem::path write_file(const std::filesystem::path& relative, std::string_view bytes) const;
    std::string read_file(const std::filesystem::path& relative) const;
    // Creates `relative` and its missing parents; returns the full path.
    std::filesystem::path make_directory(const std::filesystem::path& relative) const;

private:
    std::filesystem::path path_;
};

// Whole-file helpers; both throw std::runtime_error naming the file on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// Removes `path` and, for a folder, everything under it, without following links.
// Returns false when something could not be removed.
bool remove_tree(const std::filesystem::path& path);

}  // namespace test_support
