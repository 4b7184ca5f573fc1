#pragma once

#include <string>
#include <string_view>

// The text of the game's materials file as the exporter takes it in: read whole, and
// kept only when it parses as XML. The plug-in reads it so, and the host so tells
// whether the export will ask the user for another file.

// The whole content of the regular file at `path`, bytes as they are; empty when it
// is not a regular file or cannot be read.
std::string read_materials_text(const std::string& path);

// Whether `text` parses as an XML document. Include elements in it are never
// followed: the text comes from outside the exporter.
bool is_well_formed_xml(std::string_view text);
