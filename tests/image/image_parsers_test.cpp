/*
 * Tests the Targa and DDS image parsers by writing small synthetic files into a temporary folder
 * and opening them through a DiskFileSystem rooted there. The helper targa() builds an 18-byte
 * header from a TargaHeader and appends a body. The helper dds() builds a 128-byte header from 32
 * words and appends patterned data. The fixture's open_parser writes the bytes to a file named
 * "image", attaches the file system and only then opens it, which is why every expected error
 * starts with "image". The tests then check description(), produce() output, the DDS level tables
 * and the exact error text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/image/image_parsers.h"
#include "support/temp_dir.h"

namespace ost {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The defaults describe a 1 x 1, 32-bit, type 2 image with descriptor 8 and no colour map, so each
// test case sets only the fields it varies.
struct TargaHeader {
    std::uint8_t image_type = 2;
    std::uint8_t colour_map_type = 0;
    std::uint16_t first_entry = 0;
    std::uint16_t colour_map_length = 0;
    std::uint8_t colour_map_bits = 0;
    std::uint16_t width = 1;
    std::uint16_t height = 1;
    std::uint8_t depth = 32;
    std::uint8_t descriptor = 8;
};

// The 16-bit fields are stored low byte first, so a width of 300 becomes 0x2C, 0x01. Bytes 0 and 8
// to 11 stay zero. The body follows the 18 header bytes directly, so the caller must put any
// colour map at the front of the body.
Bytes targa(const TargaHeader& h, const Bytes& body) {
    const std::uint8_t header[18] = {0, h.colour_map_type, h.image_type,
                   std::uint8_t(h.first_entry), std::uint8_t(h.first_entry >> 8),
                   std::uint8_t(h.colour_map_length), std::uint8_t(h.colour_map_length >> 8), h.colour_map_bits,
                   0, 0, 0, 0,
                   std::uint8_t(h.width), std::uint8_t(h.width >> 8), std::uint8_t(h.height), std::uint8_t(h.height >> 8),
                   h.depth, h.descriptor};
    Bytes bytes(sizeof(header) + body.size());
    std::copy(std::begin(header), std::end(header), bytes.begin());
    std::copy(body.begin(), body.end(), bytes.begin() + sizeof(header));
    return bytes;
}

// The 32 words are copied into the 128-byte header in host byte order. Data byte i holds (i * 7)
// mod 256, so a test can tell which offset a level came from; byte 64, for example, holds 448 mod
// 256 = 192.
Bytes dds(std::uint32_t width, std::uint32_t height, std::uint32_t mip_count, const char* four_cc,
          std::uint32_t caps2, std::size_t data_bytes) {
    std::vector<std::uint32_t> words(32, 0);
    words[0] = 0x20534444;
    words[1] = 124;
    words[3] = height;
    words[4] = width;
    words[7] = mip_count;
    words[19] = 32;
    // With a four-character code, word 20 is 4 and the four bytes go into word 21. Without one,
    // word 20 is 0x41 with 32 bits per texel and four channel masks. The code "t\0\0" supplies its
    // fourth zero byte through the string terminator.
    if (four_cc) {
        words[20] = 4;
        std::memcpy(&words[21], four_cc, 4);
    } else {
        words[20] = 0x41;
        words[22] = 32;
        words[23] = 0x00FF0000, words[24] = 0x0000FF00, words[25] = 0x000000FF, words[26] = 0xFF000000;
    }
    // Tests pass 0x200 here when they expect six faces; 0 gives one face.
    words[28] = caps2;
    Bytes bytes(128 + data_bytes);
    std::memcpy(bytes.data(), words.data(), 128);
    for (std::size_t i = 0; i < data_bytes; ++i) bytes[128 + i] = std::uint8_t(i * 7);
    return bytes;
}

class ImageParsers : public ::testing::Test {
protected:
    // Steps run in this order: write the file, construct the parser with its name, attach the file
    // system, then open. The parser is returned by value.
    template <typename Parser>
    Parser open_parser(const Bytes& bytes) {
        folder_.write_file("image", std::string(bytes.begin(), bytes.end()));
        Parser parser("image");
        parser.set_file_system(&file_system_);
        parser.open();
        return parser;
    }
    // Returns the message of any std::exception that open throws, or "opened" if open succeeds;
    // the parser is discarded either way.
    template <typename Parser>
    std::string open_error(const Bytes& bytes) {
        try {
            open_parser<Parser>(bytes);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "opened";
    }

    // folder_ is declared before file_system_ and so is constructed first, because file_system_
    // takes its root from folder_.path().
    test_support::TempDir folder_;
    DiskFileSystem file_system_{folder_.path().string()};
};

TEST_F(ImageParsers, TargaHeadersAreAcceptedOrRefusedByTypeDepthAndAttributeBits) {
    struct Case {
        TargaHeader header;
        std::size_t body;
        std::string outcome;
    };
    // Each body holds exactly one texel at the given depth. The descriptor's low bits decide
    // acceptance together with depth: 8-bit grey opens with 8 and is refused with 0, and 16-bit
    // opens with 0 and is refused with 1. The 300 x 300 case needs 360000 bytes but gets 4.
    const Case cases[] = {
        {{.image_type = 3, .depth = 8, .descriptor = 0}, 1, "image: Unsupported color depth"},
        {{.image_type = 3, .depth = 8, .descriptor = 8}, 1, "format 0"},
        {{.image_type = 2, .depth = 16, .descriptor = 1}, 2, "image: Unsupported color depth"},
        {{.image_type = 2, .depth = 16, .descriptor = 0}, 2, "format 4"},
        {{.image_type = 2, .depth = 24, .descriptor = 0}, 3, "format 9"},
        {{.image_type = 2, .depth = 32, .descriptor = 8}, 4, "format 11"},
        {{.image_type = 10, .depth = 32, .descriptor = 8}, 4, "image: Unsupported TARGA type"},
        {{.image_type = 1, .colour_map_type = 1, .colour_map_length = 1, .colour_map_bits = 16, .depth = 8},
         3, "image: Palettized TARGA files with palette resolution other than 24 or 32 bits unsupported"},
        {{.image_type = 2, .width = 300, .height = 300, .depth = 32, .descriptor = 8}, 4, "image: Truncated TARGA file"},
    };
    // An accepted header is opened a second time so its format number can be compared as text
    // alongside the refusals.
    for (const Case& c : cases) {
        std::string outcome = open_error<TargaImageParser>(targa(c.header, Bytes(c.body, 0)));
        if (outcome == "opened")
            outcome = "format " + std::to_string(open_parser<TargaImageParser>(targa(c.header, Bytes(c.body, 0)))
                                                     .description().format);
        EXPECT_EQ(outcome, c.outcome);
    }
    // Ten bytes are fewer than the 18-byte header.
    EXPECT_EQ(open_error<TargaImageParser>(Bytes(10, 2)), "image: Truncated TARGA header");
}

TEST_F(ImageParsers, TargaRowsComeOutTopRowFirstLeftPixelFirst) {
    // Two rows of two 24-bit pixels: 1 2 on top, 3 4 below, stored three ways.
    auto pixels = [](std::initializer_list<std::uint8_t> order) {
        Bytes body;
        // Each value fills all three channels, so the check depends only on texel position and not
        // on channel order.
        for (std::uint8_t p : order) body.insert(body.end(), {p, p, p});
        return body;
    };
    const TargaHeader base{.width = 2, .height = 2, .depth = 24, .descriptor = 0};
    TargaHeader top_down = base, mirrored = base;
    // Descriptor 0 stores the bottom row first, 0x20 stores the top row first, and 0x30 also
    // stores each row right to left; all three must come out as 1 2 over 3 4.
    top_down.descriptor = 0x20;
    mirrored.descriptor = 0x30;
    const Bytes expected = pixels({1, 2, 3, 4});
    for (const Bytes& file : {targa(base, pixels({3, 4, 1, 2})), targa(top_down, pixels({1, 2, 3, 4})),
                              targa(mirrored, pixels({2, 1, 4, 3}))}) {
        auto parser = open_parser<TargaImageParser>(file);
        Bytes texels(12);
        parser.produce(texels, {}, {TF_R8G8B8, 2, 2});
        EXPECT_EQ(texels, expected);
    }
}

TEST_F(ImageParsers, TargaPaletteEntriesStartAtTheFirstEntryIndex) {
    // The two 24-bit map entries land at palette indices 10 and 11, each widened to four bytes
    // with alpha 255. That puts them at bytes 40 to 47 of a 12-entry, 48-byte palette. The body's
    // seventh byte, 11, is the single index texel.
    const TargaHeader header{.image_type = 1, .colour_map_type = 1, .first_entry = 10, .colour_map_length = 2,
                             .colour_map_bits = 24, .depth = 8, .descriptor = 8};
    auto parser = open_parser<TargaImageParser>(targa(header, {1, 2, 3, 4, 5, 6, 11}));
    EXPECT_EQ(parser.description().format, TF_P8);
    Bytes palette(48, 0), index(1);
    parser.produce(index, palette, {TF_P8, 1, 1});
    EXPECT_EQ(Bytes(palette.begin() + 40, palette.end()), (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
    EXPECT_EQ(index, Bytes{11});
    // A 44-byte palette has room for only 11 entries, so entry 11 cannot be written and produce
    // throws.
    Bytes short_palette(44);
    EXPECT_THROW(parser.produce(index, short_palette, {TF_P8, 1, 1}), ImageParserException);
}

TEST_F(ImageParsers, TargaTrueColourWithAnUnusableColourMapLeavesThePaletteAlone) {
    // A true-colour image may carry a colour map of any entry size, or an empty one;
    // only its texels are read, past the map.
    for (const auto& [bits, length] : {std::pair<std::uint8_t, std::uint16_t>{0, 3}, {8, 3}, {15, 3}, {16, 3}, {32, 0}}) {
        SCOPED_TRACE(int(bits));
        const TargaHeader header{.image_type = 2, .colour_map_type = 1, .colour_map_length = length,
                                 .colour_map_bits = bits, .depth = 32, .descriptor = 8};
        // Each entry takes (bits + 1) / 8 bytes, so 15 or 16 bits gives 2 bytes and 3 entries give
        // 6 filler bytes before the texel. Bits 0 with length 3 and bits 32 with length 0 both
        // give an empty map.
        Bytes body(length * ((bits + 1u) / 8), 0xEE);
        for (std::uint8_t texel : {1, 2, 3, 4}) body.push_back(texel);
        auto parser = open_parser<TargaImageParser>(targa(header, body));
        Bytes palette(1024, 0x55), texels(4);
        parser.produce(texels, palette, {TF_A8R8G8B8, 1, 1});
        EXPECT_EQ(texels, (Bytes{1, 2, 3, 4}));
        // The palette, prefilled with 0x55, must be unchanged, because a true-colour image writes
        // no palette.
        EXPECT_EQ(palette, Bytes(1024, 0x55));
    }
}

TEST_F(ImageParsers, TargaProducesOtherSizesByNearestTexelAndOtherFormatsByConversion) {
    Bytes body;
    for (std::uint8_t y = 0; y < 4; ++y)
        for (std::uint8_t x = 0; x < 4; ++x) body.insert(body.end(), {x, y, 0, 255});
    // Descriptor 0x28 stores the top row first with 8 attribute bits, and texel (x, y) holds x, y,
    // 0, 255.
    auto parser = open_parser<TargaImageParser>(targa({.width = 4, .height = 4, .descriptor = 0x28}, body));
    Bytes half(16);
    parser.produce(half, {}, {TF_A8R8G8B8, 2, 2});
    // Halving picks every second texel, giving source texels (0,0), (2,0), (0,2) and (2,2).
    EXPECT_EQ(half, (Bytes{0, 0, 0, 255, 2, 0, 0, 255, 0, 2, 0, 255, 2, 2, 0, 255}));

    // A 16-bit Targa texel is 1:5:5:5: pure red.
    auto red = open_parser<TargaImageParser>(targa({.depth = 16, .descriptor = 0}, {0x00, 0x7C}));
    Bytes argb(4);
    red.produce(argb, {}, {TF_A8R8G8B8, 1, 1});
    // The five red bits are all 31 and widen to 254, not 255; alpha comes out 255 although the top
    // bit is clear.
    EXPECT_EQ(argb, (Bytes{0, 0, 254, 255}));
    // One 1 x 1 A8R8G8B8 texel needs 4 bytes, so a 3-byte buffer is refused.
    Bytes too_small(3);
    EXPECT_THROW(red.produce(too_small, {}, {TF_A8R8G8B8, 1, 1}), ImageParserException);

    // A closed parser fails the engine assertion.
    red.close();
    for (const auto& call : {std::function<void()>([&] { red.description(); }),
                             std::function<void()>([&] { red.produce(argb, {}, {TF_A8R8G8B8, 1, 1}); })}) {
        try {
            call();
            // Reaching this line means the call returned instead of throwing.
            ADD_FAILURE() << "no assertion";
        } catch (const ErrorWithCStack& error) {
            EXPECT_TRUE(std::string(error.what()).ends_with(" bool(_archive) ")) << error.what();
        }
    }
}

TEST_F(ImageParsers, TargaWithoutTexelsOpensButProducesNothing) {
    for (const auto& [width, height] : {std::pair<std::uint16_t, std::uint16_t>{0, 0}, {0, 3}, {3, 0}}) {
        // The header's zero width or height still opens and is reported as given in description().
        auto parser = open_parser<TargaImageParser>(targa({.width = width, .height = height}, {}));
        EXPECT_EQ(parser.description(), (ImageDescription{TF_A8R8G8B8, width, height}));
        Bytes texel(4, 7);
        try {
            parser.produce(texel, {}, {TF_A8R8G8B8, 1, 1});
            ADD_FAILURE() << width << " x " << height << " produced";
        } catch (const ImageParserException& error) {
            EXPECT_STREQ(error.what(), "image: TARGA image without texels");
        }
        // The failed produce must leave the buffer's sevens untouched.
        EXPECT_EQ(texel, Bytes(4, 7));
    }
}

TEST_F(ImageParsers, DdsHeadersClaimingImpossibleSizesAreRefused) {
    const struct {
        std::uint32_t width, height;
        const char* four_cc;
    } cases[] = {
        {0xFFFFFFFF, 0xFFFFFFFF, "DXT5"},  // 2^30 x 2^30 blocks of 16 bytes: 2^64
        {0x80000000, 0x80000000, nullptr},  // 4 bytes x 2^62 texels: 2^64
        {0x40000000, 0x40000000, "t\0\0"},  // 16-byte float texels: 2^64
    };
    // Each header claims a size whose byte count reaches 2^64 and supplies no data; the parser
    // must report truncation rather than accept a size that has wrapped around.
    for (const auto& c : cases)
        EXPECT_EQ(open_error<DDSImageParser>(dds(c.width, c.height, 1, c.four_cc, 0, 0)), "image: Truncated DDS file")
            << c.width << " x " << c.height;

    // Texels enough for a side past the int range: a sparse file of 4 GB.
    const Bytes header = dds(0x80000000, 4, 1, "DXT1", 0, 0);
    folder_.write_file("wide", std::string(header.begin(), header.end()));
    std::filesystem::resize_file(folder_ / "wide", 128 + (std::uint64_t{1} << 32));
    DDSImageParser wide("wide");
    wide.set_file_system(&file_system_);
    try {
        wide.open();
        // description() is called only if open wrongly succeeds, to show the width it produced.
        ADD_FAILURE() << "opened with a width of " << wide.description().width;
    } catch (const ImageParserException& error) {
        EXPECT_STREQ(error.what(), "wide: Truncated DDS file");
    }
}

TEST_F(ImageParsers, DdsLevelTablesFollowTheFileFormat) {
    struct Case {
        Bytes file;
        unsigned faces;
        std::vector<std::uint32_t> sizes;  // of face 0
    };
    const Case cases[] = {
        {dds(256, 256, 9, "DXT1", 0, 43704), 1, {32768, 8192, 2048, 512, 128, 32, 8, 8, 8}},
        {dds(64, 16, 7, "DXT5", 0, 1424), 1, {1024, 256, 64, 32, 16, 16, 16}},
        {dds(8, 8, 0, nullptr, 0, 256), 1, {256}},
        // A mip count beyond the full chain reads as the full chain.
        {dds(4, 2, 0xFFFFFFFF, nullptr, 0, 44), 1, {32, 8, 4}},
        {dds(256, 256, 9, "DXT5", 0x200, 6 * 87408), 6, {65536, 16384, 4096, 1024, 256, 64, 16, 16, 16}},
    };
    for (const Case& c : cases) {
        auto parser = open_parser<DDSImageParser>(c.file);
        EXPECT_EQ(parser.face_count(), c.faces);
        EXPECT_EQ(parser.mip_count(), c.sizes.size());
        EXPECT_EQ(parser.level_sizes().size(), c.faces * c.sizes.size());
        // level_sizes holds face_count times mip_count entries; the first mip_count of them belong
        // to face 0.
        EXPECT_EQ(std::vector<std::uint32_t>(parser.level_sizes().begin(), parser.level_sizes().begin() + c.sizes.size()),
                  c.sizes);
        // The last level must end exactly at the end of the file, so the levels are packed with
        // nothing after them.
        EXPECT_EQ(parser.level_offsets().back() + parser.level_sizes().back(), c.file.size());
    }
}

TEST_F(ImageParsers, DdsFilesThatCannotBeReadGiveTheirError) {
    // The expected text has no ": " after the file name, unlike the other messages.
    EXPECT_EQ(open_error<DDSImageParser>(dds(4, 4, 1, "ATI2", 0, 16)), "imageHas an unrecognized DDS file type.");
    // 100 bytes are short of the 128-byte header.
    EXPECT_EQ(open_error<DDSImageParser>(Bytes(100, 0)), "image: Truncated DDS header");
    // One byte less than the 43704 that the nine DXT1 levels need.
    EXPECT_EQ(open_error<DDSImageParser>(dds(256, 256, 9, "DXT1", 0, 43703)), "image: Truncated DDS file");
    EXPECT_EQ(open_error<DDSImageParser>(dds(0x40000000, 0x40000000, 1, "DXT5", 0x200, 16)),
              "image: Truncated DDS file");
    EXPECT_EQ(open_error<DDSImageParser>(dds(0, 4, 1, "DXT1", 0, 0)), "image: DDS image without texels");
    // No file named "missing" is written, so open fails with a std::runtime_error.
    DDSImageParser missing("missing");
    missing.set_file_system(&file_system_);
    EXPECT_THROW(missing.open(), std::runtime_error);
}

TEST_F(ImageParsers, DdsProducesTheLevelOfTheWantedSize) {
    // A 4 x 4 image with three 32-bit levels has sizes 64, 16 and 4, so the 2 x 2 level starts at
    // data offset 64 and the 1 x 1 level at offset 80.
    auto parser = open_parser<DDSImageParser>(dds(4, 4, 3, nullptr, 0, 64 + 16 + 4));
    Bytes level(16);
    parser.produce(level, {}, {TF_A8R8G8B8, 2, 2});
    EXPECT_EQ(level[0], std::uint8_t(64 * 7));
    Bytes rgb(3);
    parser.produce(rgb, {}, {TF_R8G8B8, 1, 1});
    EXPECT_EQ(rgb, (Bytes{std::uint8_t(80 * 7), std::uint8_t(81 * 7), std::uint8_t(82 * 7)}));
    Bytes odd(32);
    // No level is 4 x 2, so the request is refused.
    EXPECT_THROW(parser.produce(odd, {}, {TF_A8R8G8B8, 4, 2}), ImageParserException);
    // The file has one face, so face 1 does not exist.
    EXPECT_THROW(parser.select_face(1), ImageParserException);
    parser.close();
    // Unlike the Targa parser, a closed DDS parser throws ImageParserException.
    EXPECT_THROW(parser.produce(level, {}, {TF_A8R8G8B8, 2, 2}), ImageParserException);
}

TEST_F(ImageParsers, DdsBlockLevelsDecodeIntoColourWhenAsked) {
    // A 2 x 2 DXT5 level takes its texels from the top-left of its one block.
    Bytes file = dds(2, 2, 1, "DXT5", 0, 16);
    // Alpha endpoints 255 and 0 with all indices 0 make every alpha 255. Colour endpoint 0 is
    // 0xFFFF and colour endpoint 1 is 0 with all indices 0, so every colour is 565 white widened
    // to 254.
    const Bytes block = {0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x00, 0, 0, 0, 0};
    std::copy(block.begin(), block.end(), file.begin() + 128);
    auto parser = open_parser<DDSImageParser>(file);
    Bytes texels(16);
    parser.produce(texels, {}, {TF_A8R8G8B8, 2, 2});
    EXPECT_EQ(texels, (Bytes{254, 254, 254, 255, 254, 254, 254, 255, 254, 254, 254, 255, 254, 254, 254, 255}));
}

}  // namespace
}  // namespace ost
