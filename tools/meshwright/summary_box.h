#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "ostrelx/hostsdk/ui.h"

// What the summary of an export shows: its messages so far, and whether it is over.
struct SummaryContent {
    std::string_view warnings;
    std::string_view errors;
    std::string_view info;
    bool done = false;
};

// The summary box of the progress dialog, kept in step with the export's messages.
//
// The summary reads, with Windows line ends: when the export is over, a headline
// ("Export Done!", or "EXPORT ABORTED! ..." when there are errors) and a line of
// dashes; the warnings ("No warnings", or "Warnings:" and their text); a line of
// dashes; the errors the same way; a line of dashes; the information.
//
// An export can write a message for every node, and the dialog shows the summary
// after every step. Written whole each time, the summary would cost the export time
// in the square of its messages; the box is edited part by part instead, and each
// message is converted and put in once. This counts on the messages only growing
// while one dialog shows them, as an export's do; a text that became shorter is
// shown afresh.
class SummaryBox {
public:
    // The box `id` of `window`, empty as a dialog opens.
    void start(hostsdk::Window window, int id);
    // Makes the box show `content`.
    void show(const SummaryContent& content);

private:
    enum Part : std::size_t {
        headline,
        warnings_heading,
        warnings_text,
        warnings_end,
        first_dashes,
        errors_heading,
        errors_text,
        errors_end,
        second_dashes,
        info_text,
        part_count,
    };
    struct Shown {
        std::string text;            // a part of fixed wording, as the box shows it
        std::size_t length = 0;      // characters in the box
        std::size_t converted = 0;   // a message text's characters put in so far
    };

    void show_fixed(Part part, std::string_view text);
    void show_messages(Part part, std::string_view messages);
    void replace(Part part, std::size_t from, std::size_t length, std::string_view text);
    std::size_t offset_of(Part part) const;

    hostsdk::Window window_ = 0;
    int id_ = 0;
    std::array<Shown, part_count> shown_{};
};
