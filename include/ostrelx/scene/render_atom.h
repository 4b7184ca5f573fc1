#pragma once

#include <cstdint>
#include <vector>

#include "ostrelx/utility/symbol_table.h"

// One draw call as the renderer takes it: a primitive list over shared vertex and
// index sources, drawn with one shader parameter source and render template.
namespace ost {

class GeometryProducer;
class IndexProducer;
class ShaderParameterSource;
struct RenderTemplate;

namespace atom_kinds {
inline constexpr std::uint32_t model = 1;
inline constexpr std::uint32_t debug_lines = 3;
}  // namespace atom_kinds

namespace primitive_kinds {
inline constexpr std::uint32_t line_list = 1;
inline constexpr std::uint32_t triangle_list = 3;
}  // namespace primitive_kinds

class RenderAtom {
public:
    RenderAtom() = default;
    RenderAtom(const RenderAtom&) = default;
    RenderAtom& operator=(const RenderAtom&) = default;
    // Tells the renderer, through the process-wide resource notifier, that the atom
    // it may hold is gone. The sources are not owned.
    ~RenderAtom();

    std::uint32_t word1 = 0;
    std::uint32_t atom_kind = 0;
    // The view depth the renderer sorts by, written just before submission.
    float depth = 0.0f;
    std::uint32_t word4 = 0;
    std::uint32_t primitive_kind = 0;
    const RenderTemplate* render_template = nullptr;
    ShaderParameterSource* parameters = nullptr;
    // A model atom holds exactly one: its mesh's geometry producer.
    std::vector<GeometryProducer*> vertex_sources;
    std::uint32_t first_vertex = 0;
    std::uint32_t primitive_count = 0;
    Symbol name_key;
    std::uint32_t word12 = 0;
    // Debug-line batches use the fields above only.
    IndexProducer* index_source = nullptr;
    std::uint32_t start_index = 0;
    // Highest vertex index used − first_vertex + 1.
    std::uint32_t vertex_count = 0;
};

}  // namespace ost
