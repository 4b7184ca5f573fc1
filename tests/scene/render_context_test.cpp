#include <gtest/gtest.h>

#include "ostrelx/scene/render_names.h"
#include "ostrelx/scene/shader_parameters.h"

namespace ost {
namespace {

TEST(RenderSystemTest, TemplatesAreFoundOnlyInTheLiveSystem) {
    Symbol diffuse("Diffuse");
    EXPECT_EQ(find_template(diffuse), nullptr);
    {
        RenderSystem system;
        system.add_template(Symbol("Gouraud"));
        system.add_template(diffuse);
        ASSERT_NE(find_template(diffuse), nullptr);
        EXPECT_EQ(find_template(diffuse)->name, diffuse);
        EXPECT_EQ(find_template(Symbol("Reflection")), nullptr);
        // An index past the table, as a damaged renderer table could hold, finds nothing.
        system.template_index[Symbol("Sprite")] = 7;
        EXPECT_EQ(find_template(Symbol("Sprite")), nullptr);
    }
    EXPECT_EQ(find_template(diffuse), nullptr);
}

TEST(RenderContextTest, PublishesItselfWhileItLives) {
    EXPECT_FALSE(RenderContext::is_double_buffered());
    {
        RenderContext context(true);
        EXPECT_EQ(RenderContext::instance(), &context);
        EXPECT_TRUE(RenderContext::is_double_buffered());
        EXPECT_EQ(context.scale_x, 1.0f);
        EXPECT_FALSE(context.fog_enabled);
    }
    EXPECT_EQ(RenderContext::instance(), nullptr);
}

TEST(ShaderParameterTest, BaseAnswers) {
    RasterizerSPConfigurable rasterizer;
    EXPECT_EQ(rasterizer.value1(), 2u);
    EXPECT_EQ(rasterizer.value2(), 2u);
    EXPECT_EQ(rasterizer.value3(), 4u);
    EXPECT_EQ(rasterizer.value4(), 5u);
    EXPECT_EQ(rasterizer.value5(), 0u);
    EXPECT_FALSE(rasterizer.value6());
    EXPECT_FALSE(rasterizer.value7());
    EXPECT_EQ(rasterizer.value8(), 1.0f);
    EXPECT_EQ(rasterizer.value9(), 0u);
    EXPECT_EQ(rasterizer.shading(), Symbol("GOURAUD"));
    EXPECT_NE(rasterizer.shading(), Symbol("Gouraud"));
    EXPECT_TRUE(rasterizer.states().empty());

    struct Plain : CustomSP {
        std::uint32_t variable_kind(Symbol) const override { return 8; }
    } custom;
    Symbol any("anything");
    EXPECT_EQ(custom.scalar(any), 0.0f);
    EXPECT_EQ(custom.vector3(any), Vector3{});
    EXPECT_EQ(custom.matrix4(any), Matrix4::identity());
    EXPECT_TRUE(custom.is_kind_of(0x65956DF7));
    EXPECT_FALSE(custom.is_kind_of(0x2EB43C77));
}

}  // namespace
}  // namespace ost
