#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "ostrelx/scene/math.h"
#include "ostrelx/scene/render_atom.h"

// The process-wide debug line buffer: cameras, boxes and the light blending draw
// lines into it, and the renderer draws, empties and disables it. Lines are kept in
// batches, each one draw call of a line list, so that no call grows without bound.
namespace ost {

class GeometryProducer;
class ShaderParameterSource;

// 0xAARRGGBB from channels in 0..1, each clamped to that range, times 255 and
// truncated.
std::uint32_t line_colour(float red, float green, float blue, float alpha = 1.0f);

class LineObject3D {
public:
    // Past this many lines the last batch is full and the next line starts a batch.
    static constexpr std::uint32_t batch_line_limit = 30000;
    // Past this many vertices lines are dropped.
    static constexpr std::size_t vertex_limit = 2'000'000;

    struct Vertex {
        Vector3 position;
        std::uint32_t colour;
    };

    // Becomes the process-wide buffer, enabled and with one empty batch drawn with
    // the renderer's parameters and vertex source (not owned).
    explicit LineObject3D(ShaderParameterSource* parameters = nullptr, GeometryProducer* vertex_source = nullptr);
    // Stops being the process-wide one, when it still is.
    ~LineObject3D();
    LineObject3D(const LineObject3D&) = delete;
    LineObject3D& operator=(const LineObject3D&) = delete;

    // The process-wide buffer, or null: the tools never make one.
    static LineObject3D* instance();

    // Adds a line in one colour (see line_colour); nothing while disabled or once the
    // buffer is full.
    void add_line(const Vector3& from, const Vector3& to, std::uint32_t colour);
    // Appends an empty batch that starts after the last one's lines.
    void start_batch();
    std::uint32_t line_count();

    ShaderParameterSource* line_parameters;
    GeometryProducer* line_vertex_source;
    std::vector<RenderAtom> batches;
    // Lines were added since the renderer last looked.
    bool dirty = false;
    // Two per line.
    std::vector<Vertex> vertices;
    bool enabled = true;
    // Re-entrant: add_line counts the lines while it holds it.
    std::recursive_mutex lock;
};

}  // namespace ost
