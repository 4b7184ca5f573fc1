#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "materials_description.h"

// The game's materials definition file for an exported scene. A small description
// file beside the export names it (materials_description.h), or the user picks it;
// its whole text is kept in the scene tree once it parses as XML.

// The whole content of the regular file at `path`, bytes as they are; empty when it
// is not a regular file or cannot be read.
std::string read_materials_text(const std::string& path);

// Whether `text` parses as an XML document. Include elements in it are never
// followed: the text comes from outside the exporter.
bool is_well_formed_xml(std::string_view text);

// The folder of `path`: everything before its last separator, empty without one.
std::string folder_of(std::string_view path);
