/*
 * Collects debug line segments as pairs of coloured vertices and splits them into line-list render
 * batches, each a RenderAtom covering a run of one shared vertex list. add_line appends under the
 * lock and keeps the last batch's line count current, while start_batch opens a batch that begins
 * right after the previous one. The most recently constructed object is the one instance()
 * returns, until it is destroyed.
 */
#include "ostrelx/scene/line_object.h"

#include <algorithm>

#include "ostrelx/scene/render_names.h"
#include "ostrelx/utility/symbol_table.h"

namespace ost {

namespace {

LineObject3D* current_buffer = nullptr;

struct LineObjectNames {
    Symbol render_template{"LineObject"};
    Symbol resource{"LineObject3D"};
};

const LineObjectNames& names() {
    static const LineObjectNames interned;
    return interned;
}

// Scaling truncates toward zero, so 0.5 gives 127 and 1.0 gives 255.
std::uint32_t channel_byte(float value) {
    // Clamped first: a value outside 0..1 (or NaN) would not fit the byte.
    return static_cast<std::uint32_t>(std::clamp(value >= 0.0f ? value : 0.0f, 0.0f, 1.0f) * 255.0f);
}

}  // namespace

std::uint32_t line_colour(float red, float green, float blue, float alpha) {
    // Packs the bytes as alpha, red, green, blue from high to low: (1, 0, 0, 1) gives 0xFFFF0000.
    return channel_byte(alpha) << 24 | channel_byte(red) << 16 | channel_byte(green) << 8 | channel_byte(blue);
}

LineObject3D::LineObject3D(ShaderParameterSource* parameters, GeometryProducer* vertex_source)
    : line_parameters(parameters), line_vertex_source(vertex_source) {
    start_batch();
    current_buffer = this;
}

LineObject3D::~LineObject3D() {
    // Clears the instance only when it is this object, so destroying an older object leaves the
    // newest one registered.
    if (current_buffer == this) current_buffer = nullptr;
}

LineObject3D* LineObject3D::instance() { return current_buffer; }

void LineObject3D::start_batch() {
    RenderAtom batch;
    batch.atom_kind = atom_kinds::debug_lines;
    batch.primitive_kind = primitive_kinds::line_list;
    batch.render_template = find_template(names().render_template);
    batch.parameters = line_parameters;
    batch.vertex_sources = {line_vertex_source};
    // Each line takes two vertices, so after a batch that starts at vertex 0 with 10 lines, the
    // next batch starts at vertex 20.
    if (!batches.empty()) batch.first_vertex = batches.back().first_vertex + 2 * batches.back().primitive_count;
    batch.name_key = names().resource;
    batches.push_back(std::move(batch));
}

void LineObject3D::add_line(const Vector3& from, const Vector3& to, std::uint32_t colour) {
    std::lock_guard guard(lock);
    if (!enabled) return;
    // The renderer may have emptied the batches with the lines.
    if (batches.empty() || batches.back().primitive_count > batch_line_limit) start_batch();
    if (vertices.size() > vertex_limit) return;
    vertices.push_back({from, colour});
    vertices.push_back({to, colour});
    dirty = true;
    RenderAtom& last = batches.back();
    // Counts the lines from this batch's first vertex to the end of the list: a first vertex of 20
    // and 24 vertices give 12 - 10 = 2 lines.
    last.primitive_count = line_count() - last.first_vertex / 2;
}

std::uint32_t LineObject3D::line_count() {
    std::lock_guard guard(lock);
    return static_cast<std::uint32_t>(vertices.size() / 2);
}

}  // namespace ost
