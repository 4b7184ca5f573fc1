/*
 * Checks the MiniLanguage expression compiler and evaluator through its public surface. Tests
 * compile a text into a MiniProgram, then read either the folded constant or the result of
 * evaluating the remaining instructions. Parameterised tables pin down operators, number syntax,
 * built-in functions and what missing operands give. Other tests cover NaN comparisons, vector
 * results, refolding a reused program, random draws shared across languages, functions and
 * variables added by the caller, tokenizing, and nesting a million levels deep.
 */
#include "ostrelx/utility/mini_language.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ost {
namespace {

// The value of a text the way the XML macro reader takes it: the constant of a
// folded program, else an evaluation.
float value_of(const std::string& text) {
    MiniLanguage language;
    MiniProgram program;
    language.compile(text, program);
    // A folded program has no instructions; its constant fills all three components, as
    // vector_of("7") giving {7, 7, 7} shows, so the x component is the scalar.
    return program.instructions.empty() ? program.constant.x : language.evaluate(program);
}

// Like value_of, but keeps all three components, from the folded constant or from evaluate_vector.
Vector3 vector_of(const std::string& text) {
    MiniLanguage language;
    MiniProgram program;
    language.compile(text, program);
    return program.instructions.empty() ? program.constant : language.evaluate_vector(program);
}

// printf's %f always prints six decimals, so pi reads as "3.141593" and 2.5 as "2.500000".
std::string printed(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// One expression and the exact float it must give.
struct ScalarCase {
    const char* text;
    float expected;
};

class MiniLanguageScalar : public testing::TestWithParam<ScalarCase> {};

TEST_P(MiniLanguageScalar, EvaluatesToExpectedValue) {
    const ScalarCase& c = GetParam();
    // Exact equality, so each expected value must be the very float the evaluation gives, such as
    // 1.4142135f for len(X + Y), not merely a close one.
    EXPECT_EQ(value_of(c.text), c.expected) << "text: " << c.text;
}

// Multiplication binds tighter than addition ("2+3*4" is 14) and subtraction groups to the left
// ("2-3-4" is -5). Comparisons and logic give 1 or 0, and "pi<-1" reads as pi < -1, not as a "<-"
// operator.
INSTANTIATE_TEST_SUITE_P(Operators, MiniLanguageScalar,
                         testing::Values(ScalarCase{"2+3*4", 14.0f}, ScalarCase{"(2+3)*4", 20.0f},
                                         ScalarCase{"2-3-4", -5.0f}, ScalarCase{"10/4", 2.5f},
                                         ScalarCase{"-2*3", -6.0f}, ScalarCase{"2*-3", -6.0f},
                                         ScalarCase{"+4", 4.0f}, ScalarCase{"1 < 2", 1.0f},
                                         ScalarCase{"2 <= 1", 0.0f}, ScalarCase{"3 > 2", 1.0f},
                                         ScalarCase{"2 >= 2", 1.0f}, ScalarCase{"1 <> 1", 0.0f},
                                         ScalarCase{"1 != 2", 1.0f}, ScalarCase{"2 == 2", 1.0f},
                                         ScalarCase{"!0", 1.0f}, ScalarCase{"not 5", 0.0f},
                                         ScalarCase{"0 or 2", 1.0f}, ScalarCase{"0 || 0", 0.0f},
                                         ScalarCase{"1 and 0", 0.0f}, ScalarCase{"1 && 3", 1.0f},
                                         ScalarCase{"1 + 2 < 4 && 2 * 3 == 6", 1.0f},
                                         ScalarCase{"pi<-1", 0.0f}, ScalarCase{"pi<=4", 1.0f}));

// These pin down where a number's text ends. With two operands and no operator the result is the
// later one, so "1 2" gives 2. "2e" reads as 2, "1e+2+1" takes "+2" as the exponent, 1e999 and
// 3.5e38 overflow float to infinity, and 1e-999 becomes 0.
INSTANTIATE_TEST_SUITE_P(Numbers, MiniLanguageScalar,
                         testing::Values(ScalarCase{"1 2", 2.0f}, ScalarCase{".5", 5.0f},
                                         ScalarCase{"1.2.3", 1.2f}, ScalarCase{"2e3", 2000.0f},
                                         ScalarCase{"2e", 2.0f}, ScalarCase{"2E-1", 0.2f},
                                         ScalarCase{"1e+2+1", 101.0f}, ScalarCase{"\t1\r\n+ 1 ", 2.0f},
                                         ScalarCase{"1e999", INFINITY}, ScalarCase{"1e-999", 0.0f},
                                         ScalarCase{"3.5e38", INFINITY}));

// A vector read as a scalar gives its x, so vector(1, 2, 3) is 1; X and Y are unit axes, as dot(X,
// Y) = 0 and x(Y) = 0 show. test picks its second argument when the first is nonzero and its third
// when it is zero. When clamp's bounds cross, as in clamp(10, 0, -1), the result is 0.
INSTANTIATE_TEST_SUITE_P(Functions, MiniLanguageScalar,
                         testing::Values(ScalarCase{"vector(1, 2, 3)", 1.0f},
                                         ScalarCase{"y(vector(1, 2, 3))", 2.0f},
                                         ScalarCase{"z(vector(1, 2, 3)) * 2", 6.0f},
                                         ScalarCase{"len(X + Y)", 1.4142135f},
                                         ScalarCase{"length(vector(3, 4, 0))", 5.0f},
                                         ScalarCase{"dot(X, X)", 1.0f}, ScalarCase{"dot(X, Y)", 0.0f},
                                         ScalarCase{"clamp(10, 0, 15)", 10.0f},
                                         ScalarCase{"clamp(10, 0, -1)", 0.0f},
                                         ScalarCase{"clamp(10, 0, 5)", 5.0f}, ScalarCase{"test(0, 1, 2)", 2.0f},
                                         ScalarCase{"test(3, 1, 2)", 1.0f}, ScalarCase{"abs(-2.5)", 2.5f},
                                         ScalarCase{"sin(0)", 0.0f}, ScalarCase{"cos(0)", 1.0f},
                                         ScalarCase{"sin(pi/2) + 1", 2.0f}, ScalarCase{"x(Y)", 0.0f}));

// Missing operands read as zero; the stack is never popped below empty.
INSTANTIATE_TEST_SUITE_P(MissingOperands, MiniLanguageScalar,
                         testing::Values(ScalarCase{"", 0.0f}, ScalarCase{"  \t ", 0.0f},
                                         ScalarCase{"unknown", 0.0f}, ScalarCase{"*", 0.0f},
                                         ScalarCase{"1+", 1.0f}, ScalarCase{"1-", -1.0f},
                                         ScalarCase{"--3", -3.0f}, ScalarCase{"1;2", 0.0f},
                                         ScalarCase{"unknown - 1", -1.0f}, ScalarCase{"vector()", 0.0f},
                                         ScalarCase{"clamp(1)", 0.0f}, ScalarCase{"((1)", 1.0f},
                                         ScalarCase{"1))*2", 2.0f}, ScalarCase{"@#$ 7", 7.0f},
                                         ScalarCase{"\xff\x80 8", 8.0f}));

TEST(MiniLanguage, ComparisonsFollowFloatRulesForNaN) {
    // 0/0 is NaN: unequal to everything, and "not zero" for the logical operators.
    EXPECT_EQ(value_of("0/0 == 0/0"), 0.0f);
    EXPECT_EQ(value_of("0/0 != 0/0"), 1.0f);
    EXPECT_EQ(value_of("0/0 or 0"), 1.0f);
    // NaN counts as nonzero, so test takes its second argument.
    EXPECT_EQ(value_of("test(0/0, 1, 2)"), 1.0f);
}

// Scalar results fill all three components: len(Z) gives {1, 1, 1}. normal of zero gives zeros,
// and dir scales (0, 0, 2) to unit length.
TEST(MiniLanguage, VectorsWorkPerComponent) {
    EXPECT_EQ(vector_of("cross(X, Y)"), (Vector3{0, 0, 1}));
    EXPECT_EQ(vector_of("normal(0)"), (Vector3{0, 0, 0}));
    EXPECT_EQ(vector_of("dir(vector(0, 0, 2))"), (Vector3{0, 0, 1}));
    EXPECT_EQ(vector_of("vector(1, 2, 3) * 2 - X"), (Vector3{1, 4, 6}));
    EXPECT_EQ(vector_of("-Y"), (Vector3{0, -1, 0}));
    EXPECT_EQ(vector_of("test(0, X, Z)"), (Vector3{0, 0, 1}));
    EXPECT_EQ(vector_of("7"), (Vector3{7, 7, 7}));
    EXPECT_EQ(vector_of("len(Z)"), (Vector3{1, 1, 1}));
}

TEST(MiniLanguage, PiFoldsToAConstantAndPrintsWithSixDecimals) {
    MiniLanguage language;
    MiniProgram program;
    language.compile("pi", program);
    EXPECT_TRUE(program.instructions.empty());
    // Exact comparison with the float nearest pi; printed below with six decimals.
    EXPECT_EQ(program.constant, (Vector3{3.14159265f, 3.14159265f, 3.14159265f}));
    EXPECT_EQ(printed(program.constant.x), "3.141593");
    EXPECT_EQ(printed(value_of("2+3")), "5.000000");
    EXPECT_EQ(printed(value_of("10/4")), "2.500000");
}

TEST(MiniLanguage, FoldingReplacesInstructionsAndKeepsConstantOfEmptyText) {
    MiniLanguage language;
    MiniProgram program;
    // rnd changes from one evaluation to the next, so the program cannot fold and instructions
    // remain.
    language.compile("rnd + 1", program);
    ASSERT_FALSE(program.instructions.empty());
    // Compiling again replaces the instructions; a text with none keeps the
    // constant the program already holds.
    program.constant = Vector3{5, 5, 5};
    // An empty text clears the instructions but writes no constant, so the 5s set just before
    // stay.
    language.compile("", program);
    EXPECT_TRUE(program.instructions.empty());
    EXPECT_EQ(program.constant, (Vector3{5, 5, 5}));
    // Folding again overwrites the constant: 2*3 fills all three components with 6.
    language.compile("2*3", program);
    EXPECT_TRUE(program.instructions.empty());
    EXPECT_EQ(program.constant, (Vector3{6, 6, 6}));
}

TEST(MiniLanguage, EvaluatingAnEmptyProgramGivesZeros) {
    MiniLanguage language;
    const MiniProgram empty;
    // With nothing on the stack, both evaluations give zero rather than reading an empty stack.
    EXPECT_EQ(language.evaluate(empty), 0.0f);
    EXPECT_EQ(language.evaluate_vector(empty), Vector3{});
    MiniProgram clearing;
    // A call with no callback is skipped.
    clearing.instructions = {MiniInstruction::literal(4), MiniInstruction::variable(1), MiniInstruction{}};
    // The default instruction changes nothing, so the result is the top of the stack, the
    // variable's value {1, 0, 0}, not the literal 4 beneath it.
    EXPECT_EQ(language.evaluate_vector(clearing), (Vector3{1, 0, 0}));
    // An index the language does not have pushes zeros instead of reading past the table.
    clearing.instructions = {MiniInstruction::variable(1000)};
    EXPECT_EQ(language.evaluate_vector(clearing), Vector3{});
}

// Runs in a process of its own: the first two draws of "rnd", from two languages.
[[noreturn]] void check_random_sequence_from_start() {
    MiniLanguage first_language;
    MiniProgram first;
    first_language.compile("rnd", first);
    // Exit code 1 tells a folded rnd apart from a wrong value, which gives 2.
    if (first.instructions.empty()) std::exit(1);  // folded although volatile
    const float r1 = first_language.evaluate(first);

    MiniLanguage second_language;  // another language continues the same sequence
    MiniProgram second;
    second_language.compile("rnd", second);
    const float r2 = second_language.evaluate(second);

    // The expected draws follow s(n+1) = s(n) * 1664525 + 1013904223 in 32-bit arithmetic. Each
    // draw is scaled by 2^32 into [0, 1).
    const std::uint32_t s1 = 1013904223u;
    const std::uint32_t s2 = s1 * 1664525u + 1013904223u;
    // The second language's draw must be the second value of the sequence, not a restart at s1.
    const bool as_expected = printed(r1) == "0.236068" && r1 == static_cast<float>(s1 / 4294967296.0) &&
                             r2 == static_cast<float>(s2 / 4294967296.0);
    std::exit(as_expected ? 0 : 2);
}

TEST(MiniLanguage, RandomIsVolatileAndOneSequenceForTheProcess) {
    // The threadsafe style starts a fresh process, so the sequence is at its
    // beginning whatever ran in this one before.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The earlier style is restored afterwards so that later death tests keep it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_random_sequence_from_start(), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(MiniLanguage, AddedFunctionsAndVariables) {
    MiniLanguage language;
    const auto twice = [](MiniValueStack& stack) {
        const Vector3 v = stack.empty() ? Vector3{} : stack.back();
        if (!stack.empty()) stack.pop_back();
        stack.push_back({v.x * 2, v.y * 2, v.z * 2});
    };
    // Built-ins take indices 0 to 36, so the first added function gets 37.
    const std::int32_t first = language.add_function("twice", twice, 17, false);
    EXPECT_EQ(first, 37);  // after the 37 built-ins
    language.add_variable("size", 4, 5, 6);
    MiniProgram program;
    // Folded at compile time: twice(4, 5, 6) is (8, 10, 12), plus 1 gives (9, 11, 13).
    language.compile("twice(size) + 1", program);
    EXPECT_TRUE(program.instructions.empty());
    EXPECT_EQ(program.constant, (Vector3{9, 11, 13}));

    // A variable hides a function of the same name.
    language.add_function("pi", twice, 17, false);
    // "pi" still resolves to the variable; the function added at index 38 under that name is never
    // reached.
    language.compile("pi", program);
    EXPECT_EQ(program.constant.x, 3.14159265f);

    // A name registered twice maps to the newer record.
    const auto zero = [](MiniValueStack& stack) { stack.push_back(Vector3{}); };
    // Registered with true, this record gets index 39, and the call stays in the program instead
    // of being folded, as the next check shows.
    EXPECT_EQ(language.add_function("twice", zero, 17, true), 39);
    language.compile("twice", program);
    EXPECT_FALSE(program.instructions.empty());
    EXPECT_EQ(language.evaluate(program), 0.0f);
}

TEST(MiniLanguage, TokenizerTriesTwoCharacterOperatorsFirst) {
    MiniLanguage language;
    const auto kinds = [&](const char* text) {
        std::string out;
        for (const MiniToken& token : language.tokenize(text)) out += static_cast<char>('0' + token.kind);
        return out;
    };
    // Three tokens: "<=" is read as one operator before "<" alone is tried.
    EXPECT_EQ(kinds("pi<=4"), "210");
    // Four tokens: no "<-" operator exists, so "<" and "-" are separate.
    EXPECT_EQ(kinds("pi<-1"), "2110");
    EXPECT_EQ(kinds("sin(x)"), "1314");  // x is the component function
    // Unknown names and stray characters are dropped, leaving no tokens at all.
    EXPECT_EQ(kinds("a.b"), "");         // unknown names and characters give nothing
    const std::vector<MiniToken> le = language.tokenize("<=");
    const std::vector<MiniToken> lt = language.tokenize("<");
    ASSERT_EQ(le.size(), 1u);
    ASSERT_EQ(lt.size(), 1u);
    // "<=" and "<" are different operators, not one operator at two lengths.
    EXPECT_NE(le[0].index, lt[0].index);
}

TEST(MiniLanguage, DeepNestingNeedsNoRecursion) {
    constexpr int depth = 1'000'000;
    const std::string nested = std::string(depth, '(') + "1+2" + std::string(depth, ')') + "*3";
    // A million parentheses around 1+2, then *3, give 9, with no stack overflow from recursion.
    EXPECT_EQ(value_of(nested), 9.0f);
    const std::string calls = [] {
        std::string text;
        for (int i = 0; i < 100'000; ++i) text += "abs(";
        return text + "-2" + std::string(100'000, ')');
    }();
    // 100,000 nested abs calls around -2 give 2.
    EXPECT_EQ(value_of(calls), 2.0f);
    // Unmatched closing parentheses are ignored, leaving 4.
    EXPECT_EQ(value_of(std::string(depth, ')') + "4"), 4.0f);
    // Every "u-" but the last is applied before the operand is pushed, to a zero.
    EXPECT_EQ(value_of(std::string(depth, '-') + "4"), -4.0f);
}

}  // namespace
}  // namespace ost
