#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "ostrelx/hostsdk/scene.h"

// Scene fixtures: small text files that describe a host scene line by line.
//
//   meshwright-scene 1                  first line, the format and its version
//   file <path>                         the host's current scene file name
//   unit <type>                         master unit, 0 inches ... 5 m, 6 km
//   time <start> <end>                  scene range in ticks (4800 a second)
//   material <name>                     a top-level material (before the first node)
//   submaterial <parent> <name>         a sub-material of an earlier material
//   node <name> [parent <name>]         a node; the lines below describe it
//     transform <12 numbers>            world matrix at time 0, rows 0..3
//     position <x y z>                  only the translation of that matrix
//     offset <px py pz> [<qx qy qz qw> [<sx sy sz>]]   object offset
//     flags <word>...                   selected hidden no_shadows second_property
//                                       no_control (no IGame control)
//     material <name>                   the node's material, declared earlier
//     modifier skin|other [off]         a modifier on the node's stack
//     object mesh|helper|bone|light|camera|ik|<code>   the node's object
//     key position <tick> <x y z>       a sampled key of the node's position
//     key rotation <tick> <x y z w>     a sampled key of its rotation, a host quaternion
//     repeat position|rotation <before> <after>   out-of-range types of that controller
//     lookat [<target>...] [up <node>] [axes <a> <flip a> <b> <flip b> <c>]
//                                       its rotation follows a look-at constraint
//   and for an ik object:
//     chain <bone>... [target <node>] [use_target 0|1] [swivel <angle>]
//                                       its bones from the start of the chain; with a
//                                       target, use_target defaults to 1
//   and for a mesh object:
//     v <x y z>    n <x y z>    map <channel> <x y z>    alpha <a>    illum <a>
//     f <v0 v1 v2> [n <i j k>] [map <channel> <i j k>] [alpha <i j k>]
//                  [illum <i j k>] [s <smoothing group>] [m <material>]
//     skin [<type>]                     skinned with the host's Skin (1) or Physique (0)
//     weight <vertex> <bone node> <weight>
//     bone_tm <bone node> <12 numbers>  a bone's binding matrix
//     skin_tm <12 numbers>              the mesh's binding matrix
// '#' starts a comment line. Map channel 0 holds vertex colours. A face's triples
// are taken as given, so a fixture can also hold indices that are out of range.
namespace fixture {

// True when the text starts as a scene fixture does.
bool looks_like_fixture(std::string_view text);
// The same test on a file, reading no more of it than the test needs. Throws
// std::runtime_error when the file cannot be opened.
bool is_fixture_file(const std::filesystem::path& path);
// Throws std::runtime_error "<source>:<line>: <cause>" for a malformed fixture.
std::unique_ptr<hostsdk::Scene> read_scene(std::string_view text, std::string_view source_name);
std::unique_ptr<hostsdk::Scene> read_scene_file(const std::filesystem::path& path);

}  // namespace fixture
