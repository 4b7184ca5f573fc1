/*
 * Checks the text of disk errors under different flavours, then the string helpers and the typed
 * reads on XML node parameters. The disk-error tests pin the message shape "[File] <operation> =>
 * error code N: <text> (file:line)". While a FakeLuaState is registered as the script stack
 * source, the meshwright and quiltmake flavours add its traceback after a SCRIPT_STACK marker, and
 * once those flavour scopes end the text carries none. ScopedFlavor sets the flavour only for its
 * block, so which scopes are live and whether the stack source is alive together decide what a
 * message holds.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>

#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/string_helpers.h"
#include "ostrelx/utility/thread_manager.h"
#include "ostrelx/utility/xml.h"
#include "support/temp_dir.h"

// The meshwright flavour's disk errors, and the small helpers the atlas generator
// and the exporter read their files with.
namespace ost {
namespace {

// Returns what() of the DiskError thrown when path is opened for reading, or "no error" if the
// open succeeds, so a test can match on the whole message.
std::string open_error(const std::string& path) {
    try {
        DiskFileSystem("").open(path, "r");
    } catch (const DiskError& error) {
        return error.what();
    }
    return "no error";
}

TEST(ExporterDiskErrors, NameTheOperationTheCodeAndItsText) {
    const ScopedFlavor meshwright(Flavor::meshwright);
    // The operation, code and source location are all passed in, so the whole line is fixed: the
    // code's system text follows "error code 112:" and file:line closes it in parentheses.
    EXPECT_EQ(disk_error_message("Cannot write to file m.ostrel", 112, "data_stores.cpp", 90),
              "[File] Cannot write to file m.ostrel => error code 112: No space left on device (data_stores.cpp:90)");

    test_support::TempDir scratch;
    // A name inside a fresh temporary folder, so the open fails because the file is absent, which
    // the check below expects as code 2.
    const std::string missing = (scratch / "nope").string();
    const std::string message = open_error(missing);
    // Only the prefix and the closing parenthesis are checked, because the library's own throw
    // site supplies the source file and line.
    EXPECT_TRUE(message.starts_with("[File] Cannot open " + missing + " => error code 2: No such file or directory (source/utility/"))
        << message;
    EXPECT_TRUE(message.ends_with(")")) << message;
}

// Stands for the main Lua state while it lives.
class FakeLuaState final : public ScriptStackSource {
public:
    // Registers itself on construction and clears itself on destruction, so only messages built
    // during its lifetime can carry its stack text.
    FakeLuaState() { set_current_script_stack_source(this); }
    ~FakeLuaState() { clear_current_script_stack_source(this); }
    // A fixed traceback lets the tests match the exact tail that the message appends.
    std::string script_stack_text() override { return "stack traceback:\n\t[C]: ?"; }
};

TEST(ExporterDiskErrors, CarryTheScriptStackWhileThereIsOne) {
    test_support::TempDir scratch;
    const std::string missing = (scratch / "nope").string();
    // Made before both flavour scopes, so all three checks run while a stack source is registered
    // and only the flavour differs between them.
    const FakeLuaState lua;
    {
        const ScopedFlavor meshwright(Flavor::meshwright);
        // The stack comes after the location's closing parenthesis, with blank lines around the
        // SCRIPT_STACK marker, and ends with a newline.
        EXPECT_TRUE(open_error(missing).ends_with(")\n\nSCRIPT_STACK\n\nstack traceback:\n\t[C]: ?\n"));
    }
    {
        const ScopedFlavor quiltmake(Flavor::quiltmake);
        EXPECT_TRUE(open_error(missing).ends_with(")\n\nSCRIPT_STACK\n\nstack traceback:\n\t[C]: ?\n"));
    }
    // bundler's text has no script stack.
    EXPECT_EQ(open_error(missing).find("SCRIPT_STACK"), std::string::npos);
}

TEST(StringHelpers, IntegersEscapesSeparatorsAndCase) {
    // Covers zero, a negative value and both 32-bit extremes, including the minimum, whose
    // magnitude is one more than INT32_MAX.
    EXPECT_EQ(int_to_string(0), "0");
    EXPECT_EQ(int_to_string(-7), "-7");
    EXPECT_EQ(int_to_string(INT32_MAX), "2147483647");
    EXPECT_EQ(int_to_string(INT32_MIN), "-2147483648");

    // All five XML special characters become named entities and other characters pass through
    // unchanged.
    EXPECT_EQ(xml_escape("a<b>&'\"c"), "a&lt;b&gt;&amp;&apos;&quot;c");
    EXPECT_EQ(xml_escape(""), "");

    // Slashes become backslashes and runs of them collapse to one; the first flag keeps a trailing
    // separator and the second a leading one, so this input loses both ends here and keeps one at
    // each end below.
    EXPECT_EQ(normalize_separators("//a//b/", false, false), "a\\b");
    EXPECT_EQ(normalize_separators("//a//b/", true, true), "\\a\\b\\");
    // With the trailing flag set, a separator is added even though the input does not end with
    // one.
    EXPECT_EQ(normalize_separators("Data/Max\\Scene", true, false), "Data\\Max\\Scene\\");
    // Empty input stays empty under every flag combination, so the trailing flag adds nothing to
    // it.
    for (const bool trailing : {false, true})
        for (const bool keep_leading : {false, true}) EXPECT_EQ(normalize_separators("", trailing, keep_leading), "");

    // Only ASCII letters change case; the byte above 0x7F and the punctuation right after 'z'
    // ('{') and after 'Z' ('[') pass through unchanged.
    EXPECT_EQ(upper_case("abz\xE9{AZ"), "ABZ\xE9{AZ");
    EXPECT_EQ(lower_case("ABZ\xC9[az"), "abz\xC9[az");
}

TEST(XMLNodeParameters, TypedReads) {
    XMLNode node;
    // Stores raw text through the writable reference that parameter_ref returns, so each typed
    // reader's own parsing is what gets tested.
    const auto set = [&](const char* name, const char* value) { node.parameter_ref(Symbol(name)) = value; };
    set("name", "hull");
    set("count", "12abc");
    set("huge", "99999999999");
    set("scale", "0.5");
    set("on", "true");
    set("shouting", "TRUE");
    set("pair", "1 2");
    set("kind", "box");

    const Symbol missing("missing");
    const std::string fallback = "fallback";
    // For an absent name, parameter returns a reference to the fallback argument itself, so that
    // argument must outlive the returned reference.
    EXPECT_EQ(&node.parameter(missing, fallback), &fallback);  // the very object passed in
    EXPECT_EQ(node.find_parameter(missing), node.parameters().end());
    EXPECT_EQ(node.find_parameter(Symbol("scale"))->value, "0.5");

    std::string text = "kept";
    // A missing parameter yields false and leaves the output as it was, so a value preset by the
    // caller serves as the default.
    EXPECT_FALSE(node.read_parameter(text, missing));
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(node.read_parameter(text, Symbol("name")));
    EXPECT_EQ(text, "hull");

    std::int32_t number = -1;
    EXPECT_FALSE(node.int_parameter(number, missing));
    EXPECT_EQ(number, -1);
    // The leading digits of "12abc" are taken and the read still succeeds; "99999999999" clamps to
    // INT32_MAX instead of failing.
    EXPECT_TRUE(node.int_parameter(number, Symbol("count")));
    EXPECT_EQ(number, 12);
    EXPECT_TRUE(node.int_parameter(number, Symbol("huge")));
    EXPECT_EQ(number, INT32_MAX);

    float scale = 0;
    EXPECT_TRUE(node.float_parameter(scale, Symbol("scale")));
    EXPECT_EQ(scale, 0.5f);

    bool flag = false;
    // Only the exact text "true" sets the flag; any other present value, such as "TRUE", still
    // returns true for presence but stores false.
    EXPECT_TRUE(node.bool_parameter(flag, Symbol("on")));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(node.bool_parameter(flag, Symbol("shouting")));  // present, but not "true"
    EXPECT_FALSE(flag);
    flag = true;
    // An absent parameter returns false, and the preset true survives.
    EXPECT_FALSE(node.bool_parameter(flag, missing));
    EXPECT_TRUE(flag);

    std::array<float, 3> vector{9, 9, 9};
    // Two numbers fill the first two components and the third keeps its 9, yet the read still
    // reports success.
    EXPECT_TRUE(node.vector3_parameter(vector, Symbol("pair")));
    EXPECT_EQ(vector, (std::array<float, 3>{1, 2, 9}));

    Symbol kind;
    // Returns the stored symbol, or the default given as the third argument when the parameter is
    // absent.
    EXPECT_EQ(node.symbol_parameter(kind, Symbol("kind"), Symbol("none")), Symbol("box"));
    EXPECT_EQ(node.symbol_parameter(kind, missing, Symbol("none")), Symbol("none"));
}

TEST(XMLNodeParameters, ChildIteratorStopsAtTheEndAfterTheLastMatch) {
    XMLDocument document;
    // The root mixes elements with text and an xdefine element; the expected names show that the
    // element filter passes over both the text and the xdefine.
    ASSERT_TRUE(document.parse_from_string("<r><a/>text<xdefine name=\"m\" value=\"1\"/><b/>tail</r>"));
    auto child = document.root().begin_children(XMLNode::element);
    ASSERT_FALSE(child.at_end());
    EXPECT_EQ(child->name(), "a");
    ++child;
    EXPECT_EQ(child->name(), "b");
    ++child;
    // After the last match, the iterator moves to the end instead of stopping on the trailing
    // text, and compares equal to end_children().
    EXPECT_TRUE(child.at_end());
    EXPECT_EQ(child, document.root().end_children());
}

}  // namespace
}  // namespace ost
