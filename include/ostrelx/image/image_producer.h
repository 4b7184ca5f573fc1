#pragma once

#include <cstdint>
#include <span>

#include "ostrelx/utility/rtti.h"
#include "ostrelx/image/texel_format.h"

namespace ost {

// Any source of texel data: it describes its top level, counts its mip levels and
// faces, and writes its texels in a wanted format and size.
class ImageProducer : public RTTI {
public:
    static constexpr std::uint32_t producer_type_id = 0x3E134044;

    ~ImageProducer() override = 0;

    bool is_kind_of(std::uint32_t type) const override { return type == producer_type_id; }
    std::uint32_t type_id() const override { return producer_type_id; }

    virtual void open() {}
    virtual void close() {}
    // No caller asks it; both parsers answer false.
    virtual bool flag() const = 0;
    // The format and size of the top level.
    virtual ImageDescription description() const = 0;
    virtual unsigned mip_count() const = 0;
    virtual unsigned face_count() const { return 1; }
    virtual void select_face(unsigned /*face*/) {}
    // Writes the texels in the format and size of `wanted` into `texels`; `palette`,
    // when not empty, receives the image's palette (4 bytes an entry) where it has one.
    virtual void produce(std::span<std::uint8_t> texels, std::span<std::uint8_t> palette,
                         const ImageDescription& wanted) = 0;
};

inline ImageProducer::~ImageProducer() = default;

}  // namespace ost
