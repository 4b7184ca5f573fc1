#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "dispatch.h"

namespace fuzz {

// Runs one bundler command line (the arguments after the program name) in this
// process, as the program would, and returns its exit code.
inline int run_bundler_command(std::vector<std::string> arguments)
{
    std::istringstream no_input;
    return run_bundler(std::move(arguments), no_input, command_handlers());
}

}  // namespace fuzz
