#pragma once

#include "ostrelx/utility/xml.h"

// Turns the XML reader's include processing off for its lifetime and restores the
// previous setting after. Text that comes from outside the exporter is read under
// it: an include element in such text must not make us open files.
class IncludesOff {
public:
    IncludesOff() : previous_(ost::xml_process_includes) { ost::xml_process_includes = false; }
    ~IncludesOff() { ost::xml_process_includes = previous_; }
    IncludesOff(const IncludesOff&) = delete;
    IncludesOff& operator=(const IncludesOff&) = delete;

private:
    bool previous_;
};
