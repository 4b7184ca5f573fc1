#include "ostrelx/atlas/replace_file.h"

#include <optional>

#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/output_file.h"

bool replace_file(const std::string& path, const std::function<bool(ost::Archive& output)>& write) {
    try {
        // Leaving without a commit removes the temporary file.
        ost::OutputFile output(path, path, ost::OutputSync::none);
        if (!write(output.archive())) return false;
        output.commit();
    } catch (const ost::DiskError&) {
        return false;
    }
    return true;
}
