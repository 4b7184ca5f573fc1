#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrelx/utility/virtual_file_system.h"

// The compile-scripts command: compiles script sources (".qsf") into compiled
// scripts (".qxe") beside them. Each source is loaded by a script run-time
// environment of its own, which compiles it and writes the compiled file as the
// mode says:
//
//   flags      mode  a source is compiled                            debug block
//   none       4     always                                          yes
//   -s         3     always                                          no
//   -m         2     when its compiled file is missing, older or     yes
//                    not a compiled script
//   -m -s      1     as for -m                                       no

struct CompileOptions {
    std::int32_t mode = 4;
    bool report_all = false;  // -a: errors inside a directory are reported together after it
};

// The command handler: takes -s, -m and -a, then compiles each listed file and
// directory. Returns 1 after printing its help, 0 otherwise; an error in a file
// named on the command line ends it by an exception.
int compile_scripts();

// Compiles every script source of a directory tree: its files, then its
// subdirectories, in listing order.
void compile_directory(ost::VirtualFileSystem& file_system, std::string_view directory,
                       const CompileOptions& options);

// Compiles one file found in a directory when it is a script source, and reports
// its errors (at once, or collected with -a) instead of passing them on.
void compile_listed_file(const CompileOptions& options, const std::string& path);

// Compiles one script source; "Compiling <path>" goes to the verbose stream unless
// the mode skips sources that are up to date and this one is.
void compile_script(std::int32_t mode, const std::string& path);

// True when the path ends in exactly ".qsf" (letter case matters).
bool is_script_source(std::string_view path);
