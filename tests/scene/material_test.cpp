/*
 * Tests custom shader parameters, materials and their script bindings. CustomShaderParameterSource
 * keeps named variables of a few kinds, plus built-in time and delta_time driven by its own clock.
 * Material builds on it: it saves a name, reserved words and the set texture slots, picks a render
 * template from those slots through the RenderSystem that exists at the time, and serves shader
 * data. Helpers here read record payloads from saved lists by walking the record headers, and add
 * a test texture class so that lists holding textures can load. The script tests push a material
 * into a test Lua state and call its methods.
 */
#include "ostrelx/scene/material.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lua/lua_test_state.h"
#include "object_list_bytes.h"
#include "ostrelx/scene/custom_shader_parameters.h"
#include "ostrelx/scene/script_values.h"

namespace ost {
namespace {

using namespace std::string_literals;

// Gives the four bytes of v in host order, matching how the expected payloads are written.
std::string u32(std::uint32_t v) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}

// The payload of the record at `index` of a saved list.
std::string payload_of(const std::string& list, int index) {
    // Records start after the 12-byte list header; each has a 12-byte header whose third word is
    // its payload size, so skipping a record moves on by 12 plus that size.
    std::size_t at = 12;
    for (;; --index) {
        std::uint32_t size = 0;
        std::memcpy(&size, list.data() + at + 8, 4);
        if (index == 0) return list.substr(at + 12, size);
        at += 12 + size;
    }
}

// The reserved words, colours and values every material writes after its name.
const std::string reserved = u32(0) + u32(0) + "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x80\x3F"s +
                             "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x80\x3F"s + u32(0) + u32(0);

// Textures are the renderer's; a test texture has an id so a list can hold one.
class TestTexture : public Texture {
public:
    static constexpr std::uint32_t class_id = 0x7E577E57;
    std::uint32_t type_id() const override { return class_id; }
};

// The scene classes cannot create test textures, so loading a list that holds one needs this
// entry.
ObjectFactory factory_with_textures() {
    ObjectFactory factory = ObjectFactory::scene_classes();
    factory.add(TestTexture::class_id, [] { return std::make_unique<TestTexture>(); });
    return factory;
}

TEST(CustomShaderParameterSourceTest, BuiltInVariablesAndLookups) {
    CustomShaderParameterSource source;
    EXPECT_EQ(source.variable_kind(Symbol("time")), variable_kinds::scalar);
    EXPECT_EQ(source.variable_kind(Symbol("delta_time")), variable_kinds::scalar);
    Symbol unknown("no_such_variable");
    EXPECT_EQ(source.variable_kind(unknown), variable_kinds::none);
    // Unknown names read as defaults instead of failing: zero, a zero vector, the identity and
    // null.
    EXPECT_EQ(source.scalar(unknown), 0.0f);
    EXPECT_EQ(source.vector3(unknown), Vector3{});
    EXPECT_EQ(source.matrix4(unknown), Matrix4::identity());
    EXPECT_EQ(source.texture(unknown), nullptr);
    EXPECT_TRUE(source.is_kind_of(0x5DE610B1));
    EXPECT_TRUE(source.is_kind_of(0x0024AA91));
    EXPECT_FALSE(source.is_kind_of(0x2EB43C77));

    struct Constant : ScalarVariable {
        float v;
        explicit Constant(float value) : v(value) {}
        float value() const override { return v; }
        void set_from_script(lua_State*, int) override {}
    } one(1.0f), two(2.0f);
    Symbol gain("gain");
    source.add_scalar_variable(gain, &one);
    // A second variable under the same name takes over the lookup.
    source.add_scalar_variable(gain, &two);
    EXPECT_EQ(source.scalar(gain), 2.0f);
    EXPECT_EQ(source.find_scalar_variable(gain), &two);
    // The kinds hold time, delta_time and gain; registering gain twice leaves only one entry.
    EXPECT_EQ(source.kinds().size(), 3u);
}

TEST(CustomShaderParameterSourceTest, SavesItsNameOnly) {
    PersistentObjectList list;
    auto source = std::make_unique<CustomShaderParameterSource>();
    source->name = Symbol("fx");
    // The paused clock leaves no trace in the payload, which holds only the name and its
    // terminator.
    clock_pause(source->clock);
    list.add(std::move(source));
    std::string bytes = test::save(list);
    EXPECT_EQ(payload_of(bytes, 0), "fx\0"s);
    PersistentObjectList loaded = test::load(bytes);
    EXPECT_EQ(test::save(loaded), bytes);
    EXPECT_EQ(loaded[0].name, Symbol("fx"));
}

TEST(CustomShaderParameterSourceTest, ClockDrivesTimeAndDelta) {
    Timer timer;
    CustomShaderParameterSource source;
    source.clock.timer = &timer;
    source.clock.start = 0.0f;
    source.clock.offset = 0.0f;
    Symbol time("time"), delta("delta_time");

    // The time starts at 0, so a step of 1 gives a time of 1 and a delta of 1.
    timer.step(1.0f);
    EXPECT_FLOAT_EQ(source.scalar(time), 1.0f);
    EXPECT_FLOAT_EQ(source.scalar(delta), 1.0f);

    // While paused, the time holds at 1 and the delta drops to 0.
    clock_pause(source.clock);
    timer.step(1.0f);
    EXPECT_FLOAT_EQ(source.scalar(time), 1.0f);
    EXPECT_EQ(source.scalar(delta), 0.0f);

    // With 2.0f passed to clock_play, a step of 0.5 moves the time by 1, from 1 to 2, and the
    // delta reads 1.
    clock_play(source.clock, 2.0f);
    timer.step(0.5f);
    EXPECT_FLOAT_EQ(source.scalar(time), 2.0f);
    EXPECT_FLOAT_EQ(source.scalar(delta), 1.0f);

    // A copy reads its own clock.
    CustomShaderParameterSource copy(source);
    // Stopping resets the original's time to 0, while the copy keeps its time of 2 and keeps
    // playing; the copy's time variable is a separate object.
    clock_stop(source.clock);
    EXPECT_EQ(source.scalar(time), 0.0f);
    EXPECT_FALSE(clock_is_playing(source.clock));
    EXPECT_FLOAT_EQ(copy.scalar(time), 2.0f);
    EXPECT_TRUE(clock_is_playing(copy.clock));
    EXPECT_NE(copy.find_scalar_variable(time), source.find_scalar_variable(time));
}

TEST(CustomShaderParameterSourceTest, CloneResolvesWithoutItsOwnTimeVariables) {
    CustomShaderParameterSource source;
    source.name = Symbol("fx");
    // resolve_references maps the source to its copy, and the copy ends up with time variables of
    // its own, not the source's.
    std::unique_ptr<PersistentObject> copy = source.clone();
    CloneMapping mapping;
    mapping.add(&source, copy.get());
    copy->resolve_references(mapping);
    auto& copied = dynamic_cast<CustomShaderParameterSource&>(*copy);
    EXPECT_EQ(copied.name, source.name);
    EXPECT_NE(copied.find_scalar_variable(Symbol("time")), source.find_scalar_variable(Symbol("time")));
}

TEST(MaterialTest, SavedFormAndRoundTrip) {
    PersistentObjectList list;
    auto plain = std::make_unique<Material>();
    plain->name = Symbol("rock");
    plain->render_template = Symbol("Sprite");  // not part of the saved form
    // The glossiness does not show in the payload below either.
    plain->glossiness = 3.0f;
    Material* first = plain.get();
    auto textured = std::make_unique<Material>();
    auto opacity = std::make_unique<TestTexture>();
    auto refraction = std::make_unique<TestTexture>();
    // The slots are set out of channel order; the saved form lists them by channel.
    textured->textures[texture_channels::refraction] = refraction.get();
    textured->textures[texture_channels::opacity] = opacity.get();
    auto group = std::make_unique<MaterialGroup>(0);
    // The group holds a null entry between the two materials.
    group->materials = {first, nullptr, textured.get()};
    list.add(std::move(plain));
    list.add(std::move(textured));
    list.add(std::move(opacity));
    list.add(std::move(refraction));
    list.add(std::move(group));
    std::string bytes = test::save(list);

    // The name and its terminator, the reserved part, then a count of zero texture entries.
    EXPECT_EQ(payload_of(bytes, 0), "rock\0"s + reserved + u32(0));
    // The unnamed material writes two texture entries, each a channel number and the one-based
    // list index of its texture: the opacity texture at index 2 as 3 and the refraction texture at
    // index 3 as 4.
    EXPECT_EQ(payload_of(bytes, 1), "\0"s + reserved + u32(2) + u32(3) + u32(3) + u32(12) + u32(4));
    // The group writes its count, then one-based indices, with 0 for the null entry.
    EXPECT_EQ(payload_of(bytes, 4), u32(3) + u32(1) + u32(0) + u32(2));

    // Loading needs factory_with_textures to rebuild the two test textures.
    PersistentObjectList loaded = test::load(bytes, factory_with_textures());
    EXPECT_EQ(test::save(loaded), bytes);
    auto& back = dynamic_cast<Material&>(loaded[1]);
    EXPECT_EQ(back.textures[texture_channels::opacity], &loaded[2]);
    EXPECT_EQ(back.textures[texture_channels::refraction], &loaded[3]);
    auto& group_back = dynamic_cast<MaterialGroup&>(loaded[4]);
    EXPECT_EQ(group_back.materials[1], nullptr);
    EXPECT_EQ(group_back.material(2), &back);
}

TEST(MaterialTest, LoadRefusesTextureSlotsThatDoNotExist) {
    // Builds a whole list around one material with an empty name: a list header with the total
    // byte count of 24 plus the payload and a record count of 1, then a single record header
    // ending in the payload size.
    auto one_material = [](const std::string& tail) {
        std::string payload = "\0"s + reserved + tail;
        return u32(0xFFFFFFFF) + u32(static_cast<std::uint32_t>(24 + payload.size())) + u32(1) + u32(0x3C54609C) +
               u32(1) + u32(static_cast<std::uint32_t>(payload.size())) + payload;
    };
    EXPECT_NO_THROW(test::load(one_material(u32(0))));
    // One entry naming channel 14 is refused.
    EXPECT_THROW(test::load(one_material(u32(1) + u32(14) + u32(1))), ObjectListError);
    // A count of 15 entries is refused.
    EXPECT_THROW(test::load(one_material(u32(15) + std::string(120, '\0'))), ObjectListError);
}

TEST(MaterialTest, TemplateFollowsTheSetTextures) {
    Texture texture;
    struct Case {
        std::vector<int> channels;
        const char* expected;
    };
    using namespace texture_channels;
    // Self illumination wins over reflection next to diffuse, while bump alone, or distortion with
    // diffuse, falls back to Gouraud.
    const Case cases[] = {
        {{}, "Gouraud"},
        {{diffuse}, "Diffuse"},
        {{diffuse, reflection}, "DiffuseEnvironmentalReflection"},
        {{diffuse, reflection, self_illumination}, "DiffuseSelfIllumination"},
        {{bump_normal}, "Gouraud"},
        {{bump_normal, diffuse}, "DiffuseBump"},
        {{bump_normal, reflection, diffuse}, "EnvironmentalReflectionBump"},
        {{distorsion, self_illumination}, "EMBMDistortedSelfIllumination"},
        {{distorsion, diffuse}, "Gouraud"},
        {{reflection}, "Reflection"},
    };
    // effective_render_template looks templates up in the RenderSystem that exists at the time;
    // the system holds every name the cases can produce.
    RenderSystem system;
    for (const char* name : {"Gouraud", "Diffuse", "Reflection", "DiffuseSelfIllumination",
                             "DiffuseEnvironmentalReflection", "DiffuseBump", "EnvironmentalReflectionBump",
                             "EMBMDistortedSelfIllumination", "Sprite"})
        system.add_template(Symbol(name));
    for (const Case& c : cases) {
        Material material;
        for (int channel : c.channels) material.textures[static_cast<std::size_t>(channel)] = &texture;
        ASSERT_NE(material.effective_render_template(), nullptr);
        EXPECT_EQ(material.effective_render_template()->name, Symbol(c.expected)) << c.expected;
    }
    Material named;
    named.textures[diffuse] = &texture;
    named.render_template = Symbol("Sprite");
    EXPECT_EQ(named.effective_render_template()->name, Symbol("Sprite"));
    // A name the system does not hold is passed over for the template derived from the textures.
    named.render_template = Symbol("NotATemplate");
    EXPECT_EQ(named.effective_render_template()->name, Symbol("Diffuse"));
}

TEST(MaterialTest, TemplatesWithoutARenderSystem) {
    Material material;
    // With no RenderSystem alive, there is no template at all.
    EXPECT_EQ(material.effective_render_template(), nullptr);
    RenderSystem partial;
    partial.add_template(Symbol("Gouraud"));
    partial.add_template(Symbol("Diffuse"));
    Texture texture;
    material.textures[texture_channels::reflection] = &texture;
    // Reflection alone would pick Reflection, but this system lacks it, so the choice falls back
    // to Gouraud.
    EXPECT_EQ(material.effective_render_template()->name, Symbol("Gouraud"));
}

TEST(MaterialTest, ShaderProvider) {
    Material material;
    material.glossiness = 12.0f;
    Material::Shader shader(&material);
    EXPECT_EQ(shader.rasterizer()->value0(), 1u);
    EXPECT_EQ(shader.rasterizer()->value3(), 1u);
    EXPECT_EQ(shader.rasterizer()->value4(), 0u);
    EXPECT_EQ(shader.rasterizer()->value1(), 2u);
    // The light provider reports the glossiness as the specular power.
    EXPECT_EQ(shader.light()->specular_power(), 12.0f);
    EXPECT_EQ(shader.custom(), &material);
    struct Override : CustomSP {
        std::uint32_t variable_kind(Symbol) const override { return 8; }
    } override_source;
    material.custom_parameter_override = &override_source;
    // An override source takes the material's place as the custom parameters.
    EXPECT_EQ(shader.custom(), &override_source);

    EXPECT_EQ(shader.fog(), nullptr);
    RenderContext context(false);
    // With a render context whose fog is off, there is still no fog provider.
    EXPECT_EQ(shader.fog(), nullptr);
    context.fog_enabled = true;
    context.fog_color = 0xFF102030;
    context.fog_density = 0.25f;
    // Once fog is enabled on the live context, the provider hands out that context's colour and
    // density.
    ASSERT_NE(shader.fog(), nullptr);
    EXPECT_EQ(shader.fog()->fog_color(), 0xFF102030u);
    EXPECT_EQ(shader.fog()->fog_density(), 0.25f);
}

TEST(MaterialTest, CloneOnlyWhenAsked) {
    Material material;
    // Without copy_on_clone, a material gives no clone.
    EXPECT_EQ(material.clone(), nullptr);
    Texture texture;
    material.copy_on_clone = true;
    material.textures[0] = &texture;
    std::unique_ptr<PersistentObject> copy = material.clone();
    CloneMapping mapping;
    mapping.add(&material, copy.get());
    EXPECT_THROW(copy->resolve_references(mapping), ErrorWithCStack);  // the texture was not copied
    Texture texture_copy;
    mapping.add(&texture, &texture_copy);
    // Once the texture has a copy in the mapping, the copied material points at that copy.
    copy->resolve_references(mapping);
    EXPECT_EQ(dynamic_cast<Material&>(*copy).textures[0], &texture_copy);
}

// A matrix variable of a fixed value.
class FixedMatrix : public Matrix4Variable {
public:
    explicit FixedMatrix(const Matrix4& value) : value_(value) {}
    Matrix4 value() const override { return value_; }
    void set_from_script(lua_State*, int) override {}

private:
    Matrix4 value_;
};

// Nothing in the engine adds a matrix variable; a test material adds its own.
class MaterialWithMatrix : public Material {
public:
    void add_matrix_variable(Symbol variable_name, Matrix4Variable* variable) {
        // The matrix list is created on first use, and recording the kind lets lookups for the
        // name answer as a matrix.
        if (!matrices_) matrices_ = std::make_unique<std::vector<Entry<Matrix4>>>();
        matrices_->push_back({variable_name, variable});
        variable_kinds_[variable_name] = variable_kinds::matrix4;
    }
};

// A scaled matrix hands scripts the rotation alone.
TEST(MaterialScriptTest, MatrixVariableReadsAsTheRotationOfItsScaledAxes) {
    test_support::TestLuaState lua;
    const GQuat quarter_turn = GQuat::from_axis_angle({0, 0, 1}, 1.5707964f);
    Matrix4 scaled = to_matrix(quarter_turn);
    const float scales[3] = {2.0f, 3.0f, 0.5f};
    // Each row is scaled by its own factor of 2, 3 or 0.5, and a translation is added below, so
    // only the rotation is left for the script to see.
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column) scaled.at(row, column) *= scales[row];
    scaled.set_translation({4, 5, 6});
    FixedMatrix pose(scaled);
    auto material = std::make_unique<MaterialWithMatrix>();
    material->add_matrix_variable(Symbol("pose"), &pose);
    material->push(lua.get());
    lua_setglobal(lua.get(), "m");

    lua.run("rotation = m:get_variable('pose')");
    lua_getglobal(lua.get(), "rotation");
    const GQuat read = LuaArgument<GQuat>::read(lua.get(), -1);
    lua_pop(lua.get(), 1);
    // The scaling and the translation are both dropped, leaving the quarter turn.
    EXPECT_FALSE(differs(read, quarter_turn, 1e-4f)) << read.x << " " << read.y << " " << read.z << " " << read.w;
}

TEST(MaterialScriptTest, MethodsOfSourceAndMaterial) {
    test_support::TestLuaState lua;
    Timer timer;
    auto material = std::make_unique<Material>();
    material->name = Symbol("rock");
    material->clock.timer = &timer;
    material->push(lua.get());
    lua_setglobal(lua.get(), "m");

    EXPECT_EQ(lua.run("return m:name()"), "rock");
    EXPECT_EQ(lua.run("m:set_render_template('Sprite') return m:render_template()"), "Sprite");
    LuaResult<Vector3>::push(lua.get(), Vector3{127.5f, 255.0f, 0.0f});
    lua_setglobal(lua.get(), "colour");
    EXPECT_EQ(lua.run("m:set_diffuse_color(colour, 64) return m:diffuse_color_alpha()"), "64");
    // The 127.5 component reads back as 127.
    EXPECT_EQ(material->diffuse_color_255(), (Vector3{127, 255, 0}));
    EXPECT_EQ(lua.run("return type(m:diffuse_color())"), "userdata");
    EXPECT_EQ(lua.run("m:set_glossiness(4) return m:glossiness()"), "4");
    // The built-in time is not listed, although get_variable finds it below.
    EXPECT_EQ(lua.run("return #m:variables()"), "0");
    // While paused, set_time fixes the time at 3, which the time variable then reports.
    EXPECT_EQ(lua.run("m:pause() m:set_time(3) return m:time()"), "3");
    EXPECT_EQ(lua.run("return m:get_variable('time')"), "3");
    EXPECT_EQ(lua.run("m:stop() return m:is_playing()"), "false");
    // An unknown variable gives nil rather than an error.
    EXPECT_EQ(lua.run("return m:get_variable('unknown')"), "nil");
    material.reset();
    // The Lua handle outlives the material; after reset, its methods raise this error instead of
    // reaching the material.
    EXPECT_EQ(lua.error_of("return m:glossiness()"), "Called method of destroyed Material");
    EXPECT_EQ(lua.error_of("return m:time()"), "Called method of destroyed Material");
}

}  // namespace
}  // namespace ost
