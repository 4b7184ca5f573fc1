/*
 * Supplies the exporter's default filter setup as XML text. Two global parameters ask for
 * vertex-cache ordering; each filter after them is chosen by a filter_name that
 * FilterRegistry::builtin registers and carries its own settings, such as the weld tolerances or
 * the checks the rule filter makes.
 */
#include "ostrelx/exporter/builtin_filter_configuration.h"

// The text is a static constexpr raw string, so the returned view points at storage that lasts for
// the whole program and callers may keep it without copying. Every filter_name it selects is
// registered by FilterRegistry::builtin; uvduplicator and zerochannel are registered but not
// selected here. The rules compare values produced by the four metric filters listed above them.
std::string_view builtin_filter_configuration() {
    // Pivots are burnt in and samples packed before billboards are built from whole
    // meshes; welding comes before unique vertices are made, and the metrics measure
    // the finished meshes for the rules at the end.
    static constexpr std::string_view text = R"(<filter_configs>
	<param name="optimize_for_vertex_cache" value="true" />
	<param name="optimize_for_cache_size" value="16" />
	<config filter_name="burnpivot" run="true" />
	<config filter_name="samplepacker" run="true">
		<tolerance value="0.0000001" />
	</config>
	<config filter_name="billboard" run="true" />
	<config filter_name="weld" run="true">
		<translate_uv value="true" />
		<position_tolerance value="0.00001" />
		<uv_tolerance value="0.00001" />
		<normal_tolerance value="0.00001" />
		<binormal_tolerance value="0.00001" />
		<tangent_tolerance value="0.00001" />
		<color_tolerance value="0.00001" />
		<alpha_tolerance value="0.00001" />
		<illumination_tolerance value="0.00001" />
	</config>
	<config filter_name="uniquevertex" run="true">
		<boneset_size value="54" />
	</config>
	<config filter_name="vertextrimetric" run="true" />
	<config filter_name="boundingvolumemetric" run="true" />
	<config filter_name="degeneratetrianglesmetric" run="true" />
	<config filter_name="degenerateuvtrianglesmetric" run="true" />
	<config filter_name="rule" run="true">
		<declare_scene_type name="fjord2_scene" alias="all fjord2" />
		<rule scene_type="fjord2" metric="vertices" operator="less_than" value="65000" error="The application is unable to handle meshes with more than 65000 vertices." />
		<rule scene_type="fjord2" metric="vertices_per_tri" operator="less_than" value="2.9" warning="This mesh has a high vertex/tri ratio." />
		<rule scene_type="fjord2" metric="sphere_radius_vs_optimal_ratio" operator="less_than" value="1.1" warning="This mesh is not centered around its pivot." />
		<rule scene_type="fjord2" metric="degenerate_triangles" operator="equal" value="0" warning="This mesh contains degenerate triangles. Check triangulation." />
		<rule scene_type="fjord2" metric="degenerate_uvtriangles_channel2" operator="equal" value="0" warning="This mesh contains degenerate triangles in UV channel 2. This will create an invalid tangent space." />
		<rule scene_type="fjord2" metric="nr_illegally_tiling_faces" operator="equal" value="0" warning="This mesh contains faces with uv faces tiling in a different direction than set by texture name." />
		<rule scene_type="fjord2" metric="mapping_channels" operator="not_intersects" value="6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30" warning="This mesh contains mapping channels beyond channel 5 - remove unused channels." />
	</config>
</filter_configs>
)";
    return text;
}
