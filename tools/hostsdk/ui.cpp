/*
 * Simulates the host's dialog windows for unattended runs, with every dialog held as a control map
 * in one process-wide State. A script loaded by load_answers queues the user's actions,
 * message-box answers and file-open answers, and each visible step is appended to a transcript.
 * dialog_box runs a modal dialog to its end: first the queued actions for its template, then its
 * default button, then giving up. Modeless dialogs advance one step per peek_and_dispatch call,
 * with posted messages first. A dialog's control texts are kept after it closes, and reset clears
 * everything.
 */
#include "ostrelx/hostsdk/ui.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace hostsdk::ui {

namespace {

// One simulated control: text for edits, labels and buttons, checked for check boxes and radios,
// position for progress bars.
struct Control {
    ControlKind kind = ControlKind::static_text;
    std::string text;
    bool checked = false;
    bool enabled = true;
    bool visible = true;
    int position = 0;
};

// updates counts the WM_USER messages dispatched to the dialog, which scripted actions can wait on
// with @n; default_pressed keeps the default button from being clicked twice.
struct DialogWindow {
    int template_id = 0;
    DialogProc proc = nullptr;
    std::intptr_t data = 0;
    bool modal = false;
    bool visible = false;
    bool ended = false;
    std::intptr_t result = 0;
    int updates = 0;
    bool default_pressed = false;
    std::map<int, Control> controls;
    // Labels and frames without an identifier, in template order.
    std::vector<Control> unnamed;
};

struct QueuedMessage {
    Window window;
    unsigned message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
};

enum class Verb { set, check, uncheck, click };

struct DialogAction {
    int template_id = 0;
    int after_updates = 0;
    Verb verb = Verb::click;
    int control = 0;
    std::string text;
};

struct BoxAnswer {
    std::string caption;
    int answer = IDOK;
};

// A file-open dialog's answer: a path, or nothing for cancel.
using OpenAnswer = std::optional<std::string>;

// Everything lives in one function-local static, so all calls share it until reset replaces it
// wholesale.
struct State {
    std::map<Window, DialogWindow> windows;
    std::deque<QueuedMessage> queue;
    std::deque<DialogAction> actions;
    std::deque<BoxAnswer> box_answers;
    std::deque<OpenAnswer> open_answers;
    std::vector<std::string> transcript;
    // The paths that file-open dialogs answered with.
    std::vector<std::string> chosen_files;
    // Every control's text as its dialog last closed, by template and control.
    std::map<std::pair<int, int>, std::string> closing_texts;
    // Handles start at 100 and only count up, so a destroyed window's handle is not handed out
    // again until reset.
    Window next_window = 100;
};

State& state() {
    static State instance;
    return instance;
}

DialogWindow* find_window(Window window) {
    auto found = state().windows.find(window);
    return found == state().windows.end() ? nullptr : &found->second;
}

Control* find_control(Window window, int id) {
    DialogWindow* dialog = find_window(window);
    if (!dialog) return nullptr;
    auto found = dialog->controls.find(id);
    return found == dialog->controls.end() ? nullptr : &found->second;
}

void record(std::string line) { state().transcript.push_back(std::move(line)); }

// Line ends and quotes shown as escapes, so one entry stays one line.
std::string escaped(std::string_view text) {
    // Text a"b followed by a line feed comes out as "a\"b\n", with the surrounding quotes.
    std::string out = "\"";
    for (char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

const char* kind_name(ControlKind kind) {
    switch (kind) {
    case ControlKind::push_button: return "button";
    case ControlKind::default_push_button: return "default-button";
    case ControlKind::radio_button: return "radio";
    case ControlKind::check_box: return "check";
    case ControlKind::edit: return "edit";
    case ControlKind::static_text: return "static";
    case ControlKind::progress_bar: return "progress";
    case ControlKind::combo_box: return "combo";
    case ControlKind::group_box: return "group";
    }
    return "control";
}

void record_state(Window window, const DialogWindow& dialog, std::string_view headline) {
    record("dialog " + std::to_string(dialog.template_id) + " " + std::string(headline));
    (void)window;
    // Named controls are listed in ascending id order, as the map keeps them, then the unnamed
    // ones in template order; a progress bar shows its position instead of text.
    for (const auto& [id, control] : dialog.controls) {
        std::string line = "  " + std::to_string(id) + " " + kind_name(control.kind);
        if (control.kind == ControlKind::progress_bar)
            line += " " + std::to_string(control.position);
        else
            line += " " + escaped(control.text);
        if (control.kind == ControlKind::check_box || control.kind == ControlKind::radio_button)
            line += control.checked ? " checked" : " unchecked";
        line += control.enabled ? "" : " disabled";
        line += control.visible ? "" : " hidden";
        record(line);
    }
    for (const Control& control : dialog.unnamed)
        record(std::string("  - ") + kind_name(control.kind) + " " + escaped(control.text));
}

// Kept for the host, which reads what the user was last shown.
void remember_closing_texts(const DialogWindow& dialog) {
    for (const auto& [id, control] : dialog.controls) state().closing_texts[{dialog.template_id, id}] = control.text;
}

void dispatch(Window window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) {
    DialogWindow* dialog = find_window(window);
    // Messages to a vanished or procedure-less window are dropped; WM_USER is counted before the
    // procedure sees it, so an action waiting on @1 is due once the first has been handled.
    if (!dialog || !dialog->proc) return;
    if (message == WM_USER) ++dialog->updates;
    dialog->proc(window, message, wparam, lparam);
}

Window make_window(const DialogTemplate& dialog, DialogProc proc, bool modal) {
    State& s = state();
    const Window window = s.next_window++;
    // The map's operator[] creates the entry, and the new dialog starts invisible;
    // act_in_modeless_dialogs skips a modeless dialog until show_window makes it visible.
    DialogWindow& made = s.windows[window];
    made.template_id = dialog.id;
    made.proc = proc;
    made.modal = modal;
    for (const auto& control : dialog.controls) {
        Control made_control{control.kind, control.caption ? control.caption : ""};
        // Controls with the IDC_STATIC id cannot be addressed, so they go to the unnamed list
        // rather than all overwriting one map entry.
        if (control.id == IDC_STATIC)
            made.unnamed.push_back(std::move(made_control));
        else
            made.controls[control.id] = std::move(made_control);
    }
    record("dialog " + std::to_string(dialog.id) + " " + escaped(dialog.caption) + " opened");
    return window;
}

// Whether a user can do that to a control of that kind: text goes only into an edit,
// and only a check box or a radio button takes a check; anything can be clicked.
bool takes(ControlKind kind, Verb verb) {
    switch (verb) {
    case Verb::set: return kind == ControlKind::edit;
    case Verb::check:
    case Verb::uncheck: return kind == ControlKind::check_box || kind == ControlKind::radio_button;
    case Verb::click: return true;
    }
    return false;
}

const char* refusal(Verb verb) {
    switch (verb) {
    case Verb::set: return " cannot be set";
    case Verb::check: return " cannot be checked";
    case Verb::uncheck: return " cannot be unchecked";
    case Verb::click: break;
    }
    return " cannot be used";
}

// What a user's click does to the control before the dialog hears of it. An action
// the control cannot take is refused, and the dialog hears nothing.
void perform(Window window, const DialogAction& action) {
    DialogWindow* dialog = find_window(window);
    Control* control = find_control(window, action.control);
    const std::string named = "dialog " + std::to_string(action.template_id) + ": control " +
                              std::to_string(action.control);
    // A control that is missing, disabled or hidden cannot be used, and neither the control nor
    // the dialog changes.
    if (!dialog || !control || !control->enabled || !control->visible) {
        record(named + " cannot be used");
        return;
    }
    if (!takes(control->kind, action.verb)) {
        record(named + refusal(action.verb));
        return;
    }
    switch (action.verb) {
    case Verb::set: control->text = action.text; break;
    case Verb::click:
        // A click selects a radio button, as in a real dialog; other controls only hear of it.
        if (control->kind != ControlKind::radio_button) break;
        [[fallthrough]];
    case Verb::check:
        // Checking a radio button first clears every radio in the dialog, since there are no
        // groups here: at most one radio per dialog is checked.
        if (control->kind == ControlKind::radio_button)
            for (auto& [id, other] : dialog->controls)
                if (other.kind == ControlKind::radio_button) other.checked = false;
        control->checked = true;
        break;
    case Verb::uncheck: control->checked = false; break;
    }
    // The dialog hears of every accepted action as WM_COMMAND with the control id, including set
    // and uncheck.
    dispatch(window, WM_COMMAND, static_cast<std::uintptr_t>(action.control), 0);
}

// The default button with the lowest id, if the dialog has one.
std::optional<int> default_button(const DialogWindow& dialog) {
    for (const auto& [id, control] : dialog.controls)
        if (control.kind == ControlKind::default_push_button) return id;
    return std::nullopt;
}

// The scripted user's next move in a modeless dialog; false when it has none.
bool act_in_modeless_dialogs() {
    State& s = state();
    for (auto& [window, dialog] : s.windows) {
        if (dialog.modal || !dialog.visible) continue;
        // Once its default button is enabled the dialog waits for the user alone:
        // what the script still holds for it is done now, whatever update it named.
        const auto button = default_button(dialog);
        // The id was just found in this map, so operator[] adds nothing; waiting is false for a
        // dialog without a default button.
        const bool waiting = button && dialog.controls[*button].enabled;
        for (auto action = s.actions.begin(); action != s.actions.end(); ++action) {
            if (action->template_id != dialog.template_id) continue;
            // Actions for a template are taken in script order, and the first one not yet due
            // blocks the later ones unless the dialog is waiting. With updates at 1, an action @2
            // stops the scan, so a @0 action queued after it also waits.
            if (action->after_updates > dialog.updates && !waiting) break;
            const DialogAction taken = *action;
            s.actions.erase(action);
            perform(window, taken);
            // One step per call, so the caller pumps again for the next; returning at once also
            // leaves the erased iterator unused.
            return true;
        }
        // With the script used up for this dialog, the default button is clicked once; after that
        // the dialog is left to its own procedure.
        if (waiting && !dialog.default_pressed) {
            dialog.default_pressed = true;
            perform(window, DialogAction{dialog.template_id, 0, Verb::click, *button, {}});
            return true;
        }
    }
    return false;
}

// The whole word must be a number: "12x", an empty word and a value outside int all raise an error
// naming the script line.
int parse_int(const std::string& word, const std::string& where) {
    try {
        std::size_t used = 0;
        const int value = std::stoi(word, &used);
        if (used == word.size()) return value;
    } catch (const std::exception&) {
    }
    throw std::runtime_error(where + ": not a number: " + word);
}

}  // namespace

int message_box(Window, std::string_view text, std::string_view caption, Buttons buttons) {
    State& s = state();
    // Unanswered boxes get OK, NO for yes_no_default_no and YES for any other button set.
    int answer = buttons == Buttons::ok ? IDOK : buttons == Buttons::yes_no_default_no ? IDNO : IDYES;
    // The first queued answer with the same caption is used and removed; answers for other
    // captions stay queued in order.
    for (auto found = s.box_answers.begin(); found != s.box_answers.end(); ++found) {
        if (found->caption != caption) continue;
        answer = found->answer;
        s.box_answers.erase(found);
        break;
    }
    // An OK-only box always reports OK, but it still uses up a matching scripted answer.
    if (buttons == Buttons::ok) answer = IDOK;
    const char* shown = answer == IDYES ? "YES" : answer == IDNO ? "NO" : "OK";
    record("message box " + escaped(caption) + " " + escaped(text) + " -> " + shown);
    return answer;
}

namespace {

bool must_exist_but_does_not(const OpenFileRequest& request, const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // With file_must_exist the path must name a regular file; a failed status reads as not found,
    // so the path is refused.
    if (request.file_must_exist) return !std::filesystem::is_regular_file(status);
    if (request.path_must_exist) {
        const auto parent = std::filesystem::path(path).parent_path();
        // A bare file name has no parent and passes the path check.
        return !parent.empty() && !std::filesystem::is_directory(parent, error);
    }
    return false;
}

}  // namespace

std::optional<std::string> get_open_file_name(Window, const OpenFileRequest& request) {
    State& s = state();
    std::string filters;
    for (std::size_t i = 0; i < request.filters.size(); ++i) {
        filters += (i ? " " : "") + escaped(request.filters[i].first) + "=" + escaped(request.filters[i].second);
        // The selected filter is marked with a trailing *.
        if (i == request.selected_filter) filters += "*";
    }
    record("open file " + escaped(request.title) + " in " + escaped(request.initial_directory) + " filters " +
           filters);
    // Scripted answers are taken in order. One that names a missing file is logged and skipped,
    // and the next is tried, while a cancel answer ends the dialog at once.
    while (!s.open_answers.empty()) {
        OpenAnswer answer = std::move(s.open_answers.front());
        s.open_answers.pop_front();
        if (!answer) break;
        if (must_exist_but_does_not(request, *answer)) {
            record("open file refused " + escaped(*answer) + ": it does not exist");
            continue;
        }
        record("open file -> " + escaped(*answer));
        s.chosen_files.push_back(*answer);
        return answer;
    }
    record("open file -> cancel");
    return std::nullopt;
}

std::intptr_t dialog_box(const DialogTemplate& dialog, Window, DialogProc proc, std::intptr_t param) {
    const Window window = make_window(dialog, proc, true);
    find_window(window)->visible = true;
    // The loop below runs until the procedure, or anything else, calls end_dialog on this window.
    dispatch(window, WM_INITDIALOG, 0, param);
    State& s = state();
    while (!find_window(window)->ended) {
        // Only actions for this template are taken here, in queue order and whatever their @n;
        // actions for other dialogs stay queued.
        auto action = std::find_if(s.actions.begin(), s.actions.end(),
                                   [&](const DialogAction& a) { return a.template_id == dialog.id; });
        if (action != s.actions.end()) {
            const DialogAction taken = *action;
            s.actions.erase(action);
            perform(window, taken);
            continue;
        }
        DialogWindow& open = *find_window(window);
        const auto button = default_button(open);
        // With no script left, the default button is pressed once; if the dialog still has not
        // ended, the user gives up and it closes with 0.
        if (button && !open.default_pressed) {
            open.default_pressed = true;
            perform(window, DialogAction{dialog.id, 0, Verb::click, *button, {}});
            continue;
        }
        record("dialog " + std::to_string(dialog.id) + ": the user gave up, closing it");
        end_dialog(window, 0);
    }
    // Copied before erasing, since the map entry and any pointer to it go with erase.
    const DialogWindow closed = *find_window(window);
    record_state(window, closed, "closed with " + std::to_string(closed.result));
    remember_closing_texts(closed);
    s.windows.erase(window);
    return closed.result;
}

Window create_dialog(const DialogTemplate& dialog, Window, DialogProc proc, std::intptr_t param) {
    const Window window = make_window(dialog, proc, false);
    dispatch(window, WM_INITDIALOG, 0, param);
    return window;
}

void end_dialog(Window window, std::intptr_t result) {
    if (DialogWindow* dialog = find_window(window)) {
        dialog->ended = true;
        dialog->result = result;
        dialog->visible = false;
    }
}

void destroy_window(Window window) {
    DialogWindow* dialog = find_window(window);
    if (!dialog) return;
    record_state(window, *dialog, "destroyed");
    remember_closing_texts(*dialog);
    State& s = state();
    s.windows.erase(window);
    // Messages already posted to the window are dropped too, so the queue holds nothing for a
    // window that is gone.
    std::erase_if(s.queue, [&](const QueuedMessage& m) { return m.window == window; });
}

void show_window(Window window, bool visible) {
    if (DialogWindow* dialog = find_window(window)) dialog->visible = visible;
}

bool is_visible(Window window) {
    const DialogWindow* dialog = find_window(window);
    return dialog && dialog->visible;
}

void set_user_data(Window window, std::intptr_t data) {
    if (DialogWindow* dialog = find_window(window)) dialog->data = data;
}

std::intptr_t user_data(Window window) {
    const DialogWindow* dialog = find_window(window);
    return dialog ? dialog->data : 0;
}

void post_message(Window window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) {
    if (find_window(window)) state().queue.push_back(QueuedMessage{window, message, wparam, lparam});
}

// Posted messages are handled before any scripted step; returns false only when nothing is left to
// do for any dialog.
bool peek_and_dispatch() {
    State& s = state();
    if (!s.queue.empty()) {
        const QueuedMessage message = s.queue.front();
        s.queue.pop_front();
        dispatch(message.window, message.message, message.wparam, message.lparam);
        return true;
    }
    return act_in_modeless_dialogs();
}

void set_text(Window window, int id, std::string_view text) {
    if (Control* control = find_control(window, id)) control->text = text;
}

void replace_text(Window window, int id, std::size_t position, std::size_t length, std::string_view text) {
    Control* control = find_control(window, id);
    if (!control) return;
    // A position past the end appends, and replace clips the length: "abc" with position 5, length
    // 2 and "x" gives "abcx".
    control->text.replace(std::min(position, control->text.size()), length, text);
}

std::string text(Window window, int id) {
    const Control* control = find_control(window, id);
    return control ? control->text : std::string();
}

void set_check(Window window, int id, bool checked) {
    if (Control* control = find_control(window, id)) control->checked = checked;
}

bool is_checked(Window window, int id) {
    const Control* control = find_control(window, id);
    return control && control->checked;
}

void enable_control(Window window, int id, bool enabled) {
    if (Control* control = find_control(window, id)) control->enabled = enabled;
}

bool is_enabled(Window window, int id) {
    const Control* control = find_control(window, id);
    return control && control->enabled;
}

void show_control(Window window, int id, bool visible) {
    if (Control* control = find_control(window, id)) control->visible = visible;
}

bool is_control_visible(Window window, int id) {
    const Control* control = find_control(window, id);
    return control && control->visible;
}

void set_progress_position(Window window, int id, int position) {
    if (Control* control = find_control(window, id)) control->position = position;
}

int progress_position(Window window, int id) {
    const Control* control = find_control(window, id);
    return control ? control->position : 0;
}

// Focus is not simulated.
void set_focus(Window, int) {}

void load_answers(std::string_view script, std::string_view source_name) {
    State& s = state();
    std::istringstream lines{std::string(script)};
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const std::string where = std::string(source_name) + ":" + std::to_string(number);
        // Lines from files with CRLF endings lose the carriage return before parsing.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        // Blank lines, and lines whose first non-blank character is #, are comments.
        if (first == std::string::npos || line[first] == '#') continue;
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "msgbox") {
            // The last = splits caption from answer, so a caption may hold = signs of its own:
            // "msgbox a=b = YES" has the caption "a=b".
            const auto equals = line.rfind('=');
            if (equals == std::string::npos) throw std::runtime_error(where + ": expected 'msgbox <caption> = <answer>'");
            std::string caption = line.substr(line.find("msgbox") + 6, equals - line.find("msgbox") - 6);
            // The caption is everything after the keyword up to that =, trimmed of blanks and
            // tabs.
            caption.erase(0, caption.find_first_not_of(" \t"));
            caption.erase(caption.find_last_not_of(" \t") + 1);
            std::istringstream rest(line.substr(equals + 1));
            std::string answer;
            rest >> answer;
            // Answers are matched exactly, in upper case; anything else is an error.
            const int code = answer == "YES" ? IDYES : answer == "NO" ? IDNO : answer == "OK" ? IDOK : 0;
            if (code == 0) throw std::runtime_error(where + ": the answer must be OK, YES or NO: " + answer);
            s.box_answers.push_back(BoxAnswer{caption, code});
        } else if (word == "dialog") {
            const auto colon = line.find(':');
            if (colon == std::string::npos) throw std::runtime_error(where + ": expected 'dialog <template>: <action>'");
            // The head between the keyword and the first colon holds the template id and an
            // optional @updates, so "dialog 7 @2: click 5" becomes due after the second WM_USER.
            std::istringstream head(line.substr(first + 6, colon - first - 6));
            DialogAction action;
            std::string id_word, after_word;
            head >> id_word;
            action.template_id = parse_int(id_word, where);
            if (head >> after_word) {
                if (after_word.size() < 2 || after_word[0] != '@')
                    throw std::runtime_error(where + ": expected '@<updates>': " + after_word);
                action.after_updates = parse_int(after_word.substr(1), where);
            }
            std::istringstream body(line.substr(colon + 1));
            std::string verb, control;
            body >> verb >> control;
            if (verb == "set")
                action.verb = Verb::set;
            else if (verb == "check")
                action.verb = Verb::check;
            else if (verb == "uncheck")
                action.verb = Verb::uncheck;
            else if (verb == "click")
                action.verb = Verb::click;
            else
                throw std::runtime_error(where + ": unknown action: " + verb);
            action.control = parse_int(control, where);
            if (action.verb == Verb::set) {
                std::string text;
                // For set, the rest of the line is the text minus one separating space, so further
                // spaces and an empty text are kept.
                std::getline(body, text);
                if (!text.empty() && text.front() == ' ') text.erase(0, 1);
                action.text = text;
            }
            s.actions.push_back(action);
        } else if (word == "open") {
            std::string rest;
            // After "open" the rest is either "cancel" or = followed by a non-empty path, with
            // leading blanks dropped.
            std::getline(words, rest);
            rest.erase(0, rest.find_first_not_of(" \t"));
            if (rest == "cancel") {
                s.open_answers.emplace_back(std::nullopt);
            } else if (!rest.empty() && rest.front() == '=') {
                std::string path = rest.substr(1);
                path.erase(0, path.find_first_not_of(" \t"));
                if (path.empty()) throw std::runtime_error(where + ": expected 'open = <path>'");
                s.open_answers.emplace_back(std::move(path));
            } else {
                throw std::runtime_error(where + ": expected 'open = <path>' or 'open cancel'");
            }
        } else {
            throw std::runtime_error(where + ": unknown line: " + word);
        }
    }
}

void load_answers_file(const std::filesystem::path& path) {
    // Read in binary; load_answers itself strips a carriage return at each line end.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read the answer file " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    load_answers(text.str(), path.string());
}

const std::vector<std::string>& transcript() { return state().transcript; }

std::vector<std::string> scripted_open_file_paths() {
    // Only the answers still queued, without cancels; those accepted so far are in
    // chosen_open_file_paths.
    std::vector<std::string> paths;
    for (const OpenAnswer& answer : state().open_answers)
        if (answer) paths.push_back(*answer);
    return paths;
}

const std::vector<std::string>& chosen_open_file_paths() { return state().chosen_files; }

std::string closing_text(int template_id, int control_id) {
    // Empty when that control has never closed; a later close of the same template overwrites it.
    const auto& texts = state().closing_texts;
    const auto found = texts.find({template_id, control_id});
    return found == texts.end() ? std::string() : found->second;
}

// Replaces the whole state, including the handle counter, the transcript and every queued answer.
void reset() { state() = State{}; }

}  // namespace hostsdk::ui
