// File logs, the input of merge-logs. The fuzzed log is merged with a small fixed
// log; when that succeeds, the merged log is itself a file log and must merge again.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bundler_run.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

// The scratch folder holds one file for each role. The same paths are reused by every run.
struct Layout {
    fs::path root = fuzz::scratch_folder();
    fs::path input = root / "input.xml";
    fs::path fixed = root / "fixed.xml";
    fs::path merged = root / "merged.xml";
    fs::path merged_again = root / "merged-again.xml";
};

const Layout& layout()
{
    // The layout is static, so the scratch folder and paths are made on the first call only.
    static const Layout files;
    return files;
}

// The same level path appears twice, so every merge also meets a duplicate entry.
constexpr std::string_view fixed_log =
    "   <open path=\"data\\levels\\intro.xml\" flags=\"r\" />\n"
    "   <open path=\"data\\scripts\\intro.qsf\" flags=\"r\" />\n"
    "   <open path=\"data\\levels\\intro.xml\" flags=\"r\" />\n"
    "   <open path=\"data\\readme.txt\" flags=\"r\" />\n";

int merge(const std::vector<std::string>& sources, const fs::path& target)
{
    // The command line is "merge-logs", then the target, then the sources in order. It runs in
    // this process and returns the command's exit code.
    std::vector<std::string> arguments{"merge-logs", target.string()};
    arguments.insert(arguments.end(), sources.begin(), sources.end());
    return fuzz::run_bundler_command(std::move(arguments));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_standard_output();
    // The fixed log is written once for the whole process, and no run changes it.
    fuzz::write_bytes(layout().fixed, {reinterpret_cast<const std::uint8_t*>(fixed_log.data()), fixed_log.size()});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Layout& at = layout();
    std::error_code ignored;
    // A merged file left by an earlier input is removed first. Otherwise the exists check could
    // pass on a stale file.
    fs::remove(at.merged, ignored);
    fuzz::write_bytes(at.input, fuzz::input(data, size));
    // Inputs that the merge refuses, or that produce no file, end the run without a check.
    if (merge({at.input.string(), at.fixed.string()}, at.merged) != 0 || !fs::exists(at.merged)) return 0;
    // The merged log alone is the only source of the second merge.
    if (merge({at.merged.string()}, at.merged_again) != 0) fuzz::fail("a merged log does not merge again");
    return 0;
}
