/*
 * Writes the two XML files an atlas build leaves: an atlas_set file giving each placed texture's
 * spot in the atlas as offset and scale fractions, and a texture_set file listing the images
 * written beside it. Both files are built whole in a string stream and handed to write_whole_file,
 * which replaces the file through replace_file and reports a failure on the error stream instead
 * of throwing. For a texture set, check_image_names first rejects clashing image names, then every
 * output path is claimed through outputs, and only then is the folder created and each image
 * loaded, written and unloaded in turn.
 */
#include "ostrelx/atlas/mapping_files.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "ostrelx/atlas/float_format.h"
#include "ostrelx/atlas/program_streams.h"
#include "ostrelx/atlas/replace_file.h"
#include "ostrelx/atlas/tool_helpers.h"
#include "ostrelx/atlas/vocabulary.h"
#include "ostrelx/utility/string_helpers.h"

namespace {

// The files' lines end in CR LF whatever the platform.
constexpr const char* line_end = "\r\n";

const char* boolean(bool value) { return value ? "true" : "false"; }

std::string escaped(const std::string& text) { return ost::xml_escape(text); }

// Takes rename_to when it is set and the texture's own name otherwise, so the written name and
// orig_name differ only for a renamed entry.
std::string image_name(const Placement& placement) {
    return texture_set_image_name(placement.texture->name(), placement.rename_to);
}

// The attributes both files end their lines with.
void write_origin(std::ostream& out, const Placement& placement) {
    // The placement keeps the mip filter as a number; the cast lets mip_filter_name give its name.
    out << "orig_name=\"" << escaped(placement.texture->name()) << "\" "
        << "orig_mip_filter=\"" << mip_filter_name(static_cast<MipFilter>(placement.mip_filter)) << "\" "
        << "orig_forced_width=\"" << placement.forced_width << "\" "
        << "orig_forced_height=\"" << placement.forced_height << "\" "
        << "/>" << line_end;
}

struct TextureCoordinates {
    float u_off, v_off, u_scale, v_scale;
};

// The inner rectangle of the area (padding left out) as fractions of the atlas, moved
// inwards by the texel offset except along a tiled axis.
TextureCoordinates texture_coordinates(const PlacedArea& area, std::int32_t atlas_width, std::int32_t atlas_height) {
    // Worked example, atlas 1024 by 512, area at 100, 50 of 68 by 36, padding 2 on both axes, no
    // offset: u_off = 102 / 1024, v_off = (50 + 36 - 2) / 512 = 84 / 512, u_scale = 64 / 1024 =
    // 0.0625, v_scale = 32 / 512 = 0.0625. v_off is taken at the far edge in y, less its padding.
    const float W = static_cast<float>(atlas_width), H = static_cast<float>(atlas_height);
    const float pu = static_cast<float>(area.placement.pad_u), pv = static_cast<float>(area.placement.pad_v);
    const float x = static_cast<float>(area.x), y = static_cast<float>(area.y);
    const float width = static_cast<float>(area.width), height = static_cast<float>(area.height);
    const float two_pu = static_cast<float>(2 * area.placement.pad_u);
    const float two_pv = static_cast<float>(2 * area.placement.pad_v);
    const float o = area.placement.texel_offset;
    if (o == 0) return {(pu + x) / W, (y + height - pv) / H, (width - two_pu) / W, (height - two_pv) / H};
    // With offset 0.5 on the same untiled area: u_off = 102.5 / 1024 and u_scale = 63 / 1024, one
    // texel less. On a tiled axis only the scale keeps the full inner size; the offset is added to
    // u_off and taken from v_off either way.
    return {(pu + x + o) / W, (height + y - pv - o) / H,
            area.tiled_u ? (width - two_pu) / W : (width - two_pu - 2 * o) / W,
            area.tiled_v ? (height - two_pv) / H : (height - two_pv - 2 * o) / H};
}

// Each group number is followed by a space, so a texture with no groups writes an empty attribute;
// the coordinates are fractions of the tree's width and height.
void write_mapping_line(std::ostream& out, const PlacedArea& area, const IntersectionTree& tree) {
    const Placement& placement = area.placement;
    const TextureCoordinates c = texture_coordinates(area, tree.width, tree.height);
    out << "\t<atlas_mapping texture=\"" << escaped(image_name(placement)) << "\"" << " groups=\"";
    for (std::int32_t group : placement.texture->groups) out << group << " ";
    out << "\" " << " u_off=\"" << format_float6(c.u_off) << "\" v_off=\"" << format_float6(c.v_off)
        << "\" u_scale=\"" << format_float6(c.u_scale) << "\" " << "v_scale=\"" << format_float6(c.v_scale)
        << "\" rotation=\"" << placement.rotation << "\" " << "tiled_u=\"" << boolean(area.tiled_u)
        << "\" tiled_v=\"" << boolean(area.tiled_v) << "\" ";
    write_origin(out, placement);
}

// Replaces `path` with `text` in one step; reports a failure on the error stream.
bool write_whole_file(const std::string& path, const std::string& text) {
    // Any exception from replace_file or the write leaves an empty FileWritten, so the failure is
    // reported and false returned rather than the exception leaving this function.
    FileWritten written;
    try {
        written = replace_file(path, [&](ost::Archive& output) {
            output.checked_write(text.data(), static_cast<std::uint32_t>(text.size()));
            return true;
        });
    } catch (const std::exception&) {
        written = {};
    }
    if (!written) *error_stream << "Failure writing " << path << written.because() << "\n";
    return written.written;
}

// An image file name must stay inside the set's folder.
const std::string& checked_file_name(const std::string& name, const std::string& set_path) {
    // Rejects an empty name, . and .., and any name holding a forward or back slash, by throwing;
    // returns its argument so the call can sit inside concat_path.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
        throw std::runtime_error("Image name " + name + " of texture set " + set_path + " is not a file name");
    return name;
}

// Two images of one name that write the same bytes and lines: one texture, loaded
// alike, in one category. A size not known yet is compared once it is.
bool same_texels(const TextureSetImage& a, const TextureSetImage& b) {
    // A negative width stands for a size not known: with either unknown the sizes count as equal,
    // so an entry of width -1 matches one of width 256 when the rest agree.
    const bool sizes_known = a.width >= 0 && b.width >= 0;
    const bool same_size = !sizes_known || (a.width == b.width && a.height == b.height);
    return a.image == b.image && a.texture == b.texture && same_size && a.mip_filter == b.mip_filter &&
           a.category == b.category;
}

std::string described(const TextureSetImage& image) {
    return image.place.empty() ? image.texture : image.texture + " (" + image.place + ")";
}

}  // namespace

// Keys names by their lower-case form, so Stone.png and stone.png meet on one key. Each later
// entry is compared only with the first entry of its key; one with the same texels passes, any
// other throws at the first clash.
void check_image_names(const std::vector<TextureSetImage>& images, const std::string& set_path) {
    std::map<std::string, const TextureSetImage*> by_file;
    for (const TextureSetImage& image : images) {
        const auto [first, added] = by_file.emplace(ost::lower_case(image.image), &image);
        if (added) continue;
        const TextureSetImage& earlier = *first->second;
        if (same_texels(earlier, image)) continue;
        // Identical names are a plain clash; names differing only in case are two files a
        // case-blind disk stores as one.
        const std::string what = earlier.image == image.image
                                     ? "both write the image " + image.image
                                     : "write the images " + earlier.image + " and " + image.image +
                                           ", one file to a disk that ignores case";
        throw std::runtime_error("Textures " + described(earlier) + " and " + described(image) + " of texture set " +
                                 set_path + " would " + what);
    }
}

std::string texture_set_image_name(const std::string& texture_name, const std::string& rename_to) {
    return rename_to.empty() ? texture_name : rename_to;
}

bool write_atlas_mapping(const IntersectionTree& tree, const std::string& path, const std::string& name,
                         const std::string& category, bool allow_autoload) {
    std::ostringstream text;
    text << "<atlas_set name=\"" << escaped(name) << "\" category=\"" << escaped(category) << "\" allow_autoload=\""
         << boolean(allow_autoload) << "\">" << line_end;
    for (const PlacedArea& area : tree.placed) write_mapping_line(text, area, tree);
    text << "</atlas_set>" << line_end;
    return write_whole_file(path, text.str());
}

// Every path is claimed before the folder is created or any image loaded, and a name that is not a
// plain file name throws in the claiming loop, ahead of any writing.
void write_texture_set(const SetSettings& set, const std::string& output_root, const SetOutputs& outputs) {
    *verbose_stream << "Creating texture set " << set.path << "...\n";
    std::vector<TextureSetImage> images;
    for (const Placement& placement : set.placements) {
        const TextureSize size = entry_size(placement.texture->image(), placement.forced_width, placement.forced_height);
        images.push_back({placement.texture->name(), image_name(placement), "", size.width, size.height,
                          placement.mip_filter, placement.category});
    }
    check_image_names(images, set.path);
    const std::string directory = concat_path(output_root, set.path);
    for (const Placement& placement : set.placements)
        outputs.claim(placement.texture->image().texture_file_path(
            concat_path(directory, checked_file_name(image_name(placement), set.path)), set.file_format));
    outputs.claim(concat_path(directory, "tdb_texture_set.xml"));
    create_directories(directory);
    std::ostringstream text;
    text << "<texture_set name=\"" << escaped(set.path) << "\" allow_autoload=\"" << boolean(set.allow_autoload)
         << "\">" << line_end;
    bool every_image_written = true;
    // Entries that give one image (checked above to give the same texels) give it once,
    // with the line of the first of them: the file lists each image beside it once.
    std::set<std::string> images_written;
    for (const Placement& placement : set.placements) {
        // The set holds exact names: a repeated name is skipped, while names differing only in
        // case, already checked to give the same texels, are each written.
        if (!images_written.insert(checked_file_name(image_name(placement), set.path)).second) continue;
        TextureImage& image = placement.texture->image();
        image.load_texture(set.nr_mips != 1, placement.forced_width, placement.forced_height, 0,
                           static_cast<MipFilter>(placement.mip_filter));
        text << "\t<image name=\"" << escaped(image_name(placement)) << "\" category=\"" << escaped(placement.category)
             << "\" ";
        write_origin(text, placement);
        // A failed image only clears the flag: the loop goes on, so the remaining images are still
        // written and each is unloaded.
        if (!image.write_texture_file(concat_path(directory, checked_file_name(image_name(placement), set.path)),
                                      set.file_format, set.texel_format, set.nr_mips))
            every_image_written = false;
        // Unloading before the next placement keeps one image loaded at a time.
        image.unload();
    }
    text << "</texture_set>" << line_end;
    // The file describes the images beside it: when one of them could not be written,
    // the old file stays with the old images.
    if (every_image_written) write_whole_file(concat_path(directory, "tdb_texture_set.xml"), text.str());
    *statistics_stream << "Created texture set " << set.path << ", " << set.placements.size() << " textures\n";
    *verbose_stream << "Done.\n";
}
