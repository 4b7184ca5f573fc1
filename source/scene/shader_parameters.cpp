/*
 * Keeps one current RenderContext whose double-buffered flag can be queried, and gives default
 * shader-parameter answers: Gouraud shading, no rasterizer states, and zeros for every custom
 * lookup.
 */
#include "ostrelx/scene/shader_parameters.h"

#include "ostrelx/scene/render_names.h"

namespace ost {

namespace {

RenderContext* current_render_context = nullptr;

}  // namespace

RenderContext::RenderContext(bool double_buffered_) : double_buffered(double_buffered_) {
    current_render_context = this;
}

RenderContext::~RenderContext() {
    if (current_render_context == this) current_render_context = nullptr;
}

RenderContext* RenderContext::instance() { return current_render_context; }

// False when no context is current.
bool RenderContext::is_double_buffered() {
    return current_render_context != nullptr && current_render_context->double_buffered;
}

Symbol RasterizerSP::shading() const { return material_names().gouraud_shading; }

const std::vector<RasterizerState>& RasterizerSP::states() const {
    // Static storage, so the returned reference stays valid for as long as a caller keeps it.
    static const std::vector<RasterizerState> none;
    return none;
}

const std::array<float, 4>& CustomSP::lookup3(Symbol) const {
    static const std::array<float, 4> zero{};
    return zero;
}
// lookup4 and lookup5 both forward to lookup3, so every name gives the same zeros.
const std::array<float, 4>& CustomSP::lookup4(Symbol name) const { return lookup3(name); }
const std::array<float, 4>& CustomSP::lookup5(Symbol name) const { return lookup3(name); }

const Vector3& CustomSP::vector3(Symbol) const {
    static const Vector3 zero;
    return zero;
}

}  // namespace ost
