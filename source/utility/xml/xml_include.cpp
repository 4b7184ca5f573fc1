#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/utility/name_constants.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/xml.h"
#include "ostrelx/utility/xml_diagnostics.h"
#include "included_readings.h"
#include "node_memory.h"
#include "parse_context.h"

// Includes: an element xi:include (or xinclude:include) is replaced by nodes of
// another file, chosen by an xpointer path.
namespace ost {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Resolves "." and ".." components of a canonical path. A ".." that would climb
// above the root is kept at the front, so the path names no file that any file
// system serves and the include is taken for a missing file.
std::string resolve_dots(const std::string& path) {
    std::vector<std::string_view> kept;
    std::size_t climbs_above_root = 0;
    std::string_view rest(path);
    while (!rest.empty()) {
        const std::size_t separator = rest.find('\\');
        const std::string_view component = rest.substr(0, separator);
        rest = separator == std::string_view::npos ? std::string_view() : rest.substr(separator + 1);
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (kept.empty())
                ++climbs_above_root;
            else
                kept.pop_back();
            continue;
        }
        kept.push_back(component);
    }
    std::string resolved;
    for (std::size_t i = 0; i < climbs_above_root; ++i) resolved += "..\\";
    for (const std::string_view component : kept) {
        resolved += component;
        resolved += '\\';
    }
    if (!resolved.empty()) resolved.pop_back();
    return resolved;
}

bool leaves_root(std::string_view path) { return path == ".." || path.starts_with("..\\"); }

// The fragment after '#' without blanks, turned into a path for gather_xpath_nodes.
std::string selection_path(std::string fragment, const XMLNode& included_root) {
    std::erase_if(fragment, [](char c) { return c == '\t' || c == '\n' || c == ' '; });
    if (fragment.empty()) return "/" + included_root.name() + "/*";
    if (fragment.starts_with("xpointer")) return fragment.size() >= 10 ? fragment.substr(9, fragment.size() - 10) : "";
    return fragment;
}

}  // namespace

std::string XMLDocument::resolve_href(std::string_view href) const {
    const std::size_t hash = href.find('#');
    const std::string_view target = href.substr(0, hash);
    std::string base;
    std::string_view relative = target;
    if (relative.empty() || !is_separator(relative.front())) {
        // A relative href starts in the document's folder, and each leading ".." step
        // leaves one folder, down to the root, where the base stays.
        base = directory_;
        while (relative.size() >= 3 && relative.starts_with("..") && is_separator(relative[2])) {
            relative.remove_prefix(3);
            if (base.empty()) continue;
            const std::size_t cut = base.size() >= 2 ? base.rfind('\\', base.size() - 2) : std::string::npos;
            base.resize(cut == std::string::npos ? 0 : cut + 1);
        }
    }
    std::string resolved = resolve_dots(canonical_path(base + std::string(relative), false, false));
    if (hash != std::string_view::npos) resolved += href.substr(hash);
    return resolved;
}

void ParseContext::note_name_not_found(std::string_view name) {
    // Only an included document's names matter: its binary form may stand in for it.
    if (!reads_included_file() || names_not_found.names.contains(name)) return;
    hold(NamesNotFound::memory_of_name(*names_not_found.names.emplace(name).first), file);
}

std::size_t ParseContext::memory_of_names(const NamesNotFound& names) {
    std::size_t bytes = names.included.size() * sizeof(names.included.front());
    for (const std::string& name : names.names) bytes += NamesNotFound::memory_of_name(name);
    return bytes;
}

void ParseContext::note_included_record(const NamesNotFound* record) {
    std::vector<const NamesNotFound*>& included = names_not_found.included;
    // A file included again right after itself adds nothing to walk.
    if (!included.empty() && included.back() == record) return;
    hold(sizeof(record), file);
    included.push_back(record);
}

void ParseContext::take_names_of_included_text(NamesNotFound names, bool known, bool used_outer_macros,
                                               const std::string& canonical_path) {
    const std::size_t bytes = memory_of_names(names);
    if (known && !used_outer_macros) {
        // The first record of a file is kept; a later one holds the same names.
        const NamesNotFound* record = readings.names_not_found(canonical_path);
        if (record) {
            release(bytes);
        } else {
            // A record with names takes room of its own, one without takes none.
            const std::size_t record_bytes = names.holds_names() ? sizeof(NamesNotFound) + 32 : 0;
            hold(record_bytes, file);
            record = readings.record_names_not_found(canonical_path, std::move(names), bytes + record_bytes);
        }
        take_names_of_binary_form(record, false);
        return;
    }
    release(bytes);
    if (!known) names_not_found_known = false;
    if (!reads_included_file()) return;
    // A name that the included file found no macro of was found by none here either.
    for (const std::string& name : names.names) note_name_not_found(name);
    for (const NamesNotFound* record : names.included) note_included_record(record);
}

void ParseContext::take_names_of_binary_form(const NamesNotFound* record, bool without_text) {
    if (!reads_included_file()) return;
    if (record) {
        if (record->holds_names()) note_included_record(record);
    } else if (!without_text) {
        names_not_found_known = false;
    }
}

void XMLDocument::charge_included_read(std::uint64_t size) const {
    if (including_context_ != nullptr)
        including_context_->count_included_read(directory_ + file_name_, static_cast<std::size_t>(size), path_);
}

bool XMLDocument::read_included_file(const XMLFileLoadDiagnostics& diagnostics) {
    ParseContext& including = *including_context_;
    IncludedReadings& readings = including.readings;
    const std::string canonical = directory_ + file_name_;
    // A binary form holds what its file gives alone. It stands in for the text where
    // the text would give the same here: where no macro is in scope, or none of the
    // names that the file's references asked for without finding a macro when it was
    // last read alone. Under other macros, the text is read where it stands. A binary
    // form with no text beside it is the file itself, read wherever it is included.
    const NamesNotFound* const names = readings.names_not_found(canonical);
    const bool reads_as_alone =
        including.macros.macros.empty() || (names && !any_in_scope(*names, including.macros));
    if (const std::shared_ptr<const KeptReading> kept = readings.kept(canonical);
        kept && (reads_as_alone || !kept->binary_form || kept->without_text)) {
        try {
            const bool result = read_kept(*kept);
            if (kept->binary_form) including.take_names_of_binary_form(names, kept->without_text);
            return result;
        } catch (const XmbDeeperThanItsPlace&) {
            // The text is read from the file below.
        }
    }
    // A small file is kept from its second reading on.
    std::optional<KeptReading> kept;
    std::optional<KeptReading>* keeping = readings.read_before(canonical) ? &kept : nullptr;
    BinaryFormResult binary = reads_as_alone ? try_binary_form(keeping) : BinaryFormResult::not_used;
    if (binary == BinaryFormResult::not_used) {
        kept.reset();
        bool text_missing = false;
        const bool result = parse_text_of_file(diagnostics, keeping, reads_as_alone ? nullptr : &text_missing);
        if (text_missing) {
            // No text where the binary form does not stand in for it: the binary form,
            // if there is one, is the file itself.
            binary = try_binary_form(keeping, true);
            if (binary == BinaryFormResult::not_used) diagnostics.file_not_found();
        } else {
            // The binary form of a file that an include reads is a by-product of the
            // parse that includes it: it is written only where the file gave what it
            // gives alone, at most once in a parse, and where the binary form there is
            // not current already (one that stood in was tried above). One that cannot
            // be written is left as it is, and the text is read again next time. The
            // next reading takes the binary form written now.
            if (result && xml_write_binary_forms && !read_under_outer_macros_ &&
                (reads_as_alone || !binary_form_is_current(included_files_)) &&
                !readings.note_binary_form_written(canonical)) {
                write_binary_form(UnopenableBinaryForm::skip);
                return result;
            }
            keep_reading(canonical, std::move(kept));
            return result;
        }
    }
    if (binary == BinaryFormResult::failed) return false;
    const bool result = binary == BinaryFormResult::read;
    if (result) including.take_names_of_binary_form(names, binary_form_without_text_);
    keep_reading(canonical, std::move(kept));
    return result;
}

void XMLDocument::keep_reading(const std::string& canonical, std::optional<KeptReading> kept) {
    ParseContext& including = *including_context_;
    // Kept bytes count towards what the parse holds; where they no longer fit, the
    // file is read again instead.
    if (kept && including.fits_held(kept->bytes.size())) {
        including.hold(kept->bytes.size(), path_);
        including.readings.keep(canonical, std::move(*kept));
    }
}

bool XMLDocument::worth_keeping(std::uint64_t size) const {
    return including_context_ != nullptr && size <= IncludedReadings::kept_at_most &&
           including_context_->fits_held(static_cast<std::size_t>(size));
}

bool XMLDocument::read_kept(const KeptReading& kept) {
    charge_included_read(kept.bytes.size());
    if (!kept.binary_form) return parse_text_in_memory(kept);
    // The binary form was found current when its bytes were kept.
    return read_xmb_in_memory({reinterpret_cast<const std::uint8_t*>(kept.bytes.data()), kept.bytes.size()},
                              kept.archive_name);
}

std::unique_ptr<XMLDocument> XMLDocument::read_included_document(const std::string& path,
                                                                 const std::string& canonical,
                                                                 ParseContext& context, bool& complete) const {
    // The included document reads with the entities and macros of the parse that
    // includes it: it takes no copy of them.
    std::unique_ptr<XMLDocument> included(new XMLDocument(context.macros));
    included->include_chain_ = include_chain_;
    included->nesting_base_ = context.depth;
    included->including_context_ = &context;
    const XMLFileLoadDiagnostics diagnostics(path);
    included->set_path(path, canonical);
    complete = included->read_included_file(diagnostics);
    return included;
}

void XMLDocument::take_included_nodes(XMLDocument& included, std::span<XMLNode* const> selected, XMLNode& parent,
                                      ParseContext& context) {
    XMLNode& included_root = included.root();
    std::vector<std::unique_ptr<XMLNode>> taken;
    const bool root_taken = selected.size() == 1 && selected.front() == &included_root;
    if (root_taken) {
        taken.push_back(std::make_unique<XMLNode>(std::move(included_root)));
    } else {
        // The selected nodes stand at one depth, in document order, so the children
        // of each parent come together; each parent gives them up in one pass.
        for (std::size_t first = 0; first < selected.size();) {
            XMLNode* const holder = selected[first]->parent();
            std::size_t end = first + 1;
            while (end < selected.size() && selected[end]->parent() == holder) ++end;
            for (auto& node : holder->take_children(selected.subspan(first, end - first)))
                taken.push_back(std::move(node));
            first = end;
        }
    }
    // The selected macro definitions define their macros from here on: each macro
    // moves from its node into the table.
    for (const std::unique_ptr<XMLNode>& node : taken) {
        if (!node->is_macro_definition()) continue;
        std::unique_ptr<XMLMacro> macro = node->take_macro();
        if (macro)
            context.release(memory_of(*macro));
        else
            macro = std::make_unique<XMLMacro>();
        context.macros.add(std::move(macro));
    }
    // Every other macro definition of the file, below the taken nodes or in what stays
    // of its tree, is left without its macro, as a copy of it would stand.
    for (XMLNode* definition : included.macro_definitions_) {
        if (const std::unique_ptr<XMLMacro> macro = definition->take_macro()) context.release(memory_of(*macro));
    }
    included.macro_definitions_.clear();
    // What stays of the included tree goes with its document.
    if (!root_taken) context.release(memory_of_tree(included_root));

    for (std::unique_ptr<XMLNode>& node : taken) {
        if (node->is_macro_definition()) {
            context.release(memory_of_tree(*node));
            continue;
        }
        // A copy's own parent link is left as the parser leaves one; a copy's children
        // are linked to it, as the moved node's children already are.
        node->set_parent(context.reads_included_file() ? &parent : nullptr);
        parent.append_child(std::move(node));
    }
    context.check_held(included.path());
}

void ParseContext::discard(std::unique_ptr<XMLNode> node, std::size_t definitions_before) {
    if (!reads_included_file()) return;
    release(memory_of_tree(*node));
    // The macro definitions inside it were the last ones listed.
    std::vector<XMLNode*>& definitions = document.macro_definitions_;
    if (definitions_before < definitions.size()) definitions.resize(definitions_before);
}

void XMLDocument::replace_xinclude(XMLNode& parent, XMLNode& include, ParseContext& context) {
    const names::XmlNames& xml = names::xml();
    const std::string target = resolve_href(include.parameter(xml.href, xml_empty_value()));
    if (include.has_parameter(xml.parse) && include.parameter(xml.parse, xml_empty_value()) == "text") return;

    const std::size_t hash = target.find('#');
    const std::string path = target.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? std::string() : target.substr(hash + 1);

    context.count_included_file(path);
    if (leaves_root(path)) {
        add_included_file(path);
        return;
    }
    // resolve_href gives the path in canonical form already.
    const std::string& canonical = path;
    if (std::find(include_chain_->begin(), include_chain_->end(), canonical) != include_chain_->end())
        context.parse_error("Recursive include of " + path);
    if (include_chain_->size() >= max_include_depth) context.parse_error("Include nesting too deep: " + path);

    bool complete = true;
    const std::unique_ptr<XMLDocument> included = read_included_document(path, canonical, context, complete);
    if (!complete && !included->root().is_element()) {
        // Nothing was read (the file is missing). It is recorded all the same, so a
        // binary form of this file is rebuilt once it appears.
        included_files_.insert(canonical);
        return;
    }
    // An unknown entity in the included file makes the whole parse report it.
    if (!complete) context.failed = true;
    add_included_file(*included);
    included_files_.insert(canonical);

    std::vector<XMLNode*> selected;
    gather_xpath_nodes(included->root(), selection_path(fragment, included->root()), selected);
    take_included_nodes(*included, selected, parent, context);
}

}  // namespace ost
