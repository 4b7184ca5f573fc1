#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "export_fixture.h"
#include "ostrelx/platform/crash_signals.h"
#include "plugin_library.h"
#include "support/allocator_lock.h"
#include "support/child_process.h"

namespace {

// A scene whose one node carries a Skin modifier that is switched on.
constexpr const char* skinned_scene = R"(meshwright-scene 1
node a
modifier skin
)";

TEST(ExportDriver, SkinModifiersComeBackOnWhenTheHostHasNoSceneToOpen) {
    ExportFixture exported(skinned_scene);
    // The scene is still enumerated through the export interface, but the
    // host offers no scene to open.
    hostsdk::set_current_scene(nullptr);
    EXPECT_THROW(exported.run(), std::runtime_error);
    const hostsdk::Modifier& skin = *exported.host_scene().modifiers().front();
    EXPECT_EQ(skin.flags() & hostsdk::modifier_disabled_flag, 0u);
    EXPECT_EQ(skin.notifications().size(), 2u);
    EXPECT_EQ(exported.host_scene().initialisations(), 0);
}

// The crash handling of a host: it says so and ends the process with a status of its own.
constexpr int host_crash_status = 42;

[[noreturn]] void host_crash_handler() {
    constexpr char said[] = "host crash handler ran\n";
    (void)!::write(STDERR_FILENO, said, sizeof said - 1);
    ::_exit(host_crash_status);
}

void host_signal_handler(int) { host_crash_handler(); }

__attribute__((noinline)) void throw_error() { throw std::runtime_error("nobody catches this"); }
__attribute__((noinline)) void throw_past_noexcept() noexcept { throw_error(); }

// A host with crash handling of its own loads the plug-in, exports a scene with
// it and then crashes with `crash`.
void export_then_crash(void (*crash)()) {
    // The plug-in reports on the standard output; the death test reads the error output.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    struct sigaction host_action {};
    host_action.sa_handler = host_signal_handler;
    sigemptyset(&host_action.sa_mask);
    ::sigaction(SIGSEGV, &host_action, nullptr);
    ::sigaction(SIGABRT, &host_action, nullptr);
    std::set_terminate(host_crash_handler);

    test_support::TempDir folder;
    ::setenv("MESHWRIGHT_SETTINGS_ROOT", (folder / "settings").c_str(), 1);
    auto scene = fixture::read_scene(one_triangle_scene, "test.scene");
    PluginLibrary plugin(MESHWRIGHT_PLUGIN_LIBRARY);
    auto* exporter = static_cast<hostsdk::SceneExport*>(plugin.exporter_class().Create(false));
    hostsdk::set_current_scene(scene.get());
    hostsdk::Interface host(*scene);
    hostsdk::ExpInterface export_interface{scene.get()};
    const int result =
        exporter->DoExport((folder / "out.ostrel").c_str(), &export_interface, &host, false, 0);
    std::fprintf(stderr, "export result %d\n", result);
    std::fflush(stderr);
    crash();
}

TEST(ExportDriverDeathTest, AfterAnExportACrashIsReportedThenHandedToTheHost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        void (*crash)();
        const char* report;
    } cases[] = {
        {[] { std::raise(SIGSEGV); }, "access violation"},
        {throw_past_noexcept, "-529697949"},
        {std::abort, "noncontinuable exception"},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(export_then_crash(c.crash), testing::ExitedWithCode(host_crash_status),
                    std::string("export result 1\n(.|\n)*Unhandled exception - ") + c.report +
                        "\n(.|\n)*host crash handler ran\n");
}

// The plug-in's first line does not wait for the allocator; the rest of its report,
// which does, is given up at the time limit (shortened here through the test seam),
// and the crash goes on to the host's handler all the same.
TEST(ExportDriver, ACrashWhileTheAllocatorIsHeldStillReportsAndReachesTheHost) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator has no lock to hold";
#endif
    const test_support::ChildResult result = test_support::run_in_child(
        [] {
            ::setenv(ost::platform::report_time_limit_test_variable, "300", 1);
            export_then_crash([] {
                test_support::hold_allocator_lock_on_another_thread();
                std::raise(SIGSEGV);
            });
        },
        std::chrono::seconds(ost::platform::report_time_limit_seconds / 2));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, host_crash_status) << result.signal_number;
    EXPECT_TRUE(result.standard_error.starts_with("export result 1\n")) << result.standard_error;
    EXPECT_TRUE(result.standard_error.ends_with("[Application] Generating C stack\n"
                                                "Unhandled exception - access violation\n\n\n"
                                                "host crash handler ran\n"))
        << result.standard_error;
}

}  // namespace
