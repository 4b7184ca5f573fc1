#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ostrelx/utility/archive.h"

namespace test_support {

// A writable store over bytes the test owns (a std::string or a std::vector of
// bytes), so that what an archive writes can be compared; writing past the end
// grows them.
template <typename Bytes>
class VectorDataStore : public ost::DataStore {
public:
    explicit VectorDataStore(Bytes& bytes) : bytes_(bytes) {}

    std::uint32_t write(std::uint64_t offset, const void* source, std::uint32_t count) override {
        if (bytes_.size() < offset + count) bytes_.resize(offset + count);
        std::memcpy(bytes_.data() + offset, source, count);
        return count;
    }
    std::uint32_t read(std::uint64_t offset, void* destination, std::uint32_t count) override {
        if (offset >= bytes_.size()) return 0;
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, bytes_.size() - offset));
        std::memcpy(destination, bytes_.data() + offset, n);
        return n;
    }

private:
    Bytes& bytes_;
};

}  // namespace test_support
