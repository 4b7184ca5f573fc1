#pragma once

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>

#include "ostrelx/utility/startup_table.h"

namespace test_support {

// Once a program's start-up table has run first thing in the process, every name it
// interned for the first time has a larger id than every name before it in the table:
// ids follow the table, not the order in which the linker placed the units.
inline void expect_ids_follow_the_table(std::span<const ost::StartupStep> steps) {
    std::set<std::string_view> seen;
    std::int32_t last = 0;
    for (const ost::StartupStep& step : steps)
        for (std::string_view name : step.names) {
            if (!seen.insert(name).second) continue;
            const std::int32_t id = ost::Symbol(name).id();
            EXPECT_GT(id, last) << step.what << ": \"" << name << "\" was interned out of order";
            last = std::max(last, id);
        }
}

}  // namespace test_support
