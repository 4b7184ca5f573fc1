// Object lists read from model files: any bytes either load or give ObjectListError,
// and what loads saves to bytes that load and save again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ostrelx/scene/persistent_object.h"

namespace {

std::string save(const ost::PersistentObjectList& list) {
    auto store = std::make_unique<ost::MemoryDataStore>();
    ost::MemoryDataStore* bytes = store.get();
    ost::Archive archive("saved", std::move(store), 0, 0, true);
    list.save_objects(archive);
    return bytes->bytes();
}

ost::PersistentObjectList load(const void* data, std::size_t size) {
    ost::Archive archive("fuzz.ostrel",
                         std::make_unique<ost::ConstMemoryDataStore>(data, static_cast<std::uint32_t>(size)), 0, size,
                         false);
    return ost::load_objects(archive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return 0;
    std::string first;
    try {
        first = save(load(data, size));
    } catch (const ost::ObjectListError&) {
        return 0;
    }
    if (save(load(first.data(), first.size())) != first) std::abort();
    return 0;
}
