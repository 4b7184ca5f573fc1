#pragma once

#include <string>

#include "ostrelx/atlas/output_claims.h"
#include "ostrelx/atlas/set_settings.h"

// Building the atlases of one set and baking them under `output_root`. Both read the
// set's settings only; progress goes to the verbose stream, textures that could not
// be placed to the error stream. Errors of packing, baking and writing pass through
// as std::runtime_error and end the set's build; atlases baked before stay on disk.
// The files of each atlas are claimed through `outputs` just before it is baked, so
// an atlas whose file another set of the run writes is refused before it replaces
// anything. An extra bitmap that another set writes is not: the atlas is baked
// without it, and the error stream says so, naming both sets and the file.
//
// The atlas is (width >> drop_mips) x (height >> drop_mips); a drop_mips that leaves
// no texel, or is negative, raises "Invalid drop_mips <n> for atlas <path>".

// One atlas named by the set's path: the placements in the set's order, each at the
// first free texel position (whatever insertion strategy or packing order the set
// names). A negative padding takes the set's default (and no less than 0). At the
// first texture that fits nowhere, "Insert of <name> in atlas <path> failed, packing
// aborted" goes to the error stream and what was placed until then is baked.
void build_atlas(const SetSettings& set, const std::string& output_root, const SetOutputs& outputs);

// As many atlases as the set's textures need, named <path>/atlas0, atlas1, ...: each
// is packed with the set's packing order, insertion strategy and minimum usage, and
// while it cannot hold its list, the set's removal strategies move one texture at a
// time on to the next atlas. Textures tiled both ways go to the texture set
// <path>/uv_tiling. Placements are copied; a negative padding takes the set's default
// (no less than 0).
//
// Raises "Furthest specified as removal strategy, but no position data is present",
// "Unrecognized removal strategy", "No precooking set but packing order is set to by
// precooking order", and "Failed to bake all textures that were supplied; only baked
// <b> of <n>", the last also when textures remain that fit into no atlas even on their
// own: each of those is first named on the error stream as with build_atlas.
void build_split_atlases(const SetSettings& set, const std::string& output_root, const SetOutputs& outputs);
