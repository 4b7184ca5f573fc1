#pragma once

#include <string_view>

// A message box without an owner window and with only an OK button. A console
// program here has no desktop to show it on: the caption and the text go to standard
// error as one line, and the call returns at once instead of waiting for the OK.
namespace ost::sys {

void show_message_box(std::string_view caption, std::string_view text);

}  // namespace ost::sys
