#pragma once

#include <istream>
#include <string>
#include <string_view>

// The small description file beside an export that names the game's materials file,
// as a path inside the game's "/data/" tree. The exporter reads it to find the
// materials file, and the host reads it to know that file for one of the export's
// inputs before anything is written.

// The description file: the intermediate file's name with ".xml" in place of its
// extension.
std::string materials_description_file_name(std::string_view brine_file);

// The materials path that the first line of `description` holding "<ostrel" names
// in its `materials` attribute, rooted at the part of `brine_file` before its last
// "/data/" (the value alone when there is none). Empty when no line holds
// "<ostrel" or that line is not one XML element.
std::string materials_path_from_description(std::istream& description, std::string_view brine_file);

// The materials path that the description beside `export_file` (any file of the export
// but the description itself: their names differ only in the extension) names; empty
// when there is no such regular file, or it names none.
std::string materials_path_named_beside(const std::string& export_file);
