#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "ostrelx/hostsdk/plugin.h"

// A plug-in library loaded as the host loads one: its four entry points bound by
// name and checked, and its scene exporter class found. Unloaded when destroyed.
class PluginLibrary {
public:
    // Raised when the library cannot be loaded or is not a valid exporter plug-in.
    class Invalid : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    explicit PluginLibrary(const std::filesystem::path& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    std::string description() const { return description_function_(); }
    // The class descriptor of the plug-in's scene exporter.
    hostsdk::ClassDesc& exporter_class() const { return *exporter_class_; }

private:
    void* handle_ = nullptr;
    hostsdk::LibDescriptionFunction description_function_ = nullptr;
    hostsdk::ClassDesc* exporter_class_ = nullptr;
};
