/*
 * Checks quiltmake's startup: a helper expects symbol ids to follow the table's order, names
 * interned by an earlier engine list keep their ids, a second startup run moves nothing, no step
 * lists "physics", and every debug channel is a DebugStream whose buffer carries the channel's
 * name.
 */
#include "startup_table.h"

#include <gtest/gtest.h>

#include "ostrelx/debug_output/debug_stream.h"
#include "ostrelx/lua/weak_pointer_table.h"
#include "ostrelx/utility/name_constants.h"
#include "support/startup_table_checks.h"

namespace {

TEST(QuiltmakeStartupTest, NamesAreInternedInTableOrderBeforeMain) {
    test_support::expect_ids_follow_the_table(quiltmake_startup_table());
    // A name of an earlier list keeps its first id.
    EXPECT_EQ(ost::Symbol("Gouraud"), ost::names::engine().Gouraud);
    EXPECT_EQ(ost::Symbol("Text"), ost::names::engine().Text);
    run_quiltmake_startup();  // a second run issues nothing new
    // Repeating the check after the second run shows that run shifted no id.
    test_support::expect_ids_follow_the_table(quiltmake_startup_table());
}

TEST(QuiltmakeStartupTest, PhysicsIsNotAStartUpName) {
    for (const ost::StartupStep& step : quiltmake_startup_table())
        for (std::string_view name : step.names) EXPECT_NE(name, "physics") << step.what;
}

TEST(QuiltmakeStartupTest, EngineCodeWritesToTheFiveChannels) {
    for (std::size_t i = 0; i < ost::debug_channel_count; ++i) {
        const auto channel = static_cast<ost::DebugChannel>(i);
        // dynamic_cast yields null for a channel object that is not a DebugStream, and ASSERT_NE
        // then stops the test before the next line dereferences it.
        auto* const stream = dynamic_cast<ost::DebugStream*>(&ost::debug_channel(channel));
        ASSERT_NE(stream, nullptr) << ost::debug_channel_name(channel);
        EXPECT_EQ(stream->buffer().channel(), ost::debug_channel_name(channel));
    }
}

}  // namespace
