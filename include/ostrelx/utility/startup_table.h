#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrelx/utility/symbol_table.h"

// A program's start-up: the name lists its units intern and the process-wide objects
// they build, run in one fixed order before anything else. Symbol ids are issued in
// interning order, so running every list from one ordered table keeps the ids the
// same whatever order the linker gives the units' own initializers.
namespace ost {

struct StartupStep {
    // The unit the step stands for.
    std::string_view what;
    // Interned in this order; a name interned earlier keeps its earlier id.
    std::vector<std::string_view> names;
    // Builds the unit's process-wide objects, when it has any.
    std::function<void()> build;
};

inline void run_startup_table(std::span<const StartupStep> steps) {
    for (const StartupStep& step : steps) {
        for (std::string_view name : step.names) SymbolTable::instance().intern(name);
        if (step.build) step.build();
    }
}

}  // namespace ost
