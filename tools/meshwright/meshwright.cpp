/*
 * Drives one export from the host scene to the scene tree and on to output. run disables Skin
 * modifiers and opens the host's scene, then locates the materials file and extracts nodes,
 * materials, and objects and controllers in that order. It then either runs the external
 * brinetoostrel converter on brine_file_, or runs the filter chain and the ostrel serializer in
 * process. Warnings, errors and info collect in the caller's streams and are summarised in the
 * log. SceneSession undoes the skin and scene changes however run ends.
 */
#include "meshwright.h"

#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "converter_report.h"
#include "converter_runner.h"
#include "exporter_plugin.h"
#include "ostrelx/exporter/ostrel_serializer.h"
#include "ostrelx/exporter/scene_filter_chain.h"
#include "ostrelx/hostsdk/ui.h"
#include "ostrelx/platform/crash_signals.h"
#include "ostrelx/scene/math.h"
#include "ostrelx/scene/render_state.h"
#include "ostrelx/scene/shader_parameters.h"
#include "ostrelx/utility/thread_manager.h"

namespace {

// Parts, message and targets of the change notification sent to a modifier's
// dependents, over the whole time range.
constexpr hostsdk::TimeValue forever_start = INT32_MIN;
constexpr hostsdk::TimeValue forever_end = INT32_MAX;
constexpr std::uint32_t all_parts = 0x80003FFF;
constexpr std::uint32_t change_message = 0x50;
constexpr std::uint32_t all_dependents = 0xFFFFFFF0;

// Sent after each flag change so that the modifier's dependents are told of it.
void notify_change(hostsdk::Modifier& modifier) {
    modifier.NotifyDependents(forever_start, forever_end, all_parts, change_message, all_dependents, true);
}

// The crash report on the standard output: the message and a line end, written
// before anything that may wait on a lock the crashed code held...
void report_crash_message(std::string_view message) {
    ost::platform::write_crash_text(ost::platform::StandardStream::output, message);
    ost::platform::write_crash_text(ost::platform::StandardStream::output, "\n");
}

// ... then, from the thread manager's crash callback, the call stack and a line end,
// flushed at once, since the process may end any moment.
void report_crash(std::string, std::string, std::string native_stack, std::string) {
    std::cout << native_stack << std::endl;
}

// What the engine expects of the process it runs in, made on the first export and
// kept until the process ends: the render-state queue (inactive), the render context
// (single-buffered) and the thread manager, whose crash report runs before the
// host's own crash handling, which it then hands the crash to.
void make_process_services() {
    static ost::RenderStateQueue render_state_queue(false);
    static ost::RenderContext render_context(false);
    static ost::ThreadManager thread_manager("meshwright_main_thread", &report_crash, &report_crash_message,
                                             ost::platform::AfterCrash::pass_to_previous_handlers);
}

}  // namespace

// Rounds to the nearest multiple of unit, with halves going away from zero: 2.5 units gives 3,
// -2.5 gives -3 and -2.4 gives -2. A unit that is not a positive finite number returns value
// unchanged.
double round_to_unit(double value, double unit) {
    if (!(unit > 0.0) || !std::isfinite(unit)) return value;
    const double q = value / unit;
    // In doubles: a quotient beyond the 32-bit range rounds like any other.
    const double t = std::trunc(q);
    if (std::fabs(q - t) < 0.5) return unit * t;
    return q < 0 ? unit * (t - 1) : unit * (t + 1);
}

st::Matrix snap_translation(const st::Matrix& matrix, double unit) {
    st::Matrix snapped = matrix;
    // to_st_matrix puts the host's fourth row, the translation, in row 3; only those three entries
    // are snapped.
    for (int c = 0; c < 3; ++c) snapped.at(3, c) = round_to_unit(matrix.at(3, c), unit);
    return snapped;
}

// Holds the IGame scene open and the Skin modifiers off for one run: whatever way
// the run ends, the scene is released and the modifiers switched off so far are
// switched back on.
class Meshwright::SceneSession {
public:
    explicit SceneSession(Meshwright& driver) : driver_(driver) {}
    // This runs however run ends. The re-enabling runs even if open was never reached, undoing
    // whatever disable_skin_modifiers managed.
    ~SceneSession() {
        if (scene_) scene_->ReleaseIGame();
        driver_.enable_skin_modifiers();
    }
    SceneSession(const SceneSession&) = delete;
    SceneSession& operator=(const SceneSession&) = delete;

    // Initialises the scene, to be released when the run ends.
    void open(hostsdk::Scene& scene) {
        scene.InitialiseIGame(false);
        scene_ = &scene;
    }

private:
    Meshwright& driver_;
    hostsdk::Scene* scene_ = nullptr;
};

// Without debug output log_ stays on null_log_. The warning, error and info streams belong to the
// caller and must outlive this object.
Meshwright::Meshwright(std::string brine_file, std::string ostrel_file, const ExporterSettings& settings,
                       hostsdk::ExpInterface* export_interface, hostsdk::Interface* host,
                       OstrelExporterPlugIn* exporter, std::stringstream& warnings, std::stringstream& errors,
                       std::stringstream& info)
    : brine_file_(std::move(brine_file)), ostrel_file_(std::move(ostrel_file)), settings_(&settings),
      export_interface_(export_interface), host_(host), exporter_(exporter), log_(&null_log_),
      warnings_(&warnings), errors_(&errors), info_(&info) {
    if (settings.debug_output) {
        // A log that cannot be created stays silent; the export goes on.
        log_file_ = std::make_unique<std::ofstream>(settings.debug_output_filename);
        log_ = log_file_.get();
    }
    scene_.set_email(settings.email);
}

Meshwright::~Meshwright() = default;

int Meshwright::callback(hostsdk::Node* node) {
    // EnumTree calls this for each node of the scene; disable_skin_modifiers collects nodes
    // through it.
    enumerated_nodes_.push_back(node);
    return 0;
}

void Meshwright::log_heading(std::string_view heading) { *log_ << std::endl << std::endl << heading << std::endl; }

void Meshwright::report_stage(std::string stage) {
    exporter_->set_stage_text(std::move(stage));
    exporter_->pump_messages(true);
}

void Meshwright::report_stage(std::string stage, std::string operation, float progress) {
    exporter_->set_stage_text(std::move(stage));
    exporter_->set_operation_text(std::move(operation));
    exporter_->set_progress(progress);
    exporter_->pump_messages(true);
}

void Meshwright::set_progress_of_nodes() {
    // A total of zero shows 0 instead of dividing by zero.
    exporter_->set_progress(total_nodes_ > 0 ? static_cast<float>(nodes_done_) / static_cast<float>(total_nodes_)
                                             : 0.0f);
}

// Returns 0 when snapping is off or the unit is unusable, so callers test unit > 0. The bad unit
// is warned about once per Meshwright, since bad_unit_reported_ is never reset.
double Meshwright::snapping_unit() {
    if (!settings_->snap_to_unit) return 0.0;
    const double unit = settings_->snap_to_unit_unit;
    if (unit > 0.0 && std::isfinite(unit)) return unit;
    if (!bad_unit_reported_) {
        *warnings_ << "Snap to unit ignored: the unit " << st::to_string(unit) << " is not a positive number"
                   << std::endl;
        bad_unit_reported_ = true;
    }
    return 0.0;
}

bool Meshwright::run() {
    // Constructed before disable_skin_modifiers, so its destructor re-enables them even if
    // anything later throws.
    SceneSession session(*this);
    disable_skin_modifiers();
    scene_.scene_type_string = settings_->scene_type;
    // Reset on each run, so a second run on the same object warns about collisions again.
    material_collision_reported_ = false;
    hostsdk::Scene* igame = hostsdk::GetIGameInterface();
    if (!igame) throw std::runtime_error("The host has no scene to export");
    session.open(*igame);
    ost::init_fast_sqrt_tables();
    make_process_services();
    // May show dialogs; the accepted text lands in scene_.materials_file.
    locate_materials_file();

    *log_ << "Extracting nodes:" << std::endl;
    report_stage("Extracting nodes");
    const int top_level = igame->GetTopLevelNodeCount();
    total_nodes_ = igame->GetTotalNodeCount();
    nodes_done_ = 0;
    // A false from any top-level node stops the export and run returns false, with the session
    // still restoring the scene.
    for (int i = 0; i < top_level; ++i)
        if (!extract_node(igame->GetTopLevelNode(i), nullptr, 0)) return false;

    log_heading("Extracting materials:");
    report_stage("Extracting materials");
    // This must precede object extraction, because extract_mesh and its faces read material_map_.
    extract_materials(igame);

    scene_.source_file = host_->GetCurFilePath();
    scene_.set_start_time(igame->GetSceneStartTime() / 4800.0);
    scene_.set_end_time(igame->GetSceneEndTime() / 4800.0);

    log_heading("Extracting objects and controllers:");
    report_stage("Extracting objects and controllers");
    nodes_done_ = 0;
    for (int i = 0; i < top_level; ++i)
        if (!extract_node_objects(igame->GetTopLevelNode(i))) return false;

    // The bounds are expanded only when snapping is turned on as well.
    if (settings_->snap_to_unit && settings_->absolute_bounds_inc)
        scene_.expand_xy_bounds(settings_->absolute_bounds_inc_val);
    if (settings_->debug_output) {
        log_heading("Scenetree dump:");
        scene_.dump(*log_);
    }
    log_heading("Serializing to brine");
    report_stage("Serializing to brine", "", 0.0f);
    bool aborted = false;

    // Without ostrel export neither the converter nor the filter chain runs, and only the summary
    // follows.
    if (settings_->export_ostrel) {
        // A configured tool path selects the external converter, whose exit code decides aborted.
        // Otherwise the filter chain's report is parsed into the streams before serialising.
        if (!settings_->brinetoostrel_tool_path.empty()) {
            aborted = run_converter();
        } else {
            report_stage("Exporting directly to ostrel", "", 0.5f);
            log_heading("Serializing to ostrel");
            SceneFilterChain chain;
            parse_converter_report(run_filter_chain(chain));
            OstrelSerializer serializer(scene_, ostrel_file_, *warnings_, *errors_, *log_);
            serializer.serialize();
        }
    }
    // run returns true even when the converter aborted; the abort shows only in the log summary
    // and the stage text.
    write_summary(aborted);
    return true;
}

void Meshwright::parse_converter_report(std::string_view report) {
    ::parse_converter_report(report, *warnings_, *errors_, *info_);
}

namespace {

constexpr const char* converter_errors_text =
    "There were errors reported by the brinetoostrel tool during export. Export was aborted.\n"
    "Review the output and correct errors to complete export.";
constexpr const char* converter_warnings_text =
    "There were warnings reported by the brinetoostrel tool during export.\n"
    "Make sure to review the output and either fix the problem, or alert someone if you think the problem "
    "requires a new scene type template.";

// The exit codes the converter gives a meaning of their own; any other one is a failure.
constexpr int converter_ok = 0;
constexpr int converter_warned = 5;
constexpr int converter_aborted = 6;

// A link counts as there: the file we might delete is the link itself.
bool path_is_taken(const std::string& path) {
    // A status that cannot be read also counts as taken, so in that case the file is kept.
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

}  // namespace

bool Meshwright::run_converter() {
    log_heading("Running brinetoostrel tool");
    report_stage("Running brinetoostrel tool", "", 0.5f);
    // The quoted form is what a user would type; it is only logged, the program
    // itself gets every argument as it stands.
    *log_ << '"' << settings_->brinetoostrel_tool_path << "\" -r -x \"" << brine_file_ << '"' << std::endl;
    const std::vector<std::string> converter{settings_->brinetoostrel_tool_path, "-r", "-x", brine_file_};

    // The plug-in never writes the intermediate file, so one that is there already
    // belongs to the user and must survive the export.
    const bool brine_was_there = path_is_taken(brine_file_);
    std::ostringstream output;
    const int result = run_process(converter, output);
    // The exit code is acted on, with any message box, before the converter's output is parsed
    // into the streams.
    const bool aborted = act_on_converter_result(result);

    parse_converter_report(output.str());
    exporter_->pump_messages(true);

    // Only a brine file absent before the converter ran is removed; a failed removal only adds a
    // warning.
    if (!brine_was_there) {
        std::error_code error;
        if (!std::filesystem::remove(brine_file_, error)) *warnings_ << "Failed to remove " << brine_file_ << std::endl;
    }
    return aborted;
}

bool Meshwright::act_on_converter_result(int result) {
    const auto tell = [this](const char* text, const char* caption) {
        hostsdk::ui::message_box(host_->GetMAXHWnd(), text, caption, hostsdk::ui::Buttons::ok);
    };
    // Exit code 0 goes on quietly and 5 goes on after a message box. Code 6 aborts with the
    // message box only. Negative codes and all others also add an error line first.
    if (result == converter_ok) return false;
    if (result == converter_warned) {
        tell(converter_warnings_text, "Consider");
        return false;
    }
    if (result < 0)
        *errors_ << "Error executing brinetoostrel tool, invalid executable path?" << std::endl;
    else if (result != converter_aborted)
        *errors_ << "Error while executing brinetoostrel tool, failed with return code " << result << std::endl;
    tell(converter_errors_text, "Export Aborted");
    return true;
}

void Meshwright::write_summary(bool aborted) {
    *log_ << std::endl << (aborted ? "EXPORT ABORTED, summary:" : "Export done, summary:") << std::endl;
    if (st::stream_is_empty(*errors_)) {
        *log_ << "No errors" << std::endl;
    } else {
        *log_ << "Errors:" << std::endl;
        st::print_lines(*errors_, *log_, "\n");
    }
    if (st::stream_is_empty(*warnings_)) {
        *log_ << "No warnings" << std::endl;
    } else {
        *log_ << "Warnings:" << std::endl;
        st::print_lines(*warnings_, *log_, "\n");
    }
    exporter_->set_stage_text(aborted ? "EXPORT ABORTED" : "Export Done");
    exporter_->set_operation_text("");
}

// Selection filters come first: with only_selected an unselected node fails, and with
// only_unselected a selected one does, so both together reject every node. After that, a hidden
// node fails unless export_hidden is set.
bool Meshwright::node_qualifies(hostsdk::Node* node) const {
    const hostsdk::Node* native = node->GetMaxNode();
    const bool selected = native->Selected();
    const bool hidden = native->IsNodeHidden(false);
    if ((selected && settings_->only_unselected) || (!selected && settings_->only_selected)) return false;
    return !(hidden && !settings_->export_hidden);
}

// True as soon as the node or any descendant qualifies, taking nodes from the stack's end.
bool Meshwright::subtree_qualifies(hostsdk::Node* node) const {
    // A stack of its own: the hierarchy may be deeper than the call stack goes.
    std::vector<hostsdk::Node*> pending{node};
    while (!pending.empty()) {
        hostsdk::Node* next = pending.back();
        pending.pop_back();
        if (node_qualifies(next)) return true;
        for (int i = 0; i < next->GetChildCount(); ++i) pending.push_back(next->GetNodeChild(i));
    }
    return false;
}

// Copies the host's four rows of three into the first three columns and fills the fourth column
// with 0, 0, 0, 1, so row 3 carries the translation.
st::Matrix Meshwright::to_st_matrix(const hostsdk::Matrix3& m) {
    st::Matrix result;
    for (int r = 0; r < 4; ++r) {
        const hostsdk::Point3& row = m.row(r);
        result.at(r, 0) = row.x;
        result.at(r, 1) = row.y;
        result.at(r, 2) = row.z;
        result.at(r, 3) = r == 3 ? 1.0 : 0.0;
    }
    return result;
}

// The transform relative to the parent at time 0 is the node's world transform times the inverse
// of the parent's. A node without a parent keeps its world transform.
st::Matrix Meshwright::node_transform(hostsdk::Node* node) {
    hostsdk::Node* native = node->GetMaxNode();
    hostsdk::Matrix3 transform = native->GetNodeTM(0);
    if (hostsdk::Node* parent = native->GetParentNode()) transform *= parent->GetNodeTM(0).Inverse();
    const st::Matrix converted = to_st_matrix(transform);
    const double unit = snapping_unit();
    return unit > 0.0 ? snap_translation(converted, unit) : converted;
}

// The object offset is built as translation, then rotation, then scaling, each pre-applied to the
// identity, with the translation snapped as in node_transform.
st::Matrix Meshwright::node_pivot(hostsdk::Node* node) {
    hostsdk::Node* native = node->GetMaxNode();
    hostsdk::Matrix3 pivot = hostsdk::Matrix3::IdentityMatrix();
    pivot.PreTranslate(native->GetObjOffsetPos());
    hostsdk::PreRotateMatrix(pivot, native->GetObjOffsetRot());
    hostsdk::ApplyScaling(pivot, native->GetObjOffsetScale());
    const st::Matrix converted = to_st_matrix(pivot);
    const double unit = snapping_unit();
    return unit > 0.0 ? snap_translation(converted, unit) : converted;
}

namespace {

[[noreturn]] void throw_missing_node(const char* name) {
    throw std::runtime_error(std::string("Failure finding node ") + name +
                             " - there must be a lateral relationship (such as a skin or constraint) between a node "
                             "qualified for export and one which is not");
}

}  // namespace

// Looks up the host node pointer in node_map_, while scene_node_for_host_node looks up the node's
// handle in native_node_map_. A miss in either throws with the node's name.
st::Node* Meshwright::scene_node_for_igame_node(hostsdk::Node* node) const {
    const auto found = node_map_.find(node);
    if (found == node_map_.end()) throw_missing_node(node->GetName());
    return found->second;
}

st::Node* Meshwright::scene_node_for_host_node(hostsdk::Node* node) const {
    const auto found = native_node_map_.find(node->GetHandle());
    if (found == native_node_map_.end()) throw_missing_node(node->GetName());
    return found->second;
}

// Switches off every enabled Skin modifier on modified-object nodes across the scene and records
// each one. Modifiers already off are neither touched nor recorded, so enable_skin_modifiers
// leaves them off.
void Meshwright::disable_skin_modifiers() {
    enumerated_nodes_.clear();
    // No export interface or no scene leaves enumerated_nodes_ empty, so no modifier is touched.
    if (export_interface_ && export_interface_->theScene) export_interface_->theScene->EnumTree(this);
    for (hostsdk::Node* node : enumerated_nodes_) {
        if (node->object_super_class() != hostsdk::modified_object_super_class) continue;
        for (int i = 0; i < node->NumModifiers(); ++i) {
            hostsdk::Modifier* modifier = node->GetModifier(i);
            if (!(modifier->ClassID() == hostsdk::skin_modifier_class)) continue;
            if (modifier->flags() & hostsdk::modifier_disabled_flag) continue;
            modifier->set_flags(modifier->flags() | hostsdk::modifier_disabled_flag);
            notify_change(*modifier);
            skin_modifiers_.push_back(modifier);
        }
    }
}

void Meshwright::enable_skin_modifiers() {
    for (hostsdk::Modifier* modifier : skin_modifiers_) {
        // Clears only the disabled flag and keeps the other flags as they are now. The list is
        // emptied afterwards, so a second call changes nothing.
        modifier->set_flags(modifier->flags() & ~hostsdk::modifier_disabled_flag);
        notify_change(*modifier);
    }
    skin_modifiers_.clear();
}
