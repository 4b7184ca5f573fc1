#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/script/intermediate.h"
#include "ostrelx/script/parser.h"
#include "ostrelx/script/scanner.h"
#include "ostrelx/utility/archive.h"

namespace {

using ost::script::ArchiveScanner;
using ost::script::Parser;

// A script source in memory, read through an archive as the run-time
// environment reads a file, and parsed once.
class ParsedSource {
public:
    explicit ParsedSource(std::string text)
        : text_(std::move(text)),
          archive_("t.qsf",
                   std::make_unique<ost::ConstMemoryDataStore>(text_.data(), static_cast<std::uint32_t>(text_.size())), 0,
                   text_.size(), false),
          scanner_(archive_),
          parser_(scanner_),
          parsed_(parser_.parse()) {}

    bool parsed() const { return parsed_; }
    const Parser& parser() const { return parser_; }
    const std::string& errors() const { return parser_.errors(); }

    // The instruction list as assembly text, one line per instruction.
    std::string listing() const {
        std::ostringstream out;
        for (const auto& instruction : parser_.instructions()) instruction->print(out);
        return out.str();
    }

private:
    std::string text_;
    ost::Archive archive_;
    ArchiveScanner scanner_;
    Parser parser_;
    bool parsed_;
};

// The listing of a source that must parse.
std::string listing_of(const std::string& source) {
    ParsedSource parsed(source);
    EXPECT_TRUE(parsed.parsed()) << source << "\n" << parsed.errors();
    return parsed.listing();
}

struct ErrorCase {
    const char* source;
    const char* errors;
};

TEST(ParserErrors, ExactTextsForBadSources) {
    const std::vector<ErrorCase> cases = {
        // Syntax: a statement at the top level, a body without braces, a chain of comparisons.
        {"x := 1;\n", "t.qsf:syntax error"},
        {"f(x) { if (x) y := 1; }\n", "t.qsf:syntax error"},
        {"f(a, b, c) { x := a < b < c; }\n", "t.qsf:syntax error\nt.qsf(1):Non valid statement (token:<)"},
        {"f() { }\nobject f;\n", "t.qsf:syntax error\nt.qsf(2):Unexpected token"},
        {"f() { } }\n", "t.qsf:syntax error\nt.qsf(1):Unexpected token"},
        // Declarations.
        {"object x;\nobject x;\n", "t.qsf(2):Can't name two objects the same \"x\""},
        {"object f;\nf() { }\n", "t.qsf(2):Identifier f already declared"},
        {"f() { }\nf() { }\n", "t.qsf(2):Identifier f already declared"},
        {"object C;\nclass C { }\n", "t.qsf(2):Identifier C already declared (class)"},
        {"f() { }\n\nclass f { }\n", "t.qsf(3):Identifier f already declared (class)"},
        {"f(a, a) { }\n", "t.qsf(1):Can't name two parameters the same"},
        {"import a.b;\nimport c.b;\n", "t.qsf(2):Identifier already imported"},
        {"object x := 1;\n", "t.qsf(1):Global objects cannot have initializers."},
        {"class C {\n  object m := 1;\n}\n", "t.qsf(2):Class objects cannot have initializers."},
        {"f() { object y; object y; }\n", "t.qsf(1):Can't name two objects the same \"y\""},
        {"f() { x := this; }\n", "t.qsf(1):\"this\" can only be used from within a class"},
        {"f(m) { for (k, k in m) { } }\n", "t.qsf(1):Variable name in for must be unique: \"k\""},
        // Both names of a pair are reported at the line of the first.
        {"f(m) {\n for (\nk,\n k in m) { } }\n", "t.qsf(3):Variable name in for must be unique: \"k\""},
        // The messages of the recovery rules.
        {"import ;\n", "t.qsf:syntax error\nt.qsf(1):Import error, undefined error in ID list"},
        {"class ;\n", "t.qsf:syntax error\nt.qsf(1):Undefined error while definine class"},
        {"class C { 1 }\n", "t.qsf:syntax error\nt.qsf(1):Undefined error while definine class body"},
        {"f() 1 { }\n", "t.qsf:syntax error\nt.qsf(1):Expected \"{\"\nt.qsf(1):Unexpected token"},
        {"f() { object ; }\n", "t.qsf:syntax error\nt.qsf(1):Error declaring objects"},
        {"f() { while x { } }\n", "t.qsf:syntax error\nt.qsf(1):while: Expected \"( <test expression> )\""},
        {"f() { while (,) { } }\n", "t.qsf:syntax error\nt.qsf(1):Not a valid test expression"},
        {"f() { if x { } }\n", "t.qsf:syntax error\nt.qsf(1):if: error in statement"},
        {"f() { for x { } }\n", "t.qsf:syntax error\nt.qsf(1):for: Expected (<id> in <expr>)"},
        // Right after an error the tokens that cannot be used are dropped in the
        // same state: "}" and the end of input end the parse without a second report.
        {"f() { x := a.; }\n", "t.qsf:syntax error\nt.qsf(1):Expected ID as member reference"},
        // One mistake, one recovery: the tokens after it are dropped, not taken for
        // further bad statements.
        {"f() { a := 1 ! 2; }\n",
         "t.qsf(1):t.qsf(1): Unrecognized token\nt.qsf:syntax error\nt.qsf(1):Non valid statement (token:)"},
        {"f() { a := 1 2 3 4; }\n", "t.qsf:syntax error\nt.qsf(1):Non valid statement (token:2)"},
        // Three tokens shifted after a recovery end its window: the next mistake is
        // reported again.
        {"f() { x := 1 + ; y := 2 + ; }\n",
         "t.qsf:syntax error\nt.qsf(1):Non valid statement (token:;)\nt.qsf:syntax error\n"
         "t.qsf(1):Non valid statement (token:;)"},
        // The error token carries the line of the offending token, not that of the
        // first symbol that recovery gave up.
        {"f() {\n  x := a +\n  ;\n}\n", "t.qsf:syntax error\nt.qsf(3):Non valid statement (token:;)"},
        // Scanner errors: the token reader's line, then the scanner's own text.
        {"f() {\n x := 1;\n y := 2 $;\n}\n",
         "t.qsf(3):t.qsf(3): Unrecognized token\nt.qsf:syntax error\nt.qsf(3):Non valid statement (token:)"},
        {"f() { x := \"abc\n; }\n",
         "t.qsf(1):t.qsf(2): Can't have strings over multiple lines \" expected\nt.qsf:syntax error\n"
         "t.qsf(1):Non valid statement (token:)"},
        // Before the first token the token line is 0.
        {"\"abc\n",
         "t.qsf(0):t.qsf(2): Can't have strings over multiple lines \" expected\nt.qsf:syntax error\n"
         "t.qsf(0):Unexpected token"},
    };
    for (const ErrorCase& c : cases) {
        const ParsedSource parsed(c.source);
        EXPECT_FALSE(parsed.parsed()) << c.source;
        EXPECT_EQ(parsed.errors(), c.errors) << c.source;
    }
}

TEST(ParserErrors, RepeatedTextIsAddedOnce) {
    const ParsedSource parsed("object x, x, x;\nobject x;\n");
    EXPECT_FALSE(parsed.parsed());
    EXPECT_EQ(parsed.errors(), "t.qsf(1):Can't name two objects the same \"x\"\nt.qsf(2):Can't name two objects the same \"x\"");
    EXPECT_EQ(parsed.parser().error_count(), 2);
}

TEST(ParserErrors, ConflictsAreReportedAndTheInstructionsStillAppended) {
    // The duplicate parameter still counts; the misplaced initializer still assigns.
    const ParsedSource duplicate("f(a, a) { }\n");
    ASSERT_EQ(duplicate.parser().functions().size(), 1u);
    EXPECT_EQ(duplicate.parser().functions()[0]->parameters.size(), 2u);
    EXPECT_TRUE(duplicate.listing().starts_with("\tresize_parameters\t2\n")) << duplicate.listing();

    const ParsedSource initialized("object x := 1;\n");
    EXPECT_EQ(initialized.listing(), "\tpush\t&x\t;&global[0]\n\tpush\t1\n\tassign\n");
}

TEST(ParserStack, ABlockOf489StatementsCompiles) {
    std::string source = "object x;\nf() {";
    for (int i = 0; i < 489; ++i) source += " x := 1;";
    source += " }\n";
    const ParsedSource parsed(source);
    EXPECT_TRUE(parsed.parsed()) << parsed.errors();
    EXPECT_EQ(parsed.errors(), "");
}

TEST(ParserStack, DeepNestingReportsParserStackOverflow) {
    const std::vector<std::string> sources = {
        "f() { x := " + std::string(20000, '(') + "1" + std::string(20000, ')') + "; }\n",
        "f() " + std::string(6000, '{') + std::string(6000, '}') + "\n",
        [] {
            std::string long_block = "object x;\nf() {";
            for (int i = 0; i < 10000; ++i) long_block += " x := 1;";
            return long_block + " }\n";
        }(),
    };
    for (const std::string& source : sources) {
        const ParsedSource parsed(source);
        EXPECT_FALSE(parsed.parsed());
        EXPECT_EQ(parsed.errors(), "t.qsf:parser stack overflow");
    }
}

TEST(ParserScope, NamesAreFoundAndRefusedAlikeInSmallAndLargeScopes) {
    // A scope of a few names searches them one by one; past sixteen it keeps an
    // index by name, which must give the same answers.
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("name" + std::to_string(i));
    Parser::Scope scope(Parser::scope_block, nullptr, 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int kind = i % 2 == 0 ? Parser::object_declaration : Parser::function_declaration;
        EXPECT_TRUE(scope.declare(names[i], kind)) << i;
        EXPECT_FALSE(scope.declare(names[i], Parser::object_declaration)) << i;
        EXPECT_FALSE(scope.declare(names[0], Parser::object_declaration)) << i;
        for (std::size_t j = 0; j <= i; ++j) ASSERT_EQ(scope.index_of(names[j]), static_cast<int>(j)) << i;
        EXPECT_EQ(scope.index_of("name"), -1) << i;
    }
    EXPECT_EQ(scope.size(), 40);
    EXPECT_EQ(scope.name(17), "name17");
    EXPECT_EQ(scope.kind_of(17), Parser::function_declaration);
}

TEST(ParserInstructions, EmptySourceHasNoInstructionsOrDeclarations) {
    const ParsedSource parsed("");
    EXPECT_TRUE(parsed.parsed());
    EXPECT_TRUE(parsed.parser().instructions().empty());
    EXPECT_EQ(parsed.parser().global_scope().size(), 0);
}

TEST(ParserInstructions, EmptyFunction) {
    EXPECT_EQ(listing_of("f() { }\n"),
              "\tresize_parameters\t0\n"
              "\tresize_local\t0\n"
              "\tresize_local\t0\n"
              "\tresize_local\t0\n"
              "\tpush\tvoid\n"
              "\treturn\n");
}

TEST(ParserInstructions, PrecedenceAndAssociativity) {
    const std::string prologue = "object a, b, c;\nf() { x := ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        // 1 + 2 * 3 multiplies first.
        {"1 + 2 * 3", "\tpush\t1\n\tpush\t2\n\tpush\t3\n\tmul\n\tadd\n"},
        // a - b - c is (a - b) - c.
        {"a - b - c",
         "\tpush\ta\t;global[0]\n\tpush\tb\t;global[1]\n\tsub\n\tpush\tc\t;global[2]\n\tsub\n"},
        // -a.b is -(a.b).
        {"-a.b", "\tpush\ta\t;global[0]\n\tmember\t\"b\"\n\tderef\n\tnegate\n"},
        // not a = b is not (a = b): the comparison, then the jumps of not.
        {"not a = b",
         "\tpush\ta\t;global[0]\n\tpush\tb\t;global[1]\n\teq\n\tbrif\t11\n\tbra\t9\n\tpush\ttrue\n\tbra\t12\n"
         "\tpush\tfalse\n"},
        // Conversions and calls.
        {"a.number + b(1, c).string",
         "\tpush\ta\t;global[0]\n\tcnv_number\n\tderef\n\tpush\tb\t;global[1]\n\tpush\t1\n\tparam\n"
         "\tpush\tc\t;global[2]\n\tparam\n\tcall\t2\n\tcnv_string\n\tderef\n\tadd\n"},
    };
    for (const auto& [expression, expected] : cases) {
        const std::string listing = listing_of(prologue + expression + "; }\n");
        const std::string head =
            "\tresize_parameters\t0\n\tresize_local\t0\n\tresize_local\t0\n\tpush\t&x\t;error: x not found\n";
        const std::string tail = "\tassign\n\tresize_local\t0\n\tpush\tvoid\n\treturn\n";
        EXPECT_EQ(listing, head + expected + tail) << expression;
    }
}

TEST(ParserInstructions, StatementShapes) {
    const std::string listing = listing_of(
        "object a, f;\n"
        "g() {\n"
        "  a.b := 2;\n"
        "  f(1);\n"
        "  a;\n"
        "}\n");
    EXPECT_EQ(listing,
              "\tresize_parameters\t0\n\tresize_local\t0\n\tresize_local\t0\n"
              // a.b := 2
              "\tpush\ta\t;global[0]\n\tmember\t\"b\"\n\tpush\t2\n\tassign\n"
              // f(1);
              "\tpush\tf\t;global[1]\n\tpush\t1\n\tparam\n\tcall\t1\n\tpop\n"
              // a;
              "\tpush\t&a\t;&global[0]\n\tpop\n"
              "\tresize_local\t0\n\tpush\tvoid\n\treturn\n");
}

TEST(ParserInstructions, ForLoopOverAPair) {
    const std::string listing = listing_of("f(m) { for (k, v in m) { } }\n");
    EXPECT_EQ(listing,
              "\tresize_parameters\t1\n\tresize_local\t1\n\tresize_local\t1\n"
              // The loop's scope: k, v, k::x, k::list, k::iter over the parameter.
              "\tresize_local\t6\n"
              "\tpush\t&k::list\t;&local[4]\n\tpush\tm\t;local[0]\n\tassign\n"
              "\tpush\t&k::iter\t;&local[5]\n\tpush\tk::list\t;local[4]\n\tmember\t\"iterator\"\n\tcall\t0\n\tassign\n"
              // 12: the loop head.
              "\tpush\t&k::x\t;&local[3]\n\tpush\tk::iter\t;local[5]\n\tmember\t\"next\"\n\tcall\t0\n\tassign\n"
              "\tpush\tk::x\t;local[3]\n\tpush\tvoid\n\teq\n\tbrif\t34\n"
              "\tpush\t&k\t;&local[1]\n\tpush\tk::x\t;local[3]\n\tmember\t\"key\"\n\tderef\n\tassign\n"
              "\tpush\t&v\t;&local[2]\n\tpush\tk::x\t;local[3]\n\tmember\t\"value\"\n\tderef\n\tassign\n"
              // The body, then back to the head.
              "\tresize_local\t6\n\tresize_local\t6\n\tbra\t12\n"
              "\tresize_local\t1\n\tpush\tvoid\n\treturn\n");
}

TEST(ParserInstructions, ForLoopOverValues) {
    const std::string listing = listing_of("f(m) { for (x in m) { } }\n");
    EXPECT_EQ(listing,
              "\tresize_parameters\t1\n\tresize_local\t1\n\tresize_local\t1\n"
              "\tresize_local\t4\n"
              "\tpush\t&x::list\t;&local[2]\n\tpush\tm\t;local[0]\n\tassign\n"
              "\tpush\t&x::iter\t;&local[3]\n\tpush\tx::list\t;local[2]\n\tmember\t\"iterator\"\n\tcall\t0\n\tassign\n"
              "\tpush\t&x\t;&local[1]\n\tpush\tx::iter\t;local[3]\n\tmember\t\"next\"\n\tcall\t0\n\tassign\n"
              "\tpush\tx\t;local[1]\n\tpush\tvoid\n\teq\n\tbrif\t24\n"
              "\tresize_local\t4\n\tresize_local\t4\n\tbra\t12\n"
              "\tresize_local\t1\n\tpush\tvoid\n\treturn\n");
}

TEST(ParserInstructions, ReturnsJumpToTheFinalReturn) {
    // Return statements in nested blocks and in both branches all go to the last
    // instruction; the push void before it stays.
    const std::string listing = listing_of(
        "f(x) {\n"
        "  if (x) { { return 1; } } else { return; }\n"
        "}\n");
    EXPECT_EQ(listing,
              "\tresize_parameters\t1\n\tresize_local\t1\n\tresize_local\t1\n"
              "\tpush\tx\t;local[0]\n\tbrifn\t13\n\tbra\t6\n"
              "\tresize_local\t1\n\tresize_local\t1\n\tpush\t1\n\tbra\t19\n\tresize_local\t1\n\tresize_local\t1\n"
              "\tbra\t17\n"
              "\tresize_local\t1\n\tpush\tvoid\n\tbra\t19\n\tresize_local\t1\n"
              "\tresize_local\t1\n\tpush\tvoid\n\treturn\n");
}

TEST(ParserInstructions, ConditionUsedAsAComparisonOperandBecomesAValueFirst) {
    // Both operands are complete values, in source order, before the comparison.
    const std::string listing = listing_of("object a, b, c, x;\nf() { x := (a and b) = c; }\n");
    EXPECT_EQ(listing,
              "\tresize_parameters\t0\n\tresize_local\t0\n\tresize_local\t0\n"
              "\tpush\t&x\t;&global[3]\n"
              "\tpush\ta\t;global[0]\n\tbrifn\t12\n\tbra\t7\n"
              "\tpush\tb\t;global[1]\n\tbrifn\t12\n\tbra\t10\n"
              "\tpush\ttrue\n\tbra\t13\n\tpush\tfalse\n"
              "\tpush\tc\t;global[2]\n\teq\n"
              "\tassign\n\tresize_local\t0\n\tpush\tvoid\n\treturn\n");
}

TEST(ParserInstructions, LocalsBeforeTheirDeclarationAreNotLocals) {
    // x is used before the block declares it: the lookup goes on to the globals.
    const std::string listing = listing_of("object x;\nf() { x := 1; object x; x := 2; }\n");
    EXPECT_NE(listing.find("\tpush\t&x\t;&global[0]\n\tpush\t1\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\tpush\t&x\t;&local[0]\n\tpush\t2\n"), std::string::npos) << listing;
}

TEST(ParserInstructions, JumpsAcrossManyChunksOfInstructionsReachTheirTargets) {
    // The if's body is thousands of instructions long: its jumps, and the
    // instructions they reach, lie in different chunks of the instruction list.
    std::string source = "object x;\nf() { if (x) {";
    for (int i = 0; i < 1500; ++i) source += " x := 1;";
    source += " } x := 2; }\n";
    std::istringstream listing(listing_of(source));
    std::vector<std::string> lines;
    for (std::string line; std::getline(listing, line);) lines.push_back(line);
    ASSERT_GT(lines.size(), 4500u);
    // After the body: x := 2, the function's block end, its push void and return.
    const std::size_t after_body = lines.size() - 6;
    EXPECT_EQ(lines[4], "\tbrifn\t" + std::to_string(after_body));
    EXPECT_EQ(lines[5], "\tbra\t6");
    EXPECT_EQ(lines[after_body - 1], "\tresize_local\t0");
    EXPECT_EQ(lines[after_body], "\tpush\t&x\t;&global[0]");
    EXPECT_EQ(lines[after_body + 1], "\tpush\t2");
}

}  // namespace
