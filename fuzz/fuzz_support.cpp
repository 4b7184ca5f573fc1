/*
 * Implements the harnesses' shared helpers. Memory archives wrap the fuzzer's bytes, and a static
 * temporary folder is made on first use and removed at exit. A once-installed discarding buffer
 * silences std::cout. Tree descriptions turn a folder into ordered text, so a before and after
 * pair compares with plain string equality. The binary round trip writes a document's XMB form
 * into an in-memory store, reads it back and writes again. Failures print and abort.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <streambuf>
#include <system_error>

#include "ostrelx/utility/xml.h"
#include "support/temp_dir.h"

namespace fuzz {
namespace {

// Accepts and drops every character.
class NullBuffer : public std::streambuf {
protected:
    // Reporting success for every character and block keeps std::cout from setting its error
    // state. Output after silencing is dropped rather than failing.
    int_type overflow(int_type character) override { return traits_type::not_eof(character); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

std::string read_whole(const std::filesystem::path& path)
{
    // A file that cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string describe_entry(const std::filesystem::path& path)
{
    std::error_code error;
    // Using symlink_status describes a link itself, so a link that points outside the target is
    // never followed.
    const auto status = std::filesystem::symlink_status(path, error);
    if (error) return "unreadable";
    switch (status.type()) {
    case std::filesystem::file_type::symlink:
        // If reading the target fails, the error is set and the target shows empty.
        return "link -> " + std::filesystem::read_symlink(path, error).string();
    case std::filesystem::file_type::directory:
        return "directory";
    case std::filesystem::file_type::regular: {
        // Size and hash: the bytes themselves may hold zeros and would not print.
        const std::string bytes = read_whole(path);
        // std::hash is compared only within one process, between descriptions taken in the same
        // run, so its values stay consistent.
        return "file of " + std::to_string(bytes.size()) + " bytes, hash " +
               std::to_string(std::hash<std::string>{}(bytes));
    }
    default:
        return "other";
    }
}

std::string binary_form_of(const ost::XMLDocument& document)
{
    auto store = std::make_unique<ost::MemoryDataStore>();
    // The reference is taken before the store moves into the archive. Its bytes can still be read
    // once the archive has written them, while the archive is in scope.
    const ost::MemoryDataStore& written = *store;
    ost::Archive archive("written.xmb", std::move(store), 0, 0, true);
    document.write_xmb(archive);
    return written.bytes();
}

}  // namespace

ost::Archive archive_over(std::span<const std::uint8_t> bytes, std::string name)
{
    return ost::Archive(std::move(name),
                        std::make_unique<ost::ConstMemoryDataStore>(bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                        0, bytes.size(), false);
}

void silence_standard_output()
{
    // The stream gets its own buffer back when the process ends, before the library
    // flushes it one last time: by then the discarding buffer is gone.
    struct Silenced {
        NullBuffer nowhere;
        // Members initialize in declaration order. The buffer already exists when its address
        // replaces std::cout's, and the old buffer is kept for the restore at exit.
        std::streambuf* previous = std::cout.rdbuf(&nowhere);
        ~Silenced() { std::cout.rdbuf(previous); }
    };
    // Being static, the first call installs the buffer and later calls change nothing.
    static Silenced silenced;
}

const std::filesystem::path& scratch_folder()
{
    // The TempDir is made on the first call and destroyed when the process ends.
    static const test_support::TempDir folder;
    return folder.path();
}

void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check also catches a failure of the final flush.
    out.close();
    if (!out) fail("cannot write " + path.string());
}

std::string describe_tree(const std::filesystem::path& root, const std::filesystem::path& skipped)
{
    // The root itself is described under ".".
    std::map<std::string, std::string> entries{{".", describe_entry(root)}};
    std::error_code error;
    // A walk error ends the loop. It is recorded under "!", so a failed walk changes the
    // description instead of just shortening it.
    for (auto walk = std::filesystem::recursive_directory_iterator(root, error);
         !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
        const std::filesystem::path relative = walk->path().lexically_relative(root);
        entries[relative.string()] = describe_entry(walk->path());
        // The skipped folder gets its own entry but is not entered. With "target", the output
        // lists "target: directory" and nothing below it.
        if (!skipped.empty() && relative == skipped) walk.disable_recursion_pending();
    }
    if (error) entries["!"] = "walk failed: " + error.message();
    std::string description;
    // The std::map keeps names sorted, so an unchanged tree always gives the same text, whatever
    // order the walk visits it in.
    for (const auto& [name, what] : entries) description += name + ": " + what + "\n";
    return description;
}

void check_binary_round_trip(const ost::XMLDocument& document)
{
    const std::string first = binary_form_of(document);
    ost::XMLDocument read_back;
    try {
        // Any exception from reading the written form counts as a failure.
        ost::Archive archive = archive_over({reinterpret_cast<const std::uint8_t*>(first.data()), first.size()}, "written.xmb");
        if (!read_back.read_xmb(archive)) fail("a written binary form is refused");
    } catch (const std::exception& error) {
        fail(std::string("a written binary form does not read back: ") + error.what());
    }
    // The read-back document must write exactly the first bytes again.
    if (binary_form_of(read_back) != first) fail("a binary form read back writes other bytes");
}

void fail(std::string_view what)
{
    // The %.*s format takes the length, since a string_view may lack a closing zero.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace fuzz
