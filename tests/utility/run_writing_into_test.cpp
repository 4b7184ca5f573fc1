#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "support/run_writing_into.h"
#include "support/temp_dir.h"

// A program that does not end within its time is killed, and the test that ran it
// fails with a message that says so, instead of hanging the whole run.
TEST(RunWritingInto, AProgramStillRunningAfterItsTimeIsKilledAndReported) {
    test_support::TempDir folder;
    folder.write_file("out", "");
    try {
        test_support::run_writing_into({"/bin/sleep", "30"}, folder.path(), folder / "out", folder / "err",
                                       std::chrono::milliseconds(200));
        ADD_FAILURE() << "the run was not stopped";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "/bin/sleep was still running after 200 ms and was killed");
    }
    // One that ends in time gives its exit status.
    EXPECT_EQ(test_support::run_writing_into({"/bin/false"}, folder.path(), -1, folder / "err"), 1);
}
