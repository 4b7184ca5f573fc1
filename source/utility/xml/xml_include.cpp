#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/utility/name_constants.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/xml.h"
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

// The size of nodes written out as text (tags, parameters, characters, macro
// bodies): what inserting them adds to a document.
std::size_t text_size(const std::vector<XMLNode*>& nodes) {
    std::size_t size = 0;
    std::vector<const XMLNode*> pending(nodes.begin(), nodes.end());
    while (!pending.empty()) {
        const XMLNode& node = *pending.back();
        pending.pop_back();
        if (node.is_text()) {
            size += node.characters().size();
            continue;
        }
        size += 2 * node.name().size() + std::string_view("<></>").size();
        for (const XMLNode::Parameter& parameter : node.parameters())
            size += parameter.name.text().size() + parameter.value.size() + std::string_view(" =\"\"").size();
        if (node.is_macro_definition()) size += node.macro().name.size() + node.macro().body_text.size();
        for (std::int32_t i = 0; i < node.num_children(); ++i) pending.push_back(node.child(i));
    }
    return size;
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

void XMLDocument::charge_included_read(const Archive& archive) const {
    // The whole file counts, whatever of it becomes nodes: a large comment costs its
    // reading as much as text does.
    if (including_context_ != nullptr)
        including_context_->count_included_read(directory_ + file_name_, archive.size(), path_);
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
    // The tree may be kept past the parse of this document.
    included->including_context_ = nullptr;
    return included;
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
    IncludedDocuments& documents = context.included_documents;
    documents.reach({0, include_chain_->size()});
    if (include_chain_->size() >= max_include_depth) context.parse_error("Include nesting too deep: " + path);

    const IncludeSite site{*include_chain_, context.depth, context.macros.state()};
    XMLDocument* included = documents.reusable(canonical, site);
    std::unique_ptr<XMLDocument> read;
    std::optional<IncludedDocuments::Reading> reading;
    bool complete = true;
    if (included == nullptr) {
        reading.emplace(documents, site, context.macros);
        read = read_included_document(path, context, complete);
        if (!complete && !read->root().is_element()) {
            // Nothing was read (the file is missing). It is recorded all the same, so a
            // binary form of this file is rebuilt once it appears.
            add_included_file(path);
            return;
        }
        included = read.get();
    }
    // An unknown entity in the included file makes the whole parse report it.
    if (!complete) context.failed = true;
    add_included_file(*included);
    add_included_file(path);

    std::vector<XMLNode*> selected;
    gather_xpath_nodes(included->root(), selection_path(fragment, included->root()), selected);
    // Counted at every level the text is inserted at: each level copies it again.
    context.count_included_text(text_size(selected), path);
    for (XMLNode* node : selected) {
        if (node->is_macro_definition())
            context.macros.add(std::make_unique<XMLMacro>(node->macro()));
        else
            parent.append_child(std::make_unique<XMLNode>(*node));
    }
    // A file with unknown entities is read again at each include, which reports them.
    if (read && complete) documents.keep(canonical, std::move(read), *reading);
}

}  // namespace ost
