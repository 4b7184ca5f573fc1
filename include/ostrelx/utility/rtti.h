#pragma once

#include <cstdint>

namespace ost {

// The root of classes that answer kind queries by 32-bit type id: image producers
// and persistent scene objects share it.
class RTTI {
public:
    RTTI() = default;
    RTTI(const RTTI&) = default;
    RTTI& operator=(const RTTI&) = default;
    virtual ~RTTI() = default;

    virtual bool is_kind_of(std::uint32_t type) const = 0;
    virtual std::uint32_t type_id() const = 0;
};

}  // namespace ost
