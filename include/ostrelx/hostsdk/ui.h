#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrelx/hostsdk/scene.h"

// The host's user interface, headless: dialogs are control tables with a message
// queue, and a scripted user answers them.
//
// The user's script (an answer file the host program is given) holds one action a
// line; '#' starts a comment:
//   msgbox <caption> = OK|YES|NO          answers the next box with that caption
//   dialog <template>: set <id> <text>    types a text into an edit control
//   dialog <template>: check <id>         checks a check box or radio button
//   dialog <template>: uncheck <id>       unchecks a check box
//   dialog <template>: click <id>         presses a button
//   dialog <template> @<n>: <action>      in a modeless dialog: after its n-th update
//   open = <path>                         picks that file in the next file-open dialog
//   open cancel                           cancels the next file-open dialog
// A modal dialog takes its actions when it opens; a modeless one whenever messages
// are pumped. An action is refused, and the transcript says so, when its control is
// disabled or hidden, or cannot take it: text goes only into an edit, a check only to
// a check box or a radio button. Where the script has nothing more for a dialog, the user presses its
// default button (once enabled); a box without a scripted answer gets its default
// button and a file-open dialog is cancelled. So every dialog ends. A transcript records every box, every dialog opened
// and the state of its controls when it closes.
namespace hostsdk::ui {

inline constexpr unsigned WM_ERASEBKGND = 0x0014;
inline constexpr unsigned WM_INITDIALOG = 0x0110;
inline constexpr unsigned WM_COMMAND = 0x0111;
inline constexpr unsigned WM_USER = 0x0400;

enum class ControlKind {
    push_button, default_push_button, radio_button, check_box, edit, static_text, progress_bar, combo_box, group_box
};

// The identifier of labels and frames that the dialog never addresses; a dialog may
// hold any number of them.
inline constexpr int IDC_STATIC = -1;

struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* caption;
};

struct DialogTemplate {
    int id;
    const char* caption;
    std::span<const ControlTemplate> controls;
};

// Answers TRUE (non-zero) when it handled the message.
using DialogProc = std::intptr_t (*)(Window window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam);

// yes_no_default_no: Yes and No with No the default, for a question whose
// unattended answer must end a loop.
enum class Buttons { ok, yes_no, yes_no_default_no };
inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

int message_box(Window owner, std::string_view text, std::string_view caption, Buttons buttons);

// A file-open dialog: a filter is a name and its pattern.
struct OpenFileRequest {
    std::string title;
    std::string initial_directory;
    std::vector<std::pair<std::string, std::string>> filters;
    // Index into filters of the one selected at start.
    std::size_t selected_filter = 0;
    bool path_must_exist = false;
    bool file_must_exist = false;
};
// The chosen path, or nothing when the user cancels. A scripted path that the
// request requires to exist and that does not is refused, as the dialog would,
// and the user's next answer is taken.
std::optional<std::string> get_open_file_name(Window owner, const OpenFileRequest& request);

// Runs a modal dialog to its end and answers the value given to end_dialog.
std::intptr_t dialog_box(const DialogTemplate& dialog, Window owner, DialogProc proc, std::intptr_t param);
// Opens a modeless dialog (hidden until shown); 0 when it cannot be made.
Window create_dialog(const DialogTemplate& dialog, Window owner, DialogProc proc, std::intptr_t param);
void end_dialog(Window window, std::intptr_t result);
void destroy_window(Window window);
void show_window(Window window, bool visible);
bool is_visible(Window window);
void set_user_data(Window window, std::intptr_t data);
std::intptr_t user_data(Window window);

void post_message(Window window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam);
// Removes and dispatches one waiting message, or lets the scripted user act once.
// False when nothing happened.
bool peek_and_dispatch();

void set_text(Window window, int id, std::string_view text);
// Replaces `length` characters of a control's text from `position` on with `text`, as
// an edit control replaces its selection; a range that reaches past the end ends there.
void replace_text(Window window, int id, std::size_t position, std::size_t length, std::string_view text);
std::string text(Window window, int id);
void set_check(Window window, int id, bool checked);
bool is_checked(Window window, int id);
void enable_control(Window window, int id, bool enabled);
bool is_enabled(Window window, int id);
void show_control(Window window, int id, bool visible);
bool is_control_visible(Window window, int id);
void set_progress_position(Window window, int id, int position);
int progress_position(Window window, int id);
void set_focus(Window window, int id);

// Host side: the user's script and the record of what was shown.
// Throws std::runtime_error naming the line of a malformed action.
void load_answers(std::string_view script, std::string_view source_name);
void load_answers_file(const std::filesystem::path& path);
const std::vector<std::string>& transcript();
// The paths that the script holds for the file-open dialogs still to come, in the
// order they would be taken (a path that a dialog refuses included).
std::vector<std::string> scripted_open_file_paths();
// The paths that file-open dialogs answered with, in order.
const std::vector<std::string>& chosen_open_file_paths();
// The text a control held when the last dialog of that template closed or was
// destroyed; empty when none was.
std::string closing_text(int template_id, int control_id);
// Forgets the script, the transcript and every window.
void reset();

}  // namespace hostsdk::ui
