#include "startup_table.h"

#include <gtest/gtest.h>

#include "ostrelx/scene/render_names.h"
#include "ostrelx/utility/name_constants.h"
#include "support/startup_table_checks.h"

namespace {

TEST(MeshwrightStartupTest, NamesAreInternedInTableOrderAtLoad) {
    test_support::expect_ids_follow_the_table(meshwright_startup_table());
    // "name" and "type" keep the ids of the engine-wide list, which interned them first.
    EXPECT_EQ(ost::Symbol("name"), ost::names::engine().name);
    EXPECT_LT(ost::names::engine().type.id(), ost::Symbol("resolution_order").id());
    // The lists of the scene units come after the timer names and before the texture
    // metadata names.
    EXPECT_LT(ost::Symbol("physics").id(), ost::material_names().gouraud_shading.id());
    EXPECT_LT(ost::render_definition_names().back().id(), ost::Symbol("declare_property").id());
}

}  // namespace
