#pragma once

#include <functional>
#include <string>

#include "ostrelx/atlas/output_claims.h"
#include "ostrelx/atlas/set_settings.h"
#include "ostrelx/atlas/texture_index.h"

namespace ost {
class XMLNode;
}

// What becomes of each set the walk reaches, called the moment the set has been read:
// a fixed atlas, an atlas that may be split over several, and a texture set. Each is
// given the set's settings, the output root, and the set's share of the run's output
// claims, through which it claims every file before it writes it.
struct SetBuilders {
    using Builder =
        std::function<void(const SetSettings& set, const std::string& output_root, const SetOutputs& outputs)>;
    Builder build_atlas;
    Builder build_split_atlases;
    Builder write_texture_set;
};

// The largest atlas side a set definition may ask for, and the largest padding and
// forced texture side: beyond them an atlas could not be allocated, and sizes plus
// padding would no longer fit the packer's integers.
inline constexpr std::int32_t largest_atlas_side = 16384;
inline constexpr std::int32_t largest_forced_side = 65536;

// Reads the set-definition file and builds every atlas and texture set in it, in
// document order, with textures found under `textures_root` (and the roots the sets
// name relative to it). Atlases and texture sets whose path does not begin with
// `set_filter` are skipped. Raises std::runtime_error "Failure reading texture tree
// definition <path>" when the file cannot be read or parsed, and passes on every
// error of the walk; sets built before an error keep their output.
//
// Before anything is built, the sets are gone through as the walk will go: two sets
// that would write one file (an image, a mapping file, a bitmap), or one that would
// write a file where another needs a folder, are refused, naming both sets and where
// they stand. Only two extra bitmaps that are one file are not: the first set whose
// atlas writes its bitmap there keeps the file, and the other atlas is built without
// its bitmap, with an error. What only building tells (a split atlas's further
// atlases, autofilled images) is claimed while building, before it is written. The
// files the run reads are recorded before anything is written, too: the set
// definition, every file it includes, and each texture (and autofill positions file)
// that a set the run builds reads, found as the walk will find it. An output that is
// one of them is refused: before anything is written when the set definition tells
// the output, else when it is claimed.
//
// The texture index never takes what the run writes for a source: the images and
// bitmaps that every set of the definition writes (the filter aside), the folders of
// its split atlases, and the output root and the -b folder where they lie below a
// textures root. A textures root that is the output root or the -b folder is indexed
// without those files, and so is a set's folder that holds the set's own sources.
void bake_texture_tree(const std::string& textures_root, const std::string& set_definition_path,
                       const std::string& output_root, const std::string& set_filter, const SetBuilders& builders);

// Reads one element of the set definition with the settings of its parent, and
// everything below it: a group passes its settings on to its element children, an
// "atlas" or "texture_set" element reads its children as texture references and is
// built at once. The index's roots are as before when it returns. Names, counts and
// sizes are checked before they reach the disk or an allocation: a set name may not
// step out of its folder, a texture-set image may only be renamed to a plain file
// name, and drop_mips, nr_mips, paddings, forced sizes and atlas sizes must lie in
// their ranges. Elements nested more than 256 deep raise an error. The sets below
// `element` are gone through first and claim their files as with bake_texture_tree.
void read_set_definition(const SetSettings& parent, const ost::XMLNode& element, TextureIndex& index,
                         const std::string& output_root, const std::string& set_filter, const SetBuilders& builders);
