#pragma once

#include <memory>
#include <string>

#include "ostrelx/scene/persistent_object.h"

namespace ost::test {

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

}  // namespace ost::test
