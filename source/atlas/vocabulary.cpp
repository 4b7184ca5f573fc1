/*
 * Turns configuration words into the atlas tool's enum values and turns some values back into
 * text. Each enum has a constant table of word and value pairs. One shared linear lookup scans
 * that table and throws std::runtime_error naming the word and the table when nothing matches.
 * Only texture file format words are case-folded before lookup; every other word must match
 * exactly.
 */
#include "ostrelx/atlas/vocabulary.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace {

template <typename Enum, std::size_t N>
using WordTable = std::array<std::pair<std::string_view, Enum>, N>;

// The scan returns the first exact, case-sensitive match. Example: "DXT1" fails with "No enum
// element named DXT1 found when doing atlas format lookup".
template <typename Enum, std::size_t N>
Enum look_up(const WordTable<Enum, N>& table, const std::string& word, const char* table_name) {
    for (const auto& [name, value] : table)
        if (name == word) return value;
    throw std::runtime_error("No enum element named " + word + " found when doing " + table_name + " lookup");
}

constexpr WordTable<AtlasFormat, 7> atlas_formats{{{"AF_A8R8G8B8", AF_A8R8G8B8},
                                                   {"AF_DXT1", AF_DXT1},
                                                   {"AF_DXT3", AF_DXT3},
                                                   {"AF_DXT5", AF_DXT5},
                                                   {"AF_BUMP_A8L8", AF_BUMP_A8L8},
                                                   {"AF_A8L8", AF_A8L8},
                                                   {"AF_BUMP_DXT5", AF_BUMP_DXT5}}};

// mip_filter_name reads this table by the enum's value, so entry i must hold the filter whose
// value is i, with KEEP at index 0.
constexpr WordTable<MipFilter, 13> mip_filters{{{"KEEP", KEEP},
                                                {"NEAREST_NEIGHBOUR", NEAREST_NEIGHBOUR},
                                                {"BOX", BOX},
                                                {"BOX_GAMMA", BOX_GAMMA},
                                                {"BILINEAR", BILINEAR},
                                                {"BSPLINE", BSPLINE},
                                                {"BICUBIC", BICUBIC},
                                                {"CATMULLROM", CATMULLROM},
                                                {"CATMULLROM_SHARPEN", CATMULLROM_SHARPEN},
                                                {"CATMULLROM_PRESHARPEN", CATMULLROM_PRESHARPEN},
                                                {"CATMULLROM_PRESHARPEN_HARD", CATMULLROM_PRESHARPEN_HARD},
                                                {"KAISER_GAMMA", KAISER_GAMMA},
                                                {"KAISER_GAMMA_CRISP", KAISER_GAMMA_CRISP}}};

// The words are upper case because texture_file_format_from_name upper-cases its input before
// looking it up.
constexpr WordTable<TextureFileFormat, 4> file_formats{{{"DDS", DDS}, {"TGA", TGA}, {"PNG", PNG}, {"BMP", BMP}}};

constexpr WordTable<PrecookStrategy, 3> precook_strategies{
    {{"NO_PRECOOKING", NO_PRECOOKING}, {"MAJOR_UDIM", MAJOR_UDIM}, {"MAJOR_VDIM", MAJOR_VDIM}}};

constexpr WordTable<PackingOrder, 4> packing_orders{{{"DESC_DIM", DESC_DIM},
                                                     {"DESC_UDIM_ASC_VDIM", DESC_UDIM_ASC_VDIM},
                                                     {"DESC_VDIM_ASC_UDIM", DESC_VDIM_ASC_UDIM},
                                                     {"BY_PRECOOK", BY_PRECOOK}}};

constexpr WordTable<InsertionStrategy, 4> insertion_strategies{
    {{"PIXEL_STEP", PIXEL_STEP},
     {"PIXEL_STEP_EXPANDING_SQUARE", PIXEL_STEP_EXPANDING_SQUARE},
     {"SMALL_STEP", SMALL_STEP},
     {"SMALL_STEP_EXPANDING_SQUARE", SMALL_STEP_EXPANDING_SQUARE}}};

constexpr WordTable<RemovalStrategyKind, 5> removal_strategies{
    {{"FURTHEST", FURTHEST},
     {"BIGGEST", BIGGEST},
     {"SMALLEST", SMALLEST},
     {"TILING", TILING},
     {"SMALLEST_FROM_SMALLEST_GROUP", SMALLEST_FROM_SMALLEST_GROUP}}};

}  // namespace

AtlasFormat atlas_format_from_name(const std::string& word) { return look_up(atlas_formats, word, "atlas format"); }

MipFilter mip_filter_from_name(const std::string& word) { return look_up(mip_filters, word, "mip filter"); }

// The ASCII upper-casing lets "png", "Png" and "PNG" all give PNG.
TextureFileFormat texture_file_format_from_name(const std::string& word) {
    std::string upper = word;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return look_up(file_formats, upper, "texture file format");
}

PrecookStrategy precook_strategy_from_name(const std::string& word) {
    return look_up(precook_strategies, word, "precook strategy");
}

PackingOrder packing_order_from_name(const std::string& word) {
    return look_up(packing_orders, word, "packing order strategy");
}

InsertionStrategy insertion_strategy_from_name(const std::string& word) {
    return look_up(insertion_strategies, word, "insertion strategy");
}

RemovalStrategyKind removal_strategy_from_name(const std::string& word) {
    return look_up(removal_strategies, word, "removal strategy");
}

// The range check comes before indexing, so a value outside KEEP to KAISER_GAMMA_CRISP throws
// instead of reading past the table's 13 entries.
std::string mip_filter_name(MipFilter filter) {
    if (filter < KEEP || filter > KAISER_GAMMA_CRISP)
        throw std::runtime_error("No enum element found when doing mip filter lookup");
    return std::string(mip_filters[static_cast<std::size_t>(filter)].first);
}

std::string texture_file_extension(TextureFileFormat format) {
    switch (format) {
    case DDS: return "dds";
    case TGA: return "tga";
    case PNG: return "png";
    case BMP: return "bmp";
    }
    // A value other than the four formats leaves the switch and gives an empty string.
    return {};
}
