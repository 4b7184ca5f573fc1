// A set definition as quiltmake reads it, walked over a small textures tree with
// builders that only look at what they are given. Any bytes must end in a clean error
// or a walk whose sets all stay inside the output folder, whose placements all name an
// indexed texture and whose sizes lie in their checked ranges: never a crash, a hang or
// a read past the input.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "ostrelx/atlas/bitmap.h"
#include "ostrelx/atlas/image_writer.h"
#include "ostrelx/atlas/program_streams.h"
#include "ostrelx/atlas/set_definition_reader.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/xml.h"

namespace {

const std::filesystem::path& textures_root() {
    static const std::filesystem::path root = fuzz::scratch_folder() / "tex";
    return root;
}

void write_texture(const std::filesystem::path& relative, int width, int height) {
    const std::filesystem::path path = textures_root() / relative;
    std::filesystem::create_directories(path.parent_path());
    MipChain chain;
    chain.push_back(allocate_bitmap(width, height));
    const TextureFileFormat format = path.extension() == ".dds" ? DDS : PNG;
    if (!save_image(chain, AF_A8R8G8B8, format, path.string())) fuzz::fail("cannot write the fuzzer's textures");
}

// The set's path must never climb out of the output folder.
void check_set(const SetSettings& set, const std::string&, const SetOutputs&) {
    if (set.path == ".." || set.path.starts_with("../") || set.path.ends_with("/..") ||
        set.path.find("/../") != std::string::npos || set.path.starts_with("/"))
        fuzz::fail("a set path leaves the output folder: " + set.path);
    if (set.drop_mips < 0 || set.drop_mips > 30 || set.nr_mips < 0) fuzz::fail("an unchecked count reached a builder");
    if (set.pad_texels_u < 0 || set.pad_texels_v < 0) fuzz::fail("a negative set padding reached a builder");
    // A texture's own negative padding stands for the set's.
    for (const Placement& placement : set.placements) {
        if (!placement.texture) fuzz::fail("a placement without a texture reached a builder");
        if (placement.pad_u > largest_atlas_side || placement.pad_v > largest_atlas_side ||
            placement.forced_width > largest_forced_side || placement.forced_height > largest_forced_side)
            fuzz::fail("an unchecked size reached a builder");
    }
}

CapturedProgramStreams* streams = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ost::set_flavor(ost::Flavor::quiltmake);
    ost::xml_process_includes = false;
    write_texture("walls/wall_a.png", 8, 4);
    write_texture("walls/wall_a.dds", 4, 4);
    write_texture("floor.png", 2, 2);
    write_texture("sub/sky_xy_a.png", 4, 4);
    streams = new CapturedProgramStreams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path definition = fuzz::scratch_folder() / "defs.xml";
    fuzz::write_bytes(definition, fuzz::input(data, size));
    const SetBuilders builders{check_set, check_set, check_set};
    try {
        bake_texture_tree(textures_root().string() + "/", definition.string(), "out/", "", builders);
    } catch (const std::runtime_error&) {
        // A parse error, an unknown word, a missing texture or a value out of range.
    }
    for (std::ostringstream* stream : {&streams->debug, &streams->verbose, &streams->warning, &streams->error,
                                       &streams->statistics})
        stream->str("");
    return 0;
}
