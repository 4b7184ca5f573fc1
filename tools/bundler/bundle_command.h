#pragma once

#include "bundle_tree.h"

// The two commands that make bundles. bundle builds one bundle per file log named
// on the command line: every file under the root is entered without data, and the
// files the log names get their data, in log order. quick-bundle builds one bundle
// from everything under the root, every file with its data. Both take the same ten
// flags and write the bundle and its listing to -D and -D + ".log", or to the root's
// "bundles\quick.bundle" and "bundles\quick.log".

// The command handlers: 1 after printing their help, 0 otherwise; failures end
// them by an exception.
int bundle_command();
int quick_bundle_command();

// Help, flags, the root mounted in the virtual file system, then the bundles.
int run_bundle_command(bool quick);

// Builds and writes the bundle of options.file_log. The data area holds, in this
// order: the prepend log's files, the log's files, with -L the rest of the root in
// walk order, the append log's files, the -F files.
void make_file_log_bundle(const BundleOptions& options);

// Builds and writes the bundle of the whole root: the prepend log's files, every
// file of the root in walk order, the append log's files, the -F files.
void make_quick_bundle(const BundleOptions& options);
