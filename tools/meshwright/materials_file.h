#pragma once

#include <istream>
#include <string>
#include <string_view>

// The game's materials definition file for an exported scene. A small description
// file beside the export names it as a path inside the game's "/data/" tree; its
// whole text is kept in the scene tree once it parses as XML.

// The description file: the intermediate file's name with ".xml" in place of its
// extension.
std::string materials_description_file_name(std::string_view brine_file);

// The materials path that the first line of `description` holding "<ostrel" names
// in its `materials` attribute, rooted at the part of `brine_file` before its last
// "/data/" (the value alone when there is none). Empty when no line holds
// "<ostrel" or that line is not one XML element.
std::string materials_path_from_description(std::istream& description, std::string_view brine_file);

// The whole content of the regular file at `path`, bytes as they are; empty when it
// is not a regular file or cannot be read.
std::string read_materials_text(const std::string& path);

// Whether `text` parses as an XML document. Include elements in it are never
// followed: the text comes from outside the exporter.
bool is_well_formed_xml(std::string_view text);

// The folder of `path`: everything before its last separator, empty without one.
std::string folder_of(std::string_view path);
