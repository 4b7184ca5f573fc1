#pragma once

#include <cstdint>
#include <string>

// The words of the set definition and the numbers behind them. The numbers are part
// of the contract between the reader, the packer and the writers: never renumber.

enum AtlasFormat : std::int32_t {
    AF_A8R8G8B8 = 0,
    AF_DXT1 = 1,
    AF_DXT3 = 2,
    AF_DXT5 = 3,
    AF_BUMP_A8L8 = 4,
    AF_A8L8 = 5,
    AF_BUMP_DXT5 = 6,
};

enum MipFilter : std::int32_t {
    KEEP = 0,  // keep the levels stored in the source file
    NEAREST_NEIGHBOUR = 1,
    BOX = 2,
    BOX_GAMMA = 3,
    BILINEAR = 4,
    BSPLINE = 5,
    BICUBIC = 6,
    CATMULLROM = 7,
    CATMULLROM_SHARPEN = 8,
    CATMULLROM_PRESHARPEN = 9,
    CATMULLROM_PRESHARPEN_HARD = 10,
    KAISER_GAMMA = 11,
    KAISER_GAMMA_CRISP = 12,
};

enum TextureFileFormat : std::int32_t { DDS = 0, TGA = 1, PNG = 2, BMP = 3 };

enum PrecookStrategy : std::int32_t { NO_PRECOOKING = 0, MAJOR_UDIM = 1, MAJOR_VDIM = 2 };

enum PackingOrder : std::int32_t { DESC_DIM = 0, DESC_UDIM_ASC_VDIM = 1, DESC_VDIM_ASC_UDIM = 2, BY_PRECOOK = 3 };

enum InsertionStrategy : std::int32_t {
    PIXEL_STEP = 0,
    PIXEL_STEP_EXPANDING_SQUARE = 1,
    SMALL_STEP = 2,
    SMALL_STEP_EXPANDING_SQUARE = 3,
};

enum RemovalStrategyKind : std::int32_t {
    FURTHEST = 0,
    BIGGEST = 1,
    SMALLEST = 2,
    TILING = 3,
    SMALLEST_FROM_SMALLEST_GROUP = 4,
};

// Word to value, by exact comparison; an unknown word raises std::runtime_error
// "No enum element named <word> found when doing <table> lookup". Only the file
// format is matched in any case (the message then shows the word upper-cased).
AtlasFormat atlas_format_from_name(const std::string& word);
MipFilter mip_filter_from_name(const std::string& word);
TextureFileFormat texture_file_format_from_name(const std::string& word);
PrecookStrategy precook_strategy_from_name(const std::string& word);
PackingOrder packing_order_from_name(const std::string& word);
InsertionStrategy insertion_strategy_from_name(const std::string& word);
RemovalStrategyKind removal_strategy_from_name(const std::string& word);

// The word of a mip filter; a value outside the table raises std::runtime_error.
std::string mip_filter_name(MipFilter filter);
// "dds", "tga", "png" or "bmp"; empty for any other value.
std::string texture_file_extension(TextureFileFormat format);
