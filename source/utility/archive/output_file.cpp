/*
 * Writes a named output through a sys::OutputTarget, which may stage the data in a temporary file
 * before it reaches the destination. The constructor opens the target and hands the file to a
 * FileDataStore owned by an Archive. commit checks the data and publishes it, and discard drops it
 * and removes any temporary. Each object ends in one of these two, and the destructor calls
 * discard when neither has run. When the target asks for a copy in place, the staged data is read
 * back and written into the destination in 64 KiB chunks.
 */
#include "ostrelx/utility/output_file.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrelx/platform/file.h"
#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/errors.h"

namespace ost {

// Throws a disk refusal only when the destination resolves to standard output. A destination that
// cannot be inspected passes here, so the OutputFile constructor reports it instead. advice is
// appended after "; " only when it is non-empty.
void check_not_standard_output(const std::string& name, const std::string& os_destination, std::string_view advice) {
    const auto destination = sys::inspect_destination(os_destination);
    if (!destination || !sys::is_standard_output(*destination)) return;
    std::string reason(sys::standard_output_refusal);
    if (!advice.empty()) reason += "; " + std::string(advice);
    OST_THROW_DISK_REFUSAL_BECAUSE("Cannot create " + name, reason, 0);
}

OutputFile::OutputFile(std::string name, const std::string& os_destination, OutputSync sync)
    : OutputFile(std::move(name), sys::inspect_destination(os_destination), sync) {}

OutputFile::OutputFile(std::string name, const std::optional<sys::DestinationInfo>& destination, OutputSync sync)
    : name_(std::move(name)), sync_(sync) {
    // A destination that could not be inspected fails before any target is opened.
    if (!destination) OST_THROW_DISK_ERROR("Cannot create " + name_);
    sys::File file;
    sys::PlacementDecision decision;
    if (!target_.open(*destination, file, decision)) {
        // Only a refusal that carries a reason raises the refusal error; any other failure, or a
        // refusal with an empty reason, raises the plain disk error.
        if (decision.placement != sys::Placement::refused || decision.reason.empty())
            OST_THROW_DISK_ERROR("Cannot create " + name_);
        OST_THROW_DISK_REFUSAL_BECAUSE("Cannot create " + name_, decision.reason, decision.error);
    }
    auto store = std::make_unique<FileDataStore>(name_, std::move(file));
    // store_ is a non-owning view of the store that archive_ owns, so it is closed before archive_
    // is reset in both commit and discard.
    store_ = store.get();
    archive_ = Archive(name_, std::move(store), 0, 0, true);
}

OutputFile::~OutputFile() {
    if (!finished_) discard();
}

void OutputFile::commit() {
    try {
        // A crash right after the rename must not leave the destination empty.
        const bool renamed = target_.route() == sys::OutputTarget::Route::temporary_file;
        if (sync_ == OutputSync::before_rename && renamed) store_->sync();
        // Write errors are checked before anything is published, so a failed write discards the
        // temporary instead of replacing the destination.
        store_->check_written();
        if (renamed && !replace_destination())
            OST_THROW_DISK_ERROR("Cannot write to file " + name_);
    } catch (...) {
        // Refusals thrown by replace_destination land here too, so the temporary file is removed
        // before any error leaves commit; discard also sets finished_, so the destructor does not
        // discard again.
        discard();
        throw;
    }
    finished_ = true;
    store_->close();
    archive_ = Archive();
}

// Returns true once the data is in the destination and false on a plain failure, and throws for a
// refusal. A failed copy in place becomes a refusal only when the target holds a reason.
bool OutputFile::replace_destination() {
    switch (target_.commit()) {
        case sys::OutputTarget::Commit::replaced: return true;
        case sys::OutputTarget::Commit::copy_in_place:
            if (copy_into_destination()) return true;
            if (!target_.refusal().empty())
                OST_THROW_DISK_REFUSAL_BECAUSE("Cannot create " + name_, target_.refusal(), 0);
            return false;
        case sys::OutputTarget::Commit::refused:
            OST_THROW_DISK_REFUSAL_BECAUSE("Cannot create " + name_, target_.refusal(), 0);
        case sys::OutputTarget::Commit::failed: return false;
    }
    // Reached only for a value outside the listed enumerators.
    return false;
}

bool OutputFile::copy_into_destination() {
    sys::File file;
    if (!target_.open_in_place(file)) return false;
    FileDataStore target(name_, std::move(file));
    constexpr std::uint32_t chunk = 64 * 1024;
    std::vector<std::byte> buffer(chunk);
    const std::uint64_t size = store_->size();
    for (std::uint64_t offset = 0; offset < size;) {
        // Example: for a 150 KiB file the reads ask for 64, 64 and then 22 KiB.
        const auto wanted = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - offset, chunk));
        const std::uint32_t got = store_->read(offset, buffer.data(), wanted);
        // A read returning nothing would leave offset unchanged and loop forever, so it is treated
        // as a short file.
        if (got == 0)
            OST_THROW_DISK_REFUSAL_BECAUSE("Cannot write to file " + name_,
                                           "the finished file reads back shorter than it was written", 0);
        target.write(offset, buffer.data(), got);
        offset += got;
    }
    target.check_written();
    // The temporary is removed only after the copy has been checked as written.
    target_.remove_temporary();
    return true;
}

void OutputFile::discard() {
    // Set first so that the destructor does nothing more, even when discard runs from commit's
    // error path.
    finished_ = true;
    store_->close();
    archive_ = Archive();
    target_.remove_temporary();
}

}  // namespace ost
