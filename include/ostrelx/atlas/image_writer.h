#pragma once

#include "ostrelx/atlas/replace_file.h"
#include <cstdint>
#include <string>

#include "ostrelx/atlas/bitmap.h"
#include "ostrelx/atlas/vocabulary.h"
#include "ostrelx/image/dxt_library.h"

// Writes a mip chain of 32-bit bitmaps to disk: DDS through the DXT library (DXT1,
// DXT3, DXT5, 32-bit ARGB or A8L8, every level), TGA, PNG and BMP through FreeImage
// (level 0 only, ARGB only). Bump formats move channels around in place first.
// The file appears whole or not at all: it is written beside its place and renamed
// over it once complete.
//
// Answers not written when FreeImage could not save or the disk refused the file (with
// the cause it gave); raises std::runtime_error with the writer's messages otherwise.
FileWritten save_image(MipChain& chain, AtlasFormat texel_format, TextureFileFormat file_format, const std::string& path);

// For a DXT5 bump map: alpha takes red, red and blue become 0.
void swizzle_bump_dxt5(MipChain& chain);
// For an A8L8 bump map: alpha takes red, red takes green, green and blue become 0.
void swizzle_bump_a8l8(MipChain& chain);
// Exchanges the rows of a level top for bottom.
void flip_rows(NvdxtImage& image);

// Hands the DXT library's output to the std::ostream behind `user` and writes a
// progress star to the debug stream; 0 while the stream is good, -1 once it failed.
std::int32_t dds_write_callback(const void* data, std::uint32_t byte_count, std::int32_t unused, void* user);
