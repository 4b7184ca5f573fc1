/*
 * Tests the render system's template lookup, the parsed default render system definition, a
 * RenderContext that publishes itself while it lives, and the default answers of the shader
 * parameter bases. find_template reaches only a live RenderSystem, so each lookup depends on which
 * system exists at that moment. The definition test parses the default XML text and checks its
 * structure: method steps and the shaders they use, templates that name only defined methods, and
 * words the text must not contain.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/scene/render_names.h"
#include "ostrelx/scene/shader_parameters.h"
#include "ostrelx/utility/xml.h"

namespace ost {
namespace {

TEST(RenderSystemTest, TemplatesAreFoundOnlyInTheLiveSystem) {
    Symbol diffuse("Diffuse");
    // With no RenderSystem alive, lookup answers null rather than failing.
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
    // Once the system is destroyed, a template it held is no longer found.
    EXPECT_EQ(find_template(diffuse), nullptr);
}

// The steps of each method, one a line, the blanks around them left out.
std::map<std::string, std::vector<std::string>> methods_of(const XMLNode& render_methods) {
    std::map<std::string, std::vector<std::string>> methods;
    for (const XMLNode& method : render_methods.children(XMLNode::element)) {
        EXPECT_EQ(method.name(), "method");
        std::vector<std::string>& steps = methods[method.parameter("name")];
        EXPECT_TRUE(steps.empty()) << "method " << method.parameter("name") << " is defined twice";
        for (const XMLNode& text : method.children(XMLNode::text)) {
            std::istringstream lines(text.characters());
            for (std::string line; std::getline(lines, line);) {
                const auto first = line.find_first_not_of(" \t\r");
                if (first == std::string::npos) continue;
                // Example: "  light\r" gives first = 2 and last non-blank 6, so substr(2, 5) is
                // "light".
                steps.push_back(line.substr(first, line.find_last_not_of(" \t\r") + 1 - first));
            }
        }
    }
    return methods;
}

TEST(RenderSystemTest, DefaultDefinitionHoldsItsMethodsAndTemplates) {
    const std::string_view text = default_render_system_definition();
    XMLDocument document;
    ASSERT_TRUE(document.parse_from_string(text));
    const XMLNode& root = document.root();
    ASSERT_EQ(root.name(), "ostrel_render_system");
    std::vector<const XMLNode*> sections;
    for (const XMLNode& section : root.children(XMLNode::element)) sections.push_back(&section);
    ASSERT_EQ(sections.size(), 2u);
    ASSERT_EQ(sections[0]->name(), "render_methods");
    ASSERT_EQ(sections[1]->name(), "render_templates");

    // Ten methods: a shader first, then the steps that feed it.
    const std::set<std::string> shaders = {"GouraudDiffuse", "GouraudDiffuseClamp", "GouraudDiffuseSelfIllumination",
                                           "GouraudTextureBlend", "GouraudDiffuseReflection"};
    const std::set<std::string> steps = {"transform", "emissive_vertex", "light", "cubic_reflection_worldspace"};
    const auto methods = methods_of(*sections[0]);
    EXPECT_EQ(methods.size(), 10u);
    std::set<std::string> shaders_used;
    for (const auto& [name, lines] : methods) {
        SCOPED_TRACE(name);
        ASSERT_GE(lines.size(), 2u);
        // rfind at position 0 only tests whether the line starts with "shader "; the seven
        // characters of that prefix are cut off below.
        ASSERT_EQ(lines[0].rfind("shader ", 0), 0u);
        shaders_used.insert(lines[0].substr(7));
        for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(steps.contains(lines[i])) << lines[i];
    }
    // Every listed shader must be used by some method, and no other shader may appear.
    EXPECT_EQ(shaders_used, shaders);

    // Fourteen templates, each drawn by its technique "default" with methods defined above.
    const std::vector<std::string> expected_templates = {
        "Gouraud",     "Diffuse", "Reflection", "DiffuseSelfIllumination", "DiffuseEnvironmentalReflection",
        "DiffuseBump", "EnvironmentalReflectionBump", "EMBMDistortedSelfIllumination", "Sprite", "Halo",
        "LineObject",  "ShadowDecal", "Landscape", "Text"};
    std::vector<std::string> templates;
    for (const XMLNode& entry : sections[1]->children(XMLNode::element)) {
        EXPECT_EQ(entry.name(), "template");
        templates.push_back(entry.parameter("name"));
        SCOPED_TRACE(templates.back());
        int techniques = 0;
        for (const XMLNode& technique : entry.children(XMLNode::element)) {
            ++techniques;
            EXPECT_EQ(technique.name(), "technique");
            EXPECT_EQ(technique.parameter("name"), "default");
            int used = 0;
            for (const XMLNode& method : technique.children(XMLNode::element)) {
                ++used;
                EXPECT_EQ(method.name(), "method");
                EXPECT_TRUE(methods.contains(method.parameter("name"))) << method.parameter("name");
            }
            EXPECT_GE(used, 1);
        }
        EXPECT_EQ(techniques, 1);
    }
    EXPECT_EQ(templates, expected_templates);

    // Names of the definition vocabulary that the default definition leaves alone.
    std::set<std::string> words;
    std::string word;
    // Splits the raw text into runs of letters, digits and underscores, so tag names, attribute
    // names and values all count as words.
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            word += c;
        } else if (!word.empty()) {
            // exchange stores the finished word and leaves it empty for the next run.
            words.insert(std::exchange(word, {}));
        }
    }
    for (const char* unused : {"White", "SelfIllumination", "PerPixelDiffuse1", "PerPixelCubicReflection",
                               "SelfIlluminationEMBMDistorted", "lod_distance", "required_settings", "required_caps",
                               "sort_value", "bind_shader_parameters"})
        EXPECT_FALSE(words.contains(unused)) << unused;
}

TEST(RenderContextTest, PublishesItselfWhileItLives) {
    // With no context alive, the static query answers false.
    EXPECT_FALSE(RenderContext::is_double_buffered());
    {
        RenderContext context(true);
        EXPECT_EQ(RenderContext::instance(), &context);
        EXPECT_TRUE(RenderContext::is_double_buffered());
        EXPECT_EQ(context.scale_x, 1.0f);
        EXPECT_FALSE(context.fog_enabled);
    }
    // The published instance is cleared when the context dies.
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
    // Symbols compare case-sensitively: only the upper-case name matches the default shading.
    EXPECT_EQ(rasterizer.shading(), Symbol("GOURAUD"));
    EXPECT_NE(rasterizer.shading(), Symbol("Gouraud"));
    EXPECT_TRUE(rasterizer.states().empty());

    // Overrides only variable_kind; every value query keeps the base answer, zero or identity, for
    // any name.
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
