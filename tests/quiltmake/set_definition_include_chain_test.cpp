// Set definitions whose includes nest deep or multiply, read by the real quiltmake.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/cli_harness.h"
#include "support/temp_dir.h"
#include "support/xml_test_support.h"

namespace {

// The end of a long output, where the failure stands.
std::string last_part(const std::string& output)
{
    return output.substr(output.size() - std::min<std::size_t>(output.size(), 2000));
}

// Expects the run to have failed reading the set definition, with `failure` after
// "Failure reading texture tree definition ".
void expect_definition_failure(const test_support::RunResult& result, const std::string& failure)
{
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.standard_output.find("Failure: Failure reading texture tree definition " + failure),
              std::string::npos)
        << last_part(result.standard_output);
}

test_support::RunResult run_quiltmake_in(const test_support::TempDir& folder, const std::string& definition)
{
    test_support::RunOptions options;
    options.working_directory = folder.path();
    return test_support::run_program(QUILTMAKE_PROGRAM, {"tex", definition, "out"}, options);
}

// The set definition is read into memory before it is parsed; it counts as one of the
// files open all the same, so the chain stops where compile-xml stops it.
TEST(QuiltmakeIncludeChain, ALongChainIsAFailureNamingTheFileAtTheDepthLimit)
{
    test_support::TempDir folder;
    folder.make_directory("tex");
    test_support::write_include_chain(folder, "", 4000);
    expect_definition_failure(run_quiltmake_in(folder, "f0.xml"),
                              "f0.xml: f99.xml (1): Include nesting too deep: f100.xml ( parse_xml f99.xml , ");
}

// One parse follows at most 100000 includes, those that find no file among them.
TEST(QuiltmakeIncludeChain, IncludesPastTheBoundOfOneParseAreAFailure)
{
    test_support::TempDir folder;
    folder.make_directory("tex");
    folder.write_file("sets.xml", "<sets>\n" + test_support::include_lines("gone.xml", 100'001) + "</sets>\n");
    expect_definition_failure(run_quiltmake_in(folder, "sets.xml"),
                              "sets.xml: #internal_file (100002): XML includes exceed 100000 files: gone.xml");
}

// Files of 1 MB, each including the next one twice: every include reads its file
// where it stands, under the macro in scope there, and each reading after a file's
// first costs the file's bytes, comments and all. The run stops at that bound once a
// few hundred files have been read again, in seconds, not after the bound of includes
// (minutes of reading).
TEST(QuiltmakeIncludeChain, LargeIncludedFilesReadAgainCountTheirBytes)
{
    test_support::TempDir folder;
    folder.make_directory("tex");
    test_support::write_fan_out_chain(folder, "", 17, 1'000'000, true);
    expect_definition_failure(run_quiltmake_in(folder, "f0.xml"),
                              "f0.xml: f15.xml (7): XML expansion exceeds 512 MiB: f16.xml");
}

}  // namespace
