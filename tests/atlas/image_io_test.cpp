/*
 * Tests image saving and loading: save_image over every texel and file format pair, the errors it
 * raises, its behaviour when the disk fills, and load_image and read_image_properties on files
 * written here, by the nv command-line tools and by FreeImage. Each test writes into its own
 * temporary folder and reads the captured program streams for the messages the code prints.
 * loaded_chain is the common way back in: it fails the test unless a file loads as a non-cube
 * image. The last test crafts PNG and BMP headers by hand, using the checksum and byte-order
 * helpers defined just above it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "bitmap_test_support.h"
#include "error_text.h"
#include "ostrelx/atlas/image_reader.h"
#include "ostrelx/atlas/image_writer.h"
#include "ostrelx/atlas/mip_levels.h"
#include "ostrelx/atlas/program_streams.h"
#include "ostrelx/image/image_parsers.h"
#include "ostrelx/utility/flavor.h"
#include "real_images_support.h"
#include "support/cli_harness.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace {

using Texel = std::array<std::uint8_t, 4>;

// Names are sorted so results do not depend on directory order; an empty result shows a failed
// save left nothing behind.
std::vector<std::string> files_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

MipChain loaded_chain(const std::string& path) {
    MipChain chain;
    // Starts as true so the check below proves load_image cleared the flag rather than left it
    // untouched.
    bool is_cube = true;
    EXPECT_TRUE(load_image(path, chain, is_cube, false)) << path;
    EXPECT_FALSE(is_cube);
    return chain;
}

class ImageIO : public ::testing::Test {
protected:
    // Captures the program's error, verbose, debug and statistics streams for the tests to read.
    CapturedProgramStreams streams_;
    test_support::TempDir folder_;
    std::string path(const std::string& name) const { return (folder_ / name).string(); }
};

TEST_F(ImageIO, BumpFormatsMoveChannelsInPlaceAndDxt1HandsOnOpaqueTexels) {
    const auto source = [](int, int) { return Texel{50, 100, 200, 7}; };
    MipChain bump = chain_from(make_bitmap(4, 4, source));
    // save_image rewrites the chain's texels in place before writing, so the bitmap can be
    // inspected afterwards.
    ASSERT_TRUE(save_image(bump, AF_BUMP_DXT5, DDS, path("bump.dds")));
    // Source texel is blue 50, green 100, red 200, alpha 7; for bump DXT5 the red 200 lands in
    // alpha, red and blue become 0, green stays 100.
    EXPECT_EQ(texel_of(bump[0], 1, 2), (Texel{0, 100, 0, 200}));
    EXPECT_NE(streams_.verbose.str().find("r->a, r->0 and b->0"), std::string::npos);

    MipChain a8l8 = chain_from(make_bitmap(4, 4, source));
    ASSERT_TRUE(save_image(a8l8, AF_BUMP_A8L8, DDS, path("a8l8.dds")));
    // For A8L8 the same texel becomes blue 0, green 0, red 100, alpha 200: green moves to red and
    // red to alpha.
    EXPECT_EQ(texel_of(a8l8[0], 3, 3), (Texel{0, 0, 100, 200}));

    MipChain dxt1 = chain_from(make_bitmap(4, 4, source));
    ASSERT_TRUE(save_image(dxt1, AF_DXT1, DDS, path("dxt1.dds")));
    // The in-memory alpha of 7 is untouched by a DXT1 save, but reading the file back gives 255.
    EXPECT_EQ(texel_of(dxt1[0], 0, 0)[3], 7);
    MipChain read_back = loaded_chain(path("dxt1.dds"));
    EXPECT_EQ(texel_of(read_back[0], 0, 0)[3], 255);
    // One star for the header and one for each of the three levels.
    EXPECT_NE(streams_.debug.str().find("Compressing using libsquish... **** done."), std::string::npos);
    EXPECT_NE(streams_.verbose.str().find("Using libsquish for DXT compression\n"), std::string::npos);
}

TEST_F(ImageIO, WrongCombinationsRaiseAndLeaveNoFileBehind) {
    MipChain chain = chain_from(make_bitmap(4, 4, [](int, int) { return Texel{1, 2, 3, 4}; }));
    EXPECT_EQ(error_of([&] { save_image(chain, AF_DXT5, BMP, path("a.bmp")); }),
              "Invalid combination of file format and texel format specified");
    EXPECT_EQ(error_of([&] { save_image(chain, AF_A8R8G8B8, TextureFileFormat(7), path("a.x")); }),
              "Unhandled image format");
    EXPECT_EQ(error_of([&] { save_image(chain, AtlasFormat(9), DDS, path("a.dds")); }),
              "Unhandled texture format in save of texture");
    const std::string unwritable = path("missing/a.dds");
    EXPECT_EQ(error_of([&] { save_image(chain, AF_DXT5, DDS, unwritable); }),
              "Error saving image to file " + unwritable + ": No such file or directory");
    MipChain empty;
    EXPECT_EQ(error_of([&] { save_image(empty, AF_A8R8G8B8, PNG, path("a.png")); }), "Zero-size mipchain");
    // None of the failed saves above, including the one into a missing folder, left a file in the
    // folder.
    EXPECT_TRUE(files_in(folder_.path()).empty());
}

TEST_F(ImageIO, FreeImageFormatsWriteLevelZeroOnly) {
    const auto source = [](int x, int y) { return Texel{std::uint8_t(x * 30), std::uint8_t(y * 30), 77, 200}; };
    for (TextureFileFormat format : {PNG, TGA, BMP}) {
        MipChain chain = chain_from(make_bitmap(8, 4, source));
        const std::string file = path("level0." + texture_file_extension(format));
        ASSERT_TRUE(save_image(chain, AF_A8R8G8B8, format, file));
        MipChain read_back = loaded_chain(file);
        ASSERT_EQ(read_back.size(), 1u);
        // BMP is compared on its three colour channels only, the other formats on all four; each
        // must match exactly.
        EXPECT_EQ(rmse(read_back[0], chain[0], format == BMP ? 3 : 4), 0.0) << file;
    }
    // A failed save keeps what was there before.
    MipChain chain = chain_from(make_bitmap(8, 4, source));
    // For these formats a write failure comes back as a false result instead of an exception.
    EXPECT_FALSE(save_image(chain, AF_A8R8G8B8, PNG, path("missing/x.png")));
}

// A disk that fills up during the write: every format reports the failure, the
// image written before stays byte for byte and nothing is left beside it.
TEST_F(ImageIO, AWriteTheDiskRefusesLeavesThePreviousImage) {
    const auto source = [](int x, int y) { return Texel{std::uint8_t(x * 7), std::uint8_t(y * 3), std::uint8_t(x ^ y), 255}; };
    for (TextureFileFormat format : {PNG, TGA, BMP, DDS}) {
        const std::string name = "atlas." + texture_file_extension(format);
        const AtlasFormat texels = format == DDS ? AF_DXT5 : AF_A8R8G8B8;
        MipChain first = chain_from(make_bitmap(64, 64, source));
        ASSERT_TRUE(save_image(first, texels, format, path(name)));
        const std::string previous = folder_.read_file(name);

        MipChain second = chain_from(make_bitmap(64, 64, [](int, int) { return Texel{9, 9, 9, 9}; }));
        bool saved = true;
        {
            // The limit is half the earlier file's size, so writing the second image of the same
            // size must hit it part way.
            const test_support::FileSizeLimit disk_room(previous.size() / 2);
            // DDS reports the refused write by raising; the other formats report it through the
            // written flag.
            if (format == DDS) {
                EXPECT_EQ(error_of([&] { save_image(second, texels, format, path(name)); }),
                          "Error saving image to file " + path(name) + ": File too large");
                saved = false;
            } else {
                saved = save_image(second, texels, format, path(name)).written;
            }
        }
        EXPECT_FALSE(saved) << name;
        // The earlier image is still there byte for byte, and the count below shows no partial
        // file was left beside it.
        EXPECT_TRUE(folder_.read_file(name) == previous) << name;
        EXPECT_EQ(files_in(folder_.path()).size(), 1u) << name;
        std::filesystem::remove(path(name));
    }
}

// Every DDS kind we write is read by the engine's parser, by nvddsinfo and
// nvdecompress, and by our own reader, with every level. Texels come back exactly for
// the uncompressed formats and within an RMSE of 8 levels for the block formats (a
// real texture with sharp edges; DXT1 compared in colour only, as it keeps no alpha).
// nvdecompress decodes no luminance files (its output is black), so A8L8 texels are
// compared with the bytes the file stores.
TEST_F(ImageIO, WrittenDdsFilesAreReadByTheEngineTheCheckersAndTheReader) {
    struct Case {
        AtlasFormat format;
        ost::TexelFormat parsed;
        double worst_rmse;
        int channels;
    };
    const Case cases[] = {{AF_DXT1, ost::TF_DXT1, 8, 3}, {AF_DXT3, ost::TF_DXT3, 8, 4}, {AF_DXT5, ost::TF_DXT5, 8, 4},
                          {AF_A8R8G8B8, ost::TF_A8R8G8B8, 0, 4}, {AF_A8L8, ost::TF_A8L8, 0, 4}};
    const std::string png = copy_chromium_texture(folder_.path(), "hero.png");
    for (const Case& c : cases) {
        // Level 0 comes from the PNG; generate_mip_levels then fills the placeholder levels, seven
        // in all for 64 x 64 (64 down to 1).
        MipChain chain = chain_from(std::move(loaded_chain(png)[0]));
        generate_mip_levels(chain, BOX);
        // The numeric format value keeps the file name of each case distinct.
        const std::string dds = path("hero_" + std::to_string(c.format) + ".dds");
        ASSERT_TRUE(save_image(chain, c.format, DDS, dds));

        ost::DDSImageParser parser(dds);
        // Hands the parser a file system over this one file, which it opens through before the
        // header is checked.
        MemoryFileSystem file_system("image_memory", dds);
        parser.set_file_system(&file_system);
        parser.open();
        EXPECT_EQ(parser.description(), (ost::ImageDescription{c.parsed, 64, 64}));
        EXPECT_EQ(parser.mip_count(), 7u);

        const auto info = test_support::run_program("/usr/bin/nvddsinfo", {dds});
        EXPECT_EQ(info.exit_code, 0) << info.standard_output << info.standard_error;
        EXPECT_NE(info.standard_output.find("Mipmap count: 7"), std::string::npos);
        // nvdecompress writes a TGA beside the DDS, with the same name and the extension swapped,
        // as built below.
        const auto decompressed = test_support::run_program("/usr/bin/nvdecompress", {dds});
        ASSERT_EQ(decompressed.exit_code, 0) << decompressed.standard_output;
        const std::string tga = dds.substr(0, dds.size() - 3) + "tga";

        MipChain read_back = loaded_chain(dds);
        ASSERT_EQ(read_back.size(), 7u);
        EXPECT_EQ(bitmap_width(read_back[6]), 1);
        if (c.format != AF_A8L8) {
            // The checker's decoded TGA and our own reader must both stay within the case's RMSE
            // over its channel count.
            EXPECT_LE(rmse(load_with_freeimage(tga), chain[0], c.channels), c.worst_rmse) << dds;
            EXPECT_LE(rmse(read_back[0], chain[0], c.channels), c.worst_rmse) << dds;
            continue;
        }
        // Luminance is the red channel, alpha stays.
        std::vector<std::uint8_t> stored(64 * 64 * 2);
        // Asks the parser for the raw A8L8 level: two bytes per texel, luminance then alpha.
        parser.produce(stored, {}, {ost::TF_A8L8, 64, 64});
        const Bitmap expected = make_bitmap(64, 64, [&](int x, int y) {
            const std::uint8_t* texel = bitmap_texel(chain[0], x, y);
            return Texel{texel[2], texel[2], texel[2], texel[3]};
        });
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                // Row y of the file is row 63 - y of the bitmap, since the bitmap is stored
                // bottom-up; byte 0 must equal the source red, byte 1 its alpha.
                const std::uint8_t* in = bitmap_texel(chain[0], x, 63 - y);  // the file is top-down
                ASSERT_EQ(stored[2 * (64 * y + x)], in[2]);
                ASSERT_EQ(stored[2 * (64 * y + x) + 1], in[3]);
            }
        // Our reader must give back luminance in all three colour channels with the alpha
        // unchanged, exactly.
        EXPECT_EQ(rmse(read_back[0], expected), 0.0);
    }
}

TEST_F(ImageIO, RealFilesLoadWithTheirStoredLevels) {
    const std::string png = copy_chromium_texture(folder_.path(), "enemy00.png");
    MipChain source = loaded_chain(png);
    ASSERT_EQ(source.size(), 1u);
    // nvcompress spends less care on the colour of transparent texels, so its files
    // stray further from the source: RMSE up to 16 levels.
    const struct {
        std::vector<std::string> options;
        std::size_t levels;
        double worst_rmse;
    } cases[] = {{{"-bc1"}, 7, 16}, {{"-bc3"}, 7, 16}, {{"-rgb"}, 7, 0}, {{"-bc3", "-nomips"}, 1, 16}};
    for (const auto& c : cases) {
        // Level count and first option make each case's file name distinct, for example
        // enemy00_7-bc1.dds.
        const std::string dds = path("enemy00_" + std::to_string(c.levels) + c.options[0] + ".dds");
        nvcompress(c.options, png, dds);
        MipChain chain = loaded_chain(dds);
        ASSERT_EQ(chain.size(), c.levels) << dds;
        // Each stored level halves the width: 64, 32, 16 and so on down to 1 for seven levels.
        for (std::size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(bitmap_width(chain[i]), 64 >> i);
        // DXT1 stores no alpha worth comparing: colours only.
        EXPECT_LE(rmse(chain[0], source[0], c.options[0] == "-bc1" ? 3 : 4), c.worst_rmse) << dds;
        ImageProperties properties;
        ASSERT_TRUE(read_image_properties(dds, properties));
        EXPECT_EQ(properties.width, 64);
        EXPECT_FALSE(properties.is_cube);
    }

    // Targa files that FreeImage writes, 24 and 32 bits, come in as 32-bit bitmaps.
    for (int bits : {24, 32}) {
        const std::string tga = path("enemy00_" + std::to_string(bits) + ".tga");
        const Bitmap converted(bits == 24 ? FreeImage_ConvertTo24Bits(source[0].get())
                                          : FreeImage_ConvertTo32Bits(source[0].get()));
        ASSERT_TRUE(FreeImage_Save(FIF_TARGA, converted.get(), tga.c_str(), 0));
        MipChain chain = loaded_chain(tga);
        // A 24-bit Targa still loads as a 32-bit bitmap, and its colours must match the source
        // exactly.
        EXPECT_EQ(FreeImage_GetBPP(chain[0].get()), 32u);
        EXPECT_EQ(rmse(chain[0], source[0], 3), 0.0);
        ImageProperties properties;
        ASSERT_TRUE(read_image_properties(tga, properties));
        EXPECT_EQ(properties.width, 64);
        EXPECT_EQ(properties.height, 64);
    }
}

TEST_F(ImageIO, CubeMapsAreRecognisedAndNotDecoded) {
    // nvassemble writes output.dds in the folder it runs in.
    std::vector<std::string> arguments{"-cube"};
    // Six copies of one texture serve as the six faces of the cube map.
    for (int face = 0; face < 6; ++face) {
        const std::string png = path("face" + std::to_string(face) + ".png");
        std::filesystem::copy_file(chromium_texture_folder() / "hero.png", png);
        arguments.push_back(png);
    }
    test_support::RunOptions options;
    options.working_directory = folder_.path();
    const auto assembled = test_support::run_program("/usr/bin/nvassemble", arguments, options);
    std::filesystem::rename(path("output.dds"), path("cube.dds"));
    ASSERT_EQ(assembled.exit_code, 0) << assembled.standard_output << assembled.standard_error;
    MipChain chain;
    bool is_cube = false;
    // A cube file loads successfully and is flagged, but no levels are decoded, so the chain stays
    // empty.
    EXPECT_TRUE(load_image(path("cube.dds"), chain, is_cube, false));
    EXPECT_TRUE(is_cube);
    EXPECT_TRUE(chain.empty());
    ImageProperties properties;
    ASSERT_TRUE(read_image_properties(path("cube.dds"), properties));
    EXPECT_EQ(properties.width, 64);
    EXPECT_TRUE(properties.is_cube);
}

TEST_F(ImageIO, FilesThatCannotBeReadGiveTheReadersAnswer) {
    MipChain chain;
    bool is_cube = false;
    // An upper-case extension, a mixed-case one and none at all are refused the same way, naming
    // the file.
    for (const char* name : {"photo.JPG", "photo.Png", "abc"})
        EXPECT_EQ(error_of([&] { load_image(name, chain, is_cube, true); }), std::string("Unhandled image format for ") + name);
    // The program's line, and the reason in the words of whoever refused the file.
    const auto refusal_of = [](const std::string& file) {
        ImageProperties properties;
        try {
            read_image_properties(file, properties);
        } catch (const UnreadableImage& error) {
            // Joins the program's own line with the reason held by the exception, so both can be
            // checked at once.
            return std::string(error.what()) + "\n" + error.reason();
        }
        return std::string("no refusal");
    };
    const ost::ScopedFlavor flavor(ost::Flavor::quiltmake);
    const std::string missing = path("missing.tga");
    // Only the start is fixed; what follows the parenthesis is not checked.
    EXPECT_TRUE(refusal_of(missing).starts_with("Failure opening " + missing +
                                                " to read image properties\n[File] Cannot open " + missing + " ("))
        << refusal_of(missing);
    const std::string truncated = path("truncated.tga");
    // Ten bytes fall short of a TARGA header, so the header read fails with the reader's own
    // message.
    folder_.write_file("truncated.tga", std::string(10, '\2'));
    EXPECT_EQ(refusal_of(truncated),
              "Failure opening " + truncated + " to read image properties\n" + truncated + ": Truncated TARGA header");

    const std::string png = copy_chromium_texture(folder_.path(), "hero.png");
    nvcompress({"-bc3"}, png, path("whole.dds"));
    const std::string whole = folder_.read_file("whole.dds");
    // Dropping one byte of a valid DDS is enough for load_image to return false instead of
    // raising, as it also does for the missing files below.
    folder_.write_file("cut.dds", whole.substr(0, whole.size() - 1));
    EXPECT_FALSE(load_image(path("cut.dds"), chain, is_cube, false));
    EXPECT_FALSE(load_image(path("missing.dds"), chain, is_cube, false));
    EXPECT_FALSE(load_image(path("missing.png"), chain, is_cube, false));
}

// The check sum that closes each PNG chunk, over its type and data.
std::uint32_t png_chunk_crc(std::string_view bytes) {
    // Bitwise CRC-32 as PNG uses it: the register starts at all ones and is inverted at the end.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        crc ^= static_cast<std::uint8_t>(byte);
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only on a set bit.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_big_endian(std::string& bytes, std::size_t at, std::uint32_t value) {
    // Most significant byte first: 30000 is 0x00007530 and is written as 00 00 75 30.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

void put_little_endian(std::string& bytes, std::size_t at, std::uint32_t value) {
    // Least significant byte first, as the BMP header stores its fields.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

TEST_F(ImageIO, PropertiesComeFromHeadersOfFilesThatHoldTheirImage) {
    const Bitmap image = make_bitmap(4, 4, [](int x, int y) { return Texel{std::uint8_t(x), std::uint8_t(y), 9, 255}; });
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, image.get(), path("whole.png").c_str(), 0));
    ASSERT_TRUE(FreeImage_Save(FIF_BMP, image.get(), path("whole.bmp").c_str(), 0));
    const std::string png = folder_.read_file("whole.png"), bmp = folder_.read_file("whole.bmp");
    // A PNG header that claims 30000 x 30000 texels, with its check sum mended.
    std::string huge_png = png;
    // The IHDR width and height sit at offsets 16 and 20, after the 8-byte signature and the
    // chunk's length and type.
    put_big_endian(huge_png, 16, 30000);
    put_big_endian(huge_png, 20, 30000);
    // The checksum covers the chunk type and its 13 data bytes (offsets 12 to 28) and is stored at
    // 29, so only the size claim makes the file unreadable.
    put_big_endian(huge_png, 29, png_chunk_crc(std::string_view(huge_png).substr(12, 17)));
    std::string huge_bmp = bmp;
    // Width and height of the BMP info header sit at offsets 18 and 22.
    put_little_endian(huge_bmp, 18, 16384);
    put_little_endian(huge_bmp, 22, 16384);
    const struct {
        const char* name;
        std::string bytes;
        bool readable;
    } cases[] = {
        {"a.png", png, true},
        {"a.bmp", bmp, true},
        {"cut.png", png.substr(0, png.size() - 12), false},
        {"cut.bmp", bmp.substr(0, bmp.size() - 4), false},
        {"huge.png", huge_png, false},
        {"huge.bmp", huge_bmp, false},
        {"no_image.bmp", "BM", false},
    };
    for (const auto& c : cases) {
        folder_.write_file(c.name, c.bytes);
        ImageProperties properties;
        EXPECT_EQ(read_image_properties(path(c.name), properties), c.readable) << c.name;
        if (c.readable) {
            // Packs both sizes into one number: a 4 x 4 image gives 4 * 100 + 4 = 404.
            EXPECT_EQ(properties.width * 100 + properties.height, 404) << c.name;
        }
    }
}

}  // namespace
