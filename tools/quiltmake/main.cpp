#include <csignal>
#include <cstdio>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "newer_version_check.h"
#include "ostrelx/utility/flavor.h"
#include "quiltmake_run.h"
#include "standard_output.h"
#include "startup_table.h"

int main(int argc, char** argv)
{
    run_quiltmake_startup();  // already run before main; the call links it into the program
    ost::set_flavor(ost::Flavor::quiltmake);
    // A reader that goes away early (an output that is a named pipe, or quiltmake ...
    // | head) shows up as a failed write, which is reported, instead of a signal that
    // ends the process without a word in the middle of whatever it was writing.
    std::signal(SIGPIPE, SIG_IGN);
    StandardOutputBuffer buffer(stdout);
    std::ostream standard_output(&buffer);
    print_banner(standard_output);
    warn_when_newer_version_exists();
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    const int exit_code = run_quiltmake(arguments, atlas_builders(), standard_output, std::cin);
    // Messages that never arrived: whatever the run did, its report is lost.
    return buffer.finish() ? exit_code : 1;
}
