/*
 * Finds the text of the materials file for the export and stores it in the scene tree. The path
 * comes from the description beside the brine file, or else from an open-file dialog. The user may
 * decline and go on without a file. A file that does not parse as XML leads to a choice between
 * picking another one and giving up.
 */
#include "materials_file.h"

#include "meshwright.h"
#include "ostrelx/hostsdk/ui.h"

namespace {

constexpr std::string_view not_selected_question =
    "You have not selected a materials.xml file.\n"
    "This will increase the required memory of the object vertex data.\n"
    "Are you really sure you want to do this?";
constexpr std::string_view unparsable_question =
    "Unable to parse the materials.xml file.\n"
    "Do you wish to select another materials.xml?\n\n"
    "Note that if you continue the export without a valid materials.xml, the required memory of the object vertex "
    "data will increase.";

}  // namespace

// For "a/b\c.brine" the last separator of either kind is the backslash, giving "a/b"; a bare name
// gives an empty string.
std::string folder_of(std::string_view path) {
    const auto separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? std::string() : std::string(path.substr(0, separator));
}

std::string Meshwright::choose_materials_file() {
    hostsdk::ui::OpenFileRequest request;
    request.title = "Materials definition file for object not found; please select one";
    request.initial_directory = folder_of(brine_file_);
    request.filters = {{"All", "*.*"}, {"XML", "*.XML"}};
    request.selected_filter = 1;
    request.path_must_exist = true;
    request.file_must_exist = true;
    // A cancelled dialog comes back as an empty optional and so as an empty string, which the
    // callers treat as no choice.
    return hostsdk::ui::get_open_file_name(host_->GetMAXHWnd(), request).value_or(std::string());
}

void Meshwright::locate_materials_file() {
    std::string path = materials_path_named_beside(brine_file_);

    // The dialog repeats until a path is chosen. Answering yes to going on without a file returns
    // with scene_.materials_file left as it was.
    while (path.empty()) {
        path = choose_materials_file();
        if (!path.empty()) break;
        const int answer = hostsdk::ui::message_box(host_->GetMAXHWnd(), not_selected_question, "Consider",
                                                    hostsdk::ui::Buttons::yes_no);
        if (answer == hostsdk::ui::IDYES) return;
    }

    // A file that is unreadable or not XML asks whether to pick again. Any answer but yes returns
    // with no text stored. A cancelled re-pick reads as empty, fails the check and asks again.
    for (;;) {
        std::string text = read_materials_text(path);
        if (is_well_formed_xml(text)) {
            scene_.materials_file = std::move(text);
            return;
        }
        const int answer = hostsdk::ui::message_box(host_->GetMAXHWnd(), unparsable_question, "Consider",
                                                    hostsdk::ui::Buttons::yes_no_default_no);
        if (answer != hostsdk::ui::IDYES) return;
        path = choose_materials_file();
    }
}
