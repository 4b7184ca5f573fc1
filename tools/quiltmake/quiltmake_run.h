#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "ostrelx/atlas/set_definition_reader.h"

// The whole quiltmake run after the banner: the engine objects the atlas code expects,
// the program's five streams, the command line, the set definition baked under a
// timer, and the final reports. Returns the exit code:
//   0  the run finished without errors, or the usage text was printed;
//   1  a failure ended the run ("Failure: " and its message);
//   2  something other than a standard exception ended it;
//   3  the run finished, but errors were reported.
// The program's streams point into this call only while it runs.
int run_quiltmake(const std::vector<std::string>& arguments, const SetBuilders& builders,
                  std::ostream& standard_output, std::istream& standard_input);

// The builders of the atlas code: fixed and split atlases, and texture sets.
SetBuilders atlas_builders();

// The banner, each line flushed.
void print_banner(std::ostream& standard_output);
