#pragma once

#include <string>
#include <string_view>

#include "materials_description.h"
#include "materials_text.h"

// The game's materials definition file for an exported scene. A small description
// file beside the export names it (materials_description.h), or the user picks it;
// its whole text is kept in the scene tree once it parses as XML.

// The folder of `path`: everything before its last separator, empty without one.
std::string folder_of(std::string_view path);
