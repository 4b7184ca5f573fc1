#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "newer_version_check.h"
#include "ostrelx/utility/flavor.h"
#include "quiltmake_run.h"
#include "startup_table.h"

int main(int argc, char** argv)
{
    run_quiltmake_startup();  // already run before main; the call links it into the program
    ost::set_flavor(ost::Flavor::quiltmake);
    // A reader that goes away early (an output that is a named pipe, or quiltmake ...
    // | head) shows up as a failed write, which is reported, instead of a signal that
    // ends the process without a word in the middle of whatever it was writing.
    std::signal(SIGPIPE, SIG_IGN);
    print_banner(std::cout);
    warn_when_newer_version_exists();
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return run_quiltmake(arguments, atlas_builders(), std::cout, std::cin);
}
