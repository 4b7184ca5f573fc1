// Writes the tree of game-like data files that the bundler benchmarks pack: a few
// thousand files of mixed sizes in nested folders, about 170 MB, the same bytes on every
// machine. Most files are small (scripts, XML), a quarter are textures and sounds of tens
// to hundreds of kilobytes, and a few levels take megabytes.
//
//   bench_tree_generator <directory>
//
// The tree is written beside the directory first and renamed into place when complete,
// so an interrupted run never leaves a tree that looks finished. An existing directory
// is kept as it is.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int file_count = 3000;
constexpr int area_count = 12;

// splitmix64: a fixed, documented sequence, unlike the standard distributions.
class Sequence {
public:
    explicit Sequence(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform enough in [low, high] for picking sizes and folders.
    std::uint64_t between(std::uint64_t low, std::uint64_t high) { return low + next() % (high - low + 1); }

private:
    std::uint64_t state_;
};

struct FileKind {
    const char* folder;
    const char* extension;
    std::uint64_t smallest;
    std::uint64_t largest;
};

// Three in four files small, one in four medium, one in a hundred large.
const FileKind& kind_of_file(Sequence& sequence) {
    static const std::array<FileKind, 5> kinds{{
        {"scripts", ".qsf", 128, 16 * 1024},
        {"xml", ".xml", 128, 16 * 1024},
        {"textures", ".dds", 16 * 1024, 192 * 1024},
        {"sounds", ".wav", 16 * 1024, 192 * 1024},
        {"levels", ".lvl", 1024 * 1024, 4 * 1024 * 1024},
    }};
    const std::uint64_t roll = sequence.between(0, 99);
    if (roll < 38) return kinds[0];
    if (roll < 75) return kinds[1];
    if (roll < 87) return kinds[2];
    if (roll < 99) return kinds[3];
    return kinds[4];
}

void write_file(const fs::path& path, std::uint64_t size, Sequence& sequence) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> chunk(8192);
    while (size > 0) {
        for (std::uint64_t& word : chunk) word = sequence.next();
        const std::uint64_t bytes = std::min<std::uint64_t>(size, chunk.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(bytes));
        size -= bytes;
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::uint64_t write_tree(const fs::path& root) {
    Sequence sequence{0x05723e1};
    std::uint64_t total = 0;
    for (int index = 0; index < file_count; ++index) {
        const FileKind& kind = kind_of_file(sequence);
        char area[32];
        std::snprintf(area, sizeof area, "area_%02d", static_cast<int>(sequence.between(0, area_count - 1)));
        fs::path folder = root / kind.folder / area;
        // Every third file one level deeper, so the tree has some depth.
        if (sequence.between(0, 2) == 0) folder /= "detail_" + std::to_string(sequence.between(0, 3));
        fs::create_directories(folder);
        char name[32];
        std::snprintf(name, sizeof name, "item_%04d%s", index, kind.extension);
        const std::uint64_t size = sequence.between(kind.smallest, kind.largest);
        write_file(folder / name, size, sequence);
        total += size;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_tree_generator <directory>\n");
        return 2;
    }
    try {
        const fs::path target = argv[1];
        if (fs::exists(target)) return 0;
        fs::path partial = target;
        partial += ".partial";
        fs::remove_all(partial);
        const std::uint64_t total = write_tree(partial);
        fs::rename(partial, target);
        std::printf("Wrote %d files, %.1f MB, to %s\n", file_count, static_cast<double>(total) / 1e6, target.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_tree_generator: %s\n", error.what());
        return 1;
    }
}
