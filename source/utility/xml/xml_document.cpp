/*
 * Holds a document's path split into folder and file name, its macro table and the set of files it
 * included. A document either owns its macro table or points at one shared by its caller. An
 * included document uses the readings of the parse that includes it rather than its own.
 */
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/xml.h"
#include "included_readings.h"
#include "parse_context.h"

namespace ost {

bool xml_process_includes = true;
bool xml_raise_parse_errors = true;
bool xml_check_included_files = true;
bool xml_write_binary_forms = false;
std::int32_t xmb_version = 1;

XMLDocument::XMLDocument() : owned_macros_(std::make_unique<XMLMacroTable>()) { macros_ = owned_macros_.get(); }

XMLDocument::XMLDocument(XMLMacroTable& shared_macros) : macros_(&shared_macros) {}

// The owned macro table (and its macros) goes before the paths and the entities;
// the root, declared first, goes last.
XMLDocument::~XMLDocument() = default;

IncludedReadings& XMLDocument::readings() const {
    if (including_context_ != nullptr) return including_context_->readings;
    // Created on first use; a document with an including context never creates one.
    if (!own_readings_) own_readings_ = std::make_unique<IncludedReadings>();
    return *own_readings_;
}

void XMLDocument::share_macros(XMLMacroTable& table) {
    if (&table == macros_) return;
    macros_ = &table;
    // The early return keeps a document from freeing the table it still points at.
    owned_macros_.reset();
}

void XMLDocument::set_path(std::string_view path) { set_path(path, canonical_path(path, false, false)); }

void XMLDocument::set_path(std::string_view path, std::string_view canonical) {
    path_ = std::string(path);
    source_full_path_.reset();
    const std::size_t last_separator = canonical.rfind('\\');
    if (last_separator == std::string_view::npos) {
        directory_.clear();
        file_name_ = canonical;
    } else {
        directory_ = canonical.substr(0, last_separator + 1);
        file_name_ = canonical.substr(last_separator + 1);
    }
}

void XMLDocument::add_included_file(std::string_view path) { included_files_.insert(canonical_path(path, false, false)); }

void XMLDocument::add_included_file(const XMLDocument& other) {
    included_files_.insert(other.included_files_.begin(), other.included_files_.end());
}

}  // namespace ost
