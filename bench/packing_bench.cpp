// Atlas packing: our packing driver against stb_rect_pack on the same rectangles and
// the same atlas size. Prints one tab-separated row per case (name, unit, ours, peer;
// the median of several runs) on standard output for run.sh, and the fill of each on
// standard error: the area packed over the box around what was packed. The two
// packers take turns, run by run, so a slow spell of the machine hits both alike.
#include <FreeImage.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#define STB_RECT_PACK_IMPLEMENTATION
#include <stb/stb_rect_pack.h>

#include "ostrelx/atlas/packing.h"

namespace {

struct Size {
    int width, height;
};

// Power-of-two sizes weighted as a game's texture folder: many small, few large.
std::vector<Size> texture_like_sizes(std::size_t count, std::mt19937& random) {
    const int sides[] = {8, 16, 16, 32, 32, 32, 64, 64, 64, 128, 128, 256};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(sides) - 1);
    std::vector<Size> sizes;
    for (std::size_t i = 0; i < count; ++i) sizes.push_back({sides[pick(random)], sides[pick(random)]});
    return sizes;
}

std::vector<Size> random_sizes(std::size_t count, std::mt19937& random) {
    std::uniform_int_distribution<int> side(4, 100);
    std::vector<Size> sizes;
    for (std::size_t i = 0; i < count; ++i) sizes.push_back({side(random), side(random)});
    return sizes;
}

// The smallest power-of-two square that holds the summed area with a quarter to spare.
int atlas_side(const std::vector<Size>& sizes) {
    double area = 0;
    for (const Size& s : sizes) area += double(s.width) * s.height;
    int side = 64;
    while (double(side) * side < area * 1.25) side *= 2;
    return side;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Result {
    double seconds;
    double fill;
    std::size_t packed;
};

constexpr int runs = 7;

// The median run of each packer, the two run in turns.
template <typename Ours, typename Peer>
std::pair<Result, Result> medians_of_turns(Ours ours, Peer peer) {
    std::array<Result, runs> our_results, peer_results;
    for (int run = 0; run < runs; ++run) {
        our_results[run] = ours();
        peer_results[run] = peer();
    }
    const auto median = [](std::array<Result, runs>& results) {
        std::sort(results.begin(), results.end(), [](const Result& a, const Result& b) { return a.seconds < b.seconds; });
        return results[runs / 2];
    };
    return {median(our_results), median(peer_results)};
}

// The area of the packed rectangles over the box from the atlas corner around them.
class BoxFill {
public:
    void add(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
        area_ += double(width) * double(height);
        extent_x_ = std::max(extent_x_, x + width);
        extent_y_ = std::max(extent_y_, y + height);
    }
    double fill() const { return extent_x_ && extent_y_ ? area_ / (double(extent_x_) * double(extent_y_)) : 0; }

private:
    double area_ = 0;
    std::int64_t extent_x_ = 0, extent_y_ = 0;
};

Result pack_ours(const std::vector<Size>& sizes, int side, Texture& texture) {
    std::vector<Placement> placements;
    for (const Size& s : sizes) {
        Placement p;
        p.texture = &texture;
        p.forced_width = s.width;
        p.forced_height = s.height;
        placements.push_back(p);
    }
    IntersectionTree tree(side, side);
    const auto start = std::chrono::steady_clock::now();
    pack_textures(tree, placements, 0, DESC_DIM, PIXEL_STEP, false, true, 70);
    const double seconds = seconds_since(start);
    BoxFill fill;
    for (const PlacedArea& area : tree.placed) fill.add(area.x, area.y, area.width, area.height);
    return {seconds, fill.fill(), tree.placed.size()};
}

Result pack_stb(const std::vector<Size>& sizes, int side) {
    std::vector<stbrp_rect> rects(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i)
        rects[i] = {static_cast<int>(i), sizes[i].width, sizes[i].height, 0, 0, 0};
    std::vector<stbrp_node> nodes(static_cast<std::size_t>(side));
    const auto start = std::chrono::steady_clock::now();
    stbrp_context context;
    stbrp_init_target(&context, side, side, nodes.data(), side);
    stbrp_pack_rects(&context, rects.data(), static_cast<int>(rects.size()));
    const double seconds = seconds_since(start);
    BoxFill fill;
    std::size_t packed = 0;
    for (const stbrp_rect& r : rects)
        if (r.was_packed) fill.add(r.x, r.y, r.w, r.h), ++packed;
    return {seconds, fill.fill(), packed};
}

}  // namespace

// The rectangle counts come from the arguments (default 1,000 and 10,000).
int main(int argc, char** argv) {
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::stoul(argv[i]));
    if (counts.empty()) counts = {1000, 10000};
    const auto folder = std::filesystem::temp_directory_path() / ("packing_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string image = (folder / "texel.png").string();
    FIBITMAP* bitmap = FreeImage_Allocate(4, 4, 32);
    FreeImage_Save(FIF_PNG, bitmap, image.c_str(), 0);
    FreeImage_Unload(bitmap);
    Texture texture("texel", image);

    std::mt19937 random(20261214);
    for (std::size_t count : counts)
        for (const bool real : {true, false}) {
            const auto sizes = real ? texture_like_sizes(count, random) : random_sizes(count, random);
            const int side = atlas_side(sizes);
            const auto [ours, stb] =
                medians_of_turns([&] { return pack_ours(sizes, side, texture); }, [&] { return pack_stb(sizes, side); });
            const std::string name = "pack " + std::to_string(count) + (real ? " texture sizes" : " random sizes");
            std::printf("%s\tms\t%.3f\t%.3f\n", name.c_str(), ours.seconds * 1e3, stb.seconds * 1e3);
            std::fprintf(stderr, "%s in %dx%d: ours %.3f ms, fill %.3f (%zu packed); stb_rect_pack %.3f ms, fill %.3f (%zu packed); time ratio %.2f\n",
                         name.c_str(), side, side, ours.seconds * 1e3, ours.fill, ours.packed, stb.seconds * 1e3,
                         stb.fill, stb.packed, ours.seconds / stb.seconds);
        }
    std::filesystem::remove_all(folder);
}
