#pragma once

#include <optional>

// Shared libraries loaded while the program runs, for services that only some runs
// need: a program does not map them, nor what they depend on, until it first asks.
namespace ost::platform {

// A loaded library. It stays loaded for the rest of the process, so the functions
// taken from it may still be called from static destructors and crash handlers,
// whoever held the object that loaded it.
class DynamicLibrary {
public:
    // Loads the library `file_name`, searched for as the program's own dependencies
    // are, with all its symbols bound now; empty when it, or a library it needs,
    // cannot be loaded.
    static std::optional<DynamicLibrary> load_permanently(const char* file_name);

    // The address of the symbol the library exports as `name`; null when it does not
    // export one.
    void* address_of(const char* name) const;

    // The function the library exports as `name`, typed as the caller declares it;
    // null when it does not export one.
    template <typename Function>
    Function* function(const char* name) const {
        return reinterpret_cast<Function*>(address_of(name));
    }

private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}

    void* handle_;  // never closed: the library is the process's until it ends
};

}  // namespace ost::platform
