#pragma once

#include <string>

#include "ostrelx/utility/archive.h"

// Opening the bundle files that list, extract and make-patch read.

// Ends the command when no bundle was named: "No bundle file specified." is
// reported on the error stream, then BundlerError.
void require_bundle_argument(const std::string& path);

// Opens the bundle at `path`, as the user typed it, for reading through the shared
// disk file system, positioned at its start. A file that does not start with the
// magic "BNDL" and version 1 or 2 is refused with "<path> is not a bundle file": an
// image or random bytes must not pass for an empty bundle, nor a patch made from one
// remove every file. A file that cannot be opened raises its DiskError.
ost::Archive open_bundle_file(const std::string& path);

// Whether the readable file at `path` (a disk path) starts as a bundle does, with the
// magic "BNDL" and version 1 or 2. Read only as far as that header.
bool starts_as_bundle(const std::string& path);
