#include "commands.h"

#include <vector>

#include "bundle_command.h"
#include "compile_scripts_command.h"
#include "compile_xml_command.h"
#include "extract_command.h"
#include "list_command.h"
#include "make_patch_command.h"
#include "merge_logs_command.h"

std::span<const CommandEntry> command_handlers()
{
    // Each command adds its one line here when it is built, keeping the order of the
    // command table (compile-scripts, compile-xml, merge-logs, bundle, quick-bundle,
    // make-patch, list, extract), for example {"list", list_command}. A word that has
    // no line yet is answered as an unknown command.
    static const std::vector<CommandEntry> handlers{
        {"compile-scripts", compile_scripts},
        {"compile-xml", compile_xml},
        {"merge-logs", merge_logs_command},
        {"bundle", bundle_command},
        {"quick-bundle", quick_bundle_command},
        {"make-patch", make_patch_command},
        {"list", list_command},
        {"extract", extract_command},
    };
    return handlers;
}
