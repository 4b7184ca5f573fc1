#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "ostrelx/utility/symbol_table.h"

// Name constants: names that engine code compares by id (XML element and parameter
// names, file-log records, render and material vocabulary), interned once.
//
// Each group is interned, in the order listed, by a start-up initializer before
// main runs, and also on first use, so a reader running during another unit's
// start-up never sees an id that is not filled in yet. Ids are issued in order of
// first interning, so a name that something else interned earlier keeps its
// earlier id; no file holds an id, only texts.
namespace ost::names {

// The engine-wide names, in interning order: X(field, text). A text that is a C++
// keyword gets a trailing underscore in its field name (default_, true_, template_).
#define OST_ENGINE_NAME_LIST(X) \
    X(a, "a") \
    X(b, "b") \
    X(c, "c") \
    X(d, "d") \
    X(e, "e") \
    X(f, "f") \
    X(g, "g") \
    X(h, "h") \
    X(i, "i") \
    X(j, "j") \
    X(k, "k") \
    X(l, "l") \
    X(m, "m") \
    X(n, "n") \
    X(o, "o") \
    X(p, "p") \
    X(q, "q") \
    X(r, "r") \
    X(s, "s") \
    X(t, "t") \
    X(u, "u") \
    X(v, "v") \
    X(w, "w") \
    X(x, "x") \
    X(y, "y") \
    X(z, "z") \
    X(Gouraud, "Gouraud") \
    X(type, "type") \
    X(file, "file") \
    X(layer, "layer") \
    X(Diffuse, "Diffuse") \
    X(value, "value") \
    X(path, "path") \
    X(default_, "default") \
    X(Sprite, "Sprite") \
    X(additive, "additive") \
    X(overlay, "overlay") \
    X(ambient, "ambient") \
    X(transparent, "transparent") \
    X(background, "background") \
    X(unit, "unit") \
    X(src, "src") \
    X(state, "state") \
    X(size, "size") \
    X(Halo, "Halo") \
    X(pass, "pass") \
    X(reg, "reg") \
    X(shaders, "shaders") \
    X(channel, "channel") \
    X(name, "name") \
    X(Text, "Text") \
    X(entry, "entry") \
    X(shader, "shader") \
    X(object, "object") \
    X(shader_library, "shader_library") \
    X(layer_mappings, "layer_mappings") \
    X(vertex_shader, "vertex_shader") \
    X(Reflection, "Reflection") \
    X(pixel_shader, "pixel_shader") \
    X(render_state_block, "render_state_block") \
    X(shader_libraries, "shader_libraries") \
    X(debug_show_listing, "debug_show_listing") \
    X(texture_state_block, "texture_state_block") \
    X(time, "time") \
    X(material, "material") \
    X(density, "density") \
    X(key, "key") \
    X(yaw, "yaw") \
    X(soundbank, "soundbank") \
    X(tilt, "tilt") \
    X(spin, "spin") \
    X(lo, "lo") \
    X(len, "len") \
    X(map, "map") \
    X(DESC, "DESC") \
    X(roll, "roll") \
    X(stream, "stream") \
    X(method, "method") \
    X(hi, "hi") \
    X(hf, "hf") \
    X(decay, "decay") \
    X(prime, "prime") \
    X(TYPE, "TYPE") \
    X(REGISTER, "REGISTER") \
    X(inverse, "inverse") \
    X(xdefine, "xdefine") \
    X(CURRENT, "CURRENT") \
    X(room, "room") \
    X(parse, "parse") \
    X(true_, "true") \
    X(reverb, "reverb") \
    X(White, "White") \
    X(href, "href") \
    X(member, "member") \
    X(super, "super") \
    X(cycle, "cycle") \
    X(rolloff, "rolloff") \
    X(wavebank, "wavebank") \
    X(template_, "template") \
    X(ELEMENT, "ELEMENT") \
    X(room_hf, "room_hf") \
    X(type_string, "type_string") \
    X(PASS_DISABLED, "PASS_DISABLED") \
    X(good_number, "good_number") \
    X(expression, "expression") \
    X(DiffuseBump, "DiffuseBump") \
    X(categories, "categories") \
    X(technique, "technique") \
    X(environment, "environment") \
    X(reflections, "reflections") \
    X(texture, "texture") \
    X(shadow_volume, "shadow_volume") \
    X(normalized, "normalized") \
    X(lod_distance, "lod_distance") \
    X(reverb_delay, "reverb_delay") \
    X(CHANNEL_USAGE, "CHANNEL_USAGE") \
    X(ARTIST_EDITABLE, "ARTIST_EDITABLE") \
    X(GouraudDiffuse, "GouraudDiffuse") \
    X(LineObject, "LineObject") \
    X(CHANNEL_REG, "CHANNEL_REG") \
    X(diffusion, "diffusion") \
    X(extension, "extension") \
    X(substring, "substring") \
    X(RENDER_STATE, "RENDER_STATE") \
    X(decay_hf, "decay_hf") \
    X(GouraudDiffuseClamp, "GouraudDiffuseClamp") \
    X(reflections_delay, "reflections_delay") \
    X(PerPixelDiffuse1, "PerPixelDiffuse1") \
    X(GouraudTextureBlend, "GouraudTextureBlend") \
    X(render_templates, "render_templates") \
    X(CHANNEL_USAGE_INDEX, "CHANNEL_USAGE_INDEX") \
    X(render_methods, "render_methods") \
    X(cap_shadow_volume, "cap_shadow_volume") \
    X(SelfIllumination, "SelfIllumination") \
    X(ostrel_render_system, "ostrel_render_system") \
    X(PerPixelCubicReflection, "PerPixelCubicReflection") \
    X(skinned_shadow_volume, "skinned_shadow_volume") \
    X(effect, "effect") \
    X(render_template_mapping, "render_template_mapping") \
    X(GouraudDiffuseReflection, "GouraudDiffuseReflection") \
    X(color, "color") \
    X(DiffuseSelfIllumination, "DiffuseSelfIllumination") \
    X(silhouette_shadow_volume, "silhouette_shadow_volume") \
    X(height, "height") \
    X(EnvironmentalReflectionBump, "EnvironmentalReflectionBump") \
    X(render_template, "render_template") \
    X(DiffuseEnvironmentalReflection, "DiffuseEnvironmentalReflection") \
    X(GouraudDiffuseSelfIllumination, "GouraudDiffuseSelfIllumination") \
    X(SelfIlluminationEMBMDistorted, "SelfIlluminationEMBMDistorted") \
    X(EMBMDistortedSelfIllumination, "EMBMDistortedSelfIllumination") \
    X(at, "at") \
    X(left, "left") \
    X(blend, "blend") \
    X(mass, "mass") \
    X(up, "up") \
    X(shadow_caster, "shadow_caster") \
    X(right, "right") \
    X(loop, "loop") \
    X(max_angle, "max_angle") \
    X(rotation, "rotation") \
    X(model, "model") \
    X(camera, "camera") \
    X(alpha, "alpha") \
    X(width, "width") \
    X(target, "target") \
    X(radius, "radius") \
    X(repeat, "repeat") \
    X(sustain, "sustain") \
    X(button, "button") \
    X(start, "start") \
    X(materials, "materials") \
    X(position, "position") \
    X(dir, "dir") \
    X(body, "body") \
    X(weight, "weight") \
    X(align, "align") \
    X(speed, "speed") \
    X(min_angle, "min_angle") \
    X(post_processor, "post_processor") \
    X(id, "id") \
    X(hidden, "hidden") \
    X(gravity, "gravity") \
    X(velocity, "velocity") \
    X(release, "release") \
    X(offset, "offset") \
    X(normal, "normal") \
    X(friction, "friction") \
    X(update, "update") \
    X(pivot, "pivot") \
    X(limited_hinge, "limited_hinge") \
    X(world, "world") \
    X(scale, "scale") \
    X(to, "to") \
    X(image, "image") \
    X(script, "script") \
    X(collidable_group, "collidable_group") \
    X(video, "video") \
    X(clip, "clip") \
    X(direction, "direction") \
    X(text, "text") \
    X(state_machine, "state_machine") \
    X(class_name, "class_name") \
    X(controller, "controller") \
    X(amplitude, "amplitude") \
    X(block, "block") \
    X(source, "source") \
    X(top, "top") \
    X(sound, "sound") \
    X(slots, "slots") \
    X(paused_update, "paused_update") \
    X(down, "down") \
    X(effect_surface, "effect_surface") \
    X(enter, "enter") \
    X(callback, "callback") \
    X(modifier, "modifier") \
    X(fixed, "fixed") \
    X(rendertemplate, "rendertemplate") \
    X(length, "length") \
    X(cue, "cue") \
    X(over, "over") \
    X(sp_animator, "sp_animator") \
    X(spawn_rate, "spawn_rate")

struct EngineNames {
#define OST_ENGINE_NAME_FIELD(field, text) Symbol field;
    OST_ENGINE_NAME_LIST(OST_ENGINE_NAME_FIELD)
#undef OST_ENGINE_NAME_FIELD
};

inline constexpr std::size_t engine_name_count = 222;

// The engine-wide names.
const EngineNames& engine();
// Their texts in interning order.
std::span<const std::string_view> engine_name_texts();
// Their ids in the same order.
std::span<const Symbol> engine_name_ids();

// The names the XML reader compares against, interned at start-up after the
// engine-wide list. Several share their text (and so their id) with an engine name.
struct XmlNames {
    Symbol text_node;   // "#text", the name a text node reads as
    Symbol xdefine;     // macro definition element
    Symbol name;        // its attributes
    Symbol value;
    Symbol expression;
    Symbol href;        // include attributes
    Symbol parse;
};

const XmlNames& xml();

}  // namespace ost::names
