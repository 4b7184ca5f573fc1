#include "ostrelx/atlas/replace_file.h"

#include <optional>

#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/output_file.h"

bool replace_file(const std::string& path, const std::function<bool(const std::string& temporary_path)>& write) {
    std::optional<ost::OutputFile> output;
    try {
        output.emplace(path, path, ost::OutputSync::none);
    } catch (const ost::DiskError&) {
        return false;
    }
    // Leaving without a commit removes the temporary file.
    if (!write(output->temporary_path())) return false;
    try {
        output->commit();
    } catch (const ost::DiskError&) {
        return false;
    }
    return true;
}
