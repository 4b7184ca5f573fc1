#pragma once

#include <span>

#include "ostrelx/utility/startup_table.h"

// What the atlas program sets up before main: its units' name lists in their fixed
// order and the process-wide objects they build.
std::span<const ost::StartupStep> quiltmake_startup_table();
// Runs the table once; later calls do nothing.
void run_quiltmake_startup();
