#include "bundle_writer.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ostrelx/platform/directory.h"
#include "ostrelx/platform/file.h"
#include "ostrelx/platform/host_path.h"
#include "ostrelx/platform/output_placement.h"
#include "ostrelx/platform/terminal.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/output_file.h"
#include "path_helpers.h"
#include "streams.h"

namespace {

constexpr std::uint32_t bundle_version = 2;

std::uint64_t next_multiple_of_4(std::uint64_t value) { return (value + 3) & ~std::uint64_t{3}; }

void put_u32(std::array<unsigned char, 16>& bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// The 16 header bytes, little-endian whatever the machine.
void write_header(ost::Archive& archive, std::uint32_t header_and_directory_size)
{
    std::array<unsigned char, 16> bytes{'B', 'N', 'D', 'L'};
    put_u32(bytes, 4, bundle_version);
    put_u32(bytes, 8, header_and_directory_size);
    put_u32(bytes, 12, 0);
    archive.checked_write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// The size of header plus directory, found by writing both into a store that only
// counts bytes.
std::uint64_t measure_header_and_directory(const ost::BundleDirectory& directory)
{
    auto counter = std::make_unique<ost::NullDataStore>();
    const ost::NullDataStore& counted = *counter;
    ost::Archive trial("size trial", std::move(counter), 0, 0, true);
    write_header(trial, 0);
    directory.write_entries(trial, directory.root_map(), 0);
    return counted.size();
}

// One progress line per whole percent. With no data at all (only empty files) the
// share is 0 %: dividing by the empty size would give no number.
class WriteProgress {
public:
    explicit WriteProgress(std::uint64_t data_size) : total_(static_cast<float>(data_size)) {}

    void report(std::uint64_t offset)
    {
        const int percent = total_ > 0.0f ? static_cast<int>(static_cast<float>(offset * 100) / total_) : 0;
        if (percent <= last_printed_) return;
        const auto written_mb = static_cast<std::uint64_t>(static_cast<double>(offset) * 0.000001);
        const auto total_mb = static_cast<std::uint64_t>(static_cast<double>(total_) * 0.000001);
        detail_stream << "Writing bundle " << percent << " %  (" << written_mb << "/" << total_mb << " MB)"
                      << std::endl;
        last_printed_ = percent;
    }

private:
    float total_;
    int last_printed_ = -1;
};

// The block that file data passes through on its way into the bundle.
constexpr std::size_t data_block_size = std::size_t{256} * 1024;

// The most bytes of padding that lie between one file's data and the next.
constexpr std::uint64_t most_padding = 3;

// Bytes bound for the output, gathered in one block of fixed size and written with one
// call whenever it is full: small files cost no write each, and a file of any size
// passes through the same block, so memory does not grow with the files.
class BlockOutput {
public:
    explicit BlockOutput(ost::Archive& output)
        : output_(output), block_(data_block_size), block_position_(output.position()), position_(block_position_)
    {
    }
    BlockOutput(const BlockOutput&) = delete;
    BlockOutput& operator=(const BlockOutput&) = delete;

    // The next bytes go to `position` of the output.
    void move_to(std::uint64_t position) { position_ = position; }

    // The free part of the block at the position, never empty; `filled` takes what
    // was put there. The padding between the end so far and a position just past it
    // is gathered as zeros, which a new file holds there anyway, so the block goes on
    // without a break. Padding with no data after it is never written.
    std::span<char> free_space()
    {
        const std::uint64_t end = block_position_ + used_;
        if (position_ != end) {
            const std::uint64_t gap = position_ - end;
            if (position_ > end && gap <= most_padding && gap <= block_.size() - used_) {
                std::fill_n(block_.begin() + static_cast<std::ptrdiff_t>(used_), gap, '\0');
                used_ += static_cast<std::size_t>(gap);
            } else {
                flush();
                block_position_ = position_;
            }
        }
        if (used_ == block_.size()) flush();
        return std::span<char>(block_).subspan(used_);
    }
    void filled(std::size_t count)
    {
        used_ += count;
        position_ += count;
    }

    // Writes what the block holds to the output, which is then positioned after it.
    void flush()
    {
        if (used_ == 0) return;
        output_.set_position(block_position_, ost::Archive::from_start);
        output_.checked_write(block_.data(), static_cast<std::uint32_t>(used_));
        block_position_ += used_;
        used_ = 0;
    }

private:
    ost::Archive& output_;
    std::vector<char> block_;
    std::uint64_t block_position_;  // where the block's first byte goes
    std::size_t used_ = 0;
    std::uint64_t position_;  // where the next byte goes
};

// The file at `found_at`, a system path where a look found it, opened for reading as
// `source` would name it (`path`); nothing when it cannot be opened there any more,
// or the path is one `source` would not open (not UTF-8).
std::optional<ost::Archive> open_where_found(const std::string& found_at, const std::string& path)
{
    if (found_at.empty() || !ost::sys::is_valid_utf8(found_at)) return std::nullopt;
    ost::sys::File file;
    if (!file.open(found_at, ost::sys::open_existing, ost::sys::generic_read, ost::sys::file_share_read)) {
        return std::nullopt;
    }
    const std::uint64_t size = file.size_at_open();
    return ost::Archive(path, std::make_unique<ost::FileDataStore>(found_at, std::move(file)), 0, size, false);
}

// copy_file_data, into the block output. A file found on disk before is opened where
// it was found; otherwise, or when it is gone from there, through `source`, which
// looks it up afresh and raises its own error when that fails too.
void copy_into(ost::FileSystem& source, BlockOutput& output, const std::string& path, std::uint32_t expected_size,
               const std::string& found_at = {})
{
    if (expected_size == 0) return;  // nothing to copy, and a bundle's empty file has no store
    std::optional<ost::Archive> found = open_where_found(found_at, path);
    ost::Archive input = found ? std::move(*found) : source.open(path, "r");
    if (!input.has_store()) throw std::runtime_error("Cannot open " + shown_name(path));
    if (input.size() != expected_size) {
        throw std::runtime_error("File changed size while bundling: " + shown_name(path) + " (" +
                                 std::to_string(expected_size) + " bytes expected, " + std::to_string(input.size()) +
                                 " found)");
    }
    std::uint32_t copied = 0;
    while (copied < expected_size) {
        const std::span<char> space = output.free_space();
        const auto wanted = static_cast<std::uint32_t>(std::min<std::size_t>(space.size(), expected_size - copied));
        const std::uint32_t read = input.checked_read(space.data(), wanted);
        if (read != wanted) {
            throw std::runtime_error("Short read while copying " + shown_name(path) + " into the bundle (" +
                                     std::to_string(copied + read) + " of " + std::to_string(expected_size) +
                                     " bytes)");
        }
        output.filled(read);
        copied += read;
    }
}

void write_contents(BundleTree& tree, ost::FileSystem& source, ost::Archive& output)
{
    const ost::BundleDirectory& directory = tree.directory;
    const std::uint64_t measured = measure_header_and_directory(directory);
    const std::uint64_t data_start = next_multiple_of_4(measured);
    // The directory writer adds a signed 32-bit base to every offset.
    if (data_start > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::runtime_error("Bundle directory too large: " + output.name());
    }
    // Gathered in memory and written with one call: the directory is written a
    // field at a time.
    auto gathered = std::make_unique<ost::MemoryDataStore>();
    const ost::MemoryDataStore& head = *gathered;
    ost::Archive head_archive(output.name(), std::move(gathered), 0, 0, true);
    write_header(head_archive, static_cast<std::uint32_t>(measured));
    directory.write_entries(head_archive, directory.root_map(), static_cast<std::int32_t>(data_start));
    output.checked_write(head.bytes().data(), static_cast<std::uint32_t>(head.bytes().size()));

    WriteProgress progress(tree.data_size);
    BlockOutput data_area(output);
    for (const PendingCopy& copy : tree.pending_copies) {
        progress.report(copy.entry.offset);
        data_area.move_to(data_start + copy.entry.offset);
        copy_into(source, data_area, copy.source_path, copy.entry.size, copy.found_at);
    }
    data_area.flush();
}

// Refuses a terminal as the destination, before anything is written: it shows the
// bundle's bytes on the screen among the messages (control sequences among them)
// and keeps none of them. Any other device, /dev/null among them, takes the bundle.
void check_not_a_terminal(const std::string& destination)
{
    if (!ost::sys::is_terminal(ost::sys::host_path(destination))) return;
    OST_THROW_DISK_REFUSAL("Cannot create " + destination +
                           ": it is a terminal, which would show the bundle's bytes instead of keeping them; name a "
                           "file or a pipe for it");
}

// The listing in one piece, so it is written with one call.
std::string listing_text(const BundleTree& tree)
{
    std::ostringstream text;
    write_listing_level(tree, text, tree.directory.root_map(), std::string());
    return text.str();
}

}  // namespace

WrittenBundle write_bundle(BundleTree& tree, ost::FileSystem& source, const std::string& destination)
{
    tree.directory.set_version(bundle_version);
    ost::check_not_standard_output(destination, ost::sys::host_path(destination),
                                   "name another descriptor for it, such as /dev/fd/3 with 3>file");
    check_not_a_terminal(destination);
    const std::unique_ptr<ost::OutputFile> output = shared_disk_file_system().create_output(destination, ost::OutputSync::before_rename);
    if (!output) throw std::runtime_error("Cannot open " + destination + " for writing");
    write_contents(tree, source, output->archive());
    output->commit();
    const ost::sys::DestinationInfo& written = output->destination();
    return {written.path_folder, written.kind == ost::sys::Destination::file};
}

void copy_file_data(ost::FileSystem& source, ost::Archive& output, const std::string& path,
                    std::uint32_t expected_size)
{
    BlockOutput block_output(output);
    copy_into(source, block_output, path, expected_size);
    block_output.flush();
}

namespace {

// The name of `path` (a disk path) in its folder, as the disk spells it.
std::string name_on_disk(const std::string& path)
{
    const std::string os_path = ost::sys::host_path(path);
    return os_path.substr(os_path.rfind('/') + 1);
}

// Whether `listing` would be a file in the system's folder of devices, where its
// links lead. A destination named there (/dev/stderr, which leads to whatever file
// standard error is) is no folder of the user's: root could make the file, and would
// leave a stray file among the devices. A file system mounted below it (/dev/shm) is
// the user's. When the look failed, the listing's own open tells why.
bool lies_among_the_devices(const std::optional<ost::sys::DestinationInfo>& listing)
{
    return listing && listing->folder->is_device_folder();
}

}  // namespace

void write_listing_beside(const BundleTree& tree, const WrittenBundle& bundle, const std::string& bundle_path,
                          const std::string& listing_path)
{
    // A device, a named pipe, or standard output reached through a link of /dev is a
    // stream with no folder of its own: "/dev/null.log" beside it would be a stray
    // file in /dev.
    if (!bundle.regular_file || !bundle.folder) {
        log_stream << "Bundle listing not written: " << bundle_path << " is not a regular file" << std::endl;
        return;
    }
    const std::optional<ost::sys::DestinationInfo> listing = ost::sys::inspect_destination_beside(
        bundle.folder, name_on_disk(listing_path), ost::sys::host_path(listing_path));
    if (lies_among_the_devices(listing)) {
        log_stream << "Bundle listing not written: " << listing_path << " would be a file in /dev" << std::endl;
        return;
    }
    // A listing that cannot be created is no error: the bundle beside it is whole.
    // The user is told all the same, since a listing that is missing or old would
    // otherwise pass for the bundle's.
    std::unique_ptr<ost::OutputFile> output;
    try {
        output = std::make_unique<ost::OutputFile>(listing_path, listing, ost::OutputSync::before_rename);
    } catch (const ost::DiskError& error) {
        log_stream << "Bundle listing not written: " << error.what() << std::endl;
        return;
    }
    const std::string text = listing_text(tree);
    output->archive().checked_write(text.data(), static_cast<std::uint32_t>(text.size()));
    output->commit();
}

void write_listing_level(const BundleTree& tree, std::ostream& out, const ost::BundleChildMap& map,
                         const std::string& indent)
{
    for (const auto& [name, entry] : map) {
        if (!entry.is_present()) {
            out << indent << name << " (NOT EXIST)\n";
        } else if (entry.is_directory()) {
            out << indent << name << "/\n";
            write_listing_level(tree, out, *entry.children, indent + "    ");
        } else if (entry.size > 0) {
            out << indent << name << '\n';
        } else {
            out << indent << name << " (NO DATA)\n";
        }
    }
}
