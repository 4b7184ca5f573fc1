/*
 * Keeps a host text box in step with a SummaryContent by editing only what changed. show builds
 * each part's text in display order; show_fixed rewrites a fixed-wording part only when its
 * wording differs, and show_messages appends just the unconverted tail of a message text. replace
 * edits the box and updates that part's recorded length, and offset_of sums earlier parts' lengths
 * to place each edit. The recorded lengths must match the box, so start, which assumes an empty
 * box, comes before any show.
 */
#include "summary_box.h"

namespace {

namespace ui = hostsdk::ui;

const std::string dashes = std::string(65, '-') + "\r\n";

// The box wants Windows line ends; a carriage return already there stays.
std::string with_crlf(std::string_view text) {
    std::string out;
    // The extra size/16 is room for the carriage returns that get inserted.
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        // For example, "a\nb" becomes "a\r\nb", so box lengths exceed source lengths.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string heading(std::string_view messages, std::string_view none, std::string_view some) {
    return with_crlf(std::string(messages.empty() ? none : some) + "\n");
}

}  // namespace

void SummaryBox::start(hostsdk::Window window, int id) {
    window_ = window;
    id_ = id;
    shown_ = {};
}

void SummaryBox::show(const SummaryContent& content) {
    std::string top;
    if (content.done) {
        const char* outcome = content.errors.empty() ? "Export Done!" : "EXPORT ABORTED! Correct errors and retry export.";
        top = with_crlf(std::string(outcome) + "\n" + dashes + "\n");
    }
    show_fixed(headline, top);
    show_fixed(warnings_heading, heading(content.warnings, "No warnings", "Warnings:"));
    show_messages(warnings_text, content.warnings);
    show_fixed(warnings_end, content.warnings.empty() ? "" : "\r\n");
    show_fixed(first_dashes, with_crlf(dashes));
    show_fixed(errors_heading, heading(content.errors, "No errors", "Errors:"));
    show_messages(errors_text, content.errors);
    show_fixed(errors_end, content.errors.empty() ? "" : "\r\n");
    show_fixed(second_dashes, with_crlf(dashes));
    show_messages(info_text, content.info);
}

void SummaryBox::show_fixed(Part part, std::string_view text) {
    Shown& shown = shown_[part];
    if (shown.text == text) return;
    replace(part, 0, shown.length, text);
    shown.text = text;
}

void SummaryBox::show_messages(Part part, std::string_view messages) {
    Shown& shown = shown_[part];
    // A text shorter than what was already put in cannot be a continuation, so the part is cleared
    // and rebuilt.
    if (messages.size() < shown.converted) {
        replace(part, 0, shown.length, "");
        shown.converted = 0;
    }
    if (messages.size() == shown.converted) return;
    // Appends at the part's end. For example, with 10 characters converted and 15 given, only the
    // last 5 are converted and put in.
    replace(part, shown.length, 0, with_crlf(messages.substr(shown.converted)));
    shown.converted = messages.size();
}

void SummaryBox::replace(Part part, std::size_t from, std::size_t length, std::string_view text) {
    ui::replace_text(window_, id_, offset_of(part) + from, length, text);
    Shown& shown = shown_[part];
    // This runs after the edit, so offset_of above saw the old lengths, which is the position the
    // edit needed.
    shown.length = shown.length - length + text.size();
}

std::size_t SummaryBox::offset_of(Part part) const {
    std::size_t offset = 0;
    for (std::size_t earlier = 0; earlier < part; ++earlier) offset += shown_[earlier].length;
    return offset;
}
