/*
 * Pins down the string helpers with tables of inputs and expected outputs: UTF-8 encoding and
 * decoding, UTF-16 conversion, path canonicalising and joining, splitting, wildcard and
 * pattern-list matching, hex and byte-size formatting, padding and last-error text. Each test
 * loops over its table and streams the row's input into the failure message, so a failing row
 * names itself. The wildcard rules are also cross-checked against the C library's fnmatch. The
 * last-error test sets the thread's error through ost::sys, so it relies on that state and resets
 * it to zero before it ends.
 */
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/strings.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Compares as unsigned bytes, so failures print byte values and rows can be written as 0xC3-style
// literals instead of signed chars.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// utf8_encode returns one past its last written byte; when nothing is written the end equals the
// start and the result is empty, which is how out-of-range rows expect {}.
Bytes encode(std::int32_t code_point) {
    // Eight zeroed bytes leave room beyond the four that any valid code point needs.
    char out[8] = {};
    char* end = ost::utf8_encode(code_point, out);
    return Bytes(out, end);
}

// Rows sit on each length boundary: 0x7F/0x80, 0x7FF/0x800 and 0xFFFF/0x10000, plus 0x10FFFF at
// the top. For 0xE9 (binary 11101001), the high bits 00011 go under 110 to give 0xC3 and the low
// six bits 101001 go under 10 to give 0xA9.
TEST(Utf8, EncodesEachLengthAndNothingOutsideTheRange) {
    const struct {
        std::int32_t code_point;
        Bytes expected;
    } cases[] = {
        {0x41, {0x41}},
        {0x7F, {0x7F}},
        {0x80, {0xC2, 0x80}},
        {0xE9, {0xC3, 0xA9}},
        {0x7FF, {0xDF, 0xBF}},
        {0x800, {0xE0, 0xA0, 0x80}},
        {0xD800, {0xED, 0xA0, 0x80}},  // surrogate values are written like any other
        {0xFFFF, {0xEF, 0xBF, 0xBF}},
        {0x10000, {0xF0, 0x90, 0x80, 0x80}},
        {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
        {0x110000, {}},
        {-1, {}},
        {INT32_MIN, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(c.code_point), c.expected) << std::hex << c.code_point;
}

// utf8_decode returns the position after the bytes it used and writes the code point only on
// success. A failure returns the start, so zero bytes are consumed. For "\xC3\x29", the low five
// bits of 0xC3 (00011) and the low six of 0x29 (101001) still give 0xE9.
TEST(Utf8, DecodesLenientlyAndNeverPastTheEnd) {
    const struct {
        std::string input;
        std::size_t consumed;
        std::int32_t code_point;  // -7: left alone
    } cases[] = {
        {"A", 1, 0x41},
        {"\xC3\xA9", 2, 0xE9},
        {"\xE2\x82\xAC", 3, 0x20AC},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\xC3\x29", 2, 0xE9},  // continuation bytes are not checked: only their low bits count
        {"\x80", 0, -7},                       // a lone continuation byte
        {"\xF8\x80\x80\x80\x80", 0, -7},
        {"\xFF", 0, -7},
        {"\xC3", 0, -7},  // cut short by the end
        {"\xE2\x82", 0, -7},
        {"\xF0\x90\x80", 0, -7},
        {"", 0, -7},
    };
    for (const auto& c : cases) {
        // Copy into a buffer exactly as long as the input, so a read past the end shows under ASan.
        std::vector<char> buffer(c.input.begin(), c.input.end());
        // The -7 preset shows whether a failed decode wrote anything.
        std::int32_t code_point = -7;
        const char* begin = buffer.data();
        const char* after = ost::utf8_decode(begin, begin + buffer.size(), code_point);
        // Consumed length is the distance from the start to the returned pointer.
        EXPECT_EQ(static_cast<std::size_t>(after - begin), c.consumed) << testing::PrintToString(c.input);
        EXPECT_EQ(code_point, c.code_point) << testing::PrintToString(c.input);
    }
}

// U+1F600 is the surrogate pair D83D DE00 in UTF-16 and the single sequence F0 9F 98 80 in UTF-8,
// so this row checks that pairs are joined on the way out and split on the way back.
TEST(Utf8, WideTextRoundTripsWithSurrogatePairs) {
    const struct {
        std::u16string wide;
        std::string utf8;
    } cases[] = {
        {u"", ""},
        {u"\u00E9", "\xC3\xA9"},
        {u"a\u20ACb", "a\xE2\x82\xAC" "b"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},  // one pair, one four-byte sequence
        {u"x\U0010FFFFy\U00010000", "x\xF4\x8F\xBF\xBFy\xF0\x90\x80\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes_of(ost::to_utf8(c.wide)), bytes_of(c.utf8));
        EXPECT_EQ(ost::utf8_to_wide(c.utf8), c.wide) << testing::PrintToString(c.utf8);
    }
}

// Both conversions end at the first zero even when the view is longer, so the invalid 0xFF after
// it is never examined.
TEST(Utf8, ConversionsStopAtTheFirstZero) {
    EXPECT_EQ(ost::to_utf8(std::u16string_view(u"ab\0cd", 5)), "ab");
    EXPECT_EQ(ost::utf8_to_wide(std::string_view("ab\0\xFF", 4)), u"ab");
    // A cut-short sequence before the zero does not swallow it.
    EXPECT_THROW(ost::utf8_to_wide(std::string_view("\xC3\0A", 3)), ost::ErrorWithCStack);
}

// An unpaired surrogate is encoded on its own as three bytes. For 0xD83D (1101 100000 111101) that
// gives ED A0 BD. A low surrogate before a high one is not joined, and converting back restores
// the same two units.
TEST(Utf8, LoneSurrogatesAreWrittenAsThemselves) {
    const std::u16string lone_high{char16_t(0xD83D), u'a'};
    EXPECT_EQ(bytes_of(ost::to_utf8(lone_high)), (Bytes{0xED, 0xA0, 0xBD, 'a'}));
    const std::u16string low_first{char16_t(0xDE00), char16_t(0xD83D)};
    EXPECT_EQ(bytes_of(ost::to_utf8(low_first)), (Bytes{0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD}));
    EXPECT_EQ(ost::utf8_to_wide(ost::to_utf8(low_first)), low_first);
}

// The last row is shaped like a four-byte sequence, but its value, 0x1FFFFF, lies above 0x10FFFF,
// so utf8_to_wide rejects it along with the truncated and invalid lead bytes.
TEST(Utf8, MalformedTextRaisesArchiveNotUtf8) {
    for (const std::string bad : {"\x80", "ab\xC3", "\xE2\x82", "\xF8zz", "\xF7\xBF\xBF\xBF"}) {
        try {
            ost::utf8_to_wide(bad);
            ADD_FAILURE() << "no error for " << testing::PrintToString(bad);
        } catch (const ost::ErrorWithCStack& error) {
            EXPECT_STREQ(error.what(), "Archive not utf-8 encoded");
        }
    }
}

// Rows show the rules: ASCII letters are lowered, '/' becomes '\', and runs of separators collapse
// to one. A leading separator survives only with keep_leading, and trailing adds one final
// separator. Empty input stays empty even with trailing set, and "///" without keep_leading
// becomes empty.
TEST(CanonicalPath, LowersTurnsAndCollapsesSeparators) {
    const struct {
        std::string path;
        bool trailing;
        bool keep_leading;
        std::string expected;
    } cases[] = {
        {"Data//Levels/Intro/", false, false, "data\\levels\\intro"},
        {"/a/B", true, true, "\\a\\b\\"},
        {"///", true, false, ""},
        {"", false, false, ""},
        {"", true, true, ""},
        {"\\\\/x\\/Y", false, false, "x\\y"},
        {"//x", false, true, "\\x"},
        {"a", true, false, "a\\"},
        {"a\\", true, false, "a\\"},
        {"A\xC3\x89Z", false, false, "a\xC3\x89z"},  // bytes above 0x7F unchanged
        {"/", false, true, "\\"},                    // the root stays the root
        {"/", true, true, "\\"},
        {"/", false, false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ost::canonical_path(c.path, c.trailing, c.keep_leading), c.expected)
            << c.path << " " << c.trailing << c.keep_leading;
}

// A backslash is added only between a non-empty left part and the right part, and only when the
// left part does not already end in '/' or '\'. An existing separator is left as written.
TEST(JoinPath, AddsASeparatorOnlyWhenMissing) {
    EXPECT_EQ(ost::join_path("", "x"), "x");
    EXPECT_EQ(ost::join_path("dir/", "x"), "dir/x");
    EXPECT_EQ(ost::join_path("dir\\", "x"), "dir\\x");
    EXPECT_EQ(ost::join_path("dir", "x"), "dir\\x");
}

// The separator must match in full: with ", " the text "b,,c" stays one piece. With keep_empty,
// empty text still yields one empty piece, and a trailing separator yields an empty last piece.
TEST(SplitString, PiecesWithAndWithoutEmptyOnes) {
    using Pieces = std::vector<std::string>;
    const struct {
        std::string text;
        std::string separator;
        bool keep_empty;
        Pieces expected;
    } cases[] = {
        {"a;b", ";", false, {"a", "b"}},
        {"a;;b", ";", false, {"a", "b"}},
        {"a;;b", ";", true, {"a", "", "b"}},
        {"a;", ";", false, {"a"}},
        {"a;", ";", true, {"a", ""}},
        {";a", ";", true, {"", "a"}},
        {"", ";", false, {}},
        {"", ";", true, {""}},
        {"a, b,,c", ", ", false, {"a", "b,,c"}},
        {"x--y--", "--", true, {"x", "y", ""}},
        {"abc", "", false, {"abc"}},  // an empty separator cannot split
    };
    for (const auto& c : cases) {
        // The pre-filled "kept" entry checks that split_string appends to the vector instead of
        // replacing its contents.
        Pieces out{"kept"};
        ost::split_string(out, c.text, c.separator, c.keep_empty);
        Pieces expected{"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(out, expected) << c.text << " at " << c.separator << " keep_empty " << c.keep_empty;
    }
}

// '*' matches any run, including an empty one, and '?' matches exactly one character. Matching is
// case-sensitive and must cover the whole name, so "aXbY" fails "a*b*c".
TEST(WildcardMatch, Table) {
    const struct {
        std::string name;
        std::string pattern;
        bool matches;
    } cases[] = {
        {"a.xml", "*.xml", true},   {"a.xmb", "*.xml", false}, {"abc", "a?c", true},
        {"ac", "a?c", false},       {"abc", "*c", true},       {"a", "a*", true},
        {"anything", "*.*", true},  {"", "*", true},           {"ba", "**a", true},
        {"b", "**a", false},        {"abc", "abc", true},      {"Abc", "abc", false},
        {"abcabd", "*abd", true},   {"aXbYc", "a*b*c", true},  {"aXbY", "a*b*c", false},
        {"", "?", false},           {"x", "?", true},          {"a.b.c", "*.?", true},
        {"mississippi", "m*iss*ppi", true},                    {"mississippi", "m*iss*ppx", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ost::wildcard_match(c.name, c.pattern), c.matches) << c.name << " vs " << c.pattern;
}

TEST(WildcardMatch, AgreesWithFnmatch) {
    // fnmatch without flags treats '*' and '?' the same way for names without '/', '[' or '\'.
    const char* names[] = {"", "a", "ab", "abc", "aab", "bab", "a.b", "xml.xml", "aaa", "abab"};
    const char* patterns[] = {"a*",  "*a", "*a*", "?",   "??",  "a?b", "*.?",  "**a",
                              "a**", "*b*b", "a*a*a", "?*?", "*?", "*x*", "ab*ab", "*.xml"};
    // Every pattern is tried against every name, and the result must equal fnmatch returning zero.
    for (const char* pattern : patterns)
        for (const char* name : names)
            EXPECT_EQ(ost::wildcard_match(name, pattern), fnmatch(pattern, name, 0) == 0)
                << name << " vs " << pattern;
}

// The result is the 1-based position of the first matching piece in the semicolon list, or 0 for
// no match. Empty pieces are skipped and not numbered, so ";*.xml;;*.xmb" still numbers "*.xmb" as
// 2.
TEST(MatchPatterns, NumbersTheFirstMatchingPiece) {
    EXPECT_EQ(ost::match_patterns("a.xml", "*.xml;*.xmb"), 1);
    EXPECT_EQ(ost::match_patterns("a.xmb", "*.xml;*.xmb"), 2);
    EXPECT_EQ(ost::match_patterns("a.txt", "*.xml;*.xmb"), 0);
    EXPECT_EQ(ost::match_patterns("a.xmb", ";*.xml;;*.xmb"), 2);  // empty pieces do not count
    EXPECT_EQ(ost::match_patterns("a.xml", "a.*;*.xml"), 1);
    EXPECT_EQ(ost::match_patterns("a", ""), 0);
}

TEST(FormatHex, LowercaseWithoutLeadingZeros) {
    EXPECT_EQ(ost::format_hex(0), "0x0");
    EXPECT_EQ(ost::format_hex(5), "0x5");
    EXPECT_EQ(ost::format_hex(255), "0xff");
    EXPECT_EQ(ost::format_hex(0x40000000), "0x40000000");
    EXPECT_EQ(ost::format_hex(0xFFFFFFFF), "0xffffffff");
}

// Each unit is 1000 of the one below. 1536 becomes 1.536 KB, shown as "1.54". INT32_MAX,
// 2147483647, becomes 2.147 GB, shown as "2.15". Values of 100 units or more drop their decimals,
// so INT64_MIN prints as a whole number of GB.
TEST(FormatByteSize, FixedColumnTable) {
    const struct {
        std::int64_t value;
        std::string expected;
    } cases[] = {
        {0, "   0     B"},
        {1, "   1     B"},
        {999, " 999     B"},
        {1000, "   1.00 KB"},
        {1536, "   1.54 KB"},
        {10000, "  10.0  KB"},  // ten units take one decimal, not two
        {12345, "  12.3  KB"},
        {99999, "  100.0  KB"},  // rounding adds a digit: one column longer
        {100000, " 100    KB"},
        {123456, " 123    KB"},
        {1000000, "   1.00 MB"},
        {-2048, "  -2.05 KB"},
        {-5, "  -5     B"},
        {INT32_MAX, "   2.15 GB"},
        {INT32_MIN, "  -2.15 GB"},
        {INT64_MIN, "-9223372036    GB"},  // the most negative value does not overflow
    };
    for (const auto& c : cases) EXPECT_EQ(ost::format_byte_size(c.value), c.expected) << c.value;
}

// The second and third arguments bound which units may be chosen. With MB as the largest, five
// billion bytes stays "5000 MB". With KB as the smallest, 12 bytes shows as 0.012, rounded to
// "0.01 KB". A zero upper bound leaves no unit, so the result is empty.
TEST(FormatByteSize, UnitBounds) {
    EXPECT_EQ(ost::format_byte_size(5000000000LL, 1, 1000000), " 5000    MB");
    EXPECT_EQ(ost::format_byte_size(12, 1000, 1000000000), "   0.01 KB");  // never below the smallest unit
    EXPECT_EQ(ost::format_byte_size(12, 1, 0), "");                        // no unit fits
}

// With truncate, text longer than the width is cut and ends in "..." inside the width, so
// "abcdefgh" at 6 gives "abc...". Widths under three give only dots, and a width of zero or less
// gives an empty string. Without truncate, longer text is returned whole.
TEST(Pad, Table) {
    const struct {
        bool left;
        std::string text;
        int width;
        char fill;
        bool truncate;
        std::string expected;
    } cases[] = {
        {false, "abc", 6, '.', false, "abc..."},
        {true, "abc", 6, ' ', false, "   abc"},
        {false, "abcdefgh", 6, ' ', true, "abc..."},
        {false, "abcdefgh", 6, ' ', false, "abcdefgh"},
        {false, "abcdef", 2, ' ', true, ".."},
        {true, "abcdef", 3, ' ', true, "..."},
        {true, "abcdef", 4, ' ', true, "a..."},
        {false, "abc", 0, '-', true, ""},
        {false, "abc", -5, '-', true, ""},
        {false, "abc", -5, '-', false, "abc"},
        {false, "", 0, '-', false, ""},
        {true, "", 3, '-', true, "---"},
        {true, "abc", 3, '-', true, "abc"},
    };
    for (const auto& c : cases) {
        const std::string padded = c.left ? ost::pad_left(c.text, c.width, c.fill, c.truncate)
                                          : ost::pad_right(c.text, c.width, c.fill, c.truncate);
        EXPECT_EQ(padded, c.expected) << (c.left ? "left " : "right ") << c.text << " " << c.width;
    }
}

// error_access_denied is expected to read as "Permission denied". A zero error gives an empty
// text.
TEST(LastErrorText, ReadsTheThreadsLastErrorNotErrno) {
    ost::sys::set_last_error(ost::sys::error_access_denied);
    errno = ENOENT;  // a later call's errno must not leak into the text
    EXPECT_EQ(ost::last_error_text(), "Permission denied");
    ost::sys::set_last_error(0);
    EXPECT_EQ(ost::last_error_text(), "");
}

}  // namespace
