/*
 * Tests the built-in string type by building values through str and num and calling their library
 * methods the way a script does, through a bound member that is then called. error_text catches
 * only the named error type, so an error of another type fails the test instead of being read as a
 * message. The string values share one process-wide pool from ClassString::instance(), which the
 * pool and state tests inspect directly. UpperCaseCallable is a native callable that is passed to
 * replace as the replacement, and it can also overwrite the argument list it was handed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/script_string.h"
#include "ostrelx/script/script_value.h"

namespace {

using namespace ost::script;
using ost::Symbol;

ScriptValue str(const std::string& text) { return string_value(text); }
ScriptValue num(float x) { return number_value(x); }

// Calls a library method the way a script does: the member names a bound method,
// which is then called with the arguments.
ScriptValue run(const std::string& text, const char* method, const ScriptArguments& arguments = {}) {
    // Passing true makes a missing method throw MemberNotFoundError rather than give void, so a
    // misspelt method name fails loudly.
    return str(text).member(Symbol(method), true).call(arguments);
}

// Error is given explicitly while Call is deduced, so callers write error_text<QSError>(lambda);
// "(no error)" marks a call that did not throw.
template <typename Error, typename Call>
std::string error_text(Call&& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return "(no error)";
}

// Upper-cases its one argument; when given a list to clobber, first clears it, as
// a script call would refill the interpreter's one shared argument list.
class UpperCaseCallable final : public ScriptClass {
public:
    // The first parameter is ignored because the one shared instance serves every value that
    // refers to it.
    ScriptValue call(std::uint32_t, const ScriptArguments& arguments) override {
        // This clobbering happens before the argument is read, so arguments.at(0) still sees the
        // callback's own list, not the one being cleared.
        if (clobbered != nullptr) {
            clobbered->clear();
            clobbered->push_back(str("junk"));
        }
        // This reuses the string library's own toupper, so the result is upper-cased the way the
        // transform tests expect.
        return str(run(arguments.at(0).to_string(), "toupper").to_string());
    }
    std::string type_name(std::uint32_t) override { return "<upper>"; }

    // This is null except inside the Replace test, which sets it around one call and resets it
    // afterwards.
    ScriptArguments* clobbered = nullptr;
};

UpperCaseCallable& upper_case_callable() {
    // The callable is built once on first use and never destroyed, so every test shares the same
    // object and its clobbered field.
    static UpperCaseCallable& callable = *new UpperCaseCallable;
    return callable;
}

// Reading stops at the first character that is not part of a decimal number. "0x10" reads as 0,
// and "1e+" reads as 1 because the incomplete exponent is dropped. Text with no leading number
// gives -1, except empty text, which gives 0. The good_number flag is false in both of those
// cases.
TEST(ScriptStrings, NumbersAreReadInDecimalOnly) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* text;
        float number;
        bool good;
    } cases[] = {
        {"", 0.0f, false},        {"abc", -1.0f, false}, {"1e3", 1000.0f, true},  {"2.5x", 2.5f, true},
        {" 7", 7.0f, true},       {"\t\n-4", -4.0f, true}, {"+.5", 0.5f, true},   {".", -1.0f, false},
        {"-", -1.0f, false},      {"100ergs", 100.0f, true}, {"1e+", 1.0f, true}, {"0x10", 0.0f, true},
        {"inf", -1.0f, false},    {"nan", -1.0f, false},  {"1e50", inf, true},    {"-1e50", -inf, true},
    };
    // The << suffix prints the failing text, because the loop otherwise hides which case broke.
    for (const auto& c : cases) {
        EXPECT_EQ(str(c.text).to_number(), c.number) << c.text;
        EXPECT_EQ(str(c.text).member(Symbol("good_number"), true).to_boolean(), c.good) << c.text;
    }
}

TEST(ScriptStrings, TruthAndOperators) {
    // Only empty text and the exact lower-case "false" are false. Case, digits and whitespace do
    // not change that.
    for (const char* text : {"", "false"}) EXPECT_FALSE(str(text).to_boolean()) << text;
    for (const char* text : {"False", "0", " ", "falsey"}) EXPECT_TRUE(str(text).is_true()) << text;

    // The count is truncated toward zero, so 2.9 repeats twice, and a negative count gives empty
    // text.
    EXPECT_EQ(str("ab").multiply(num(3.0f)).to_string(), "ababab");
    EXPECT_EQ(str("ab").multiply(num(2.9f)).to_string(), "abab");
    EXPECT_EQ(str("ab").multiply(num(-1.0f)).to_string(), "");
    // Repeating empty text two billion times still gives empty text.
    EXPECT_EQ(str("").multiply(num(2e9f)).to_string(), "");
    EXPECT_EQ(str("a").add(num(1.0f)).to_string(), "a1");
    // The number is appended as text, never added, so "3" + 4 is "34".
    EXPECT_EQ(str("3").add(num(4.0f)).to_string(), "34");
    EXPECT_EQ(str("a").add(boolean_value(true)).to_string(), "atrue");
    EXPECT_EQ(error_text<QSError>([] { str("a").subtract(num(1.0f)); }),
              "Operator <string> - <number> does not exist!");
    EXPECT_EQ(error_text<QSError>([] { str("a").divide(str("b")); }), "Operator <string> / <string> does not exist!");

    EXPECT_TRUE(str("a").less(str("b")));
    EXPECT_TRUE(str("ab").less(str("abc")));
    EXPECT_FALSE(str("abc").less(str("ab")));
    EXPECT_TRUE(str("z").less(str("\x80")));  // bytes compare unsigned
    // Comparing a string with a number is not symmetric in a way that gives both answers: exactly
    // one of the two orders reports less.
    EXPECT_NE(str("1").less(num(0.0f)), num(0.0f).less(str("1")));
    EXPECT_EQ(str("x").type_name(), "<string>");
}

// The test assumes nothing else takes a pool slot between freeing and reusing the index, since
// reuse comes from the free list head.
TEST(ScriptStrings, PoolSlotsAreEmptiedAndReused) {
    const ClassString& strings = ClassString::instance();
    std::int32_t index = 0;
    {
        const ScriptValue value = str(std::string(1000, 'x'));
        index = static_cast<std::int32_t>(value.data());
        const ScriptValue copy = value;
        // The count word includes the value and its copy, so it reads 2.
        EXPECT_EQ(strings.pool().count_word(index), 2);
    }
    // When the last value goes, its slot becomes the free list head. Its text is emptied, and its
    // state is reset to text_and_id.
    EXPECT_EQ(strings.pool().free_head(), index);
    EXPECT_EQ(strings.pool()[index].text, "");
    EXPECT_EQ(strings.pool()[index].state, StringEntry::State::text_and_id);
    // The next allocation takes the freed head slot, so "y" lands at the same index.
    const ScriptValue reused = str("y");
    EXPECT_EQ(static_cast<std::int32_t>(reused.data()), index);
    EXPECT_EQ(reused.to_string(), "y");
}

// A value made from an id holds only the id until its text is asked for, and text made at run time
// gets its id only on demand. Asking for what an entry already holds leaves the state unchanged.
TEST(ScriptStrings, IdsAndTextsAreMadeWhenFirstAsked) {
    const ScriptValue named = make_string_value_from_id(Symbol("hello_name"));
    const auto entry = [](const ScriptValue& v) { return ClassString::instance().pool()[static_cast<std::int32_t>(v.data())]; };
    EXPECT_EQ(entry(named).state, StringEntry::State::id_only);
    EXPECT_EQ(named.to_id(), Symbol("hello_name"));
    EXPECT_EQ(entry(named).state, StringEntry::State::id_only);
    EXPECT_EQ(named.to_string(), "hello_name");
    EXPECT_EQ(entry(named).state, StringEntry::State::text_and_id);

    const ScriptValue made = str("made_at_run_time");
    EXPECT_EQ(entry(made).state, StringEntry::State::text_only);
    EXPECT_EQ(made.to_id(), Symbol("made_at_run_time"));
    EXPECT_EQ(entry(made).state, StringEntry::State::text_and_id);
}

TEST(ScriptStrings, MembersAndMissingMethods) {
    // size counts UTF-16 units, not bytes, so the two-byte é counts as one.
    EXPECT_EQ(str("h\xC3\xA9llo").member(Symbol("size"), true).to_number(), 5.0f);
    EXPECT_EQ(str("\xF0\x9F\x98\x80").member(Symbol("size"), true).to_number(), 2.0f);  // a surrogate pair
    EXPECT_EQ(str("abc").member(Symbol("type_string"), true).to_string(), "<string>");
    EXPECT_EQ(str("abc").member(Symbol("strip"), true).type_name(), "<method>");
    EXPECT_EQ(error_text<MemberNotFoundError>([] { str("abc").member(Symbol("foo"), true); }),
              "cant find member: foo in type <string>");
    EXPECT_TRUE(str("abc").member(Symbol("foo"), false).is_void());
    // call_method raises a plain QSError with its own wording, unlike member lookup.
    EXPECT_EQ(error_text<QSError>([] { str("abc").call_method(Symbol("foo"), {}); }),
              "cannot find method foo in type <string>");
    // A lone 0xFF byte is not valid UTF-8, so any character-based member rejects it.
    EXPECT_EQ(error_text<QSError>([] { str("\xFF").member(Symbol("size"), true); }), "Text is not utf-8 encoded");
}

TEST(ScriptStrings, SubstringsCountCharacters) {
    const std::string text = "abcdef";
    // The arguments are a character start and an optional count. A start past the end gives empty
    // text, a count past the end is clipped, and a count of -1 takes the rest.
    EXPECT_EQ(run(text, "substring", {num(2)}).to_string(), "cdef");
    EXPECT_EQ(run(text, "substring", {num(10)}).to_string(), "");
    EXPECT_EQ(run(text, "substring", {num(1), num(3)}).to_string(), "bcd");
    EXPECT_EQ(run(text, "substring", {num(4), num(9)}).to_string(), "ef");
    EXPECT_EQ(run(text, "substring", {num(1), num(-1)}).to_string(), "bcdef");
    EXPECT_EQ(run("h\xC3\xA9llo", "substring", {num(1), num(2)}).to_string(), "\xC3\xA9l");
    EXPECT_EQ(run("a\xF0\x9F\x98\x80z", "substring", {num(1), num(2)}).to_string(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(error_text<QSError>([&] { run(text, "substring"); }), "substring requires 1 or two arguments");
    // A negative start is not clipped but throws std::out_of_range.
    EXPECT_THROW(run(text, "substring", {num(-1)}), std::out_of_range);

    const ScriptValue value = str(text);
    EXPECT_EQ(value.call({num(2)}).to_string(), "cdef");
    EXPECT_EQ(value.call({num(2), num(2)}).to_string(), "cd");
    // Calling the value itself is a substring. With no arguments it gives back the same pool slot.
    EXPECT_EQ(value.call({}).data(), value.data());
    EXPECT_EQ(value.call({num(6)}).to_string(), "");
    // Calling the value with a start one past the end throws, although the substring method gives
    // empty text for the same start; a start equal to the length gives empty text.
    EXPECT_THROW(value.call({num(7)}), std::out_of_range);
    EXPECT_THROW(value.call({num(-1)}), std::out_of_range);
}

TEST(ScriptStrings, SearchMethods) {
    EXPECT_TRUE(run("hello", "contains", {str("ell")}).to_boolean());
    EXPECT_TRUE(run("hello", "contains", {str("")}).to_boolean());
    EXPECT_FALSE(run("hello", "contains", {str("lol")}).to_boolean());
    // index counts characters, so the first "l" after é is at position 2, not 3.
    EXPECT_EQ(run("h\xC3\xA9llo", "index", {str("l")}).to_number(), 2.0f);
    EXPECT_EQ(run("hello", "index", {str("z")}).to_number(), -1.0f);
    EXPECT_TRUE(run("hello", "beginswith", {str("he")}).to_boolean());
    EXPECT_FALSE(run("he", "beginswith", {str("hello")}).to_boolean());
    EXPECT_TRUE(run("hello", "endswith", {str("llo")}).to_boolean());
    EXPECT_FALSE(run("hello", "endswith", {str("he")}).to_boolean());
    // Each of these checks its argument count before reading the text.
    for (const char* method : {"contains", "index", "beginswith", "endswith", "xor"})
        EXPECT_EQ(error_text<QSError>([&] { run("x", method); }), std::string(method) + " requires 1 argument");
    EXPECT_EQ(error_text<QSError>([] { run("x", "replace", {str("x")}); }), "replace requires 2 arguments");
}

TEST(ScriptStrings, TextTransforms) {
    // strip removes only space, tab, CR and LF, so \v stays. Case changes touch ASCII letters
    // only. fromhex reads an odd last digit as a high nibble and a non-hex digit as 0. next counts
    // like an odometer over digits and letters, and when the carry runs out of alphanumerics it
    // inserts a new character of the wrapped kind, as in "x-9" becoming "x-00".
    const struct {
        const char* text;
        const char* method;
        std::string result;
    } cases[] = {
        {" \t\r\n ab c\n", "strip", "ab c"},
        {" \t\r\n", "strip", ""},
        {"\vab\v", "strip", "\vab\v"},
        {"ABC d\xC3\x89", "tolower", "abc d\xC3\x89"},
        {"abc d\xC3\xA9", "toupper", "ABC D\xC3\xA9"},
        {"abc", "tohex", "616263"},
        {"\xFF\x01", "tohex", "ff01"},
        {"616263", "fromhex", "abc"},
        {"4", "fromhex", "\x40"},
        {"FfzZ", "fromhex", std::string("\xFF\x00", 2)},
        {"a9", "next", "b0"},
        {"az", "next", "ba"},
        {"AZ", "next", "BA"},
        {"zz", "next", "aaa"},
        {"ZZ", "next", "AAA"},
        {"99", "next", "000"},
        {"", "next", "0"},
        {"x-9", "next", "x-00"},
        {"\xC3\xA9z", "next", "\xC3\xA9" "aa"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.text, c.method).to_string(), c.result) << c.text << "." << c.method;
}

TEST(ScriptStrings, WhiteoutAndXorRoundTrip) {
    const std::string text("any \xC3\xA9 text\x00\xFF", 13);
    const std::string white = run(text, "whiteout").to_string();
    // Each byte becomes four whitespace characters, so whiteout output is four times the length
    // and contains nothing else.
    EXPECT_EQ(white.size(), text.size() * 4);
    EXPECT_EQ(white.find_first_not_of(std::string(" \t\r\n")), std::string::npos);
    EXPECT_EQ(run(white, "whitein").to_string(), text);
    // Reading the three symbols lowest pair first, with tab as 1 and space as 0, gives 1 + 0*4 +
    // 1*16 = 0x11.
    EXPECT_EQ(run("\t \t", "whitein").to_string(), "\x11");  // a short final group counts as 0
    // Characters that are not whitespace count as 0.
    EXPECT_EQ(run("xxxx", "whitein").to_string(), std::string(1, '\0'));

    const std::string scrambled = run(text, "xor", {str("key")}).to_string();
    EXPECT_EQ(scrambled.size(), text.size());
    EXPECT_NE(scrambled, text);
    // xor with the same key twice restores the text, including its zero and 0xFF bytes.
    EXPECT_EQ(run(scrambled, "xor", {str("key")}).to_string(), text);
    EXPECT_EQ(error_text<QSError>([] { run("abc", "xor", {str("")}); }), "xor requires a key that is not empty");
}

TEST(ScriptStrings, Format) {
    // Numbers for %d and %i are truncated toward zero, and 3e9 falls outside the int range. %f
    // without a precision prints no decimals, so 3.7 gives "4". A '-' flag stays on for later
    // fields. An unfinished spec at the end is dropped, and extra arguments are ignored.
    const struct {
        const char* format;
        ScriptArguments arguments;
        std::string result;
    } cases[] = {
        {"x=%d, %s!", {num(3.7f), str("y")}, "x=3, y!"},
        {"%5.2f", {num(3.14159f)}, " 3.14"},
        {"%-4d|", {num(7)}, "7   |"},
        {"%-4d|%3d|", {num(7), num(8)}, "7   |8  |"},  // left alignment sticks
        {"100%%", {}, "100%"},
        {"%f", {num(3.7f)}, "4"},
        {"%.3f", {num(-0.5f)}, "-0.500"},
        {"%i/%d", {num(-2.9f), num(3e9f)}, "-2/-2147483648"},
        {"%4s|", {str("ab")}, "  ab|"},
        {"%s %s", {boolean_value(true), void_value(), num(1)}, "true "},
        {"open %5", {}, "open "},
        {"open %-.", {}, "open "},
        {"%.200f", {num(0.5f)}, "0.5" + std::string(199, '0')},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.format, "format", c.arguments).to_string(), c.result) << c.format;
    EXPECT_EQ(run(std::string("a\0%q", 4), "format").to_string(), "a");  // the format ends at a zero byte

    // An unknown conversion, whether or not it has a width or precision, and a missing argument
    // all raise the same generic error.
    for (const char* bad : {"%q", "%5x", "%.x", "%-.x", "%s %s"})
        EXPECT_EQ(error_text<QSError>([&] { run(bad, "format", {num(1)}); }), "String formatting error.") << bad;
    EXPECT_EQ(error_text<QSError>([] { run("%d", "format"); }), "String formatting error.");
    // Fields wider than the stack: a text stream would pad them in stack memory.
    EXPECT_EQ(run("%9000000d", "format", {num(1)}).to_string().size(), 9000000u);
    // "1." plus nine million zeros gives 9000002 characters.
    EXPECT_EQ(run("%.9000000f", "format", {num(1)}).to_string().size(), 9000002u);
    // A width past the int range is held at the largest int rather than overflowing.
    EXPECT_EQ(error_text<QSError>([] { run("%99999999999999.1x", "format", {num(1)}); }), "String formatting error.");
}

TEST(ScriptStrings, Replace) {
    const std::string text = "xabcxadcx";
    // '*' in a pattern matches any run of characters, so "a*c" matches both "abc" and "adc". A
    // pattern with no match leaves the text unchanged.
    EXPECT_EQ(run(text, "replace", {str("a*c"), str("-")}).to_string(), "x-x-x");
    EXPECT_EQ(run(text, "replace", {str("a*q"), str("-")}).to_string(), text);
    EXPECT_EQ(run(text, "replace", {str("x"), str("yy")}).to_string(), "yyabcyyadcyy");
    // A leading star matches from the end of the previous match, so "xabc" and then "xadc" are
    // replaced.
    EXPECT_EQ(run(text, "replace", {str("*c"), str("-")}).to_string(), "--x");
    EXPECT_EQ(run(text, "replace", {str("q"), num(1)}).to_string(), text);
    // A pattern that is empty once its stars are taken away is rejected.
    EXPECT_EQ(error_text<QSError>([&] { run(text, "replace", {str("*"), str("-")}); }), "Empty pattern");
    EXPECT_EQ(error_text<QSError>([&] { run(text, "replace", {str(""), str("-")}); }), "Empty pattern");

    UpperCaseCallable& upper = upper_case_callable();
    const ScriptValue callable(upper, 0);
    // A callable replacement receives the text matched by the star, so "b" and "d" become "B" and
    // "D".
    EXPECT_EQ(run(text, "replace", {str("a*c"), callable}).to_string(), "xBxDx");

    // The callback refills the very argument list that replace was handed.
    ScriptArguments shared = {str("a*c"), callable};
    // The result stays correct only because replace reads its pattern and replacement before the
    // callback clears and refills this same list.
    upper.clobbered = &shared;
    const ScriptValue result = str(text).call_method(Symbol("replace"), shared);
    upper.clobbered = nullptr;
    EXPECT_EQ(result.to_string(), "xBxDx");
}

}  // namespace
