#pragma once

#include <string>

// The reference copy of quiltmake that users should be running: its path comes from
// the environment variable QUILTMAKE_REFERENCE_EXE; unset or empty means no check.
std::string reference_executable_path();

// When the running program is older than the reference copy, says so in a message box
// (on standard error here). A missing reference copy is silent; the run goes on either way.
void warn_when_newer_version_exists();
