#pragma once

#include <string_view>

// The filter configuration that every direct export runs: the XML text of a
// <filter_configs> element, held in the program.
std::string_view builtin_filter_configuration();
