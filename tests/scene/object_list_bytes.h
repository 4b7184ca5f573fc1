#pragma once

#include <bit>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "ostrelx/scene/math.h"
#include "ostrelx/scene/persistent_object.h"

namespace ost::test {

// The square root table is filled before any test runs, as the exporter fills it
// before it builds a scene.
inline const bool fast_sqrt_tables_filled = (init_fast_sqrt_tables(), true);

// The bytes of a list saved into memory.
inline std::string save(const PersistentObjectList& list) {
    auto store = std::make_unique<MemoryDataStore>();
    MemoryDataStore* bytes = store.get();
    Archive archive("list", std::move(store), 0, 0, true);
    list.save_objects(archive);
    return bytes->bytes();
}

// A list read from bytes, as from a file named model.ostrel.
inline PersistentObjectList load(const std::string& bytes,
                                 const ObjectFactory& factory = ObjectFactory::scene_classes()) {
    Archive archive("model.ostrel", std::make_unique<ConstMemoryDataStore>(bytes.data(), bytes.size()), 0,
                    bytes.size(), false);
    return load_objects(archive, factory);
}

// The payload of record `index` of a saved list.
inline std::string payload_of(const std::string& list, std::size_t index) {
    std::size_t at = 12;
    for (;;) {
        std::uint32_t size = 0;
        std::memcpy(&size, list.data() + at + 8, 4);
        if (index-- == 0) return list.substr(at + 12, size);
        at += 12 + size;
    }
}

// Little-endian bytes of 32-bit words and floats, for expected payloads.
inline std::string le(std::initializer_list<std::uint32_t> words) {
    std::string bytes;
    for (std::uint32_t word : words)
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(word >> shift));
    return bytes;
}
inline std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

}  // namespace ost::test
