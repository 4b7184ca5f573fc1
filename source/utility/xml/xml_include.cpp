#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ostrelx/utility/name_constants.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/xml.h"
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
        base = directory_;
        // Leading parent steps take directories off the base; a base without a
        // parent directory stays as it is.
        while (relative.size() >= 3 && relative.starts_with("..") && is_separator(relative[2])) {
            relative.remove_prefix(3);
            if (base.size() >= 2) {
                const std::size_t cut = base.rfind('\\', base.size() - 2);
                if (cut != std::string::npos) base.resize(cut + 1);
            }
        }
    }
    std::string resolved = resolve_dots(canonical_path(base + std::string(relative), false, false));
    if (hash != std::string_view::npos) resolved += href.substr(hash);
    return resolved;
}

void XMLDocument::charge_included_read(std::uint64_t size) const {
    if (including_context_ != nullptr)
        including_context_->count_included_read(directory_ + file_name_, static_cast<std::size_t>(size), path_);
}

bool XMLDocument::read_included_file(const XMLFileLoadDiagnostics& diagnostics) {
    IncludedReadings& readings = including_context_->readings;
    const std::string canonical = directory_ + file_name_;
    if (const KeptReading* kept = readings.kept(canonical)) return read_kept(*kept);
    // A file is kept from its second reading on, where this reading gives what the
    // next one would: a binary form read, or a text that leaves no binary form beside
    // it (a binary form written now is what the next reading takes).
    std::optional<KeptReading> kept;
    std::optional<KeptReading>* keeping = readings.read_before(canonical) ? &kept : nullptr;
    bool result = false;
    switch (try_binary_form(keeping)) {
        case BinaryFormResult::read: result = true; break;
        case BinaryFormResult::failed: return false;
        case BinaryFormResult::not_used:
            kept.reset();
            result = parse_text_of_file(diagnostics, keeping);
            // The binary form of a file that an include reads is a by-product of the
            // parse that includes it: one that cannot be opened for writing is left as
            // it is, and the text is read again next time.
            if (result && xml_write_binary_forms) {
                write_binary_form(UnopenableBinaryForm::skip);
                return result;
            }
            break;
    }
    // Kept bytes count towards what the parse holds; where they would pass the bound,
    // the file is read again instead.
    if (kept && including_context_->fits_held(kept->bytes.size())) {
        including_context_->hold(kept->bytes.size(), path_);
        readings.keep(canonical, std::move(*kept));
    }
    return result;
}

bool XMLDocument::read_kept(const KeptReading& kept) {
    charge_included_read(kept.bytes.size());
    if (!kept.binary_form) return parse_text_in_memory(kept);
    // The binary form was found current when its bytes were kept.
    Archive archive = archive_over(kept);
    return read_xmb(archive);
}

std::unique_ptr<XMLDocument> XMLDocument::read_included_document(const std::string& path, ParseContext& context,
                                                                 bool& complete) const {
    auto included = std::make_unique<XMLDocument>();
    included->entities_ = entities_;
    included->share_macros(context.macros);
    included->include_chain_ = include_chain_;
    included->nesting_base_ = context.depth;
    included->including_context_ = &context;
    complete = included->parse_from_file(path);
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
    // What stays of the included tree goes with its document.
    if (!root_taken) context.release(memory_of_tree(included_root));

    for (std::unique_ptr<XMLNode>& node : taken) {
        if (node->is_macro_definition()) {
            context.macros.add(std::make_unique<XMLMacro>(node->macro()));
            context.release(memory_of_tree(*node));
            continue;
        }
        // A copy's own parent link is left as the parser leaves one; a copy's children
        // are linked to it, as the moved node's children already are.
        node->set_parent(context.reads_included_file() ? &parent : nullptr);
        parent.append_child(std::move(node));
    }
    // A copy of a macro definition below the taken nodes would carry no macro.
    for (XMLNode* definition : included.macro_definitions_) definition->drop_macro();
}

void ParseContext::discard(std::unique_ptr<XMLNode> node) {
    if (!reads_included_file()) return;
    release(memory_of_tree(*node));
    if (node->num_children() == 0 || document.macro_definitions_.empty()) return;
    // Macro definitions inside it (an include element with content) go with it.
    std::unordered_set<const XMLNode*> inside;
    std::vector<const XMLNode*> pending{node.get()};
    while (!pending.empty()) {
        const XMLNode* const current = pending.back();
        pending.pop_back();
        inside.insert(current);
        for (std::int32_t i = 0; i < current->num_children(); ++i) pending.push_back(current->child(i));
    }
    std::erase_if(document.macro_definitions_, [&](const XMLNode* definition) { return inside.contains(definition); });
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
    const std::string canonical = canonical_path(path, false, false);
    if (std::find(include_chain_->begin(), include_chain_->end(), canonical) != include_chain_->end())
        context.parse_error("Recursive include of " + path);
    if (include_chain_->size() >= max_include_depth) context.parse_error("Include nesting too deep: " + path);

    bool complete = true;
    const std::unique_ptr<XMLDocument> included = read_included_document(path, context, complete);
    if (!complete && !included->root().is_element()) {
        // Nothing was read (the file is missing). It is recorded all the same, so a
        // binary form of this file is rebuilt once it appears.
        add_included_file(path);
        return;
    }
    // An unknown entity in the included file makes the whole parse report it.
    if (!complete) context.failed = true;
    add_included_file(*included);
    add_included_file(path);

    std::vector<XMLNode*> selected;
    gather_xpath_nodes(included->root(), selection_path(fragment, included->root()), selected);
    take_included_nodes(*included, selected, parent, context);
}

}  // namespace ost
