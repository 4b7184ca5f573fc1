// A set definition whose includes form a long chain, read by the real quiltmake.
#include <gtest/gtest.h>

#include <string>

#include "support/cli_harness.h"
#include "support/temp_dir.h"
#include "support/xml_test_support.h"

namespace {

TEST(QuiltmakeIncludeChain, ALongChainIsAFailureNamingTheFileAtTheDepthLimit)
{
    test_support::TempDir folder;
    folder.make_directory("tex");
    test_support::write_include_chain(folder, "", 4000);
    test_support::RunOptions options;
    options.working_directory = folder.path();
    const auto result = test_support::run_program(QUILTMAKE_PROGRAM, {"tex", "f0.xml", "out"}, options);
    EXPECT_EQ(result.exit_code, 1);
    // The set definition is read from memory, so a hundred files below it are open
    // when f100.xml would include the next one.
    EXPECT_NE(result.standard_output.find("Failure: Failure reading texture tree definition f0.xml: "
                                          "f100.xml (1): Include nesting too deep: f101.xml ( parse_xml f100.xml , "),
              std::string::npos)
        << result.standard_output;
}

}  // namespace
