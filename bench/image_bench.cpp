// DXT compression of real textures (Debian's chromium-bsu-data) four ways, in one
// run: through our DXT library, through libsquish called directly with the same
// settings, and with nvcompress in its fast and production modes. Prints, for DXT1
// and DXT5, the median time of each and its RMSE against the source texels.
//
//   image_bench [runs]        (default 7 runs; the median is reported)
//
// The detailed table goes to standard error; standard output gets the rows that
// bench/run.sh lists (name, unit, ours, peer: our library against libsquish).
// nvcompress times include its process start and PNG decoding, as a user sees them.
#include <FreeImage.h>
#include <fcntl.h>
#include <spawn.h>
#include <squish.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "ostrelx/image/dxt_library.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct SourceImage {
    std::string path;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // top-down
};

std::vector<SourceImage> load_sources(const fs::path& folder) {
    std::vector<SourceImage> images;
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".png") paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
        FIBITMAP* loaded = FreeImage_Load(FIF_PNG, path.c_str(), 0);
        if (!loaded) continue;
        FIBITMAP* bitmap = FreeImage_ConvertTo32Bits(loaded);
        FreeImage_Unload(loaded);
        SourceImage image{path.string(), int(FreeImage_GetWidth(bitmap)), int(FreeImage_GetHeight(bitmap)), {}};
        image.rgba.resize(std::size_t(image.width) * image.height * 4);
        for (int y = 0; y < image.height; ++y) {
            const std::uint8_t* row = FreeImage_GetScanLine(bitmap, image.height - 1 - y);
            for (int x = 0; x < image.width; ++x) {
                std::uint8_t* out = &image.rgba[(std::size_t(y) * image.width + x) * 4];
                out[0] = row[4 * x + 2], out[1] = row[4 * x + 1], out[2] = row[4 * x + 0], out[3] = row[4 * x + 3];
            }
        }
        FreeImage_Unload(bitmap);
        if (image.width >= 4 && image.height >= 4) images.push_back(std::move(image));
    }
    return images;
}

double median_seconds(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// RMSE over red, green and blue (and alpha for DXT5) of every image.
struct ErrorSum {
    double sum = 0;
    std::size_t count = 0;

    void add(const SourceImage& source, const std::vector<std::uint8_t>& decoded, int channels) {
        for (std::size_t i = 0; i < source.rgba.size(); i += 4)
            for (int c = 0; c < channels; ++c) {
                const double d = double(source.rgba[i + c]) - double(decoded[i + c]);
                sum += d * d;
                ++count;
            }
    }
    double rmse() const { return count ? std::sqrt(sum / double(count)) : 0; }
};

std::vector<std::uint8_t> decode_blocks(const SourceImage& image, const void* blocks, int flags) {
    std::vector<std::uint8_t> rgba(image.rgba.size());
    squish::DecompressImage(rgba.data(), image.width, image.height, blocks, flags);
    return rgba;
}

std::int32_t append_output(const void* data, std::uint32_t count, std::int32_t, void* user) {
    auto& bytes = *static_cast<std::vector<std::uint8_t>*>(user);
    bytes.insert(bytes.end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + count);
    return 0;
}

struct ReadState {
    const std::vector<std::uint8_t>* bytes;
    std::size_t at;
};

std::int32_t read_bytes(void* data, std::uint32_t count, void* user) {
    auto& state = *static_cast<ReadState*>(user);
    if (state.at + count > state.bytes->size()) return -1;
    std::memcpy(data, state.bytes->data() + state.at, count);
    state.at += count;
    return 0;
}

// Top level of a DDS file, decoded by our reader (libsquish's decoder).
std::vector<std::uint8_t> decode_dds(const std::vector<std::uint8_t>& file) {
    ReadState state{&file, 0};
    NvdxtImageContainer container;
    if (nvdxt_read_dds(container, 0, false, read_bytes, &state) != nvdxt_ok || container.main_chain.levels().empty())
        return {};
    return container.main_chain.levels()[0].pixels;
}

int run_program(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct Row {
    std::string method;
    double seconds;
    double rmse;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const fs::path folder = "/usr/share/games/chromium-bsu/png";
    const std::vector<SourceImage> images = load_sources(folder);
    if (images.empty()) {
        std::fprintf(stderr, "image_bench: no textures under %s (scripts/setup.sh installs chromium-bsu-data)\n",
                     folder.c_str());
        return 1;
    }
    const fs::path scratch = fs::temp_directory_path() / ("image_bench-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    std::size_t texels = 0;
    for (const SourceImage& image : images) texels += image.rgba.size() / 4;
    std::fprintf(stderr, "%zu textures, %zu texels, median of %d runs\n\n", images.size(), texels, runs);
    std::fprintf(stderr, "%-6s %-34s %10s %8s %8s\n", "format", "method", "ms", "ratio", "RMSE");

    for (const auto& [name, squish_format, library_format, nv_option, channels] :
         {std::tuple{"DXT1", squish::kDxt1, NvdxtCompressionOptions::format_dxt1, "-bc1", 3},
          std::tuple{"DXT5", squish::kDxt5, NvdxtCompressionOptions::format_dxt5, "-bc3", 4}}) {
        std::vector<Row> rows;
        // DXT1 keeps no alpha: the atlas program hands it opaque texels, and so does this.
        std::vector<SourceImage> sources = images;
        if (channels == 3)
            for (SourceImage& image : sources)
                for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;

        // libsquish called directly, cluster fit, the same as our normal quality.
        ErrorSum squish_error;
        std::vector<std::vector<std::uint8_t>> blocks(images.size());
        rows.push_back({"libsquish directly (cluster fit)", median_seconds(runs, [&] {
                            for (std::size_t i = 0; i < sources.size(); ++i) {
                                const SourceImage& image = sources[i];
                                blocks[i].resize(squish::GetStorageRequirements(image.width, image.height, squish_format));
                                squish::CompressImage(image.rgba.data(), image.width, image.height, blocks[i].data(),
                                                      squish_format | squish::kColourClusterFit);
                            }
                        }), 0});
        for (std::size_t i = 0; i < images.size(); ++i)
            squish_error.add(sources[i], decode_blocks(sources[i], blocks[i].data(), squish_format), channels);
        rows.back().rmse = squish_error.rmse();

        // Our library, at normal and draft quality, with the DDS header and copy.
        for (const auto& [label, quality] : {std::pair{"our DXT library (quality 72)", NvdxtCompressionOptions::quality_normal},
                                             std::pair{"our DXT library (quality 68, draft)", NvdxtCompressionOptions::quality_fast}}) {
            std::vector<NvdxtMipChain> chains;
            for (const SourceImage& image : sources) {
                chains.emplace_back(image.width, image.height, 1);
                chains.back().levels()[0].pixels = image.rgba;
            }
            std::vector<std::vector<std::uint8_t>> files(images.size());
            NvdxtCompressionOptions options;
            options.quality = quality;
            options.mip_map_generation = NvdxtCompressionOptions::use_existing_mip_maps;
            options.supplied_levels = 1;
            options.texture_format = library_format;
            const double seconds = median_seconds(runs, [&] {
                for (std::size_t i = 0; i < images.size(); ++i) {
                    files[i].clear();
                    options.user_data = &files[i];
                    nvdxt_compress(chains[i], options, append_output, 0);
                }
            });
            ErrorSum error;
            for (std::size_t i = 0; i < sources.size(); ++i) error.add(sources[i], decode_dds(files[i]), channels);
            rows.push_back({label, seconds, error.rmse()});
        }

        // nvcompress, one process per texture.
        for (const auto& [label, fast] : {std::pair{"nvcompress -fast", true}, std::pair{"nvcompress (production)", false}}) {
            const double seconds = median_seconds(runs, [&] {
                for (std::size_t i = 0; i < images.size(); ++i) {
                    std::vector<std::string> arguments{"/usr/bin/nvcompress", nv_option, "-nomips"};
                    if (fast) arguments.push_back("-fast");
                    arguments.push_back(images[i].path);
                    arguments.push_back((scratch / (std::to_string(i) + ".dds")).string());
                    run_program(arguments);
                }
            });
            ErrorSum error;
            for (std::size_t i = 0; i < images.size(); ++i) {
                const std::vector<std::uint8_t> decoded = decode_dds(read_file(scratch / (std::to_string(i) + ".dds")));
                if (decoded.size() == images[i].rgba.size()) error.add(images[i], decoded, channels);
            }
            rows.push_back({label, seconds, error.rmse()});
        }

        const double reference = rows[0].seconds;
        for (const Row& row : rows)
            std::fprintf(stderr, "%-6s %-34s %10.2f %8.2f %8.2f\n", name, row.method.c_str(), row.seconds * 1e3,
                         row.seconds / reference, row.rmse);
        std::printf("%s ours vs libsquish\tms\t%.2f\t%.2f\n", name, rows[1].seconds * 1e3, reference * 1e3);
        std::printf("%s ours vs nvcompress (production)\tms\t%.2f\t%.2f\n", name, rows[1].seconds * 1e3,
                    rows[4].seconds * 1e3);
    }
    std::fprintf(stderr, "\nratio = time / libsquish called directly; RMSE over red, green, blue (and alpha for DXT5)\n"
                         "against the source, in 8-bit levels. nvcompress times include process start and PNG decoding.\n\n");
    fs::remove_all(scratch);
    return 0;
}
