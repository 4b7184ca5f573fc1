// Runs one fuzz harness over saved inputs, without libFuzzer, so that the test tree
// of any compiler replays the seed inputs under its sanitizers:
//
//   fuzz_replay_<harness> <file or folder>...
//
// A folder is walked (links not followed) and its files are handed over in path
// order, each once; a missing argument is skipped, so an optional seed folder may be
// named. A fault in the harness ends the process through the sanitizers' own report.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Defined by the harnesses that prepare something once per process.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

// Handed over for an empty input: an empty vector's data() may be null.
const std::uint8_t no_bytes = 0;

std::vector<std::filesystem::path> input_files(int argc, char** argv)
{
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path argument = argv[i];
        std::error_code error;
        if (std::filesystem::is_regular_file(argument, error)) {
            files.push_back(argument);
        } else if (std::filesystem::is_directory(argument, error)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(argument)) {
                if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path());
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    const std::vector<std::filesystem::path> files = input_files(argc, argv);
    for (const auto& file : files) {
        const std::vector<std::uint8_t> bytes = read_file(file);
        LLVMFuzzerTestOneInput(bytes.empty() ? &no_bytes : bytes.data(), bytes.size());
    }
    // Also the empty input, which every harness must take.
    LLVMFuzzerTestOneInput(&no_bytes, 0);
    std::printf("%zu inputs replayed\n", files.size() + 1);
    return 0;
}
