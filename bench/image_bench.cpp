// DXT compression of real textures (Debian's chromium-bsu-data) four ways, in one
// run: through our DXT library, through libsquish called directly with the same
// settings, and with nvcompress in its fast and production modes. Prints, for DXT1
// and DXT5, the median time of each and its RMSE against the source texels.
//
//   image_bench [runs] [quiltmake program]   (default 7 runs; the median is reported)
//
// With the quiltmake program it also times one DXT5 atlas, with every mip level, of
// every power-of-two texture, against libsquish called directly on the same textures
// with box-filtered mip levels (both read the PNG files), run in turns, and prints the
// error of the top level of each against the source texels.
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
#include <regex>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "ostrelx/image/dxt_library.h"

// The process environment, passed unchanged to every program that run_program starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// One decoded PNG: the path it was found under, its size in texels, and four bytes per texel in
// red, green, blue, alpha order, so texel (x, y) starts at byte (y * width + x) * 4.
struct SourceImage {
    std::string path;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // top-down
};

// Collects the .png files directly inside the folder, without descending into subfolders, and
// sorts them by path so every run sees the same order. Each is converted to the top-down RGBA
// layout that libsquish and ErrorSum expect. Files FreeImage cannot load are skipped, and so are
// images narrower or shorter than 4 texels, which is smaller than one DXT block.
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
                // The 32-bit texel is taken as blue, green, red, alpha, so bytes 2, 1, 0 and 3
                // become red, green, blue and alpha.
                out[0] = row[4 * x + 2], out[1] = row[4 * x + 1], out[2] = row[4 * x + 0], out[3] = row[4 * x + 3];
            }
        }
        FreeImage_Unload(bitmap);
        if (image.width >= 4 && image.height >= 4) images.push_back(std::move(image));
    }
    return images;
}

// Times the work `runs` times on the steady clock and returns the middle time after sorting. With
// 7 runs that is the fourth fastest; with an even count it is the upper of the two middle values.
// main clamps runs to at least 1, so times is never empty here.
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
    // Running total of squared channel differences, in 8-bit levels squared.
    double sum = 0;
    // Number of channel samples added; each texel adds 3 or 4.
    std::size_t count = 0;

    // Adds the first `channels` bytes of each texel: 3 leaves alpha out, for DXT1, and 4 includes
    // it. decoded is indexed with the source's offsets, so it must have the same size and layout
    // as source.rgba.
    void add(const SourceImage& source, const std::vector<std::uint8_t>& decoded, int channels) {
        for (std::size_t i = 0; i < source.rgba.size(); i += 4)
            for (int c = 0; c < channels; ++c) {
                const double d = double(source.rgba[i + c]) - double(decoded[i + c]);
                sum += d * d;
                ++count;
            }
    }
    // Returns zero when nothing was added rather than dividing by zero; a sum of 400 over 100
    // samples gives an RMSE of 2.
    double rmse() const { return count ? std::sqrt(sum / double(count)) : 0; }
};

// Decodes libsquish blocks of the given format back into an RGBA buffer the size of the source,
// for the error sum.
std::vector<std::uint8_t> decode_blocks(const SourceImage& image, const void* blocks, int flags) {
    std::vector<std::uint8_t> rgba(image.rgba.size());
    squish::DecompressImage(rgba.data(), image.width, image.height, blocks, flags);
    return rgba;
}

// Output callback for nvdxt_compress: each chunk is appended to the byte vector passed as user
// data, so a whole DDS file builds up in files[i]. The third argument is ignored and 0 is
// returned.
std::int32_t append_output(const void* data, std::uint32_t count, std::int32_t, void* user) {
    auto& bytes = *static_cast<std::vector<std::uint8_t>*>(user);
    bytes.insert(bytes.end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + count);
    return 0;
}

// Read cursor over an in-memory file for nvdxt_read_dds: the bytes and the offset of the next
// read.
struct ReadState {
    const std::vector<std::uint8_t>* bytes;
    std::size_t at;
};

// Copies exactly count bytes at the cursor and advances it. A read past the end returns -1 and
// leaves the cursor unchanged; for example, asking for 128 bytes at offset 100 of a 200-byte file
// fails.
std::int32_t read_bytes(void* data, std::uint32_t count, void* user) {
    auto& state = *static_cast<ReadState*>(user);
    if (state.at + count > state.bytes->size()) return -1;
    std::memcpy(data, state.bytes->data() + state.at, count);
    state.at += count;
    return 0;
}

// Top level of a DDS file, decoded by our reader (libsquish's decoder).
std::vector<std::uint8_t> decode_dds(const std::vector<std::uint8_t>& file) {
    // A file that does not parse, or has no levels, yields an empty vector; the nvcompress rows
    // compare sizes before adding the result to an error sum.
    ReadState state{&file, 0};
    NvdxtImageContainer container;
    if (nvdxt_read_dds(container, 0, false, read_bytes, &state) != nvdxt_ok || container.main_chain.levels().empty())
        return {};
    return container.main_chain.levels()[0].pixels;
}

// Starts the program at the path in the first argument, with standard output and error sent to
// /dev/null, waits for it and returns its exit code. It returns -1 when the spawn fails or the
// child does not exit normally, for example when a signal kills it. posix_spawn does not search
// PATH, so the first argument must be a path.
int run_program(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The strings stay owned by `arguments` for the whole call, so the c_str pointers stay valid
    // until the child has started; the argument list must end with a null pointer.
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

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// value & (value - 1) clears the lowest set bit, so it is zero only for powers of two: 64 & 63 is
// 0, but 96 & 95 is 64.
bool is_power_of_two(int value) { return value > 0 && (value & (value - 1)) == 0; }

// A texture read as quiltmake reads it: 32 bits, bytes blue, green, red, alpha, rows bottom-up.
FIBITMAP* load_32_bits(const std::string& path) {
    FIBITMAP* loaded = FreeImage_Load(FIF_PNG, path.c_str(), 0);
    FIBITMAP* bitmap = FreeImage_ConvertTo32Bits(loaded);
    FreeImage_Unload(loaded);
    return bitmap;
}

// What libsquish does for one texture: red, green, blue, alpha top-down, each mip level
// the 2 x 2 average of the one above, every level compressed to DXT5 with cluster fit.
std::size_t squish_with_box_mips(const std::string& path) {
    FIBITMAP* bitmap = load_32_bits(path);
    // width and height are reassigned for each mip level, so they are not const.
    int width = int(FreeImage_GetWidth(bitmap)), height = int(FreeImage_GetHeight(bitmap));
    std::vector<std::uint8_t> level(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = FreeImage_GetScanLine(bitmap, height - 1 - y);
        for (int x = 0; x < width; ++x) {
            std::uint8_t* out = &level[(std::size_t(y) * width + x) * 4];
            out[0] = row[4 * x + 2], out[1] = row[4 * x + 1], out[2] = row[4 * x], out[3] = row[4 * x + 3];
        }
    }
    FreeImage_Unload(bitmap);
    std::size_t bytes = 0;
    std::vector<std::uint8_t> blocks;
    for (;;) {
        // Each level is compressed into a buffer that libsquish sizes for that level. The sizes of
        // all levels are summed and returned, so the work matches an atlas that carries every mip
        // level.
        blocks.resize(std::size_t(squish::GetStorageRequirements(width, height, squish::kDxt5)));
        squish::CompressImage(level.data(), width, height, blocks.data(), squish::kDxt5 | squish::kColourClusterFit);
        bytes += blocks.size();
        // The chain stops after the 1 x 1 level. A 256 x 64 texture goes through 256x64, 128x32,
        // 64x16, 32x8, 16x4, 8x2, 4x1, 2x1 and 1x1, nine levels in all.
        if (width == 1 && height == 1) return bytes;
        const int next_width = std::max(1, width / 2), next_height = std::max(1, height / 2);
        std::vector<std::uint8_t> next(std::size_t(next_width) * next_height * 4);
        for (int y = 0; y < next_height; ++y)
            for (int x = 0; x < next_width; ++x)
                for (int c = 0; c < 4; ++c) {
                    // Source coordinates are clamped to the last column and row, so once a side is
                    // 1 texel, as in 4 x 1 to 2 x 1, the same row is read twice instead of one
                    // past the image.
                    const auto at = [&](int sx, int sy) {
                        return int(level[(std::size_t(std::min(sy, height - 1)) * width + std::min(sx, width - 1)) * 4 + c]);
                    };
                    // Adding 2 before dividing by 4 rounds the average to the nearest level: 10,
                    // 11, 11 and 11 sum to 43, plus 2 is 45, giving 11 rather than 10.
                    next[(std::size_t(y) * next_width + x) * 4 + c] =
                        std::uint8_t((at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1) + 2) / 4);
                }
        // The half-size level replaces the current one, and width and height follow, ready for the
        // next pass.
        level.swap(next);
        width = next_width, height = next_height;
    }
}

// The top level of each texture in an atlas, found through the atlas's mapping file
// (texel offset 0.5, no padding, no rotation), against the source texels.
double atlas_rmse(const fs::path& atlas_folder, const std::vector<SourceImage>& sources) {
    std::ifstream file(atlas_folder / "atlas.dds", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ReadState state{&bytes, 0};
    NvdxtImageContainer container;
    if (nvdxt_read_dds(container, 0, false, read_bytes, &state) != nvdxt_ok || container.main_chain.levels().empty())
        return -1;
    // Rows of each texture are copied out of this top level with texel(x, y), four bytes per
    // texel, one source width at a time.
    NvdxtImage& atlas = container.main_chain.levels()[0];
    std::ifstream mapping(atlas_folder / "tdb_atlas_set.xml");
    // Only entries with rotation="0" match. Capture 1 is the texture name, and captures 2 and 3
    // are the u and v offsets used below.
    const std::regex line_pattern(R"re(texture="([^"]*)".*u_off="([^"]*)" v_off="([^"]*)" u_scale="([^"]*)" v_scale="([^"]*)" rotation="0")re");
    ErrorSum error;
    std::string line;
    while (std::getline(mapping, line)) {
        std::smatch match;
        if (!std::regex_search(line, match, line_pattern)) continue;
        // An entry is paired with a source by file name without extension; entries with no such
        // source are skipped.
        const auto source = std::find_if(sources.begin(), sources.end(), [&](const SourceImage& image) {
            return fs::path(image.path).stem() == match[1].str();
        });
        if (source == sources.end()) continue;
        const double w = atlas.width, h = atlas.height;
        // u_off is the left edge plus half a texel. For example, 256.5 / 1024 times a width of
        // 1024, less 0.5, rounds to column 256.
        const int x = int(std::lround(std::stod(match[2]) * w - 0.5));
        // v_off is the bottom edge of the texture less half a texel, counted from the top.
        const int top = int(std::lround(std::stod(match[3]) * h + 0.5)) - source->height;
        std::vector<std::uint8_t> decoded(source->rgba.size());
        // The texture's rectangle is copied row by row into the source's layout, so ErrorSum can
        // compare it texel for texel.
        for (int y = 0; y < source->height; ++y)
            std::memcpy(&decoded[std::size_t(y) * source->width * 4], atlas.texel(x, top + y), std::size_t(source->width) * 4);
        error.add(*source, decoded, 4);
    }
    return error.rmse();
}

// One DXT5 atlas of every power-of-two texture, made by quiltmake, against libsquish.
void atlas_rows(const std::string& quiltmake, const std::vector<SourceImage>& images, int runs, const fs::path& scratch) {
    // Only power-of-two textures take part. Each is copied under tex/game for quiltmake, and their
    // texels are counted for the report.
    std::vector<SourceImage> textures;
    for (const SourceImage& image : images)
        if (is_power_of_two(image.width) && is_power_of_two(image.height)) textures.push_back(image);
    fs::create_directories(scratch / "tex" / "game");
    std::size_t texels = 0;
    for (const SourceImage& texture : textures) {
        fs::copy_file(texture.path, scratch / "tex" / "game" / fs::path(texture.path).filename());
        texels += texture.rgba.size() / 4;
    }
    // The set file asks for one 1024 x 1024 DXT5 atlas, filled automatically from the game folder.
    std::ofstream(scratch / "sets.xml")
        << "<sets>\n  <atlas name=\"all\" autofill=\"game\" width=\"1024\" height=\"1024\" texel_format=\"AF_DXT5\"/>\n</sets>\n";
    const std::vector<std::string> arguments{quiltmake, (scratch / "tex").string(), (scratch / "sets.xml").string(),
                                             (scratch / "out").string()};
    // Each run removes the previous output, then times one quiltmake run and one libsquish pass
    // over the same textures, so the two alternate under the same conditions. Each list is sorted,
    // and its middle entry is reported.
    std::vector<double> ours, peer;
    for (int run = 0; run < runs; ++run) {
        fs::remove_all(scratch / "out");
        // median_seconds with one run is a single timing of the work.
        ours.push_back(median_seconds(1, [&] { run_program(arguments); }));
        peer.push_back(median_seconds(1, [&] {
            for (const SourceImage& texture : textures) squish_with_box_mips(texture.path);
        }));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    // libsquish's error is taken on the top level only, compressed again from the loaded texels,
    // to match the top-level error read from the atlas.
    ErrorSum squish_error;
    for (const SourceImage& texture : textures) {
        std::vector<std::uint8_t> blocks(std::size_t(squish::GetStorageRequirements(texture.width, texture.height, squish::kDxt5)));
        squish::CompressImage(texture.rgba.data(), texture.width, texture.height, blocks.data(), squish::kDxt5 | squish::kColourClusterFit);
        squish_error.add(texture, decode_blocks(texture, blocks.data(), squish::kDxt5), 4);
    }
    std::fprintf(stderr, "DXT5 atlas of %zu power-of-two textures (%zu texels, every mip level), median of %d runs in turns:\n",
                 textures.size(), texels, runs);
    std::fprintf(stderr, "  quiltmake, one 1024 x 1024 atlas   %10.2f ms  RMSE %.2f\n", ours[ours.size() / 2] * 1e3,
                 atlas_rmse(scratch / "out" / "all" / "atlas0", textures));
    std::fprintf(stderr, "  libsquish directly, box mip levels %10.2f ms  RMSE %.2f\n\n", peer[peer.size() / 2] * 1e3,
                 squish_error.rmse());
    // Standard output row: the quiltmake time, then the libsquish time, in milliseconds.
    std::printf("DXT5 atlas (quiltmake) vs libsquish\tms\t%.2f\t%.2f\n", ours[ours.size() / 2] * 1e3, peer[peer.size() / 2] * 1e3);
}

// One table line: the method's label, its median seconds, and its RMSE against the source.
struct Row {
    std::string method;
    double seconds;
    double rmse;
};

}  // namespace

int main(int argc, char** argv) {
    // The first argument gives the run count, at least 1; text that atoi cannot read gives 0 and
    // so becomes 1. The default is 7.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const fs::path folder = "/usr/share/games/chromium-bsu/png";
    const std::vector<SourceImage> images = load_sources(folder);
    if (images.empty()) {
        std::fprintf(stderr, "image_bench: no textures under %s (scripts/setup.sh installs chromium-bsu-data)\n",
                     folder.c_str());
        return 1;
    }
    // The scratch folder is named after the process id, so separate runs do not share files; it is
    // removed at the end.
    const fs::path scratch = fs::temp_directory_path() / ("image_bench-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    std::size_t texels = 0;
    for (const SourceImage& image : images) texels += image.rgba.size() / 4;
    std::fprintf(stderr, "%zu textures, %zu texels, median of %d runs\n\n", images.size(), texels, runs);
    std::fprintf(stderr, "%-6s %-34s %10s %8s %8s\n", "format", "method", "ms", "ratio", "RMSE");

    // Two passes, DXT1 then DXT5. Each carries libsquish's flag, our library's format,
    // nvcompress's option and the number of channels counted in the error.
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
        // The blocks live outside the timed lambda so the output of the last run can be decoded
        // after timing.
        std::vector<std::vector<std::uint8_t>> blocks(images.size());
        // This is rows[0], the reference for the ratio column; its RMSE is filled in once the
        // timing is done.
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
            // The mip chains are built outside the timed work, each with one level holding the
            // source texels.
            std::vector<NvdxtMipChain> chains;
            for (const SourceImage& image : sources) {
                chains.emplace_back(image.width, image.height, 1);
                chains.back().levels()[0].pixels = image.rgba;
            }
            std::vector<std::vector<std::uint8_t>> files(images.size());
            NvdxtCompressionOptions options;
            options.quality = quality;
            // With existing mip maps and one supplied level, only the top level is compressed,
            // matching the libsquish row.
            options.mip_map_generation = NvdxtCompressionOptions::use_existing_mip_maps;
            options.supplied_levels = 1;
            options.texture_format = library_format;
            const double seconds = median_seconds(runs, [&] {
                for (std::size_t i = 0; i < images.size(); ++i) {
                    files[i].clear();
                    // Each run clears files[i] and points user_data at it, so after timing it
                    // holds exactly one DDS file.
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
            // nvcompress reads the PNG files themselves and writes i.dds into the scratch folder;
            // the error is then taken from the last run's files.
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
                // A file that is missing, or decodes to a different size, is left out of the
                // error.
                if (decoded.size() == images[i].rgba.size()) error.add(images[i], decoded, channels);
            }
            rows.push_back({label, seconds, error.rmse()});
        }

        // The rows are in a fixed order: 0 is libsquish, 1 our normal quality, 2 draft, 3
        // nvcompress fast and 4 nvcompress production. The ratio divides each time by rows[0].
        const double reference = rows[0].seconds;
        for (const Row& row : rows)
            std::fprintf(stderr, "%-6s %-34s %10.2f %8.2f %8.2f\n", name, row.method.c_str(), row.seconds * 1e3,
                         row.seconds / reference, row.rmse);
        // The standard output rows compare our normal quality, rows[1], with libsquish and with
        // nvcompress production, rows[4].
        std::printf("%s ours vs libsquish\tms\t%.2f\t%.2f\n", name, rows[1].seconds * 1e3, reference * 1e3);
        std::printf("%s ours vs nvcompress (production)\tms\t%.2f\t%.2f\n", name, rows[1].seconds * 1e3,
                    rows[4].seconds * 1e3);
    }
    // A second argument is the quiltmake program; its atlas work goes into scratch/atlas.
    if (argc > 2) atlas_rows(argv[2], images, runs, scratch / "atlas");
    std::fprintf(stderr, "\nratio = time / libsquish called directly; RMSE over red, green, blue (and alpha for DXT5)\n"
                         "against the source, in 8-bit levels. nvcompress times include process start and PNG decoding.\n\n");
    fs::remove_all(scratch);
    return 0;
}
