/*
 * Checks the name tables that turn option words into enum values: each known word maps to its
 * value, mip filters round-trip through their names, and an unknown word or value raises
 * std::runtime_error whose text names the word and the table searched.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "ostrelx/atlas/vocabulary.h"

namespace {

// Runs the lookup and returns the runtime_error's text, or "no error" if nothing was thrown;
// exceptions of other types pass through.
template <typename Lookup>
std::string lookup_error(Lookup lookup) {
    try {
        lookup();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

TEST(Vocabulary, EveryWordGivesItsValue) {
    // The atlas format values are fixed by the table, not by the order of the names: AF_A8L8 is 5
    // while AF_BUMP_A8L8 is 4.
    EXPECT_EQ(atlas_format_from_name("AF_DXT5"), 3);
    EXPECT_EQ(atlas_format_from_name("AF_BUMP_DXT5"), 6);
    EXPECT_EQ(atlas_format_from_name("AF_A8L8"), 5);
    EXPECT_EQ(atlas_format_from_name("AF_BUMP_A8L8"), 4);
    // Every mip filter from KEEP through KAISER_GAMMA_CRISP must map to a name that maps back to
    // the same value.
    for (int value = KEEP; value <= KAISER_GAMMA_CRISP; ++value)
        EXPECT_EQ(mip_filter_from_name(mip_filter_name(MipFilter(value))), value);
    EXPECT_EQ(mip_filter_name(BOX_GAMMA), "BOX_GAMMA");
    // Texture file format words are matched regardless of case.
    for (const char* word : {"png", "Png", "PNG"}) EXPECT_EQ(texture_file_format_from_name(word), PNG);
    EXPECT_EQ(precook_strategy_from_name("MAJOR_VDIM"), MAJOR_VDIM);
    EXPECT_EQ(packing_order_from_name("BY_PRECOOK"), BY_PRECOOK);
    EXPECT_EQ(insertion_strategy_from_name("SMALL_STEP_EXPANDING_SQUARE"), SMALL_STEP_EXPANDING_SQUARE);
    EXPECT_EQ(removal_strategy_from_name("SMALLEST_FROM_SMALLEST_GROUP"), SMALLEST_FROM_SMALLEST_GROUP);
    EXPECT_EQ(texture_file_extension(BMP), "bmp");
    // A format value with no entry gives an empty extension instead of an error.
    EXPECT_EQ(texture_file_extension(TextureFileFormat(7)), "");
}

TEST(Vocabulary, UnknownWordsNameTheWordAndTheTable) {
    // Atlas format words are case-sensitive, and the message quotes the word as given.
    EXPECT_EQ(lookup_error([] { atlas_format_from_name("af_dxt5"); }),
              "No enum element named af_dxt5 found when doing atlas format lookup");
    // The texture file format lookup reports the word upper-cased, so jpg is shown as JPG.
    EXPECT_EQ(lookup_error([] { texture_file_format_from_name("jpg"); }),
              "No enum element named JPG found when doing texture file format lookup");
    EXPECT_EQ(lookup_error([] { mip_filter_from_name(""); }),
              "No enum element named  found when doing mip filter lookup");
    // Words are not trimmed: a leading space is part of the word and of the message.
    EXPECT_EQ(lookup_error([] { mip_filter_from_name(" BOX"); }),
              "No enum element named  BOX found when doing mip filter lookup");
    EXPECT_EQ(lookup_error([] { packing_order_from_name("x"); }),
              "No enum element named x found when doing packing order strategy lookup");
    EXPECT_EQ(lookup_error([] { precook_strategy_from_name("x"); }),
              "No enum element named x found when doing precook strategy lookup");
    EXPECT_EQ(lookup_error([] { insertion_strategy_from_name("x"); }),
              "No enum element named x found when doing insertion strategy lookup");
    EXPECT_EQ(lookup_error([] { removal_strategy_from_name("x"); }),
              "No enum element named x found when doing removal strategy lookup");
    // The reverse lookup throws for values that have no name, and its message carries no word.
    for (int value : {13, -1})
        EXPECT_EQ(lookup_error([&] { mip_filter_name(MipFilter(value)); }),
                  "No enum element found when doing mip filter lookup");
}

}  // namespace
