/*
 * Checks how DebugStream's buffer groups text into lines and where it sends them: to the debugger
 * output when it has no forward target, or to a target stream together with the texts of
 * registered callbacks. DebuggerCapture swaps in a recording function for the debugger output and
 * restores the previous one when it is destroyed. The last test covers DebugChannels, which makes
 * its streams the ones debug_channel returns while it lives.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ostrelx/debug_output/debug_sinks.h"
#include "ostrelx/debug_output/debug_stream.h"
#include "ostrelx/utility/debug_channels.h"

namespace ost {
namespace {

// Collects what reaches the debugger output while the object lives.
class DebuggerCapture {
public:
    // The recorder is a static function, so it reaches the lines through a function-local static
    // vector, which the constructor empties.
    DebuggerCapture() : previous_(set_debugger_output(&record)) { lines().clear(); }
    ~DebuggerCapture() { set_debugger_output(previous_); }
    DebuggerCapture(const DebuggerCapture&) = delete;
    DebuggerCapture& operator=(const DebuggerCapture&) = delete;

    static std::vector<std::string>& lines() {
        static std::vector<std::string> recorded;
        return recorded;
    }

private:
    static void record(std::string_view text) { lines().emplace_back(text); }
    DebuggerOutputFunction previous_;
};

using Lines = std::vector<std::string>;

TEST(DebugStream, AssemblesLinesInItsBuffer) {
    DebuggerCapture captured;
    DebugStream stream("INF", nullptr);
    // Each line end hands over one line, and std::endl flushes the trailing "b" with the line end
    // it adds.
    stream << "a\nb" << std::endl;
    EXPECT_EQ(captured.lines(), (Lines{"a\n", "b\n"}));
    // A flush with nothing pending still sends an empty string.
    stream.flush();
    EXPECT_EQ(captured.lines(), (Lines{"a\n", "b\n", ""}));

    // A line longer than the put area goes out in pieces: the 1022 characters the
    // area holds with the one that overflows it, then the rest.
    captured.lines().clear();
    stream << std::string(1500, 'x');
    // 1022 characters fill the put area and the 1023rd overflows it, so 1023 go at once and the
    // remaining 1500 - 1023 = 477 wait for the flush.
    EXPECT_EQ(captured.lines(), (Lines{std::string(1023, 'x')}));
    stream.flush();
    EXPECT_EQ(captured.lines(), (Lines{std::string(1023, 'x'), std::string(477, 'x')}));

    // Characters put one at a time, line ends among them, split at the last line end
    // when the area overflows.
    captured.lines().clear();
    // 1000 'y', a line end at index 1000, then 20 more 'y': 1021 characters, one short of full.
    for (int i = 0; i < 1021; ++i) stream.put(i == 1000 ? '\n' : 'y');
    // The first 'z' fills the area and the second overflows it; the buffer sends up to the last
    // line end, 1001 characters, and keeps the 20 'y' and "zz".
    stream << "zz";
    EXPECT_EQ(captured.lines(), (Lines{std::string(1000, 'y') + "\n"}));
    stream << "\n";
    EXPECT_EQ(captured.lines().back(), std::string(20, 'y') + "zz\n");
}

TEST(DebugStream, AForwardTargetTakesEveryLineAndItsCallbackTexts) {
    DebuggerCapture captured;
    std::ostringstream target;
    DebugStream stream("WRN", &target);
    // After each line the target also gets every callback's text; the second callback returns an
    // empty string, which adds nothing.
    stream.buffer().add_text_callback([] { return std::string("[frame]"); });
    stream.buffer().add_text_callback([] { return std::string(); });
    stream << "warned\n";
    EXPECT_EQ(target.str(), "warned\n[frame]");
    EXPECT_TRUE(captured.lines().empty());
}

TEST(DebugStream, AnUnfinishedLineGoesOutWhenTheChannelCloses) {
    DebuggerCapture captured;
    { DebugStream("ERR", nullptr) << "last words"; }
    { DebugStream("ERR", nullptr) << "done\n"; }
    EXPECT_EQ(captured.lines(), (Lines{"last words", "done\n"}));
}

TEST(DebugChannelsTest, EngineCodeWritesToTheInstalledChannels) {
    DebuggerCapture captured;
    // Whatever stream is installed for warnings before this test, kept to check that it comes
    // back.
    std::ostream* const before = &debug_channel(DebugChannel::warning);
    {
        DebugChannels channels;
        EXPECT_EQ(channels[DebugChannel::warning].buffer().channel(), "WRN");
        EXPECT_EQ(&debug_channel(DebugChannel::warning), &channels[DebugChannel::warning]);
        debug_channel(DebugChannel::error) << "[Engine] failed" << std::endl;
        EXPECT_EQ(captured.lines(), (Lines{"[Engine] failed\n"}));
    }
    EXPECT_EQ(&debug_channel(DebugChannel::warning), before);
    // Once the channels are gone the error stream no longer reaches the debugger output.
    debug_channel(DebugChannel::error) << "nobody listens" << std::endl;
    EXPECT_EQ(captured.lines().size(), 1u);
}

}  // namespace
}  // namespace ost
