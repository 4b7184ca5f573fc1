// The four functions the host binds by name, and the library's attach routine.
#include <dlfcn.h>

#include "exporter_plugin.h"
#include "ostrelx/hostsdk/scene.h"
#include "startup_table.h"

namespace {

// The module's handle, for loading its resources.
void* instance_handle = nullptr;

// Runs when the host loads the library: the host's custom controls are made ready
// for the plug-in's dialogs.
__attribute__((constructor)) void attach_library() {
    run_meshwright_startup();
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&attach_library), &info) != 0) instance_handle = info.dli_fbase;
    hostsdk::InitCustomControls(instance_handle);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* LibDescription() { return "Ostrel Exporter PlugIn"; }

__attribute__((visibility("default"))) int LibNumberClasses() { return 1; }

__attribute__((visibility("default"))) hostsdk::ClassDesc* LibClassDesc(int index) {
    return index == 0 ? &exporter_class_desc() : nullptr;
}

__attribute__((visibility("default"))) std::uint32_t LibVersion() { return hostsdk::sdk_version; }
}
