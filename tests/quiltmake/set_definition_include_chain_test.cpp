// Set definitions whose includes nest deep, read by the real quiltmake.
#include <gtest/gtest.h>

#include <string>

#include "support/cli_harness.h"
#include "support/temp_dir.h"
#include "support/xml_test_support.h"

namespace {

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
    const auto result = run_quiltmake_in(folder, "f0.xml");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.standard_output.find("Failure: Failure reading texture tree definition f0.xml: "
                                          "f99.xml (1): Include nesting too deep: f100.xml ( parse_xml f99.xml , "),
              std::string::npos)
        << result.standard_output;
}

}  // namespace
