#pragma once

#include <filesystem>

namespace test_support {

// A Unix socket bound at a path (which makes the socket file there) for as long as the
// object lives. The file stays when the object goes, as a socket's file does.
class BoundSocket {
public:
    explicit BoundSocket(const std::filesystem::path& path);
    ~BoundSocket();
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

    bool bound() const { return bound_; }

private:
    int descriptor_;
    bool bound_ = false;
};

}  // namespace test_support
