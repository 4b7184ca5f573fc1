#include "ostrelx/utility/output_file.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrelx/platform/confined_directory.h"
#include "ostrelx/platform/directory.h"
#include "ostrelx/platform/file.h"
#include "ostrelx/platform/host_path.h"
#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/errors.h"

namespace ost {
namespace {

// Refuses an output that is the program's standard output, before anything is written.
// `advice` (when not empty) tells the user another way to name the output.
void refuse_standard_output(const std::string& name, const sys::DestinationInfo& destination,
                            std::string_view advice = {}) {
    if (!sys::is_standard_output(destination)) return;
    std::string reason = "Cannot create " + name + ": it is the standard output, which the program's messages go to as well";
    if (!advice.empty()) reason += "; " + std::string(advice);
    OST_THROW_DISK_REFUSAL(reason);
}

}  // namespace

void check_not_standard_output(const std::string& name, const std::string& os_destination, std::string_view advice) {
    if (const auto destination = sys::inspect_destination(os_destination)) {
        refuse_standard_output(name, *destination, advice);
    }
}

OutputFile::OutputFile(std::string name, const std::string& os_destination, OutputSync sync)
    : OutputFile(std::move(name), sys::inspect_destination(os_destination), sync) {}

OutputFile::OutputFile(std::string name, const std::optional<sys::DestinationInfo>& destination, OutputSync sync)
    : name_(std::move(name)), sync_(sync) {
    if (!destination) OST_THROW_DISK_ERROR("Cannot create " + name_);
    destination_ = destination->path;
    folder_ = destination->folder;

    sys::File file;
    switch (destination->kind) {
        case sys::Destination::folder:
        case sys::Destination::socket: {
            const std::string in_the_way = destination->kind == sys::Destination::folder ? "a folder" : "a socket";
            sys::set_last_error(sys::error_access_denied);
            OST_THROW_DISK_ERROR("Cannot create " + name_ + ": " + in_the_way + " of that name is in the way");
        }
        case sys::Destination::stream:
            refuse_standard_output(name_, *destination);
            if (!file.open_stream(*destination)) OST_THROW_DISK_ERROR("Cannot create " + name_);
            break;
        case sys::Destination::file:
            refuse_standard_output(name_, *destination);
            open_file(*destination, file);
            break;
    }
    auto store = std::make_unique<FileDataStore>(name_, std::move(file));
    store_ = store.get();
    archive_ = Archive(name_, std::move(store), 0, 0, true);
}

void OutputFile::open_file(const sys::DestinationInfo& destination, sys::File& file) {
    // An existing file is written as a plain write of it would be: one that the user
    // may not write stays as it is (a rename over it would pass), and one that no
    // finished file can take the place of is written in place, as is one in a folder
    // that takes no new file (below). Such a file is not whole-or-nothing; it keeps
    // its owner and hard links.
    switch (destination.exists ? sys::how_to_rewrite(destination) : sys::Rewrite::replace) {
        case sys::Rewrite::refused: OST_THROW_DISK_ERROR("Cannot create " + name_);
        case sys::Rewrite::in_place:
            if (!file.open_in_place(destination)) OST_THROW_DISK_ERROR("Cannot create " + name_);
            return;
        case sys::Rewrite::replace: break;
    }
    for (const std::string& removed : sys::remove_abandoned_temporary_files(destination)) {
        if (folder_ == nullptr) sys::note_entry_changed(removed);  // a folder held open caches no listing
    }
    // The temporary file is taken into the cached listing of its folder only when
    // it is renamed: until then the folder's changed time makes a lookup there
    // read the folder afresh.
    if (file.create_beside(destination, temporary_)) return;
    // Refused either by the folder, which takes no new file, or by the system, which
    // does not let the new file keep the owner, group, access-control list or
    // attributes of the old one: the old file keeps all of them when written in place.
    const bool replacing_is_refused = sys::last_error() == sys::error_access_denied;
    if (!destination.exists || !replacing_is_refused || !file.open_in_place(destination)) {
        OST_THROW_DISK_ERROR("Cannot create " + name_);
    }
}

OutputFile::~OutputFile() {
    if (!finished_) discard();
}

void OutputFile::commit() {
    try {
        // A crash right after the rename must not leave the destination empty.
        if (sync_ == OutputSync::before_rename && !temporary_.empty()) store_->sync();
        store_->check_written();
        if (!temporary_.empty() && !replace_destination())
            OST_THROW_DISK_ERROR("Cannot write to file " + name_);
    } catch (...) {
        discard();
        throw;
    }
    finished_ = true;
    store_->close();
    archive_ = Archive();
}

bool OutputFile::replace_destination() {
    if (rename_over_destination()) return true;
    // A file mounted over the name that the first look could not tell from an ordinary
    // file shows only now: it takes the finished bytes in place, as an open of it
    // would have.
    return sys::replace_met_a_mount_point() && copy_into_destination();
}

bool OutputFile::rename_over_destination() {
    if (folder_ != nullptr) return folder_->replace(temporary_, destination_);
    if (!sys::replace_file(temporary_, destination_)) return false;
    sys::note_entry_renamed(temporary_, destination_);
    return true;
}

bool OutputFile::copy_into_destination() {
    const std::optional<sys::DestinationInfo> destination = folder_ != nullptr
                                                                ? sys::inspect_destination_in(*folder_, destination_)
                                                                : sys::inspect_destination(destination_);
    sys::File file;
    if (!destination || !file.open_in_place(*destination)) return false;
    FileDataStore target(name_, std::move(file));
    constexpr std::uint32_t chunk = 64 * 1024;
    std::vector<std::byte> buffer(chunk);
    const std::uint64_t size = store_->size();
    for (std::uint64_t offset = 0; offset < size;) {
        const auto wanted = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - offset, chunk));
        const std::uint32_t got = store_->read(offset, buffer.data(), wanted);
        if (got == 0) return false;  // the finished file is shorter than it was
        target.write(offset, buffer.data(), got);
        offset += got;
    }
    target.check_written();
    remove_temporary();
    return true;
}

void OutputFile::discard() {
    finished_ = true;
    store_->close();
    archive_ = Archive();
    remove_temporary();
}

void OutputFile::remove_temporary() {
    if (temporary_.empty()) return;  // a stream or a file written in place: what went out is gone
    if (folder_ != nullptr) {
        folder_->remove_file(temporary_);
    } else {
        sys::remove_file(temporary_);
    }
    temporary_.clear();
}

}  // namespace ost
