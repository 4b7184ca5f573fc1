#include "included_documents.h"

#include <algorithm>
#include <utility>

#include "parse_context.h"

namespace ost {
namespace {

IncludeReach reach_at(const IncludeSite& site) { return {site.element_depth, site.open_files.size()}; }

// Whether the tree kept from `reading` is what the file gives when read at `site`.
// Reading it there could fail where the kept reading did not: an element past the
// nesting bound, a file past the bound of files open, an include of a file open
// there. The kept tree's included files are all the files its reading included.
bool same_reading_at(const IncludeSite& site, const XMLDocument& document,
                     const std::optional<XMLMacroTable::State>& macros_used, const IncludeReach& below) {
    if (macros_used && *macros_used != site.macros) return false;
    if (site.element_depth + below.element_depth > max_xml_nesting) return false;
    if (site.open_files.size() + below.open_files >= max_include_depth) return false;
    const std::set<std::string>& included = document.included_files();
    return std::none_of(site.open_files.begin(), site.open_files.end(),
                        [&](const std::string& open) { return included.contains(open); });
}

}  // namespace

void IncludeReach::extend(const IncludeReach& other) {
    element_depth = std::max(element_depth, other.element_depth);
    open_files = std::max(open_files, other.open_files);
}

XMLDocument* IncludedDocuments::reusable(const std::string& canonical_path, const IncludeSite& site) {
    const auto found = kept_.find(canonical_path);
    if (found == kept_.end()) return nullptr;
    const Kept& kept = found->second;
    if (!same_reading_at(site, *kept.document, kept.macros, kept.below)) return nullptr;
    // The parse goes as deep here as reading the file would have taken it.
    const IncludeReach at = reach_at(site);
    reach({at.element_depth + kept.below.element_depth, at.open_files + kept.below.open_files});
    return kept.document.get();
}

void IncludedDocuments::keep(const std::string& canonical_path, std::unique_ptr<XMLDocument> document,
                             const Reading& reading) {
    kept_.insert_or_assign(canonical_path, Kept{std::move(document), reading.macros_used(), reading.below()});
}

IncludedDocuments::Reading::Reading(IncludedDocuments& documents, const IncludeSite& site,
                                    const XMLMacroTable& macros)
    : documents_(documents),
      site_(reach_at(site)),
      macros_in_scope_(site.macros),
      macros_(macros),
      lookups_before_(macros.lookups()),
      reach_before_(documents.reach_) {
    documents_.reach_ = site_;
}

IncludedDocuments::Reading::~Reading() { documents_.reach_.extend(reach_before_); }

std::optional<XMLMacroTable::State> IncludedDocuments::Reading::macros_used() const {
    if (macros_.lookups() == lookups_before_) return std::nullopt;
    return macros_in_scope_;
}

IncludeReach IncludedDocuments::Reading::below() const {
    const IncludeReach& reach = documents_.reach_;
    return {std::max(reach.element_depth - site_.element_depth, 0),
            reach.open_files > site_.open_files ? reach.open_files - site_.open_files : 0};
}

}  // namespace ost
