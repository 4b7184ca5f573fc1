#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "dispatch.h"
#include "ostrelx/utility/flavor.h"

int main(int argc, char** argv)
{
    ost::set_flavor(ost::Flavor::bundler);
    // A reader that goes away early (bundler list ... | head) shows up as a failed
    // write, which ends the command quietly, instead of a signal that ends the process
    // in the middle of whatever it was writing to disk.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return run_bundler(std::move(arguments), std::cin);
}
