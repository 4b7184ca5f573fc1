#include "quiltmake_run.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// How many lines of standard input a run reads: -q waits for one before the end,
// except when the usage was asked for.
int lines_read(const std::vector<std::string>& arguments) {
    std::istringstream input("one\ntwo\nthree\n");
    std::ostringstream output;
    run_quiltmake(arguments, SetBuilders{}, output, input);
    int remaining = 0;
    for (std::string line; std::getline(input, line);) ++remaining;
    return 3 - remaining;
}

TEST(QuiltmakeRun, DashQWaitsForOneLineUnlessUsageWasAsked) {
    EXPECT_EQ(lines_read({"-q", "-?"}), 0);
    EXPECT_EQ(lines_read({"-q", "a", "b"}), 1);
    EXPECT_EQ(lines_read({"a", "b"}), 0);
    // A failure still waits.
    EXPECT_EQ(lines_read({"-q", "a", "no-such-definition.xml", "c"}), 1);
}

}  // namespace
