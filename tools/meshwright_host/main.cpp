// meshwright_host: loads the exporter plug-in as the 3D host would and exports one
// scene with it, answering its dialogs from a script.
#include <malloc.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "materials_description.h"
#include "materials_text.h"
#include "model_scene.h"
#include "ostrelx/hostsdk/plugin.h"
#include "ostrelx/hostsdk/ui.h"
#include "ostrelx/platform/output_placement.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/output_file.h"
#include "ostrelx/utility/string_helpers.h"
#include "ostrelx/utility/thread_manager.h"
#include "plugin_library.h"
#include "report_memory.h"
#include "scene_fixture.h"
#include "standard_output.h"

namespace {

enum ExitCode { exported = 0, failed = 1, cancelled = 2, invalid_plugin = 3 };

// The plug-in's summary: the box of its progress dialog, whose headline tells the
// user that the export reported errors.
constexpr int progress_dialog_template = 103;
constexpr int summary_box = 1021;
constexpr std::string_view errors_headline = "EXPORT ABORTED!";

constexpr const char* usage =
    "Usage: meshwright_host [--answers FILE] [--transcript FILE] SCENE OUTPUT\n"
    "\n"
    "Loads libmeshwright.so (from beside this program, or the path in MESHWRIGHT_PLUGIN)\n"
    "and exports SCENE to OUTPUT with it. SCENE is a scene fixture or a model file that\n"
    "libassimp reads. The dialogs are answered from the answer FILE, else with their\n"
    "defaults; what they showed is printed, or written to the transcript FILE.\n"
    "\n"
    "Exit codes: 0 exported without errors (warnings allowed), 1 failed, or exported\n"
    "with errors in the summary (the model file is written all the same), 2 cancelled,\n"
    "3 the plug-in could not be loaded or is not a valid exporter.\n";

struct Options {
    std::string answers;
    std::string transcript;
    std::string scene;
    std::string output;
};

bool parse_options(int argc, char** argv, Options& options) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if ((argument == "--answers" || argument == "--transcript") && i + 1 < argc)
            (argument == "--answers" ? options.answers : options.transcript) = argv[++i];
        else if (argument.starts_with("--") && argument != "--")
            return false;
        else
            positional.push_back(argument);
    }
    if (positional.size() != 2) return false;
    options.scene = positional[0];
    options.output = positional[1];
    return true;
}

std::filesystem::path plugin_path() {
    if (const char* path = std::getenv("MESHWRIGHT_PLUGIN"); path && *path) return path;
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::path(".") : self.parent_path()) / "libmeshwright.so";
}

// A file that the run reads or writes, and what it is to the run.
struct RunFile {
    std::string path;
    std::string role;
};

// Reads the scene, and adds the files read for it to `inputs`.
std::unique_ptr<hostsdk::Scene> load_scene(const std::filesystem::path& path, std::vector<RunFile>& inputs) {
    if (fixture::is_fixture_file(path)) {
        inputs.push_back({path.string(), "the scene being read"});
        return fixture::read_scene_file(path);
    }
    std::vector<std::string> files_read;
    auto scene = model::read_scene_file(path, &files_read);
    inputs.push_back({path.string(), "the model being read"});
    for (std::string& file : files_read) inputs.push_back({std::move(file), "a file read with the model"});
    return scene;
}

// The file dialog of the host appends the exporter's extension to a name without it,
// and the exporter writes that extension in lower case whatever case it was given in.
std::string with_extension(std::string name, std::string extension) {
    const std::string suffix = "." + ost::lower_case(extension);
    if (extension.empty()) return name;
    const bool has_suffix =
        name.size() >= suffix.size() && ost::lower_case(name.substr(name.size() - suffix.size())) == suffix;
    return (has_suffix ? name.substr(0, name.size() - suffix.size()) : name) + suffix;
}

// What the plug-in's export result means to the host.
const char* result_meaning(int result) {
    switch (result) {
    case 0: return "failed";
    case 1: return "exported";
    case 2: return "cancelled";
    default: return "unknown";
    }
}

// The crash report, on the error output: what happened, written before anything that
// may wait on a lock the crashed code held. The call stack that follows takes its
// memory from a reserve of its own, since the crashed code may hold the allocator...
void report_crash_message(std::string_view message) {
    ost::platform::write_crash_text(ost::platform::StandardStream::error, "meshwright_host: ");
    ost::platform::write_crash_text(ost::platform::StandardStream::error, message);
    report_memory::serve_from_reserve();
}

// ... and the call stack where.
void report_crash(std::string, std::string, std::string native_stack, std::string) {
    std::cerr << native_stack << std::endl;
}

bool summary_reports_errors() {
    return hostsdk::ui::closing_text(progress_dialog_template, summary_box).starts_with(errors_headline);
}

// Whether `path` leads to the open file that the standard output writes to.
bool is_standard_output(const std::string& path) {
    const auto destination = ost::sys::inspect_destination(path);
    return destination && ost::sys::is_standard_output(*destination);
}

// Refuses an output that would be a new file in the system's folder of devices, where
// a name such as /dev/stdout with the model file's extension added leads: root could
// make it, and would leave a stray file among the devices. A file system mounted below
// the folder (/dev/shm) is the user's, and a device or a file that exists is written.
void refuse_new_file_among_devices(const std::string& path) {
    const auto destination = ost::sys::inspect_destination(path);
    if (!destination || destination->exists) return;
    if (destination->folder->is_device_folder())
        throw std::runtime_error("Cannot create " + path + ": it would be a file in /dev");
}

// Refuses an output that lands on a file the run reads, or on another of its outputs:
// it is written after the export has read its inputs, so it would take their place
// and the run would end as if all were well. Each output is compared where it lands,
// links followed as its writer follows them; a device or a named pipe is written into
// as it stands and replaces nothing, and an input that does not exist is not read.
void refuse_outputs_on_inputs(const std::vector<RunFile>& outputs, const std::vector<RunFile>& inputs) {
    std::vector<std::pair<const RunFile*, ost::sys::OutputLanding>> landed;
    for (const RunFile& output : outputs) {
        const auto destination = ost::sys::inspect_destination(output.path);
        if (!destination || destination->kind != ost::sys::Destination::file) continue;
        const ost::sys::OutputLanding landing = ost::sys::landing_of(*destination);
        const auto refuse = [&](const RunFile& taken) {
            throw std::runtime_error("Cannot create " + output.path + ": it is " + taken.path + ", " + taken.role);
        };
        for (const RunFile& input : inputs) {
            const auto identity = ost::sys::file_identity(input.path);
            if (landing.exists && identity && *identity == landing.file) refuse(input);
        }
        for (const auto& [other, other_landing] : landed)
            if (other_landing == landing) refuse(*other);
        landed.emplace_back(&output, landing);
    }
}

constexpr std::string_view picked_materials_role = "the materials file picked in the dialog";

// Whether the export asks the user to pick the materials file: the description beside
// the model file names none (`named` is empty), or the file it names does not read as
// XML. The plug-in then reads each file picked; otherwise the dialog never opens.
bool export_asks_for_materials_file(const std::string& named) {
    return named.empty() || !is_well_formed_xml(read_materials_text(named));
}

// The files the export reads for its materials: the description beside the model
// file, the materials file it names, and, when the export asks for one, every file
// that the answer file holds for the file-open dialog: which of them the dialog takes
// turns on the user's later answers, and each one it may take is read.
std::vector<RunFile> materials_inputs(const std::string& model_file) {
    std::vector<RunFile> inputs{{materials_description_file_name(model_file), "the materials description being read"}};
    const std::string named = materials_path_named_beside(model_file);
    if (!named.empty()) inputs.push_back({named, "the materials file being read"});
    if (export_asks_for_materials_file(named))
        for (std::string& picked : hostsdk::ui::scripted_open_file_paths())
            inputs.push_back({std::move(picked), std::string(picked_materials_role)});
    return inputs;
}

// The files that the file-open dialog gave the export, each of which it read for its
// materials.
std::vector<RunFile> materials_files_picked() {
    std::vector<RunFile> picked;
    for (const std::string& path : hostsdk::ui::chosen_open_file_paths())
        picked.push_back({path, std::string(picked_materials_role)});
    return picked;
}

// The transcript goes among the host's own lines, in their order, when no file is
// named for it or the file named is where those lines go: a text mixes with them
// harmlessly, and a file written beside them would take their place.
void write_transcript(const std::string& path, StandardOutput& out) {
    const auto& lines = hostsdk::ui::transcript();
    if (path.empty() || is_standard_output(path)) {
        for (const auto& line : lines) {
            out.print(line);
            out.print("\n");
        }
        return;
    }
    // Written as the tool set writes its files: whole or not at all, a device or a
    // pipe written into as it stands, a folder or a socket in the way refused. Running
    // the export again makes it anew, so it is not forced onto the disk.
    ost::OutputFile transcript(path, path, ost::OutputSync::none);
    for (std::string line : lines) {
        line += '\n';
        transcript.archive().checked_write(line.data(), static_cast<std::uint32_t>(line.size()));
    }
    transcript.commit();
}

// The model reader's large buffers would be mapped apart and given back to the system
// when freed, and the plug-in, which fills the scene tree right after, would then fault
// in as much fresh memory again; on a virtual machine a fresh page is dear. Taken from
// the heap and kept there instead, the same pages serve both. An export is one run of
// this program, so nothing is lost by holding on to them until it ends. The reader
// runs on a thread of its own: with an arena of its own, what it frees could serve
// only that thread, so every thread takes from the one heap.
void keep_freed_memory_for_reuse() {
    static_cast<void>(::mallopt(M_ARENA_MAX, 1));
    static_cast<void>(::mallopt(M_MMAP_MAX, 0));
    static_cast<void>(::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max()));
}

int export_scene(const Options& options, StandardOutput& out) {
    keep_freed_memory_for_reuse();
    std::unique_ptr<hostsdk::Scene> scene;
    std::vector<RunFile> inputs;
    try {
        if (!options.answers.empty()) {
            hostsdk::ui::load_answers_file(options.answers);
            inputs.push_back({options.answers, "the answer file being read"});
        }
        scene = load_scene(options.scene, inputs);
        // The scene is read for this one export: each mesh can go once extracted.
        scene->drop_object_data_when_released();
    } catch (const std::exception& failure) {
        std::cerr << "meshwright_host: " << failure.what() << '\n';
        return failed;
    }

    std::unique_ptr<PluginLibrary> plugin;
    hostsdk::SceneExport* exporter = nullptr;
    try {
        plugin = std::make_unique<PluginLibrary>(plugin_path());
        exporter = static_cast<hostsdk::SceneExport*>(plugin->exporter_class().Create(false));
        if (!exporter) throw PluginLibrary::Invalid("The plug-in could not create its exporter");
    } catch (const std::exception& failure) {
        std::cerr << "meshwright_host: " << failure.what() << '\n';
        return invalid_plugin;
    }
    const std::string output = with_extension(options.output, exporter->Ext(0));
    const RunFile transcript_file{options.transcript, "the transcript"};
    try {
        // Before the first line is printed: a model file that is the standard output
        // itself would be mixed with the host's lines. The host adds the extension to
        // a name without it, so a descriptor can be named only through a link that
        // has the extension.
        const std::string advice = "name a file for it, or a link ending in ." + ost::lower_case(exporter->Ext(0)) +
                                   " to /dev/fd/3 with 3>file";
        ost::check_not_standard_output(output, output, advice);
        refuse_new_file_among_devices(output);
        std::vector<RunFile> outputs{{output, "the model file"}};
        if (!options.transcript.empty()) {
            refuse_new_file_among_devices(options.transcript);
            if (!is_standard_output(options.transcript)) outputs.push_back(transcript_file);
        }
        for (RunFile& input : materials_inputs(output)) inputs.push_back(std::move(input));
        refuse_outputs_on_inputs(outputs, inputs);
    } catch (const std::exception& failure) {
        std::cerr << "meshwright_host: " << failure.what() << '\n';
        delete exporter;
        return failed;
    }
    out.print("plug-in: " + plugin->description() + ", exporter " + plugin->exporter_class().ClassName() + " (" +
              exporter->ShortDesc() + ", ." + exporter->Ext(0) + ")\n");

    hostsdk::set_current_scene(scene.get());
    hostsdk::Interface host(*scene);
    hostsdk::ExpInterface export_interface{scene.get()};
    const int result = exporter->DoExport(output.c_str(), &export_interface, &host, false, 0);
    delete exporter;
    hostsdk::set_current_scene(nullptr);
    plugin.reset();

    out.print("export result: " + std::to_string(result) + " (" + result_meaning(result) + ")\n");
    if (scene->initialisations() != scene->releases())
        out.print("host: the scene was opened " + std::to_string(scene->initialisations()) + " times and released " +
                  std::to_string(scene->releases()) + " times\n");
    try {
        // The files picked in the dialog are known for sure only now; a transcript
        // that lands on one of them would take the place of what the export read.
        if (!options.transcript.empty() && !is_standard_output(options.transcript))
            refuse_outputs_on_inputs({transcript_file}, materials_files_picked());
        write_transcript(options.transcript, out);
    } catch (const std::exception& failure) {
        std::cerr << "meshwright_host: " << failure.what() << '\n';
        return failed;
    }
    if (result == 2) return cancelled;
    if (result != 1) return failed;
    if (summary_reports_errors()) {
        std::cerr << "meshwright_host: the export reported errors; see the summary\n";
        return failed;
    }
    return exported;
}

}  // namespace

int main(int argc, char** argv) {
    // The host's own files are reported as the exporter reports its model file.
    ost::set_flavor(ost::Flavor::meshwright);
    // As a host does, for the whole run: a fault anywhere, in the model reader too, ends
    // in a crash report. The plug-in reports a crash of its own first, then hands it on.
    const ost::ThreadManager crash_handling("meshwright_host", &report_crash, &report_crash_message);
    // A reader that goes away early (of the standard output, the transcript or the
    // model file) shows up as a failed write, which is reported and ends the run with
    // 1, instead of a signal that ends the process in the middle of its work.
    std::signal(SIGPIPE, SIG_IGN);
    StandardOutput out;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            out.print(usage);
            return out.finish() ? 0 : failed;
        }
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::cerr << usage;
        return failed;
    }
    const int exit_code = export_scene(options, out);
    return out.finish() ? exit_code : failed;
}
