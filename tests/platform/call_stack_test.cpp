#include "ostrelx/platform/call_stack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ostrelx/platform/dynamic_library.h"
#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/stack_walker.h"

namespace {

bool libdw_is_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/libdw") != std::string::npos) return true;
    }
    return false;
}

// Ends a child process of a death test: exit code 0 when `holds`, else 1 after
// saying what did not hold.
void finish(bool holds, const char* what) {
    if (!holds) std::fprintf(stderr, "%s\n", what);
    std::exit(holds ? 0 : 1);
}

// Each check runs in a process of its own, started afresh, so that no earlier test
// of this program has named a stack or loaded a library before it.
class CallStackSymbols : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST_F(CallStackSymbols, LibdwIsMappedOnlyOnceAStackIsNamed) {
    EXPECT_EXIT(
        {
            if (libdw_is_mapped()) finish(false, "libdw mapped before any stack was named");
            const auto session = ost::platform::SymbolSession::open(static_cast<std::uint32_t>(::getpid()));
            if (!session) finish(false, "no symbol session");
            const ost::platform::ResolvedFrame frame =
                session->resolve(reinterpret_cast<std::uintptr_t>(&libdw_is_mapped));
            if (frame.name != "(anonymous namespace)::libdw_is_mapped") finish(false, frame.name.c_str());
            finish(libdw_is_mapped(), "libdw not mapped after a stack was named");
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(CallStackSymbols, WithoutAUsableLibdwNoStackIsNamed) {
    EXPECT_EXIT(
        {
            // The stand-in answers to libdw's name, so the symboliser's load finds it
            // and not the real library, and misses all but one of its functions.
            if (!ost::platform::DynamicLibrary::load_permanently(INCOMPLETE_LIBDW)) finish(false, "no stand-in");
            if (ost::platform::SymbolSession::open(static_cast<std::uint32_t>(::getpid())))
                finish(false, "a session over an incomplete libdw");
            std::string text;
            ost::StackWalker walker(&text);
            if (walker.ShowCallstack()) finish(false, "a walk without a symbol engine");
            if (ost::sys::last_error() != ost::StackWalker::error_symbol_engine_init_failed)
                finish(false, "the wrong last error");
            finish(text.empty() && !libdw_is_mapped(), text.c_str());
        },
        testing::ExitedWithCode(0), "");
}
