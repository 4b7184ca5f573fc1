#include "ostrelx/atlas/replace_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& beside) {
        std::vector<char> pattern(beside.begin(), beside.end());
        const std::string suffix = ".partial-XXXXXX";
        pattern.insert(pattern.end(), suffix.begin(), suffix.end());
        pattern.push_back('\0');
        const int descriptor = ::mkstemp(pattern.data());
        if (descriptor < 0) return;
        ::close(descriptor);
        path_ = pattern.data();
    }
    ~TemporaryFile() {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    bool move_to(const std::string& destination) {
        if (std::rename(path_.c_str(), destination.c_str()) != 0) return false;
        path_.clear();
        return true;
    }

private:
    std::string path_;
};

}  // namespace

bool replace_file(const std::string& path, const std::function<bool(const std::string& temporary_path)>& write) {
    TemporaryFile temporary(path);
    if (temporary.path().empty()) return false;
    return write(temporary.path()) && temporary.move_to(path);
}
