#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ostrelx/atlas/intersection_tree.h"
#include "ostrelx/atlas/output_claims.h"
#include "ostrelx/atlas/set_settings.h"

// Writes "tdb_atlas_set.xml" for a baked atlas: where each placed texture sits in
// texture coordinates of the (shrunk) atlas and how it was prepared. Quoted names are
// XML-escaped. The file is written whole or not at all; on failure the cause goes to
// the error stream as "Failure writing <path>" and false is returned.
bool write_atlas_mapping(const IntersectionTree& tree, const std::string& path, const std::string& name,
                         const std::string& category, bool allow_autoload);

// The name of the image that a texture set writes for a texture, without its folder
// and extension: the entry's rename_to, else the texture's name. Everything that names
// a texture set's image (the writer, the checks and claims before a run, the index's
// list of what the run writes) takes it from here.
std::string texture_set_image_name(const std::string& texture_name, const std::string& rename_to);

// One image a texture set writes: the texture, the name of its image file (without
// the extension), where the set definition asks for it ("" when not known), and what
// else reaches the image or its line in the file: the size the image gets (entry_size;
// -1 while the texture's own size is not known), the mip filter and the category.
struct TextureSetImage {
    std::string texture;
    std::string image;
    std::string place;
    std::int32_t width = -1;
    std::int32_t height = -1;
    std::int32_t mip_filter = -1;
    std::string category;
};

// Raises std::runtime_error naming both textures when two images of one texture set
// are one file holding different texels: the same name, or names that differ only in
// case, which a disk that ignores case (and the engine's paths) takes for one. A
// texture listed twice alike gives one image, written once.
void check_image_names(const std::vector<TextureSetImage>& images, const std::string& set_path);

// Writes a texture set: every placement as an image of its own in the folder of the
// set's path under `output_root`, and the folder's "tdb_texture_set.xml" (written whole
// or not at all; a failure is reported on the error stream) once every image of the set
// was written. Placements that give one image write it once, and the file lists it
// once, with the line of the first of them. Two placements written as one image with
// different texels are refused (check_image_names), and so is a file that another set
// of the run writes (claimed through `outputs`), before anything is written. Errors loading or saving a texture
// pass through and leave no texture-set file.
void write_texture_set(const SetSettings& set, const std::string& output_root, const SetOutputs& outputs);
