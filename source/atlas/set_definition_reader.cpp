#include "ostrelx/atlas/set_definition_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "ostrelx/atlas/atlas_baking.h"
#include "ostrelx/atlas/mapping_files.h"
#include "ostrelx/atlas/program_streams.h"
#include "ostrelx/atlas/tool_helpers.h"
#include "ostrelx/atlas/vocabulary.h"
#include "ostrelx/utility/string_helpers.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/platform/host_path.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "ostrelx/utility/xml.h"

namespace {

// The largest drop_mips that leaves a texture at least one texel and keeps the shift
// defined.
constexpr std::int32_t largest_drop_mips = 30;

// --- Attribute reads. An absent attribute leaves the value as it was. ---

void read_int(const ost::XMLNode& element, const char* key, std::int32_t& value) { element.int_parameter(value, key); }

void read_flag(const ost::XMLNode& element, const char* key, bool& value) { element.bool_parameter(value, key); }

void read_text(const ost::XMLNode& element, const char* key, std::string& value) { element.read_parameter(value, key); }

// A word attribute: an empty or absent value changes nothing; any other is looked up.
template <typename Value>
void read_word(const ost::XMLNode& element, const char* key, Value& value, Value (*lookup)(const std::string&)) {
    const std::string& word = element.parameter(std::string_view(key));
    if (!word.empty()) value = lookup(word);
}


void check_range(std::int32_t value, std::int32_t low, std::int32_t high, const std::string& what,
                 const std::string& set_path) {
    if (value < low || value > high)
        throw std::runtime_error(what + " " + int_to_string(value) + " in set " + set_path + " is not from " +
                                 int_to_string(low) + " to " + int_to_string(high));
}

void check_at_most(std::int32_t value, std::int32_t high, const std::string& what, const std::string& set_path) {
    if (value > high)
        throw std::runtime_error(what + " " + int_to_string(value) + " in set " + set_path + " is larger than " +
                                 int_to_string(high));
}

// --- Set attributes. ---

// The path of a set named `name` (normalised) below the set of `parent_path`.
std::string joined_set_path(const std::string& parent_path, const std::string& name) {
    return parent_path.empty() ? name : parent_path + "/" + name;
}

// The set's path from its "name": lower case, "/" separators, none at either end. A
// name may not leave the folder of its parent: the path becomes a folder under the
// output root.
std::string set_path_below(const std::string& parent_path, const ost::XMLNode& element) {
    const std::string& written = element.parameter(std::string_view("name"));
    const std::string name = normalise_path(written);
    std::vector<std::string> components;
    ost::split_string(components, name, "/", true);
    for (const std::string& component : components)
        if (component == "." || component == "..")
            throw std::runtime_error("Set name " + written + " below set " + parent_path +
                                     " steps out of its folder: \".\" and \"..\" are not allowed in set names");
    return joined_set_path(parent_path, name);
}

void read_set_name(const ost::XMLNode& element, SetSettings& set) { set.path = set_path_below(set.path, element); }

void read_set_texel_offset(const ost::XMLNode& element, float& offset) {
    const std::string& value = element.parameter(std::string_view("halftexel_offsets"));
    if (value == "true") offset = 0.5f;
    else if (value == "false") offset = 0.0f;
    else if (value == "onetexel_offsets") offset = 1.0f;
    else if (value == "twotexel_offsets") offset = 2.0f;
    else if (value == "threetexel_offsets") offset = 3.0f;
}

void apply_packing_template(const std::string& name, SetSettings& set) {
    if (name == "lightmaps") {
        set.precook_strat = NO_PRECOOKING;
        set.packing_order_strat = DESC_UDIM_ASC_VDIM;
        set.insertion_strat = SMALL_STEP;
        set.removal_strats.push_back(FURTHEST);
        set.min_usage = 0.0f;
        set.try_rotate = false;
        set.rebalancing_interval = 280;
    } else if (name == "mission_specific") {
        set.precook_strat = MAJOR_UDIM;
        set.packing_order_strat = BY_PRECOOK;
        set.insertion_strat = PIXEL_STEP;
        set.removal_strats.push_back(TILING);
        set.removal_strats.push_back(SMALLEST_FROM_SMALLEST_GROUP);
        set.min_usage = 0.75f;
    } else if (name == "silhouettes") {
        set.precook_strat = MAJOR_UDIM;
        set.packing_order_strat = BY_PRECOOK;
        set.insertion_strat = PIXEL_STEP;
        set.removal_strats.push_back(BIGGEST);
        set.min_usage = 0.75f;
    }
}

// "removal_strat0" to "removal_strat4". With a template on the element, the first
// explicit strategy replaces the inherited ones and the template's; without one they
// follow the inherited ones. A set that ends with none removes the biggest.
void read_removal_strategies(const ost::XMLNode& element, bool has_template, SetSettings& set) {
    bool first = true;
    for (std::int32_t i = 0; i < 5; ++i) {
        const std::string& word = element.parameter("removal_strat" + int_to_string(i));
        if (word.empty()) continue;
        if (has_template && first) set.removal_strats.clear();
        first = false;
        set.removal_strats.push_back(removal_strategy_from_name(word));
    }
    if (set.removal_strats.empty()) set.removal_strats.push_back(BIGGEST);
}

// "textures_root" and "textures_root1" to "textures_root9": each root is relative to
// the root in force for its slot, or to the command line's root for an empty slot.
// The index's roots are set to them; returns the values as the element gives them.
std::vector<std::string> read_textures_roots(const ost::XMLNode& element, TextureIndex& index) {
    std::vector<std::string> values(TextureIndex::root_count);
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(TextureIndex::root_count); ++i) {
        const std::string key = i == 0 ? std::string("textures_root") : "textures_root" + int_to_string(i);
        const std::string& value = element.parameter(std::string_view(key));
        values[static_cast<std::size_t>(i)] = value;
        if (value.empty()) continue;
        const std::string& current = index.roots()[static_cast<std::size_t>(i)];
        index.set_root(i, concat_path(current.empty() ? index.default_root() : current, value));
    }
    return values;
}

// Sets the index's roots back to `roots`, through set_root, so that an index built for
// the roots of one set is not taken for those of the next.
void restore_roots(TextureIndex& index, const std::vector<std::string>& roots) {
    for (std::size_t slot = 0; slot < roots.size(); ++slot)
        index.set_root(static_cast<std::int32_t>(slot), roots[slot]);
}

// Reads the set attributes in their fixed order; a later one may override an earlier one.
SetSettings read_set_attributes(const SetSettings& parent, const ost::XMLNode& element, TextureIndex& index) {
    SetSettings set(parent);
    read_set_name(element, set);
    read_int(element, "width", set.width);
    read_int(element, "height", set.height);
    read_int(element, "nr_mips", set.nr_mips);
    read_word(element, "texel_format", set.texel_format, atlas_format_from_name);
    read_text(element, "autofill", set.autofill);
    read_word(element, "file_format", set.file_format, texture_file_format_from_name);
    read_set_texel_offset(element, set.texel_offset);
    read_int(element, "pad_texels_u", set.pad_texels_u);
    read_int(element, "pad_texels_v", set.pad_texels_v);
    read_flag(element, "allow_autoload", set.allow_autoload);
    read_word(element, "mip_filter", set.mip_filter, mip_filter_from_name);

    const std::string& packing_template = element.parameter(std::string_view("autopacking_template"));
    apply_packing_template(packing_template, set);
    element.float_parameter(set.min_usage, "min_usage");
    read_word(element, "precook_strat", set.precook_strat, precook_strategy_from_name);
    read_word(element, "packing_order_strat", set.packing_order_strat, packing_order_from_name);
    read_word(element, "insertion_strat", set.insertion_strat, insertion_strategy_from_name);
    read_flag(element, "try_alt_insertion", set.try_alt_insertion);
    read_flag(element, "try_rotate", set.try_rotate);
    read_int(element, "rebalancing_interval", set.rebalancing_interval);
    read_removal_strategies(element, !packing_template.empty(), set);

    set.textures_roots = read_textures_roots(element, index);
    read_text(element, "category", set.category);
    read_int(element, "drop_mips", set.drop_mips);
    read_flag(element, "autosplit", set.autosplit);
    return set;
}

// --- Texture references. ---

// A size with the set's top levels dropped, never below one texel.
std::int32_t dropped(std::int32_t size, std::int32_t drop_mips) { return std::max(1, size >> drop_mips); }

// drop_mips shrinks the size the entry gives. A side of 0 gives none, so the texture's
// own size is shrunk, as it is kept everywhere else. A width given with a negative height
// is shrunk as given (the height becomes 1, which loading refuses unless the image has
// that shape), while a height given with a negative width is left out.
void drop_top_levels(Placement& placement, std::int32_t drop_mips) {
    if (drop_mips == 0) return;
    const bool given = placement.forced_width > 0 && placement.forced_height != 0;
    const std::int32_t width = given ? placement.forced_width : placement.texture->image().width();
    const std::int32_t height = given ? placement.forced_height : placement.texture->image().height();
    placement.forced_width = dropped(width, drop_mips);
    placement.forced_height = dropped(height, drop_mips);
}

float reference_texel_offset(const ost::XMLNode& reference, float set_offset) {
    const std::string& value = reference.parameter(std::string_view("halftexel_offsets"));
    if (value == "false") return 0.0f;
    if (value == "true") return 0.5f;
    if (value == "onetexel_offsets") return 1.0f;
    return set_offset;
}

// "used_by": group numbers separated by blanks. A piece that does not read as a number
// counts as -1.
void add_groups(const ost::XMLNode& reference, Texture& texture) {
    std::vector<std::string> pieces;
    ost::split_string(pieces, reference.parameter(std::string_view("used_by")), " ", false);
    for (const std::string& piece : pieces) {
        std::istringstream stream(piece);
        std::uint32_t value = 0;
        if (!(stream >> value)) value = 0xFFFFFFFFu;
        texture.groups.insert(static_cast<std::int32_t>(value));
    }
}

bool is_plain_file_name(const std::string& name) {
    return name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

// The name of the texture a reference names, as the index knows it.
std::string texture_name_of(const ost::XMLNode& reference) {
    return ost::lower_case(reference.parameter(std::string_view("name")));
}

void read_texture_reference(const ost::XMLNode& reference, bool texture_set, const TextureIndex& index,
                            SetSettings& set) {
    Placement placement;
    placement.pad_u = set.pad_texels_u;
    placement.pad_v = set.pad_texels_v;
    const std::string name = texture_name_of(reference);
    read_int(reference, "width", placement.forced_width);
    read_int(reference, "height", placement.forced_height);
    read_int(reference, "pad_texels_u", placement.pad_u);
    read_int(reference, "pad_texels_v", placement.pad_v);
    read_int(reference, "rotation", placement.rotation);
    read_text(reference, "category", placement.category);
    read_text(reference, "rename_to", placement.rename_to);
    placement.texel_offset = reference_texel_offset(reference, set.texel_offset);
    const std::string& mip_filter = reference.parameter(std::string_view("mip_filter"));
    placement.mip_filter = mip_filter.empty() ? set.mip_filter : mip_filter_from_name(mip_filter);
    if (placement.category.empty()) placement.category = set.category;

    if (placement.rotation != 0 && placement.rotation != 90 && placement.rotation != 180 && placement.rotation != 270)
        throw std::runtime_error(name + " - only 0, 90, 180 or 270 are legal rotation values");
    // A negative padding of one texture stands for the set's padding; atlas building
    // puts that in its place.
    check_at_most(placement.pad_u, largest_atlas_side, "pad_texels_u of texture " + name, set.path);
    check_at_most(placement.pad_v, largest_atlas_side, "pad_texels_v of texture " + name, set.path);
    // A size not above 0 only means that the size is not forced.
    check_at_most(placement.forced_width, largest_forced_side, "width of texture " + name, set.path);
    check_at_most(placement.forced_height, largest_forced_side, "height of texture " + name, set.path);
    if (texture_set && !placement.rename_to.empty() && !is_plain_file_name(placement.rename_to))
        throw std::runtime_error("rename_to " + placement.rename_to + " of texture " + name + " in set " + set.path +
                                 " is not a plain file name");

    placement.texture = index.find(name);
    if (!placement.texture)
        throw std::runtime_error("Did not find texture " + name + " referenced in set " + set.path + ", operation aborted.");
    drop_top_levels(placement, set.drop_mips);
    set.add_placement(placement);
    add_groups(reference, *placement.texture);
}

// --- Autofill. ---

// "lightmap_positions.xml": the world position of textures by index name.
void read_positions_file(const std::string& path, const TextureIndex& index, SetSettings& set) {
    if (!file_exists(path)) return;
    *debug_stream << "Encountered positions map for autofilled set " << set.path << "\n";
    std::string text;
    ost::XMLDocument document;
    if (!read_whole_file(path, text) || !document.parse_from_string(text))
        throw std::runtime_error("Failure reading positions file " + path);
    for (const ost::XMLNode& entry : document.root().children(ost::XMLNode::element)) {
        Texture* texture = index.find(entry.parameter(std::string_view("name")));
        if (!texture) continue;
        std::array<float, 3> position{};
        entry.vector3_parameter(position, "position");
        texture->position = position;
    }
    set.has_positions = true;
}

// The positions file of the autofill folder `autofill` under `root`.
std::string positions_file_of(const std::string& root, const std::string& autofill) {
    return concat_path(root, concat_path(autofill, "lightmap_positions.xml"));
}

// Every texture whose file lies below the autofill folder `autofill` of a root, in the
// index's order; the index is built first when it is not.
std::vector<Texture*> autofilled_textures(TextureIndex& index, const std::string& autofill) {
    std::vector<std::string> folders;
    for (const std::string& root : index.distinct_roots()) folders.push_back(concat_path(root, autofill));
    if (!index.indexed()) index.index_textures();
    std::vector<Texture*> textures;
    for (const auto& [name, texture] : index.by_name()) {
        const std::string& path = texture->image().path();
        if (std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) { return path.starts_with(folder); }))
            textures.push_back(texture.get());
    }
    return textures;
}

// Takes every texture whose file lies below the autofill folder of a root.
void autofill(SetSettings& set, TextureIndex& index) {
    const std::size_t placements_before = set.placements.size();
    for (Texture* texture : autofilled_textures(index, set.autofill)) {
        Placement placement;
        placement.pad_u = set.pad_texels_u;
        placement.pad_v = set.pad_texels_v;
        placement.mip_filter = set.mip_filter;
        placement.category = set.category;
        placement.texel_offset = set.texel_offset;
        placement.texture = texture;
        if (set.drop_mips != 0) {
            placement.forced_width = dropped(texture->image().width(), set.drop_mips);
            placement.forced_height = dropped(texture->image().height(), set.drop_mips);
        }
        set.add_placement(placement);
    }
    // Otherwise a misspelt folder shows only as a set that writes nothing.
    if (set.placements.size() == placements_before)
        *warning_stream << "Autofill folder " << set.autofill << " of set " << set.path
                        << " holds no texture under the textures roots\n";
    for (const std::string& root : index.distinct_roots()) read_positions_file(positions_file_of(root, set.autofill), index, set);
    *debug_stream << "Encountered autofilled set with autofill root " << set.autofill << ", found "
                  << set.placements.size() << " textures\n";
}

// --- Sets. ---

bool is_output_set(const std::string& element_name) { return element_name == "atlas" || element_name == "texture_set"; }

// Whether the walk builds the element as a set of its own; when not, its children are
// read as sets.
bool is_built(const std::string& element_name, const std::string& path, const std::string& set_filter) {
    return is_output_set(element_name) && path.starts_with(set_filter);
}

// An atlas with an autofill folder or autosplit may be spread over several atlases.
bool is_split_atlas(const std::string& autofill, bool autosplit) { return !autofill.empty() || autosplit; }

void check_set_sizes(const SetSettings& set) {
    check_range(set.drop_mips, 0, largest_drop_mips, "drop_mips", set.path);
    check_range(set.nr_mips, 0, largest_drop_mips + 1, "nr_mips", set.path);
    check_range(set.pad_texels_u, 0, largest_atlas_side, "pad_texels_u", set.path);
    check_range(set.pad_texels_v, 0, largest_atlas_side, "pad_texels_v", set.path);
}

void check_atlas_size(const SetSettings& set) {
    if (!is_power_of_two(set.width, set.height))
        throw std::runtime_error("Atlas " + set.path + " does not have power-of-two dimensions!");
    if (set.width > largest_atlas_side || set.height > largest_atlas_side)
        throw std::runtime_error("Atlas " + set.path + " is larger than " + int_to_string(largest_atlas_side) +
                                 " texels on a side");
    if ((set.width >> set.drop_mips) < 1 || (set.height >> set.drop_mips) < 1)
        throw std::runtime_error("drop_mips " + int_to_string(set.drop_mips) + " in set " + set.path +
                                 " leaves the atlas without texels");
}

// Each level of the walk takes a frame of the stack. Set definitions nest a handful of
// levels; the limit keeps a hostile one from running the stack out.
constexpr std::int32_t deepest_nesting = 256;

// --- What the sets write. ---

// What decides which files a set writes, inherited down the tree as the walk inherits
// the settings.
struct OutputSettings {
    std::string path;
    std::string autofill;
    bool autosplit = false;
    TextureFileFormat file_format = DDS;
    MipFilter mip_filter = KAISER_GAMMA;
    std::string category;
    std::int32_t drop_mips = 0;
};

// Reads them from an element; false when the walk refuses the element (a set name
// that steps out of its folder, a word not in its table), so nothing below it is built.
bool read_output_settings(const ost::XMLNode& element, OutputSettings& settings) {
    try {
        settings.path = set_path_below(settings.path, element);
        read_word(element, "file_format", settings.file_format, texture_file_format_from_name);
        read_word(element, "mip_filter", settings.mip_filter, mip_filter_from_name);
    } catch (const std::runtime_error&) {
        return false;
    }
    read_text(element, "autofill", settings.autofill);
    read_text(element, "category", settings.category);
    read_int(element, "drop_mips", settings.drop_mips);
    read_flag(element, "autosplit", settings.autosplit);
    return true;
}

// Calls `visit` (element, settings) for every set the walk builds with `set_filter`,
// in document order.
template <typename Visit>
void for_each_built_set(const ost::XMLNode& element, OutputSettings settings, std::int32_t depth,
                        const std::string& set_filter, const Visit& visit) {
    if (depth > deepest_nesting || !read_output_settings(element, settings)) return;  // the walk refuses it
    if (is_built(element.name(), settings.path, set_filter)) {
        visit(element, settings);
        return;
    }
    for (const ost::XMLNode& child : element.children(ost::XMLNode::element))
        for_each_built_set(child, settings, depth + 1, set_filter, visit);
}

// The file and line of an element, for messages. Text parsed from memory is the set
// definition itself; included files name themselves.
std::string place_of(const ost::XMLNode& element, const std::string& definition_path) {
    const std::string& file = element.file_ref();
    return (file == "#internal_file" ? definition_path : file) + ", line " + int_to_string(element.line());
}

// The size a reference forces on its image, when that is known before the texture is
// found: not when it keeps the texture's own size, nor when drop_mips shrinks it.
void read_forced_size(const ost::XMLNode& reference, std::int32_t drop_mips, TextureSetImage& image) {
    std::int32_t width = -1, height = -1;
    read_int(reference, "width", width);
    read_int(reference, "height", height);
    std::optional<TextureSize> forced;
    try {
        forced = forced_size(width, height, "");
    } catch (const std::runtime_error&) {
        // Loading refuses the reference; its size does not matter here.
    }
    if (!forced || drop_mips != 0) return;
    image.width = forced->width;
    image.height = forced->height;
}

// The name of the image that a texture set's reference writes.
std::string image_name_of(const ost::XMLNode& reference) {
    return texture_set_image_name(texture_name_of(reference), reference.parameter(std::string_view("rename_to")));
}

// The images a texture-set element names: each reference's rename_to, else its name,
// with what reaches the image and its line in the set's file.
std::vector<TextureSetImage> named_images(const ost::XMLNode& texture_set, const OutputSettings& settings,
                                          const std::string& definition_path) {
    std::vector<TextureSetImage> images;
    for (const ost::XMLNode& reference : texture_set.children(ost::XMLNode::element)) {
        TextureSetImage image;
        image.texture = texture_name_of(reference);
        image.image = image_name_of(reference);
        image.place = place_of(reference, definition_path);
        read_forced_size(reference, settings.drop_mips, image);
        read_text(reference, "category", image.category);
        if (image.category.empty()) image.category = settings.category;
        const std::string& mip_filter = reference.parameter(std::string_view("mip_filter"));
        try {
            image.mip_filter = mip_filter.empty() ? settings.mip_filter : mip_filter_from_name(mip_filter);
        } catch (const std::runtime_error&) {
            // The walk refuses the reference; its texels do not matter here.
        }
        images.push_back(std::move(image));
    }
    return images;
}

bool has_texture_references(const ost::XMLNode& element) {
    return !element.begin_children(ost::XMLNode::element).at_end();
}

// The sets a run builds, numbered in walk order, with the files they are known to write
// claimed before anything is written, and every folder the run writes into.
struct RunPlan {
    OutputClaims claims;
    std::map<const ost::XMLNode*, std::size_t> set_numbers;
    RunOutputs written;
};

// What the set writes that is known from the set definition alone: a texture set's
// file and the images its references name, a fixed atlas's files when it lists a
// texture, and the first atlas of a split atlas that has something to split. The
// number of further atlases, and the images of autofilled textures, are claimed while
// building.
void claim_known_files(const ost::XMLNode& element, const OutputSettings& settings, std::size_t set,
                       const std::string& output_root, const std::string& definition_path, OutputClaims& claims) {
    if (element.name() == "texture_set") {
        const std::vector<TextureSetImage> images = named_images(element, settings, definition_path);
        check_image_names(images, settings.path);
        const std::string folder = concat_path(output_root, settings.path);
        for (const TextureSetImage& image : images)
            if (!image.image.empty() && is_plain_file_name(image.image))
                claims.claim(set, texture_file_path(concat_path(folder, image.image), settings.file_format, false));
        claims.claim(set, concat_path(folder, "tdb_texture_set.xml"));
        return;
    }
    // An atlas without a texture writes nothing.
    if (!has_texture_references(element) && settings.autofill.empty()) return;
    const bool split = is_split_atlas(settings.autofill, settings.autosplit);
    const AtlasFiles files = atlas_files(output_root, split ? settings.path + "/atlas0" : settings.path,
                                         settings.file_format, output_bitmaps, bitmap_path);
    claims.claim(set, files.image);
    claims.claim(set, files.mapping);
    // Of two sets' bitmaps of one name, the first that is written keeps the file; the
    // other is left out when its atlas is baked.
    if (!files.bitmap.empty()) claims.reserve_bitmap(set, files.bitmap);
}

// What a set writes, which the texture index leaves out: a fixed atlas's image and a
// texture set's images in their folders (an autofilled texture set's images are every
// file of its format there), the folders of a split atlas, and the bitmaps. Only
// these: a set's folder may hold its own sources.
void note_written_files(const ost::XMLNode& element, const OutputSettings& settings, const std::string& output_root,
                        RunOutputs& written, FilesWritten& bitmaps) {
    const std::string folder = concat_path(output_root, settings.path);
    if (element.name() == "texture_set") {
        TextureSetWritten images{folder, settings.file_format, {}, !settings.autofill.empty()};
        for (const ost::XMLNode& reference : element.children(ost::XMLNode::element)) {
            images.image_names.push_back(image_name_of(reference));
        }
        written.texture_sets.push_back(std::move(images));
        return;
    }
    const bool split = is_split_atlas(settings.autofill, settings.autosplit);
    const AtlasFiles files = atlas_files(output_root, split ? settings.path + "/atlas" : settings.path,
                                         settings.file_format, output_bitmaps, bitmap_path);
    if (split) written.split_atlas_folders.push_back(folder);
    else written.files.push_back({folder, {files.image.substr(files.image.rfind('/') + 1)}, {}});
    if (files.bitmap.empty()) return;
    std::string name = files.bitmap.substr(files.bitmap.rfind('/') + 1);
    if (split) bitmaps.numbered_bitmap_stems.push_back(name.substr(0, name.size() - 4));  // without ".bmp"
    else bitmaps.names.push_back(std::move(name));
}

// Goes through the sets as the walk will, before anything is built: numbers them,
// claims what they are known to write (raising when two would write one file), and
// notes what they write for the texture index to leave out. What the sets that the
// filter leaves out write is noted as well: their outputs of an earlier run lie in the
// same tree, and are no more sources than this run's own.
void plan_run(const ost::XMLNode& root, const OutputSettings& inherited, const std::string& output_root,
              const std::string& set_filter, const std::string& definition_path, RunPlan& plan) {
    FilesWritten bitmaps{bitmap_path, {}, {}};
    for_each_built_set(root, inherited, 0, set_filter,
                       [&](const ost::XMLNode& element, const OutputSettings& settings) {
                           const std::size_t set =
                               plan.claims.add_set(settings.path + " (" + place_of(element, definition_path) + ")");
                           plan.set_numbers.emplace(&element, set);
                           claim_known_files(element, settings, set, output_root, definition_path, plan.claims);
                           note_written_files(element, settings, output_root, plan.written, bitmaps);
                       });
    if (!set_filter.empty())
        for_each_built_set(root, inherited, 0, "", [&](const ost::XMLNode& element, const OutputSettings& settings) {
            note_written_files(element, settings, output_root, plan.written, bitmaps);
        });
    plan.written.folders_written_into.push_back(output_root);
    if (output_bitmaps && !bitmap_path.empty()) {
        plan.written.folders_written_into.push_back(bitmap_path);
        plan.written.files.push_back(std::move(bitmaps));
    }
}

// --- What the sets read. ---

// Records as an input of set `outputs` every file that the set built from `element`
// reads, as the walk will find it under the roots now in force: the textures its
// entries name, and with an autofill folder the textures below it and its positions
// file. An entry the index does not hold records nothing (the walk refuses it).
void note_textures_read(const ost::XMLNode& element, const std::string& autofill, TextureIndex& index,
                        const SetOutputs& outputs) {
    if (!autofill.empty()) {
        for (const Texture* texture : autofilled_textures(index, autofill)) outputs.add_input(texture->image().path());
        for (const std::string& root : index.distinct_roots()) outputs.add_input(positions_file_of(root, autofill));
    }
    if (!index.indexed()) index.index_textures();
    for (const ost::XMLNode& reference : element.children(ost::XMLNode::element))
        if (const Texture* texture = index.find(texture_name_of(reference))) outputs.add_input(texture->image().path());
}

// Goes through the sets as the walk will, textures roots and all, and records what each
// set reads, before any set writes: an output of an earlier set then cannot replace a
// texture that a later set reads. A set that the walk would refuse is passed over; the
// walk reports it when it gets there.
void note_inputs(const ost::XMLNode& element, OutputSettings settings, std::int32_t depth,
                 const std::string& set_filter, TextureIndex& index, RunPlan& plan) {
    if (depth > deepest_nesting || !read_output_settings(element, settings)) return;
    const std::vector<std::string> roots_before = index.roots();
    read_textures_roots(element, index);
    if (is_built(element.name(), settings.path, set_filter)) {
        if (const auto set = plan.set_numbers.find(&element); set != plan.set_numbers.end())
            note_textures_read(element, settings.autofill, index, SetOutputs(plan.claims, set->second));
    } else {
        for (const ost::XMLNode& child : element.children(ost::XMLNode::element))
            note_inputs(child, settings, depth + 1, set_filter, index, plan);
    }
    restore_roots(index, roots_before);
}

// The program's streams pointed at the sink for the object's lifetime.
class QuietStreams {
public:
    QuietStreams() : saved_{debug_stream, verbose_stream, warning_stream} {
        debug_stream = verbose_stream = warning_stream = &discarding_stream();
    }
    ~QuietStreams() { std::tie(debug_stream, verbose_stream, warning_stream) = saved_; }
    QuietStreams(const QuietStreams&) = delete;
    QuietStreams& operator=(const QuietStreams&) = delete;

private:
    std::tuple<std::ostream*, std::ostream*, std::ostream*> saved_;
};

// note_inputs on an unbuilt copy of the walk's index, built without a word. The copy
// reads the roots for both: the walk's builds take what it read and read no root
// again. The walk's index says what it finds (names found twice, files it cannot read,
// roots that are not there) where it always has, once for each build, in the order of
// the sets.
void note_run_inputs(const ost::XMLNode& element, const OutputSettings& settings, const std::string& set_filter,
                     const TextureIndex& walk_index, RunPlan& plan) {
    const QuietStreams quiet;
    TextureIndex index = walk_index.unbuilt_copy();
    note_inputs(element, settings, 0, set_filter, index, plan);
}

// --- The walk. ---

// What stays the same for the whole walk.
struct Walk {
    TextureIndex& index;
    const std::string& output_root;
    const std::string& set_filter;
    const SetBuilders& builders;
    RunPlan& plan;
};

void build_set(const ost::XMLNode& element, SetSettings& set, const Walk& walk) {
    const bool atlas = element.name() == "atlas";
    check_set_sizes(set);
    if (!set.autofill.empty()) autofill(set, walk.index);
    if (!walk.index.indexed()) walk.index.index_textures();
    for (const ost::XMLNode& reference : element.children(ost::XMLNode::element))
        read_texture_reference(reference, !atlas, walk.index, set);
    const SetOutputs outputs(walk.plan.claims, walk.plan.set_numbers.at(&element));
    if (!atlas) {
        walk.builders.write_texture_set(set, walk.output_root, outputs);
        return;
    }
    check_atlas_size(set);
    if (is_split_atlas(set.autofill, set.autosplit)) walk.builders.build_split_atlases(set, walk.output_root, outputs);
    else walk.builders.build_atlas(set, walk.output_root, outputs);
}

void read_element(const SetSettings& parent, const ost::XMLNode& element, std::int32_t depth, const Walk& walk) {
    if (depth > deepest_nesting)
        throw std::runtime_error("Set definition nests its elements more than " + int_to_string(deepest_nesting) +
                                 " deep, below set " + parent.path);
    const std::vector<std::string> roots_before = walk.index.roots();
    SetSettings set = read_set_attributes(parent, element, walk.index);
    if (is_built(element.name(), set.path, walk.set_filter)) {
        build_set(element, set, walk);
    } else {
        for (const ost::XMLNode& child : element.children(ost::XMLNode::element))
            read_element(set, child, depth + 1, walk);
    }
    restore_roots(walk.index, roots_before);
}

// Where a file that the set definition includes lies on disk: includes are read through
// the virtual file system, which knows them by their engine path.
std::string os_path_of_included(const std::string& included) {
    ost::VirtualFileSystem* const files = ost::VirtualFileSystem::instance();
    return ost::sys::host_path(files != nullptr ? files->system_path(included) : included);
}

}  // namespace

void read_set_definition(const SetSettings& parent, const ost::XMLNode& element, TextureIndex& index,
                         const std::string& output_root, const std::string& set_filter, const SetBuilders& builders) {
    RunPlan plan;
    const OutputSettings inherited{parent.path,       parent.autofill, parent.autosplit, parent.file_format,
                                   parent.mip_filter, parent.category, parent.drop_mips};
    plan_run(element, inherited, output_root, set_filter, "the set definition", plan);
    note_run_inputs(element, inherited, set_filter, index, plan);
    plan.claims.refuse_claims_on_inputs();
    read_element(parent, element, 0, {index, output_root, set_filter, builders, plan});
}

void bake_texture_tree(const std::string& textures_root, const std::string& set_definition_path,
                       const std::string& output_root, const std::string& set_filter, const SetBuilders& builders) {
    std::string text;
    ost::XMLDocument document;
    const bool read = read_whole_file(set_definition_path, text);
    bool parsed = false;
    try {
        parsed = read && document.parse_from_string(text);
    } catch (const std::runtime_error& error) {
        // The reader knows the text only as "#internal_file": the file is named here.
        throw std::runtime_error("Failure reading texture tree definition " + set_definition_path + ": " + error.what());
    }
    if (!parsed) {
        // A text parse answers false for an empty text and for an entity it does not know.
        const std::string cause = !read ? "" : text.empty() ? ": the file is empty" : ": it holds an unknown entity reference";
        throw std::runtime_error("Failure reading texture tree definition " + set_definition_path + cause);
    }
    RunPlan plan;
    plan.claims.add_input(set_definition_path);
    for (const std::string& included : document.included_files()) plan.claims.add_input(os_path_of_included(included));
    plan_run(document.root(), OutputSettings(), output_root, set_filter, set_definition_path, plan);
    TextureIndex index(textures_root);
    // As a bundle is never packed into itself: no run takes the images it writes for
    // sources (a DDS file would even win over the texture it was made of).
    index.leave_out(plan.written);
    note_run_inputs(document.root(), OutputSettings(), set_filter, index, plan);
    plan.claims.refuse_claims_on_inputs();
    read_element(SetSettings(), document.root(), 0, {index, output_root, set_filter, builders, plan});
}
