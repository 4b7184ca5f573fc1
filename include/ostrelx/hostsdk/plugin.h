#pragma once

#include <cstdint>

#include "ostrelx/hostsdk/scene.h"

// The plug-in protocol: the four functions a plug-in library exports, its class
// descriptor and the scene exporter object the host creates through it.
namespace hostsdk {

// The super class of scene exporters.
inline constexpr std::uint32_t scene_export_class = 0xA20;
// The SDK version a plug-in must answer from LibVersion.
inline constexpr std::uint32_t sdk_version = (8000u << 16) | (17u << 8);

class SceneExport {
public:
    virtual ~SceneExport() = default;
    virtual int ExtCount() = 0;
    virtual const char* Ext(int index) = 0;
    virtual const char* LongDesc() = 0;
    virtual const char* ShortDesc() = 0;
    virtual const char* AuthorName() = 0;
    virtual const char* CopyrightMessage() = 0;
    virtual const char* OtherMessage1() = 0;
    virtual const char* OtherMessage2() = 0;
    virtual unsigned int Version() = 0;
    virtual void ShowAbout(Window parent) = 0;
    // 1 success, 0 failure, 2 cancelled.
    virtual int DoExport(const char* name, ExpInterface* export_interface, Interface* host, bool suppress_prompts,
                         std::uint32_t options) = 0;
    virtual int SupportsOptions(int, std::uint32_t) { return 0; }
};

class ClassDesc {
public:
    virtual ~ClassDesc() = default;
    virtual int IsPublic() = 0;
    // May throw; the host catches.
    virtual void* Create(bool loading) = 0;
    virtual const char* ClassName() = 0;
    virtual std::uint32_t SuperClassID() = 0;
    virtual Class_ID ClassID() = 0;
    virtual const char* Category() = 0;
};

// The exported entry points, bound by name.
using LibDescriptionFunction = const char* (*)();
using LibNumberClassesFunction = int (*)();
using LibClassDescFunction = ClassDesc* (*)(int);
using LibVersionFunction = std::uint32_t (*)();

}  // namespace hostsdk
