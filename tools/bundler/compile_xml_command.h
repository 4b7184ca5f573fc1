#pragma once

#include <string_view>

namespace ost {
class VirtualFileSystem;
}

// The compile-xml command: turns XML files of the engine's dialect into their binary
// forms (".xmb" beside each ".xml"), so that the tools load them without parsing
// text, macros and includes. It takes files and directories (walked recursively)
// and reads them through the virtual file system, with a disk file system rooted
// at the -r directory mounted at its root, so that includes resolve against it.

struct CompileXmlOptions {
    bool always_compile = true;  // false with -m: only when the .xml is newer than its .xmb
    bool report_all = false;     // -a: errors inside a directory are reported together after it
};

// The command handler: takes -m, -a and -r from the current argument list, then
// compiles each positional argument. Returns 1 after printing its help, 0 otherwise;
// an error in a file named on the command line ends the command by its exception.
int compile_xml();

// Compiles every .xml file of a directory tree: the directory's files first, then
// its subdirectories, each in listing order. A directory already being walked (met
// again through a symbolic link) is skipped.
void compile_xml_directory(ost::VirtualFileSystem& file_system, std::string_view directory,
                           const CompileXmlOptions& options);

// Compiles one file met in a directory walk when it is an .xml file; others are
// skipped. Its error is reported (or, with -a, collected) and the walk goes on.
void compile_xml_entry(const CompileXmlOptions& options, std::string_view path);

// Compiles one .xml file into its binary form. Without `always_compile` a binary
// form that is not older than the .xml is left as it is. The old binary form is
// replaced only by a whole new one; after a compile (with `always_compile`) that
// gives none, an old one that is a regular file is removed.
void compile_xml_file(std::string_view path, bool always_compile);

// True when the path's extension (from its last '.') is exactly ".xml".
bool is_xml_file(std::string_view path);
