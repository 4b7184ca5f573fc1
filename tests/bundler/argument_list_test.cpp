/*
 * Exercises ArgumentList, which holds the words of a command line and hands them out by query. Its
 * constructor takes the global flags -v/--verbose (counted), -b and -w/--wait-when-done from any
 * position, even out of short groups. Later queries take a flag, one value, all values or a
 * positional word, and remove what they match from the list. reject_unknown_flags reports and
 * drops each dash-word still left, and ArgumentList::current() points at the newest list while it
 * lives.
 */
#include "argument_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bundler_output.h"
#include "output_capture.h"
#include "streams.h"

namespace {

using Texts = std::vector<std::string>;

// One command line, the global settings the constructor must read from it, and the words it must
// leave behind.
struct GlobalFlagCase {
    Texts arguments;
    int verbosity;
    bool break_on_error;
    bool wait_when_done;
    Texts left;
};

TEST(ArgumentList, GlobalFlagsAreTakenFromAnywhereOnTheLine)
{
    // Traced: "-vbv" counts v twice and sets break; "--verbose=1" is not the long flag and stays;
    // "-rvf" loses its v and keeps "-rf"; "-D/tmp/vault.bundle" loses the v and b of its attached
    // value too; "--" and "-" are not groups.
    const GlobalFlagCase cases[] = {
        {{}, 0, false, false, {}},
        {{"-bv"}, 1, true, false, {}},
        {{"-vbv"}, 2, true, false, {}},
        {{"-v", "--verbose", "-w"}, 2, false, true, {}},
        {{"list", "-v", "x", "--wait-when-done"}, 1, false, true, {"list", "x"}},
        {{"--verbose=1", "x"}, 0, false, false, {"--verbose=1", "x"}},
        {{"-rvf", "a"}, 1, false, false, {"-rf", "a"}},
        // The global letters are taken out of any short group, an attached value included.
        {{"-D/tmp/vault.bundle", "x"}, 1, true, false, {"-D/tmp/ault.undle", "x"}},
        {{"--", "-"}, 0, false, false, {"--", "-"}},
    };
    for (const GlobalFlagCase& expected : cases) {
        SCOPED_TRACE(testing::PrintToString(expected.arguments));
        ArgumentList list(expected.arguments);
        EXPECT_EQ(list.verbosity(), expected.verbosity);
        EXPECT_EQ(list.break_on_error(), expected.break_on_error);
        EXPECT_EQ(list.wait_when_done(), expected.wait_when_done);
        EXPECT_EQ(list.arguments(), expected.left);
    }
}

// One query on a fresh list: its result (as texts) and what is left in the list.
// The texts avoid the letters v, b and w in short groups: the constructor takes those.
struct QueryCase {
    const char* name;
    Texts arguments;
    std::function<Texts(ArgumentList&)> query;
    Texts result;
    Texts left;
};

// The helpers turn each query's result into texts, so a missing value shows as one empty string
// and a flag shows as "true" or "false".
Texts value(ArgumentList& list, char letter, const char* long_name)
{
    return {list.take_flag_value(letter, long_name)};
}

Texts values(ArgumentList& list, char letter, const char* long_name)
{
    return list.take_flag_values(letter, long_name);
}

Texts flag(ArgumentList& list, char letter, const char* long_name)
{
    return {list.take_flag(letter, long_name) ? "true" : "false"};
}

// Traced cases: a value attached to its letter in the last word, or a value letter that is itself
// the last word, finds nothing and leaves the list whole; "--dest=out" is not --dest; the next
// word is taken as the value even when it starts with a dash; a collection stops at an empty value
// and keeps what follows; a value letter takes the rest of its group, so "-Dfx" gives "fx" and no
// f flag.
const QueryCase query_cases[] = {
    {"value attached after another letter", {"-aDout.pak", "x"}, [](auto& l) { return value(l, 'D', "dest"); },
     {"out.pak"}, {"-a", "x"}},
    {"value attached alone", {"-Dout.pak", "x"}, [](auto& l) { return value(l, 'D', "dest"); },
     {"out.pak"}, {"x"}},
    {"value in the next argument", {"-aD", "out", "x"}, [](auto& l) { return value(l, 'D', "dest"); }, {"out"},
     {"-a", "x"}},
    {"long flag with value", {"x", "--dest", "out", "y"}, [](auto& l) { return value(l, 'D', "dest"); }, {"out"},
     {"x", "y"}},
    {"attached value in the last argument is not seen", {"x", "-Dout.pak"},
     [](auto& l) { return value(l, 'D', "dest"); }, {""}, {"x", "-Dout.pak"}},
    {"value flag as the last argument is not taken", {"x", "-D"}, [](auto& l) { return value(l, 'D', "dest"); },
     {""}, {"x", "-D"}},
    {"value that begins with a dash", {"-e", "-x", "y"}, [](auto& l) { return value(l, 'e', "ext"); }, {"-x"},
     {"y"}},
    {"--dest=out is not the long flag", {"--dest=out", "x"}, [](auto& l) { return value(l, 'D', "dest"); }, {""},
     {"--dest=out", "x"}},
    {"repeated values in order", {"-e", ".a", "x", "--ext", ".b", "-e", ".c", "y"},
     [](auto& l) { return values(l, 'e', "ext"); }, {".a", ".b", ".c"}, {"x", "y"}},
    {"an empty value ends the collection", {"-e", "", "-e", ".b", "x"},
     [](auto& l) { return values(l, 'e', "ext"); }, {}, {"-e", ".b", "x"}},
    {"flag inside a group", {"-rf", "x"}, [](auto& l) { return flag(l, 'f', "force"); }, {"true"}, {"-r", "x"}},
    {"only the first occurrence", {"-ff", "--force"}, [](auto& l) { return flag(l, 'f', "force"); }, {"true"},
     {"-f", "--force"}},
    {"long flag", {"x", "--force"}, [](auto& l) { return flag(l, 'f', "force"); }, {"true"}, {"x"}},
    {"missing flag leaves the list alone", {"x", "--forced", "-"}, [](auto& l) { return flag(l, 'f', "force"); },
     {"false"}, {"x", "--forced", "-"}},
    {"a letter taken earlier is gone from the group", {"-fD", "out", "x"},
     [](auto& l) {
         // Taking f first must shrink "-fD" to "-D", so that D then finds its value in the next
         // word.
         Texts taken = flag(l, 'f', "force");
         taken.push_back(l.take_flag_value('D', "dest"));
         return taken;
     },
     {"true", "out"}, {"x"}},
    {"a value letter consumes the rest of its group", {"-Dfx", "y"},
     [](auto& l) {
         Texts taken = value(l, 'D', "dest");
         taken.push_back(l.take_flag('f', "force") ? "true" : "false");
         return taken;
     },
     {"fx", "false"}, {"y"}},
    {"positions past the end are empty", {"a", "b"},
     [](auto& l) { return Texts{l.argument(5), l.take_argument(2), l.take_argument(0), l.argument(0)}; },
     {"", "", "a", "b"}, {"b"}},
};

// In the positions case, argument(5) and take_argument(2) lie past the end, give empty strings and
// change nothing; take_argument(0) removes "a", and argument(0) then reads "b" without removing
// it.
TEST(ArgumentList, QueriesTakeWhatTheyMatch)
{
    for (const QueryCase& c : query_cases) {
        SCOPED_TRACE(c.name);
        ArgumentList list(c.arguments);
        EXPECT_EQ(c.query(list), c.result);
        EXPECT_EQ(list.arguments(), c.left);
    }
}

// current() follows the newest list, and destroying that list clears the pointer instead of going
// back to the outer one, which is why it is null again while outer still lives.
TEST(ArgumentList, CurrentListIsTheLiveOne)
{
    EXPECT_EQ(ArgumentList::current(), nullptr);
    {
        ArgumentList outer(Texts{});
        EXPECT_EQ(ArgumentList::current(), &outer);
        {
            ArgumentList inner(Texts{});
            EXPECT_EQ(ArgumentList::current(), &inner);
        }
        EXPECT_EQ(ArgumentList::current(), nullptr);
    }
    EXPECT_EQ(ArgumentList::current(), nullptr);
}

// The counted form drops argv[0] and then handles the global flags in the same way as the text
// form.
TEST(ArgumentList, BuildsFromTheProcessArgumentsWithoutTheProgramName)
{
    const char* argv[] = {"bundler", "-v", "list", "x.bundle"};
    ArgumentList list(4, argv);
    EXPECT_EQ(list.verbosity(), 1);
    EXPECT_EQ(list.arguments(), (Texts{"list", "x.bundle"}));
}

// Every remaining word that starts with a dash is reported in order and removed, a lone "-" and
// "--verbose=1" included, while positional words stay.
TEST(ArgumentList, RejectReportsEachLeftoverFlagAndKeepsPositionals)
{
    OutputCapture output;
    ArgumentList list(Texts{"a", "-", "--verbose=1", "b", "-x"});
    list.reject_unknown_flags();
    EXPECT_EQ(list.arguments(), (Texts{"a", "b"}));
    EXPECT_EQ(output.take(), error_text_block("Unknown flag - use -h for help\n") +
                                 error_text_block("Unknown flag --verbose=1 use -h for help\n") +
                                 error_text_block("Unknown flag -x use -h for help\n"));
}

// With -b set, the first unknown flag is reported and removed and BundlerError is thrown, so the
// "-y" after it is neither reported nor taken.
TEST(ArgumentList, RejectWithBreakOnErrorStopsAtTheFirstFlag)
{
    OutputCapture output;
    ArgumentList list(Texts{"-b", "a", "-x", "-y"});
    EXPECT_THROW(list.reject_unknown_flags(), BundlerError);
    EXPECT_EQ(output.take(), error_text_block("Unknown flag -x use -h for help\n"));
    EXPECT_EQ(list.arguments(), (Texts{"a", "-y"}));
}

}  // namespace
