#include "ostrelx/utility/output_file.h"

#include <memory>
#include <optional>
#include <utility>

#include "ostrelx/platform/directory.h"
#include "ostrelx/platform/file.h"
#include "ostrelx/platform/host_path.h"
#include "ostrelx/utility/errors.h"

namespace ost {

OutputFile::OutputFile(std::string name, const std::string& os_destination) : name_(std::move(name)) {
    std::optional<std::string> destination = sys::follow_final_links(os_destination);
    if (!destination) OST_THROW_DISK_ERROR("Cannot create " + name_);
    destination_ = std::move(*destination);

    sys::File file;
    if (!file.create_beside(destination_, temporary_)) OST_THROW_DISK_ERROR("Cannot create " + name_);
    sys::note_entry_changed(temporary_);
    auto store = std::make_unique<FileDataStore>(name_, std::move(file));
    store_ = store.get();
    archive_ = Archive(name_, std::move(store), 0, 0, true);
}

OutputFile::~OutputFile() {
    if (!finished_) discard();
}

void OutputFile::commit() {
    try {
        // On the disk before the rename: a crash right after it must not leave the
        // destination empty.
        store_->sync();
        if (!sys::replace_file(temporary_, destination_)) OST_THROW_DISK_ERROR("Cannot write to file " + name_);
    } catch (...) {
        discard();
        throw;
    }
    finished_ = true;
    sys::note_entry_changed(temporary_);
    sys::note_entry_changed(destination_);
    store_->close();
    archive_ = Archive();
}

void OutputFile::discard() {
    finished_ = true;
    store_->close();
    archive_ = Archive();
    sys::remove_file(temporary_);
    sys::note_entry_changed(temporary_);
}

}  // namespace ost
