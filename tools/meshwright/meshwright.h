#pragma once

#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "exporter_settings.h"
#include "ostrelx/exporter/scene_output.h"
#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/hostsdk/scene.h"

class OstrelExporterPlugIn;
class SceneFilterChain;

// Rounds to the nearest multiple of `unit`, halves away from zero. A unit that is
// not a positive number leaves the value as it is.
double round_to_unit(double value, double unit);
// A copy whose translation is rounded.
st::Matrix snap_translation(const st::Matrix& matrix, double unit);

// One export: reads the host scene into the exporter's scene tree and takes it
// through to the summary.
class Meshwright : public hostsdk::ITreeEnumProc {
public:
    Meshwright(std::string brine_file, std::string ostrel_file, const ExporterSettings& settings,
               hostsdk::ExpInterface* export_interface, hostsdk::Interface* host, OstrelExporterPlugIn* exporter,
               std::stringstream& warnings, std::stringstream& errors, std::stringstream& info);
    ~Meshwright() override;
    Meshwright(const Meshwright&) = delete;
    Meshwright& operator=(const Meshwright&) = delete;

    // True when the export ran to its end, false when it was cancelled.
    bool run();
    // Collects every host node of the scene.
    int callback(hostsdk::Node* node) override;

    const st::Scene& scene() const { return scene_; }
    st::Scene& scene() { return scene_; }

    // Host scene helpers.
    bool node_qualifies(hostsdk::Node* node) const;
    bool subtree_qualifies(hostsdk::Node* node) const;
    static st::Matrix to_st_matrix(const hostsdk::Matrix3& matrix);
    st::Matrix node_transform(hostsdk::Node* node);
    st::Matrix node_pivot(hostsdk::Node* node);
    st::Node* scene_node_for_igame_node(hostsdk::Node* node) const;
    st::Node* scene_node_for_host_node(hostsdk::Node* node) const;
    void disable_skin_modifiers();
    void enable_skin_modifiers();
    static std::string indent(int depth) { return std::string(static_cast<std::size_t>(std::max(depth, 0)), ' '); }

    // Extraction.
    bool extract_node(hostsdk::Node* node, st::Node* parent, int depth);
    bool extract_node_objects(hostsdk::Node* node);
    st::Object* extract_object(hostsdk::IGameObject* object);
    st::Mesh* extract_mesh(hostsdk::IGameObject* object);
    st::Camera* extract_camera(hostsdk::IGameObject* object);
    st::Light* extract_light(hostsdk::IGameObject* object);
    void extract_materials(hostsdk::Scene* scene);
    void extract_material(hostsdk::Material* material, st::Material* parent);

    // Finds the game's materials file, asking the user when the description file
    // beside the export names none, and keeps its text in the scene when it parses.
    void locate_materials_file();
    // The file the user picks, empty when the dialog is cancelled.
    std::string choose_materials_file();

    // Reads a converter or filter chain report into the warnings, errors and info streams.
    void parse_converter_report(std::string_view report);

private:
    class SceneSession;

    void log_heading(std::string_view heading);
    void report_stage(std::string stage);
    void report_stage(std::string stage, std::string operation, float progress);
    void set_progress_of_nodes();
    void write_summary(bool aborted);
    // Runs the brinetoostrel converter on the intermediate file and reads its report.
    // True when the export is to be marked aborted.
    bool run_converter();
    // Tells the user what the converter's exit code means; true when it aborts the export.
    bool act_on_converter_result(int result);
    // Configures `chain` from the built-in configuration, runs it over the scene and
    // answers the report its filters wrote.
    std::string run_filter_chain(SceneFilterChain& chain);
    // The unit to round to, or 0 when nothing is rounded.
    double snapping_unit();
    void extract_skin(hostsdk::IGameObject* object, st::Mesh& mesh);
    bool face_is_valid(const st::Face& face, int face_index);

    std::string brine_file_;
    std::string ostrel_file_;
    const ExporterSettings* settings_;
    hostsdk::ExpInterface* export_interface_;
    hostsdk::Interface* host_;
    OstrelExporterPlugIn* exporter_;
    st::Scene scene_;
    std::map<hostsdk::Node*, st::Node*> node_map_;
    std::map<std::uint32_t, st::Node*> native_node_map_;
    std::map<hostsdk::Material*, st::Material*> material_map_;
    std::map<st::Material*, std::map<std::string, st::Material*>> sub_material_map_;
    std::set<std::string> node_names_;
    bool material_collision_reported_ = false;
    bool bad_unit_reported_ = false;
    int total_nodes_ = 0;
    int nodes_done_ = 0;
    st::CharNullStream null_log_;
    std::unique_ptr<std::ofstream> log_file_;
    std::ostream* log_;
    std::stringstream* warnings_;
    std::stringstream* errors_;
    std::stringstream* info_;
    hostsdk::Node* current_host_node_ = nullptr;
    st::Node* current_node_ = nullptr;
    std::list<hostsdk::Modifier*> skin_modifiers_;
    std::list<hostsdk::Node*> enumerated_nodes_;
};
