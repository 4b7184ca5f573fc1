#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/script/scanner.h"
#include "ostrelx/utility/archive.h"

namespace {

using ost::Archive;
using ost::script::ArchiveScanner;
using ost::script::Scanner;
using ost::script::ScannerError;

// A script file in memory, read through an archive as the run-time environment reads one.
class SourceFile {
public:
    explicit SourceFile(std::string text, std::string name = "t.qsf")
        : text_(std::move(text)),
          archive_(std::move(name),
                   std::make_unique<ost::ConstMemoryDataStore>(text_.data(), static_cast<std::uint32_t>(text_.size())),
                   0, text_.size(), false),
          scanner_(archive_) {}

    Scanner& scanner() { return scanner_; }

private:
    std::string text_;
    Archive archive_;
    ArchiveScanner scanner_;
};

struct Kind {
    int kind;
    std::string text;
    bool operator==(const Kind&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Kind& k) { return out << "{" << k.kind << ", \"" << k.text << "\"}"; }

// Every token up to and without the end of input.
std::vector<Kind> kinds_of(std::string text) {
    SourceFile file(std::move(text));
    std::vector<Kind> kinds;
    for (;;) {
        const Scanner::Token token = file.scanner().next_token();
        if (token.kind == Scanner::END_OF_INPUT) return kinds;
        kinds.push_back({token.kind, token.text});
    }
}

// The message of the first scanner error, or a note that none came.
std::string first_error(std::string text, std::string name = "t.qsf") {
    SourceFile file(std::move(text), std::move(name));
    try {
        while (file.scanner().next_token().kind != Scanner::END_OF_INPUT) {
        }
    } catch (const ScannerError& error) {
        return error.what();
    }
    return "(no error)";
}

// Characters from a string, with no line structure: the end of input can follow
// any character, which a file never gives (its last line ends in a line feed).
class TextScanner : public Scanner {
public:
    explicit TextScanner(std::string text) : text_(std::move(text)) {}
    int read_char() override {
        return next_ < text_.size() ? static_cast<unsigned char>(text_[next_++]) : 0;
    }

private:
    std::string text_;
    std::size_t next_ = 0;
};

TEST(ScannerKeywords, EveryKeywordHasItsCodeAndOthersAreIdentifiers) {
    const std::vector<std::pair<std::string, int>> keywords = {
        {"if", 279},    {"else", 280},   {"object", 264}, {"number", 265}, {"string", 266},
        {"boolean", 267}, {"import", 281}, {"return", 282}, {"and", 275},    {"or", 276},
        {"not", 277},   {"class", 263},  {"true", 262},   {"false", 262},  {"void", 261},
        {"this", 268},  {"while", 283},  {"for", 284},    {"in", 285},
    };
    EXPECT_EQ(ost::script::scanner_keyword_table().size(), keywords.size());
    for (const auto& [text, code] : keywords) {
        EXPECT_EQ(kinds_of(text), (std::vector<Kind>{{code, text}})) << text;
    }
    EXPECT_EQ(kinds_of("If TRUE iff _in in2 x_9"),
              (std::vector<Kind>{{258, "If"}, {258, "TRUE"}, {258, "iff"}, {258, "_in"}, {258, "in2"}, {258, "x_9"}}));
    // Names a letter short of a keyword or a letter past it, up to the longest keyword's length and beyond.
    EXPECT_EQ(kinds_of("i fo retur returns booleans boolea nott elsee"),
              (std::vector<Kind>{{258, "i"}, {258, "fo"}, {258, "retur"}, {258, "returns"}, {258, "booleans"},
                                 {258, "boolea"}, {258, "nott"}, {258, "elsee"}}));
}

TEST(ScannerOperators, CharacterAndOperatorTokens) {
    const std::vector<std::pair<std::string, std::vector<Kind>>> cases = {
        {"a<>b", {{258, "a"}, {269, "<>"}, {258, "b"}}},
        {"a<b", {{258, "a"}, {271, "<"}, {258, "b"}}},
        {"a<=b", {{258, "a"}, {272, "<="}, {258, "b"}}},
        {"a>=b", {{258, "a"}, {273, ">="}, {258, "b"}}},
        {"a>b", {{258, "a"}, {274, ">"}, {258, "b"}}},
        {"a:=b", {{258, "a"}, {278, ":="}, {258, "b"}}},
        {"a:b", {{258, "a"}, {':', ":"}, {258, "b"}}},
        {"==", {{270, "="}, {270, "="}}},
        {"< =", {{271, "<"}, {270, "="}}},
        {"%()*+,-./;{}",
         {{'%', "%"}, {'(', "("}, {')', ")"}, {'*', "*"}, {'+', "+"}, {',', ","}, {'-', "-"}, {'.', "."}, {'/', "/"},
          {';', ";"}, {'{', "{"}, {'}', "}"}}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(kinds_of(text), expected) << text;
}

TEST(ScannerOperators, OtherCharactersAreUnrecognizedTokens) {
    // A lone carriage return inside a line is not white space; one before a line
    // feed is part of the line end and is never seen.
    for (const std::string text : {"!", "#", "$", "&", "?", "[", "]", "^", "|", "~", "\\", "@", "`", "a\rb", "\v", "\f",
                                   "\x01", "\x7f", "\x80", "\xe9", "\xff"}) {
        EXPECT_EQ(first_error(text), "t.qsf(1): Unrecognized token") << static_cast<int>(text[0]);
    }
    EXPECT_EQ(kinds_of("a\r\nb\r\n"), (std::vector<Kind>{{258, "a"}, {258, "b"}}));
}

TEST(ScannerNumbers, DecimalFormsOnly) {
    const std::vector<std::pair<std::string, std::vector<Kind>>> cases = {
        {"12", {{260, "12"}}},
        {"12.", {{260, "12."}}},
        {"12.5", {{260, "12.5"}}},
        {"007", {{260, "007"}}},
        {"-5", {{'-', "-"}, {260, "5"}}},
        {".5", {{'.', "."}, {260, "5"}}},
        {"1.2.3", {{260, "1.2"}, {'.', "."}, {260, "3"}}},
        {"1e5", {{260, "1"}, {258, "e5"}}},
        {"0x10", {{260, "0"}, {258, "x10"}}},
        {"3.x", {{260, "3."}, {258, "x"}}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(kinds_of(text), expected) << text;
}

TEST(ScannerNumbers, LiteralValues) {
    using ost::script::number_literal_value;
    EXPECT_EQ(number_literal_value("12"), 12.0f);
    EXPECT_EQ(number_literal_value("12."), 12.0f);
    EXPECT_EQ(number_literal_value("12.5"), 12.5f);
    EXPECT_EQ(number_literal_value("0.1"), 0.1f);  // correctly rounded
    EXPECT_EQ(number_literal_value("16777217"), 16777216.0f);
    EXPECT_EQ(number_literal_value(std::string(50, '9')), std::numeric_limits<float>::infinity());
    EXPECT_EQ(number_literal_value("0." + std::string(60, '0') + "1"), 0.0f);
    // Only the decimal prefix counts: no hexadecimal, exponent, infinity or NaN.
    EXPECT_EQ(number_literal_value("0x10"), 0.0f);
    EXPECT_EQ(number_literal_value("1e5"), 1.0f);
    EXPECT_EQ(number_literal_value("inf"), 0.0f);
    EXPECT_EQ(number_literal_value("nan"), 0.0f);
    EXPECT_EQ(number_literal_value(""), 0.0f);
}

TEST(ScannerStrings, DecodedContents) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("")", ""},
        {R"('')", ""},
        {R"("a\"b\\c\nd\re\tf")", "a\"b\\c\nd\re\tf"},
        {R"('it\'s')", "it's"},
        {R"('say "hi"')", "say \"hi\""},
        {R"("it's")", "it's"},
        {"\"\xe9t\xe9\"", "\xe9t\xe9"},
        {"\"\"\"x\n y\"\"\"", "x\n y"},              // a long string spans lines
        {"\"\"\"a \"\" b\\n\"\"\"", "a \"\" b\\n"},   // quotes and backslashes are plain
        {"\"\"\"\"\"\"", ""},
    };
    for (const auto& [text, contents] : cases) {
        EXPECT_EQ(kinds_of(text), (std::vector<Kind>{{259, contents}})) << text;
    }
    // Two double quotes and then something else: an empty string, then the rest.
    EXPECT_EQ(kinds_of("\"\"x"), (std::vector<Kind>{{259, ""}, {258, "x"}}));
}

TEST(ScannerStrings, ErrorTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("\q")", R"(t.qsf(1): Unrecognized escape sequence "\q")"},
        {R"("\'")", R"(t.qsf(1): Unrecognized escape sequence "\'")"},
        {R"('\"')", R"(t.qsf(1): Unrecognized escape sequence "\"")"},
        // The line feed has been read, so the line is the next one.
        {"\"abc\nx\"", "t.qsf(2): Can't have strings over multiple lines \" expected"},
        {"'abc", "t.qsf(2): Can't have strings over multiple lines \" expected"},
        {"\"\"\"abc\"\"", "t.qsf(2): Unexpected end of file - \"\"\" expected"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(first_error(text), message) << text;
}

TEST(ScannerStrings, EndOfInputInsideAPlainString) {
    for (const std::string text : {"\"abc", "'abc", "\"abc\\", "'\\"}) {
        TextScanner scanner(text);
        try {
            scanner.next_token();
            ADD_FAILURE() << text;
        } catch (const ScannerError& error) {
            EXPECT_STREQ(error.what(), "(1): Unexpected end of file - \" expected") << text;
        }
    }
}

TEST(ScannerComments, LineAndNestedBlockComments) {
    const std::vector<std::pair<std::string, std::vector<Kind>>> cases = {
        {"/* a /* b */ c */ x", {{258, "x"}}},
        {"/**/x", {{258, "x"}}},
        {"/* a\n b */ x /* c */", {{258, "x"}}},
        // The second character of a pair never opens one: "**/" does not close.
        {"/* a **/ b */ x", {{258, "x"}}},
        {"a // b\nc", {{258, "a"}, {258, "c"}}},
        {"a // no line feed after me", {{258, "a"}}},
        {"a/b", {{258, "a"}, {'/', "/"}, {258, "b"}}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(kinds_of(text), expected) << text;
    EXPECT_EQ(first_error("x\n/* open /* */"), "t.qsf(3): Unexpected end of file - */ expected");
    EXPECT_EQ(first_error("/* a **/"), "t.qsf(2): Unexpected end of file - */ expected");
}

TEST(ScannerPositions, ANameAcrossWindowEdgesIsOneToken) {
    // The scanner takes its characters a window at a time (64 KiB from a file, less
    // from other sources); a name is taken whole however many windows it spans.
    const std::string name = "n" + std::string(150000, '_') + "9";
    EXPECT_EQ(kinds_of("x " + name + " y"), (std::vector<Kind>{{258, "x"}, {258, name}, {258, "y"}}));
    TextScanner scanner(name + "+");
    const Scanner::Token token = scanner.next_token();
    EXPECT_EQ(token.text, name);
    EXPECT_EQ(token.column, 1);
    EXPECT_EQ(scanner.next_token().column, static_cast<int>(name.size()) + 1);
}

TEST(ScannerPositions, LinesAndColumns) {
    SourceFile file("  ab+cd\n\nxyz \"s\" a/b\n");
    std::vector<std::tuple<int, std::string, int, int>> tokens;
    for (;;) {
        const Scanner::Token token = file.scanner().next_token();
        tokens.emplace_back(token.kind, token.text, token.line, token.column);
        if (token.kind == 0) break;
    }
    const std::vector<std::tuple<int, std::string, int, int>> expected = {
        {258, "ab", 1, 3},
        {'+', "+", 1, 5},
        {258, "cd", 1, 6},
        {258, "xyz", 3, 1},
        {259, "s", 3, 5},  // after the opening quote
        {258, "a", 3, 9},
        {'/', "/", 3, 11},  // after the character read past the slash
        {258, "b", 3, 11},  // read again from the push-back, the counters stay
        {0, "", 4, 1},      // the end of input counts as a character read
    };
    EXPECT_EQ(tokens, expected);
}

TEST(ScannerFiles, EmptyFileAndMissingFinalLineFeed) {
    SourceFile empty("");
    const Scanner::Token end = empty.scanner().next_token();
    EXPECT_EQ(end.kind, 0);
    EXPECT_EQ(end.text, "");
    EXPECT_EQ(kinds_of("a := 1;"), kinds_of("a := 1;\n"));
    EXPECT_EQ(kinds_of("a := 1;"), kinds_of("a := 1;\r\n"));
}

TEST(ScannerFiles, EndOfInputRepeats) {
    SourceFile file("x");
    EXPECT_EQ(file.scanner().next_token().kind, 258);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(file.scanner().next_token().kind, 0);
}

TEST(ScannerFiles, ArchiveWithoutStoreEndsTheInput) {
    // Such an archive reads nothing and never moves on; it must not give empty lines for ever.
    Archive archive("missing.qsf", nullptr, 0, 100, false);
    ArchiveScanner scanner(archive);
    EXPECT_EQ(scanner.next_token().kind, 0);
    EXPECT_EQ(scanner.next_token().kind, 0);
}

TEST(ScannerErrors, MessageNamesFileAndLine) {
    EXPECT_EQ(first_error("a\nb\n  !", "scripts/x.qsf"), "scripts/x.qsf(3): Unrecognized token");
    EXPECT_EQ(first_error("a\nb\n  !", ""), "(3): Unrecognized token");
    TextScanner no_name("#");
    try {
        no_name.next_token();
        ADD_FAILURE();
    } catch (const ScannerError& error) {
        EXPECT_STREQ(error.what(), "(1): Unrecognized token");
        // The scanner's errors are the language's errors.
        EXPECT_NE(dynamic_cast<const ost::script::QSBaseError*>(&error), nullptr);
    }
}

TEST(ScannerErrors, ScanningGoesOnAfterTheOffendingCharacters) {
    SourceFile file("x $ y");
    Scanner& scanner = file.scanner();
    EXPECT_EQ(scanner.next_token().text, "x");
    EXPECT_THROW(scanner.next_token(), ScannerError);
    EXPECT_EQ(scanner.next_token().text, "y");
    EXPECT_EQ(scanner.next_token().kind, 0);
}

TEST(ScannerErrors, FailedAdvanceDoesNotHandTheBufferedTokenOutAgain) {
    SourceFile file("a ! b");
    Scanner& scanner = file.scanner();
    // The parser's way: peek the buffered token, then advance at once.
    EXPECT_EQ(scanner.peek().text, "a");
    EXPECT_THROW(scanner.advance(), ScannerError);
    EXPECT_EQ(scanner.peek().text, "b");
    EXPECT_EQ(scanner.peek().text, "b");
    scanner.advance();
    EXPECT_EQ(scanner.peek().kind, 0);
}

TEST(ScannerErrors, ErrorInTheFirstTokenThrowsFromPeek) {
    SourceFile file("? z");
    EXPECT_THROW(file.scanner().peek(), ScannerError);
    EXPECT_EQ(file.scanner().peek().text, "z");
}

// How the characters are taken: a call of read_char each, or as the scanner takes
// them, a window at a time. Both must give the same.
enum class Reading { one_by_one, by_windows };
constexpr Reading both_readings[] = {Reading::one_by_one, Reading::by_windows};

// Every character the scanner reads from `archive`, up to the end of input.
std::string characters_of(Archive& archive, Reading reading) {
    ArchiveScanner scanner(archive);
    const auto next = [&] { return reading == Reading::one_by_one ? scanner.read_char() : scanner.get_char(); };
    std::string characters;
    for (int c = next(); c != 0; c = next()) characters += static_cast<char>(c);
    return characters;
}

TEST(ScannerFiles, LinesAcrossReadBlocks) {
    // The source is read ahead in 64 KiB blocks: line ends split by a block edge, and
    // lines longer than a block, read as any other.
    const std::string before_edge(65535, 'a');
    const std::string long_line(200000, 'x');
    struct Case {
        std::string file;
        std::string characters;
    };
    const std::vector<Case> cases = {
        {before_edge + "\r\nb", before_edge + "\nb\n"},
        {before_edge + "\rb", before_edge + "\rb\n"},
        {before_edge + "b\r", before_edge + "b\r\n"},
        {before_edge + std::string("\0\r\n", 3), before_edge + "\n\n"},
        {long_line + "\n" + long_line, long_line + "\n" + long_line + "\n"},
    };
    for (const Reading reading : both_readings) {
        for (const Case& c : cases) {
            Archive archive(
                "t.qsf",
                std::make_unique<ost::ConstMemoryDataStore>(c.file.data(), static_cast<std::uint32_t>(c.file.size())), 0,
                c.file.size(), false);
            EXPECT_EQ(characters_of(archive, reading), c.characters) << c.file.size();
        }
    }
}

TEST(ScannerFiles, LineEndsAtEveryPlaceOfALine) {
    // Ordinary bytes are passed over several at a time: a line end, a zero byte or a
    // lone carriage return is found wherever it lies among them.
    const std::vector<std::pair<std::string, std::string>> ends = {
        {"\r\n", "\n"}, {"\n", "\n"}, {std::string(1, '\0'), "\n"}, {"\r", "\r"}, {"\xff\x0e", "\xff\x0e"}};
    for (const Reading reading : both_readings) {
        for (const auto& [end, delivered] : ends) {
            for (std::size_t place = 0; place < 20; ++place) {
                const std::string file = std::string(place, 'a') + end + std::string(20, 'b');
                Archive archive(
                    "t.qsf",
                    std::make_unique<ost::ConstMemoryDataStore>(file.data(), static_cast<std::uint32_t>(file.size())), 0,
                    file.size(), false);
                EXPECT_EQ(characters_of(archive, reading), std::string(place, 'a') + delivered + std::string(20, 'b') + "\n")
                    << place;
            }
        }
    }
}

TEST(ScannerFiles, BytesTheStoreDoesNotHaveReadAsZeroBytes) {
    // An archive that claims more than its store holds: each missing byte is a zero,
    // which ends a line of its own.
    const std::string stored = "ab\nc";
    for (const Reading reading : both_readings) {
        Archive archive(
            "t.qsf",
            std::make_unique<ost::ConstMemoryDataStore>(stored.data(), static_cast<std::uint32_t>(stored.size())), 0, 8,
            false);
        EXPECT_EQ(characters_of(archive, reading), "ab\nc\n\n\n\n");
        EXPECT_EQ(archive.position(), 8u);
    }
}

TEST(ScannerFiles, ReadingStartsAtTheArchivePositionOfAView) {
    const std::string stored = "skip\nkeep\r\nlast";
    Archive whole("t.qsf",
                  std::make_unique<ost::ConstMemoryDataStore>(stored.data(), static_cast<std::uint32_t>(stored.size())), 0,
                  stored.size(), false);
    for (const Reading reading : both_readings) {
        Archive view(whole, 5, 8, false);
        view.set_position(1, Archive::from_start);
        EXPECT_EQ(characters_of(view, reading), "eep\nla\n");
    }
}

}  // namespace
