#include "commands.h"

#include <vector>

#include "list_command.h"

std::span<const CommandEntry> command_handlers()
{
    // Each command adds its one line here when it is built, keeping the order of the
    // command table (compile-scripts, compile-xml, merge-logs, bundle, quick-bundle,
    // make-patch, list, extract), for example {"list", list_command}. A word that has
    // no line yet is answered as an unknown command.
    static const std::vector<CommandEntry> handlers{
        {"list", list_command},
    };
    return handlers;
}
