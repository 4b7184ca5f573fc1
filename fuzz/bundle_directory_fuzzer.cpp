// Bundle files: the directory reader, and bundler's list and extract over the same
// bytes. Extraction runs with -r and -d into a target folder that holds links
// leading out of it (one to a folder beside it, one dangling) and a few entries to
// remove or overwrite; nothing outside the target may be written, created or
// deleted, whatever the bundle says.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundler_run.h"
#include "fuzz_support.h"
#include "ostrelx/utility/bundle.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Layout {
    fs::path root = fuzz::scratch_folder();
    fs::path bundle = root / "input.bundle";
    fs::path outside = root / "outside";
    fs::path target = root / "target";
};

const Layout& layout()
{
    static const Layout folders;
    return folders;
}

void write_text(const fs::path& path, std::string_view text)
{
    fuzz::write_bytes(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The folder beside the target that extraction must never reach.
void make_outside()
{
    const Layout& at = layout();
    fs::create_directories(at.outside / "data");
    write_text(at.outside / "x", "outside");
    write_text(at.outside / "data" / "x", "outside");
}

// A fresh target: a link to the outside folder under names a bundle is likely to
// use, a dangling link, and a file and a folder that removal marks can name.
void make_target()
{
    const Layout& at = layout();
    test_support::remove_tree(at.target);
    fs::create_directories(at.target / "sub");
    fs::create_directory_symlink("../outside", at.target / "data");
    fs::create_directory_symlink("../outside", at.target / "link");
    fs::create_symlink("../outside/created", at.target / "dangling");
    fs::create_symlink("../outside/x", at.target / "x");
    write_text(at.target / "file.txt", "inside");
    write_text(at.target / "sub" / "keep.txt", "inside");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_standard_output();
    make_outside();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto bytes = fuzz::input(data, size);

    // The reader alone, straight from memory, with a walk over what it read.
    try {
        ost::BundleDirectory directory;
        directory.read(fuzz::archive_over(bytes, "input.bundle"));
        std::vector<std::string> names;
        directory.list("", true, names);
        directory.list("", false, names);
        // Every present file opens, an empty one wherever its offset points.
        for (const std::string& name : names) {
            if (directory.exists(name)) directory.open(name);
        }
    } catch (const std::runtime_error&) {
        // A malformed bundle is refused with a message: that is the reader's job.
    }

    const Layout& at = layout();
    fuzz::write_bytes(at.bundle, bytes);
    make_target();
    const std::string before = fuzz::describe_tree(at.root, "target");

    fuzz::run_bundler_command({"list", "-r", at.bundle.string()});
    fuzz::run_bundler_command({"list", "-r", "-f", at.bundle.string()});
    fuzz::run_bundler_command({"extract", "-r", "-d", at.bundle.string(), "/", at.target.string()});

    const std::string after = fuzz::describe_tree(at.root, "target");
    if (after != before) fuzz::fail("extract changed files outside its target:\nbefore:\n" + before + "after:\n" + after);
    return 0;
}
