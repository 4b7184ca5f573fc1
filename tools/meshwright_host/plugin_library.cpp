/*
 * Loads a plug-in shared library and binds its LibDescription, LibNumberClasses, LibClassDesc and
 * LibVersion entry points by name. It refuses a library built for another SDK version and keeps
 * the first class descriptor whose super class is the scene exporter. If anything fails after
 * loading, the handle is closed before the exception leaves, because the destructor does not run
 * for an object whose constructor threw.
 */
#include "plugin_library.h"

#include <dlfcn.h>

#include <sstream>

namespace {

// Looks up one exported symbol and casts it to the entry point's function type. A missing symbol
// throws Invalid naming the library and the symbol.
template <typename Function>
Function bind(void* handle, const char* name, const std::filesystem::path& path) {
    void* symbol = dlsym(handle, name);
    if (!symbol) throw PluginLibrary::Invalid(path.string() + " does not export " + name);
    return reinterpret_cast<Function>(symbol);
}

}  // namespace

PluginLibrary::PluginLibrary(const std::filesystem::path& path) {
    // The plug-in's engine keeps objects for the whole process (its interned names
    // among them), as a host that keeps its plug-ins loaded lets it: the library stays
    // mapped after dlclose, so those objects stay valid and reachable.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle_) {
        const char* reason = dlerror();
        throw Invalid("Cannot load " + path.string() + ": " + (reason ? reason : "unknown reason"));
    }
    try {
        description_function_ = bind<hostsdk::LibDescriptionFunction>(handle_, "LibDescription", path);
        const auto class_count = bind<hostsdk::LibNumberClassesFunction>(handle_, "LibNumberClasses", path);
        const auto class_desc = bind<hostsdk::LibClassDescFunction>(handle_, "LibClassDesc", path);
        const auto version = bind<hostsdk::LibVersionFunction>(handle_, "LibVersion", path);
        if (version() != hostsdk::sdk_version) {
            std::ostringstream message;
            message << path.string() << " is built for SDK version 0x" << std::hex << version()
                    << ", this host is 0x" << hostsdk::sdk_version;
            throw Invalid(message.str());
        }
        const int count = class_count();
        // Null descriptors are skipped, and the loop stops at the first exporter class, so a later
        // exporter in the same library is never chosen.
        for (int i = 0; i < count && !exporter_class_; ++i) {
            hostsdk::ClassDesc* candidate = class_desc(i);
            if (candidate && candidate->SuperClassID() == hostsdk::scene_export_class) exporter_class_ = candidate;
        }
        if (!exporter_class_)
            throw Invalid(path.string() + " offers no scene exporter among its " + std::to_string(count) + " classes");
    } catch (...) {
        dlclose(handle_);
        throw;
    }
}

PluginLibrary::~PluginLibrary() { dlclose(handle_); }
