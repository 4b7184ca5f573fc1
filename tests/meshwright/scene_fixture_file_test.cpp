#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "scene_fixture.h"
#include "support/temp_dir.h"

namespace {

// The host tells a fixture file from a model file by reading only its start; it must
// answer as the test on the whole text does.
TEST(SceneFixtureFile, IsToldFromAModelByItsFirstLineAlone) {
    const struct {
        const char* text;
        bool fixture;
    } cases[] = {
        {"meshwright-scene 1\nnode a\n", true},
        {"# made by hand\n\n  \t\r\n  meshwright-scene 1\n", true},
        {"#\n# two comment lines\nmeshwright-scene 1", true},
        {"meshwright-scen", false},
        {"", false},
        {"# only a comment", false},
        {"o tile_0_0\nv 0 0 0\n", false},
        {"\nmeshwright-scenery\n", true},  // the whole-text test looks at the start of the word only
    };
    test_support::TempDir folder;
    for (const auto& c : cases) {
        const auto path = folder.write_file("scene", c.text);
        EXPECT_EQ(fixture::looks_like_fixture(c.text), c.fixture) << c.text;
        EXPECT_EQ(fixture::is_fixture_file(path), c.fixture) << c.text;
    }
    EXPECT_THROW(fixture::is_fixture_file(folder / "absent"), std::runtime_error);
}

}  // namespace
