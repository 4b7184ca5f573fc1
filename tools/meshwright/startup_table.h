#pragma once

#include <span>

#include "ostrelx/utility/startup_table.h"

// What the plug-in sets up when the host loads it, before any entry point runs:
// its units' name lists in their fixed order and the objects they build.
std::span<const ost::StartupStep> meshwright_startup_table();
// Runs the table once; later calls do nothing.
void run_meshwright_startup();
