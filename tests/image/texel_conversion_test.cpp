/*
 * Tests convert_texels and the texel format tables. Packed format pairs are checked against
 * expected bytes, unsupported formats against the wording of their error, and undersized buffers
 * against refusal. DXT1, DXT3 and DXT5 blocks are checked against hand-worked rows and, at many
 * image sizes, against libsquish's decoder. The helper convert sizes the destination with
 * texel_data_size and fills it with a canary byte, so output that a conversion leaves untouched
 * shows up in the result.
 */
#include <gtest/gtest.h>
#include <squish.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "ostrelx/image/texel_format.h"

namespace ost {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The default canary 0xCD makes skipped conversions visible: a case that expects only 0xCD bytes
// asserts that nothing was written.
Bytes convert(TexelFormat from, const Bytes& source, TexelFormat to, std::uint32_t width, std::uint32_t height,
              std::uint8_t canary = 0xCD) {
    Bytes destination(texel_data_size(to, width, height), canary);
    convert_texels(source, destination, {from, width, height}, {to, width, height}, width, height);
    return destination;
}

struct PackedCase {
    const char* name;
    TexelFormat from;
    Bytes source;
    TexelFormat to;
    Bytes expected;
};

TEST(TexelConversion, PackedPairsConvertAsTheTablesSay) {
    // 0x7BDE has a clear top bit and each 5-bit channel at 30, so opaque white does not reach 31.
    // For luminance 0xFF, 0xF7DE has red and blue at 30 and green at 62.
    const PackedCase cases[] = {
        {"argb to rgb drops alpha", TF_A8R8G8B8, {0x10, 0x20, 0x30, 0x40}, TF_R8G8B8, {0x10, 0x20, 0x30}},
        {"rgb to argb sets alpha to its top", TF_R8G8B8, {0x10, 0x20, 0x30}, TF_A8R8G8B8, {0x10, 0x20, 0x30, 0xFF}},
        {"565 white widens one below the top", TF_R5G6B5, {0xFF, 0xFF}, TF_A8R8G8B8, {254, 254, 254, 255}},
        {"opaque alpha ramps to 0 in one bit", TF_A8R8G8B8, {0xFF, 0xFF, 0xFF, 0xFF}, TF_A1R5G5B5, {0xDE, 0x7B}},
        {"4-bit levels widen exactly", TF_A4R4G4B4, {0xFF, 0xFF}, TF_A8R8G8B8, {255, 255, 255, 255}},
        {"luminance to alpha fills 255", TF_L8, {0x12, 0x34}, TF_A8, {255, 255}},
        {"colour to alpha fills 255", TF_R8G8B8, {1, 2, 3}, TF_A8, {255}},
        {"alpha to colour fills 0", TF_A8, {0x77}, TF_R5G6B5, {0, 0}},
        {"luminance to colour ramps each channel", TF_L8, {0xFF}, TF_R5G6B5, {0xDE, 0xF7}},
        {"palette source is not converted", TF_P8, {7}, TF_A8R8G8B8, {0xCD, 0xCD, 0xCD, 0xCD}},
        {"argb into a palette is not converted", TF_A8R8G8B8, {1, 2, 3, 4}, TF_P8, {0xCD}},
        {"DXT4 is not converted", TF_DXT4, Bytes(16, 0xFF), TF_A8R8G8B8, Bytes(64, 0xCD)},
        {"DXT1 into alpha colour is not converted", TF_DXT1, Bytes(8, 0xFF), TF_A8R8G8B8, Bytes(64, 0xCD)},
    };
    for (const PackedCase& c : cases) {
        // Taking the maximum with 1 keeps the division below from ever dividing by a zero byte
        // count.
        const std::uint32_t source_bytes = std::max<std::uint32_t>(1, texel_format_info(c.from).bytes);
        // Block formats are tested as one 4 x 4 block; every other format is one row as wide as
        // its source holds texels.
        const std::uint32_t width = texel_format_info(c.from).category == BLOCK
                                        ? 4
                                        : static_cast<std::uint32_t>(c.source.size() / source_bytes);
        const std::uint32_t height = texel_format_info(c.from).category == BLOCK ? 4 : 1;
        EXPECT_EQ(convert(c.from, c.source, c.to, width, height), c.expected) << c.name;
    }
}

TEST(TexelConversion, UnconvertibleFormatsRaiseNamingTheSideSourceFirst) {
    const Bytes texel(16, 0);
    Bytes out(16, 0);
    auto message = [&](TexelFormat from, TexelFormat to) {
        try {
            convert_texels(texel, out, {from, 1, 1}, {to, 1, 1}, 1, 1);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    // The source format is checked first, so a pair in which both sides are unsupported, as on the
    // next two lines, names the source.
    EXPECT_TRUE(message(TF_A8L8, TF_A8R8G8B8).ends_with(" category[sf] != NOT_IMPLEMENTED Source format for conversion not supported"));
    EXPECT_TRUE(message(TF_A8R8G8B8, TF_A8L8).ends_with(" category[df] != NOT_IMPLEMENTED Destination format for conversion not supported"));
    EXPECT_NE(message(TF_A8L8, TF_A32B32G32R32F).find("Source format"), std::string::npos);
    EXPECT_NE(message(TF_RESERVED_26, TF_R8G8B8).find("Source format"), std::string::npos);
    // Every call threw, so the output must stay all zero.
    EXPECT_EQ(out, Bytes(16, 0));
}

TEST(TexelConversion, BuffersTooSmallForTheTexelsAreRefused) {
    // DXT5 4 x 4 to A8R8G8B8 needs 64 destination bytes and 16 source bytes; 63 and 15 are each
    // one short.
    Bytes destination(63);
    EXPECT_THROW(convert_texels(Bytes(16), destination, {TF_DXT5, 4, 4}, {TF_A8R8G8B8, 4, 4}, 4, 4),
                 std::runtime_error);
    Bytes enough(64);
    EXPECT_THROW(convert_texels(Bytes(15), enough, {TF_DXT5, 4, 4}, {TF_A8R8G8B8, 4, 4}, 4, 4), std::runtime_error);
}

// One block repeated: index word E4 E4 E4 E4 puts index x at texel x of every row.
struct BlockCase {
    const char* name;
    TexelFormat format;
    Bytes block;
    // Expected texels (blue, green, red, alpha) of columns 0 to 3 of row 0.
    std::array<std::array<std::uint8_t, 4>, 4> row;
};

TEST(TexelConversion, DxtBlocksDecodeAsTheFormatsDefine) {
    // Colour endpoint 0 is 0x9012 and colour endpoint 1 is 0x706E. Since endpoint 0 is larger, the
    // block uses four colours. Each index byte 0xE4 gives texels 0 to 3 of a row the indices 0, 1,
    // 2 and 3.
    const Bytes colours_v1 = {0x12, 0x90, 0x6E, 0x70, 0xE4, 0xE4, 0xE4, 0xE4};
    auto with_alpha = [&](Bytes alpha) {
        alpha.insert(alpha.end(), colours_v1.begin(), colours_v1.end());
        return alpha;
    };
    // In eight-alpha mode the eight-alpha case's row-0 alphas are 255, 0, 6/7 of 255 (219) and 5/7
    // of 255 (182). With the endpoints reversed, 0 and 255 are followed by 1/5 and 2/5 of 255 (51
    // and 102). In DXT3, bytes 0xDC, 0xFE give nibbles C, D, E and F, each times 17: 204, 221, 238
    // and 255.
    const BlockCase cases[] = {
        {"DXT1 four colours", TF_DXT1, colours_v1,
         {{{148, 0, 148, 0}, {115, 12, 115, 0}, {137, 4, 137, 0}, {126, 8, 126, 0}}}},
        {"DXT1 endpoints", TF_DXT1, {0xFF, 0xFF, 0x00, 0x00, 0xE4, 0xE4, 0xE4, 0xE4},
         {{{254, 254, 254, 0}, {0, 0, 0, 0}, {170, 170, 170, 0}, {85, 85, 85, 0}}}},
        {"DXT1 three colours and black when c0 <= c1", TF_DXT1, {0xE7, 0x39, 0xEF, 0x7B, 0xE4, 0xE4, 0xE4, 0xE4},
         {{{57, 60, 57, 0}, {123, 125, 123, 0}, {90, 93, 90, 0}, {0, 0, 0, 0}}}},
        {"DXT5 eight alphas", TF_DXT5, with_alpha({0xFF, 0x00, 0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA}),
         {{{148, 0, 148, 255}, {115, 12, 115, 0}, {137, 4, 137, 219}, {126, 8, 126, 182}}}},
        {"DXT5 six alphas, 0 and the top", TF_DXT5, with_alpha({0x00, 0xFF, 0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA}),
         {{{148, 0, 148, 0}, {115, 12, 115, 255}, {137, 4, 137, 51}, {126, 8, 126, 102}}}},
        {"DXT3 explicit alphas", TF_DXT3, with_alpha({0xDC, 0xFE, 0xDC, 0xFE, 0xDC, 0xFE, 0xDC, 0xFE}),
         {{{148, 0, 148, 204}, {115, 12, 115, 221}, {137, 4, 137, 238}, {126, 8, 126, 255}}}},
    };
    for (const BlockCase& c : cases) {
        // DXT1 is decoded to X8R8G8B8, whose alpha the expected rows give as 0.
        const TexelFormat to = c.format == TF_DXT1 ? TF_X8R8G8B8 : TF_A8R8G8B8;
        // The canary is 0 here, matching the alpha that the DXT1 rows expect.
        const Bytes texels = convert(c.format, c.block, to, 4, 4, 0);
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(Bytes(texels.begin() + 4 * x, texels.begin() + 4 * x + 4),
                      Bytes(c.row[x].begin(), c.row[x].end()))
                << c.name << ", texel " << x;
    }
}

// Every size, whole blocks or not, decodes within one level of libsquish's decoder
// (the endpoints and interpolated colours round differently by at most one), and
// writes nothing outside the image.
TEST(TexelConversion, DxtDecodingMatchesLibsquishAtEverySize) {
    // The fixed seed makes the random blocks the same on every run.
    std::mt19937 random(1234);
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {2, 2}, {3, 5}, {4, 4}, {8, 2}, {2, 8}, {13, 7}, {16, 16}};
    const std::pair<TexelFormat, int> formats[] = {{TF_DXT1, squish::kDxt1}, {TF_DXT3, squish::kDxt3}, {TF_DXT5, squish::kDxt5}};
    for (auto [format, squish_flag] : formats) {
        for (auto [width, height] : sizes) {
            // libsquish decodes the same buffer as our decoder, so it holds the block data that
            // texel_data_size gives for this format and size.
            Bytes blocks(texel_data_size(format, width, height));
            for (auto& byte : blocks) byte = static_cast<std::uint8_t>(random());
            const TexelFormat to = format == TF_DXT1 ? TF_X8R8G8B8 : TF_A8R8G8B8;
            // Four canary bytes lie past the span handed to convert_texels; the check on the last
            // line of the loop shows that nothing was written beyond the image.
            Bytes ours(width * height * 4 + 4, 0xCD);
            convert_texels(blocks, std::span(ours).first(width * height * 4), {format, width, height},
                           {to, width, height}, width, height);
            Bytes theirs(width * height * 4);
            squish::DecompressImage(theirs.data(), int(width), int(height), blocks.data(), squish_flag);
            int worst = 0;
            for (std::size_t i = 0; i < width * height; ++i) {
                // Only colour is compared for DXT1, since our output is X8R8G8B8.
                const int channels = format == TF_DXT1 ? 3 : 4;
                for (int c = 0; c < channels; ++c) {
                    // ours is blue, green, red, alpha; libsquish's red, green, blue, alpha
                    const int ours_channel = c == 3 ? 3 : 2 - c;
                    worst = std::max(worst, std::abs(int(ours[4 * i + ours_channel]) - int(theirs[4 * i + c])));
                }
            }
            EXPECT_LE(worst, 1) << "format " << format << " size " << width << "x" << height;
            EXPECT_EQ(Bytes(ours.end() - 4, ours.end()), Bytes(4, 0xCD));
        }
    }
}

}  // namespace
}  // namespace ost
