#include "ostrelx/platform/dynamic_library.h"

#include <dlfcn.h>

namespace ost::platform {

std::optional<DynamicLibrary> DynamicLibrary::load_permanently(const char* file_name) {
    // RTLD_NOW: a library with a missing symbol fails here rather than at its first
    // call. RTLD_LOCAL: its symbols stay out of the search scope of later loads.
    void* handle = ::dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::nullopt;
    return DynamicLibrary(handle);
}

void* DynamicLibrary::address_of(const char* name) const {
    return ::dlsym(handle_, name);
}

}  // namespace ost::platform
