/*
 * Bakes a set of placed textures into one atlas image with its mip levels, then writes the image
 * and the mapping file that describes it. bake_atlas runs the steps in a fixed order: it settles
 * the tree's size, fills each level with the average colour, draws every area's texture into every
 * level, repeats the border texels into the padding, and tags or draws debug marks when asked.
 * Each texture is loaded in turn and released after drawing, so only the levels of one texture are
 * held at a time. Coordinates count rows from the top; set_texel converts them for FreeImage's
 * bottom-up rows.
 */
#include "ostrelx/atlas/atlas_baking.h"

#include <map>
#include <ostream>

#include "ostrelx/atlas/image_writer.h"
#include "ostrelx/atlas/mapping_files.h"
#include "ostrelx/atlas/program_streams.h"
#include "ostrelx/atlas/tool_helpers.h"

namespace {

// FreeImage_Paste with this alpha copies the texels as they are.
constexpr int plain_copy = 256;

// A copy of the rectangle (left, top) to (right, bottom), right and bottom excluded;
// empty when the rectangle is (FreeImage gives no copy of an empty rectangle).
Bitmap copy_rect(const Bitmap& source, int left, int top, int right, int bottom) {
    // An empty or inverted rectangle happens when an inner size has halved to nothing at a deep
    // level; callers then get a null Bitmap, which paste skips.
    if (right <= left || bottom <= top) return Bitmap();
    return Bitmap(FreeImage_Copy(source.get(), left, top, right, bottom));
}

void paste(const Bitmap& target, const Bitmap& source, int left, int top) {
    if (source) FreeImage_Paste(target.get(), source.get(), left, top, plain_copy);
}

// Sets texel (x, y), y counted from the top, to the colour with the reserved byte 255.
void set_texel(const Bitmap& bitmap, int x, int y, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    // Texels outside the bitmap are ignored, so the corner tags and lines may run past the edge.
    const int width = bitmap_width(bitmap), height = bitmap_height(bitmap);
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    RGBQUAD colour{blue, green, red, 255};
    // FreeImage_SetPixelColor counts rows from the bottom, hence height - 1 - y; for a 64-row
    // level, y 0 becomes row 63.
    FreeImage_SetPixelColor(bitmap.get(), static_cast<unsigned>(x), static_cast<unsigned>(height - 1 - y), &colour);
}

// Marks the four corners of one drawn copy in red, so each copy's bounds show in the baked level.
void tag_corners(const Bitmap& bitmap, int x0, int y0, int width, int height) {
    set_texel(bitmap, x0, y0, 255, 0, 0);
    set_texel(bitmap, x0 + width - 1, y0, 255, 0, 0);
    set_texel(bitmap, x0, y0 + height - 1, 255, 0, 0);
    set_texel(bitmap, x0 + width - 1, y0 + height - 1, 255, 0, 0);
}

// The inner rectangle of an area (padding left out) at the level scaled down by `s`.
struct InnerRect {
    int x0, y0, width, height;
};

// Integer division rounds each value down: an area at x 10 with pad_u 2 and width 260 gives, at s
// 2, x0 6 and width 128.
InnerRect inner_rect(const PlacedArea& area, int s) {
    const Placement& p = area.placement;
    return {(area.x + p.pad_u) / s, (area.y + p.pad_v) / s, (area.width - 2 * p.pad_u) / s,
            (area.height - 2 * p.pad_v) / s};
}

void load_for_area(const PlacedArea& area, std::size_t level_count) {
    const Placement& p = area.placement;
    // Mip levels are made only when the atlas has more than one level.
    p.texture->image().load_texture(level_count != 1, p.forced_width, p.forced_height, p.rotation,
                                    static_cast<MipFilter>(p.mip_filter));
}

// "sets\a/atlas0" becomes "sets_a_atlas0.bmp".
std::string extra_bitmap_name(std::string atlas_name) {
    // Flattens separators so every extra bitmap lands directly in one folder.
    for (char& c : atlas_name)
        if (c == '/' || c == '\\') c = '_';
    return atlas_name + ".bmp";
}

void report_usage(const IntersectionTree& tree, const std::string& atlas_name) {
    std::int64_t used = 0;
    // Sums the areas as they stand after blit_textures resized them to one texture copy plus
    // padding.
    for (const PlacedArea& area : tree.placed) used += std::int64_t{area.width} * area.height;
    // Truncated to a whole percent: 600000 texels used of 1048576 gives 57.
    const auto percent = static_cast<std::int32_t>(static_cast<float>(used) /
                                                   static_cast<float>(std::int64_t{tree.width} * tree.height) * 100);
    *statistics_stream << "Baked atlas " << atlas_name << ", " << percent << "% used (" << tree.textures.size()
                       << " textures)" << std::endl;
}

}  // namespace

// Tint colours as red, green, blue; level 1 takes the first, level 2 the second, and level 11
// starts the list again.
const std::array<std::array<std::uint8_t, 3>, 10> MIP_TAG_COLOURS = {{
    {255, 0, 0},
    {0, 255, 0},
    {0, 0, 255},
    {243, 102, 247},
    {132, 227, 234},
    {252, 255, 106},
    {255, 128, 64},
    {128, 128, 255},
    {255, 0, 128},
    {255, 0, 255},
}};

AtlasFiles atlas_files(const std::string& output_root, const std::string& atlas_name, TextureFileFormat file_format,
                       bool extra_bitmap, const std::string& extra_bitmap_dir) {
    AtlasFiles files;
    files.folder = concat_path(output_root, atlas_name);
    files.image = concat_path(files.folder, "atlas." + texture_file_extension(file_format));
    files.mapping = concat_path(files.folder, "tdb_atlas_set.xml");
    // The extra bitmap path is left empty when not asked for, without a folder, or when the atlas
    // is itself a BMP; bake_atlas reads an empty path as no extra bitmap.
    if (extra_bitmap && !extra_bitmap_dir.empty() && file_format != BMP)
        files.bitmap = concat_path(extra_bitmap_dir, extra_bitmap_name(atlas_name));
    return files;
}

std::int32_t atlas_level_count(std::int32_t width, std::int32_t height, std::int32_t requested) {
    std::int32_t full = 0;
    // Counts the bits of the larger side, which is the number of levels down to 1: 1024 by 512
    // gives 11.
    for (std::uint32_t side = static_cast<std::uint32_t>(std::max(width, height)); side != 0; side >>= 1) ++full;
    // A request of zero or less, or more than the full chain, gives the full chain; 1024 by 512
    // with 4 requested gives 4, with 20 gives 11.
    return requested <= 0 || full < requested ? full : requested;
}

void bake_atlas(IntersectionTree& tree, const std::string& output_root, const std::string& atlas_name,
                const std::string& category, std::int32_t nr_mips, AtlasFormat texel_format,
                TextureFileFormat file_format, bool extra_bitmap, const std::string& extra_bitmap_dir,
                bool allow_autoload) {
    // With nothing placed there is no image or mapping to write; this also keeps
    // create_atlas_image from dividing by a zero count.
    if (tree.placed.empty()) return;
    const std::int32_t requested_levels = draft_mode ? 1 : nr_mips;
    std::ostream& debug = *debug_stream;
    debug << "Baking... " << std::endl;

    debug << "Adjusting tiling width/shrinking... ";
    // The tree takes its final size before the level count, which depends on width and height.
    tree.adjust_tiling_extent();
    tree.shrink();
    const std::int32_t level_count = atlas_level_count(tree.width, tree.height, requested_levels);
    debug << "done." << std::endl;

    debug << "Creating atlas image... ";
    MipChain chain = create_atlas_image(tree, level_count);
    debug << "blitting.... ";
    bool has_diffuse = false;
    // has_diffuse comes back true when any placed texture is not a bump map; the DXT5 bump warning
    // below depends on it.
    blit_textures(tree, chain, color_tag_corners, has_diffuse);
    debug << "dilating... ";
    dilate_padding(tree, chain);
    if (tag_mips) tag_mip_levels(chain);
    debug << "done." << std::endl;

    if (show_insertion_tree) {
        debug << "Visualizing intersection tree... ";
        visualize_tree(tree.partition(), chain[0]);
        debug << "done." << std::endl;
    }

    debug << "Saving to disk... ";
    const AtlasFiles files = atlas_files(output_root, atlas_name, file_format, extra_bitmap, extra_bitmap_dir);
    create_directories(files.folder);
    if (texel_format == AF_BUMP_DXT5 && has_diffuse)
        *warning_stream << "Atlas is compressed and has mixed bump and diffuse textures; red will be copied to alpha"
                        << std::endl;
    // A write that FreeImage refuses must not pass as a baked atlas.
    const FileWritten image_saved =
        save_atlas_images(chain, texel_format, file_format, files.image, !files.bitmap.empty(), files.bitmap);
    if (!image_saved) *error_stream << "Failure saving image " << files.image << image_saved.because() << std::endl;
    // The levels are freed once written; the mapping needs only the tree.
    chain.clear();
    debug << "done." << std::endl;

    report_usage(tree, atlas_name);
    // The mapping file describes the image beside it: when the new image could not be
    // saved, the old mapping stays with the old image.
    if (image_saved) write_atlas_mapping(tree, files.mapping, atlas_name, category, allow_autoload);
    debug << "done baking." << std::endl;
}

MipChain create_atlas_image(IntersectionTree& tree, std::int32_t level_count) {
    *debug_stream << "loading/filtering mips/calculating average color... ";
    // Every texture is loaded here first, which blit_textures relies on to skip reloading for the
    // last area of each texture.
    float red = 0, green = 0, blue = 0;
    for (const PlacedArea& area : tree.placed) {
        load_for_area(area, static_cast<std::size_t>(level_count));
        const std::array<float, 4>& average = area.placement.texture->image().average_colour();
        red += average[0];
        green += average[1];
        blue += average[2];
    }
    const auto count = static_cast<float>(tree.placed.size());
    // Averages each channel over the areas, not weighted by their size.
    red /= count, green /= count, blue /= count;

    *debug_stream << "filling... ";
    // Stored blue, green, red, alpha with alpha 0, the byte order the texel loop copies straight
    // into each texel; the averages are scaled by 255.
    const std::uint8_t fill[4] = {static_cast<std::uint8_t>(blue * 255), static_cast<std::uint8_t>(green * 255),
                                  static_cast<std::uint8_t>(red * 255), 0};
    MipChain chain;
    int width = tree.width, height = tree.height;
    for (std::int32_t level = 0; level < level_count; ++level) {
        Bitmap bitmap = allocate_bitmap(width, height);
        for (int y = 0; y < height; ++y) {
            std::uint8_t* texel = bitmap_texel(bitmap, 0, y);
            for (int x = 0; x < width; ++x, texel += 4) std::copy(fill, fill + 4, texel);
        }
        chain.push_back(std::move(bitmap));
        // Each level halves both sides, never below 1: 300 by 100 gives 150 by 50, 75 by 25, 37 by
        // 12.
        width = std::max(1, width / 2);
        height = std::max(1, height / 2);
    }
    return chain;
}

void blit_textures(IntersectionTree& tree, MipChain& chain, bool colour_tags, bool& has_diffuse) {
    // Every area loaded its texture in turn, so a texture placed twice holds the levels
    // of its last area. Each area reloads it unless it is the one that loaded it last:
    // otherwise a second copy would be drawn with another area's size or turn, or not
    // at all once the first copy released the levels.
    std::map<const Texture*, std::size_t> loaded_by;
    // Keeps, per texture, the last area index, the one whose load is still held after
    // create_atlas_image.
    for (std::size_t i = 0; i < tree.placed.size(); ++i) loaded_by[tree.placed[i].placement.texture] = i;
    constexpr std::size_t released = static_cast<std::size_t>(-1);

    for (std::size_t i = 0; i < tree.placed.size(); ++i) {
        PlacedArea& area = tree.placed[i];
        Texture& texture = *area.placement.texture;
        if (loaded_by[&texture] != i) load_for_area(area, chain.size());
        const TextureImage& image = texture.image();
        const std::int32_t tw = image.width(), th = image.height();
        const Placement& p = area.placement;
        // Tiling needs the inner size to be a whole multiple of the texture: inner 256 with a 128
        // texture tiles twice; with a 100 texture (remainder 56) it is rescaled.
        const bool rescale = (area.width - 2 * p.pad_u) % tw != 0 || (area.height - 2 * p.pad_v) % th != 0;
        blit_texture(area, chain, rescale, colour_tags);
        // After drawing, the area takes the size of one texture copy plus its padding, which
        // dilate_padding, report_usage and the mapping then see.
        area.width = tw + 2 * p.pad_u;
        area.height = th + 2 * p.pad_v;
        texture.image().unload();
        // The texture's levels are gone, so a later area of it must load again.
        loaded_by[&texture] = released;
        if (!texture.bump()) has_diffuse = true;
    }
}

void blit_texture(const PlacedArea& area, MipChain& chain, bool rescale, bool colour_tags) {
    const TextureImage& image = area.placement.texture->image();
    const MipChain& levels = image.mips();
    const std::int32_t tw = image.width(), th = image.height();
    // Stops at the shorter of the atlas chain and the texture's levels.
    for (std::size_t i = 0; i < chain.size() && i < levels.size(); ++i) {
        const int s = 1 << i;
        InnerRect inner = inner_rect(area, s);
        // Keeps at least one texel so a deep level still receives the texture.
        inner.width = std::max(inner.width, 1);
        inner.height = std::max(inner.height, 1);
        const int level_width = std::max(tw / s, 1), level_height = std::max(th / s, 1);
        const bool tag = colour_tags && i == 0;
        if (rescale) {
            // Bicubic rescale of this level to exactly the inner rectangle, one copy instead of
            // tiles.
            const Bitmap scaled(FreeImage_Rescale(levels[i].get(), inner.width, inner.height, FILTER_BICUBIC));
            paste(chain[i], scaled, inner.x0, inner.y0);
            if (tag) tag_corners(chain[i], inner.x0, inner.y0, inner.width, inner.height);
            continue;
        }
        // Whole copies only: inner 128 at level 1 with a 128 texture (64 at that level) gives 2
        // across.
        const int across = inner.width / level_width, down = inner.height / level_height;
        for (int a = 0; a < across; ++a)
            for (int b = 0; b < down; ++b) {
                const int x = inner.x0 + a * level_width, y = inner.y0 + b * level_height;
                paste(chain[i], levels[i], x, y);
                if (tag) tag_corners(chain[i], x, y, level_width, level_height);
            }
    }
}

void dilate_padding(const IntersectionTree& tree, MipChain& chain) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const int s = 1 << i;
        const Bitmap& level = chain[i];
        for (const PlacedArea& area : tree.placed) {
            // Padding shrinks with the level: pad_u 4 gives 4, 2, 1, then 0 from level 3, where
            // the area needs no repeat in that direction.
            const int pu = area.placement.pad_u / s, pv = area.placement.pad_v / s;
            if (pu <= 0 && pv <= 0) continue;
            const InnerRect inner = inner_rect(area, s);
            const int x0 = inner.x0, y0 = inner.y0, x1 = x0 + inner.width, y1 = y0 + inner.height;
            // Where the inner size halved to nothing there is no border to repeat.
            const Bitmap left = copy_rect(level, x0, y0, x0 + 1, y1), right = copy_rect(level, x1 - 1, y0, x1, y1);
            const Bitmap top = copy_rect(level, x0, y0, x1, y0 + 1), bottom = copy_rect(level, x0, y1 - 1, x1, y1);
            const Bitmap top_left = copy_rect(level, x0, y0, x0 + 1, y0 + 1);
            const Bitmap top_right = copy_rect(level, x1 - 1, y0, x1, y0 + 1);
            const Bitmap bottom_left = copy_rect(level, x0, y1 - 1, x0 + 1, y1);
            const Bitmap bottom_right = copy_rect(level, x1 - 1, y1 - 1, x1, y1);
            // The edge column is repeated outward once per padding texel on each side; top and
            // bottom rows follow likewise.
            for (int k = 0; k < pu; ++k) {
                paste(level, left, x0 - 1 - k, y0);
                paste(level, right, x1 + k, y0);
            }
            for (int k = 0; k < pv; ++k) {
                paste(level, top, x0, y0 - 1 - k);
                paste(level, bottom, x0, y1 + k);
            }
            // The corner texel fills the pu by pv block at each corner that the side strips leave
            // empty.
            for (int a = 0; a < pu; ++a)
                for (int b = 0; b < pv; ++b) {
                    paste(level, top_left, x0 - 1 - a, y0 - 1 - b);
                    paste(level, top_right, x1 + a, y0 - 1 - b);
                    paste(level, bottom_left, x0 - 1 - a, y1 + b);
                    paste(level, bottom_right, x1 + a, y1 + b);
                }
        }
    }
}

void tag_mip_levels(MipChain& chain) {
    // Level 0 stays untinted so the full-size image keeps its true colours.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        const auto& colour = MIP_TAG_COLOURS[(i - 1) % MIP_TAG_COLOURS.size()];
        tint_bitmap(chain[i], colour[0], colour[1], colour[2], 0.8f);
    }
}

void tint_bitmap(const Bitmap& bitmap, std::uint8_t red, std::uint8_t green, std::uint8_t blue, float factor) {
    // With factor 0.8 a channel of 100 toward 255 becomes 100 * 0.2 + 255 * 0.8, truncated to 224;
    // alpha is not touched.
    const float keep = 1.0f - factor;
    const auto mix = [&](std::uint8_t old, std::uint8_t target) {
        return static_cast<std::uint8_t>(static_cast<float>(old) * keep + static_cast<float>(target) * factor);
    };
    const int width = bitmap_width(bitmap), height = bitmap_height(bitmap);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* texel = bitmap_texel(bitmap, 0, y);
        for (int x = 0; x < width; ++x, texel += 4) {
            texel[FI_RGBA_RED] = mix(texel[FI_RGBA_RED], red);
            texel[FI_RGBA_GREEN] = mix(texel[FI_RGBA_GREEN], green);
            texel[FI_RGBA_BLUE] = mix(texel[FI_RGBA_BLUE], blue);
        }
    }
}

void visualize_tree(const TreeNode& node, const Bitmap& bitmap) {
    // Walks down the right children in a loop and recurses into each left child, so every inner
    // node is visited once.
    for (const TreeNode* current = &node; current->left(); current = current->right()) {
        const std::int32_t depth = current->depth();
        // Deeper cuts get thinner lines; from depth 11 on none is drawn.
        const std::int32_t thickness = 11 - depth;
        if (thickness > 0) {
            // Green falls from 255 at depth 0 to 0 at depth 10; depth 3 gives 178 with 8 rows.
            const auto green = static_cast<std::uint8_t>(static_cast<float>(10 - depth) * 25.5f);
            const NodeRect& left = current->left()->rect();
            const NodeRect& right = current->right()->rect();
            const std::int32_t half = thickness / 2;
            // The line sits on the right child's starting edge, centred on it, and stops 8 texels
            // short of each end.
            const bool horizontal = left.x == right.x;  // the node was cut across y
            for (std::int32_t j = 0; j < thickness; ++j) {
                if (horizontal)
                    draw_line(bitmap, 0, green, 0, true, right.y - half + j, right.x + 8, right.x + right.width - 8);
                else
                    draw_line(bitmap, 0, green, 0, false, right.x - half + j, right.y + 8, right.y + right.height - 8);
            }
        }
        visualize_tree(*current->left(), bitmap);
    }
}

void draw_line(const Bitmap& bitmap, std::uint8_t red, std::uint8_t green, std::uint8_t blue, bool horizontal,
               std::int32_t fixed, std::int32_t from, std::int32_t to) {
    // from is included and to is not; set_texel drops texels off the bitmap.
    for (std::int32_t along = from; along < to; ++along) {
        if (horizontal) set_texel(bitmap, along, fixed, red, green, blue);
        else set_texel(bitmap, fixed, along, red, green, blue);
    }
}

FileWritten save_atlas_images(MipChain& chain, AtlasFormat texel_format, TextureFileFormat file_format,
                              const std::string& path, bool extra_bitmap, const std::string& extra_path) {
    FileWritten saved = save_image(chain, texel_format, file_format, path);
    // A BMP atlas needs no extra copy, since the image itself already is one.
    if (file_format == BMP || !extra_bitmap) return saved;
    *verbose_stream << "Saving extra bitmap to " << extra_path << "...";
    // The extra bitmap is always 32-bit; its failure is reported but does not change the result,
    // which speaks only for the atlas image.
    if (const FileWritten bitmap = save_image(chain, AF_A8R8G8B8, BMP, extra_path); !bitmap)
        *error_stream << "Failure saving image " << extra_path << bitmap.because() << std::endl;
    *verbose_stream << " done." << std::endl;
    return saved;
}
