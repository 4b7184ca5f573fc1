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
    print_banner(std::cout);
    warn_when_newer_version_exists();
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return run_quiltmake(arguments, atlas_builders(), std::cout, std::cin);
}
