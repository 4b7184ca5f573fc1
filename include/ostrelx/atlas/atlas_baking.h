#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "ostrelx/atlas/replace_file.h"
#include "ostrelx/atlas/bitmap.h"
#include "ostrelx/atlas/intersection_tree.h"
#include "ostrelx/atlas/vocabulary.h"

// Turning a packed tree into files. `bake_atlas` narrows tiled areas and shrinks the
// atlas, draws every placed texture into every mip level over a fill of their average
// colour, repeats each texture's border texels into its padding, saves the image as
// output_root/atlas_name/"atlas.<ext>" (and an extra BMP into extra_bitmap_dir when
// asked), reports the usage on the statistics stream and writes "tdb_atlas_set.xml"
// beside the image. An empty tree writes and prints nothing.
//
// Baking changes the tree: it stays shrunk, and every area takes the size of one copy
// of its texture plus padding (what the mapping file reports). Errors loading or
// saving pass through; an image that FreeImage cannot write is reported on the error
// stream as "Failure saving image <path>", and the mapping file is then left as it
// was, so that it still describes the image on disk.
//
// The program's switches steer it: draft_mode (one level), color_tag_corners,
// tag_mips and show_insertion_tree.
void bake_atlas(IntersectionTree& tree, const std::string& output_root, const std::string& atlas_name,
                const std::string& category, std::int32_t nr_mips, AtlasFormat texel_format,
                TextureFileFormat file_format, bool extra_bitmap, const std::string& extra_bitmap_dir,
                bool allow_autoload);

// The files bake_atlas writes for one atlas: the image and the mapping file in the
// atlas's folder, and the extra bitmap (empty when none is written: no bitmaps asked
// for, no folder for them, or an image that is a bitmap already).
struct AtlasFiles {
    std::string folder;
    std::string image;
    std::string mapping;
    std::string bitmap;
};
AtlasFiles atlas_files(const std::string& output_root, const std::string& atlas_name, TextureFileFormat file_format,
                       bool extra_bitmap, const std::string& extra_bitmap_dir);

// The number of levels an atlas of this size gets when `requested` levels are asked
// for: the full chain down to 1 x 1 when `requested` is 0 (or below) or longer than it.
std::int32_t atlas_level_count(std::int32_t width, std::int32_t height, std::int32_t requested);

// Loads every placed texture and creates `level_count` levels of the tree's size,
// each filled with the placed textures' average colour and alpha 0.
MipChain create_atlas_image(IntersectionTree& tree, std::int32_t level_count);

// Draws every placed area into every level, in placed order, and gives each area the
// size of one copy of its texture plus padding. `has_diffuse` is set when a texture
// that is not a bump map is met, and never cleared.
void blit_textures(IntersectionTree& tree, MipChain& chain, bool colour_tags, bool& has_diffuse);

// Draws one loaded texture into the inner rectangle of its area, level by level: one
// bicubic rescale when `rescale`, else a grid of copies (a tiled area repeats it).
// With `colour_tags` the corners of each drawn copy in level 0 turn red.
void blit_texture(const PlacedArea& area, MipChain& chain, bool rescale, bool colour_tags);

// Repeats the outermost texels of each area's first copy outwards into its padding,
// at every level (padding halves with each level, truncated).
void dilate_padding(const IntersectionTree& tree, MipChain& chain);

// The colours that tint levels 1 and up with -tag_mips, in turn: red, green, blue.
extern const std::array<std::array<std::uint8_t, 3>, 10> MIP_TAG_COLOURS;

void tag_mip_levels(MipChain& chain);
// Moves every texel's red, green and blue towards the colour by `factor`; alpha stays.
void tint_bitmap(const Bitmap& bitmap, std::uint8_t red, std::uint8_t green, std::uint8_t blue, float factor);

// Draws the partition's cuts below `node` onto `bitmap`: thick and bright near the
// root, thin and dark deeper down.
void visualize_tree(const TreeNode& node, const Bitmap& bitmap);
// Sets the texels from `from` up to `to` (excluded) of the row (horizontal) or column
// at `fixed`, in top-down coordinates; texels outside the bitmap are left alone.
void draw_line(const Bitmap& bitmap, std::uint8_t red, std::uint8_t green, std::uint8_t blue, bool horizontal,
               std::int32_t fixed, std::int32_t from, std::int32_t to);

// Saves the chain to `path`, and with `extra_bitmap` level 0 also as a BMP to
// `extra_path` (not when the image itself is a BMP). Gives the result of the first save.
FileWritten save_atlas_images(MipChain& chain, AtlasFormat texel_format, TextureFileFormat file_format,
                       const std::string& path, bool extra_bitmap, const std::string& extra_path);
