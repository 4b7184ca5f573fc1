/*
 * Writes a file through a temporary output that is committed only when the write callback
 * succeeds, and reports a disk error as a failed result with its cause.
 */
#include "ostrelx/atlas/replace_file.h"

#include <optional>

#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/output_file.h"

FileWritten replace_file(const std::string& path, const std::function<bool(ost::Archive& output)>& write) {
    try {
        // Leaving without a commit removes the temporary file.
        ost::OutputFile output(path, path, ost::OutputSync::none);
        if (!write(output.archive())) return {};
        output.commit();
    } catch (const ost::DiskError& error) {
        return {false, error.cause()};
    }
    return {true};
}
