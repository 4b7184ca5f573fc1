#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/platform/crash_signals.h"
#include "support/cli_harness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunResult;

RunResult run_host(const test_support::TempDir& folder, const std::vector<std::string>& arguments,
                   std::vector<std::pair<std::string, std::string>> environment = {},
                   std::chrono::milliseconds timeout =
                       std::chrono::seconds(4 * ost::platform::report_time_limit_seconds)) {
    test_support::RunOptions options;
    options.working_directory = folder.path();
    options.environment = std::move(environment);
    options.environment.emplace_back("MESHWRIGHT_SETTINGS_ROOT", (folder / "settings").string());
    options.timeout = timeout;
    return test_support::run_program(MESHWRIGHT_HOST_PROGRAM, arguments, options);
}

// A triangle whose one face lists no corner: the model reader's triangulation step
// asserts on it and stops the process.
constexpr const char* face_without_corners = R"(ply
format ascii 1.0
element vertex 3
property float x
property float y
property float z
element face 1
property list uchar int vertex_indices
end_header
0 0 0
1 0 0
0 1 0
0
)";

// The lines of a call stack: file or module right-aligned, line, function.
const std::string stack_lines = "( +[^ \n]+ +\\([0-9?]+\\) : [^\n]+\n)+";

TEST(HostCrash, AnAssertionInTheModelReaderIsReportedAndEndsWith255) {
    test_support::TempDir folder;
    folder.write_file("damaged.ply", face_without_corners);
    const RunResult result = run_host(folder, {"damaged.ply", "out"});
    EXPECT_EQ(result.exit_code, 255) << result.signal_number << result.standard_error;
    EXPECT_TRUE(std::regex_search(
        result.standard_error,
        std::regex("meshwright_host: Unhandled exception - noncontinuable exception\n\n" + stack_lines + "\n")))
        << result.standard_error;
    EXPECT_NE(result.standard_error.find(" : abort\n"), std::string::npos);
    // The walk is announced where the plug-in's reports go, as for every crash.
    EXPECT_EQ(result.standard_output, "[Application] Generating C stack\n");
    EXPECT_FALSE(fs::exists(folder / "out.ostrel"));
}

// A fault while another thread holds the allocator's lock: the first lines of each
// report do not wait for the allocator. The host's report takes its memory from a
// reserve of its own and ends with the call stack. The plug-in's, which waits for the
// allocator, is given up at the time limit (shortened here through the test seam), and
// the crash goes on to the host (the host waiting on its model file, a FIFO, inside the
// export), whose line follows; its call stack is walked on top of the report given up
// wherever that stood, and may not be made.
TEST(HostCrash, AFaultWhileAnotherThreadHoldsTheAllocatorsLockIsReportedAndEndsTheRun) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a library preloaded before the sanitizer's runtime stops the program";
#endif
    const std::string announcement = "[Application] Generating C stack\n";
    const std::string plug_in_line =
        "plug-in: Ostrel Exporter PlugIn, exporter OstrelExporterPlugIn (Ostrel Export, .OSTREL)\n";
    const struct {
        const char* where;
        const char* handler_library;  // whose crash handling must be in place first
        std::string standard_output;
        bool with_call_stack;
    } cases[] = {
        {"the host, opening its scene", "", announcement, true},
        {"the plug-in, writing its model file", "libmeshwright",
         plug_in_line + announcement + "Unhandled exception - access violation\n\n\n" + announcement, false},
    };
    const std::string headline = "meshwright_host: Unhandled exception - access violation\n\n";
    for (const auto& c : cases) {
        test_support::TempDir folder;
        const bool in_plug_in = *c.handler_library != '\0';
        if (in_plug_in) {
            folder.write_file("test.scene",
                              "meshwright-scene 1\nnode tri\nobject mesh\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n");
            ASSERT_EQ(::mkfifo((folder / "out.ostrel").c_str(), 0600), 0);
        } else {
            ASSERT_EQ(::mkfifo((folder / "test.scene").c_str(), 0600), 0);
        }
        std::vector<std::pair<std::string, std::string>> environment{
            {"LD_PRELOAD", CRASH_WHILE_ALLOCATOR_HELD_LIBRARY}};
        // A report that waits is given up at once; one that finishes has its time.
        if (!c.with_call_stack) environment.emplace_back(ost::platform::report_time_limit_test_variable, "300");
        if (in_plug_in) environment.emplace_back("CRASH_HANDLER_LIBRARY", c.handler_library);
        const RunResult result = run_host(folder, {"test.scene", "out"}, environment,
                                          std::chrono::seconds(3 * ost::platform::report_time_limit_seconds / 2));
        EXPECT_FALSE(result.timed_out) << c.where;
        EXPECT_EQ(result.exit_code, 255) << c.where << ": " << result.signal_number;
        EXPECT_TRUE(result.standard_error.starts_with(headline)) << c.where << ": " << result.standard_error;
        if (c.with_call_stack) {
            EXPECT_TRUE(std::regex_match(result.standard_error, std::regex(headline + stack_lines + "\n")))
                << c.where << ": " << result.standard_error;
        }
        EXPECT_EQ(result.standard_output, c.standard_output) << c.where;
    }
}

// A fault inside the allocator, on the thread that holds its lock, as when a model
// reader runs off the end of its stack there: the host's report needs no memory of the
// allocator, and ends with the call stack, which shows where, instead of waiting for
// the allocator until its time is up.
TEST(HostCrash, AFaultInsideTheAllocatorIsReportedWithItsCallStack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a library preloaded before the sanitizer's runtime stops the program";
#endif
    test_support::TempDir folder;
    ASSERT_EQ(::mkfifo((folder / "test.scene").c_str(), 0600), 0);
    const RunResult result =
        run_host(folder, {"test.scene", "out"},
                 {{"LD_PRELOAD", CRASH_WHILE_ALLOCATOR_HELD_LIBRARY}, {"CRASH_INSIDE_ALLOCATOR", "1"}},
                 std::chrono::seconds(3 * ost::platform::report_time_limit_seconds / 2));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 255) << result.signal_number;
    EXPECT_TRUE(std::regex_search(
        result.standard_error,
        std::regex("^meshwright_host: Unhandled exception - access violation\n\n" + stack_lines + "\n$")))
        << result.standard_error;
    EXPECT_NE(result.standard_error.find(" : malloc_stats\n"), std::string::npos) << result.standard_error;
    EXPECT_EQ(result.standard_output, "[Application] Generating C stack\n");
}

}  // namespace
