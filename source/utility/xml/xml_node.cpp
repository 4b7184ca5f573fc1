#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "ostrelx/utility/debug_channels.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/name_constants.h"
#include "ostrelx/utility/xml.h"

namespace ost {

namespace {

std::array<XMLNode::DestroyHook, XMLNode::binding_slot_count>& destroy_hooks() {
    static std::array<XMLNode::DestroyHook, XMLNode::binding_slot_count> hooks{};
    return hooks;
}

// Children are walked as elements and macro definitions by path selection.
constexpr std::uint32_t xpath_mask = XMLNode::element | XMLNode::macro_definition;

// A path that ends in "/" selects what it would without it; quiltmake says so.
void note_ending_slash() {
    if (current_flavor() == Flavor::quiltmake)
        debug_channel(DebugChannel::warning) << "[XML:gather_xpath_nodes]Found ending \"/\".. it was ignored" << std::endl;
}

// Appends the nodes below `start` that `remainder` selects, in document order. The
// walk keeps its own list of nodes still to look at instead of recursing: a path
// can go as deep as the tree, and the tree as deep as the parser allows.
void select_on(XMLNode& start, std::string_view remainder, std::vector<XMLNode*>& out) {
    struct Pending {
        XMLNode* node;
        std::string_view remainder;
    };
    // Taken from the back, so each node's matching children go in in reverse.
    std::vector<Pending> pending{{&start, remainder}};
    while (!pending.empty()) {
        const Pending current = pending.back();
        pending.pop_back();
        if (current.remainder.empty() || current.remainder == "/") {
            out.push_back(current.node);
            continue;
        }
        const std::size_t slash = current.remainder.find('/');
        const std::string_view step = current.remainder.substr(0, slash);
        const std::string_view next =
            slash == std::string_view::npos ? std::string_view() : current.remainder.substr(slash + 1);
        const std::size_t first_match = pending.size();
        for (XMLNode& child : current.node->children(xpath_mask)) {
            if (step == "*" || child.name() == step) {
                if (slash != std::string_view::npos && next.empty()) note_ending_slash();
                pending.push_back({&child, next});
            }
        }
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first_match), pending.end());
    }
}

}  // namespace

const std::string& xml_empty_value() {
    static const std::string* const empty = new std::string();
    return *empty;
}

const XMLMacro& XMLNode::no_macro() {
    static const XMLMacro* const empty = new XMLMacro();
    return *empty;
}

XMLMacro& XMLNode::macro() {
    if (!macro_) macro_ = std::make_unique<XMLMacro>();
    return *macro_;
}

// --- ChildIterator ---------------------------------------------------------

XMLNode::ChildIterator::ChildIterator(const XMLNode& node, std::size_t position, std::uint32_t mask)
    : position_(position), mask_(mask), node_(&node) {
    skip_rejected();
}

XMLNode::ChildIterator& XMLNode::ChildIterator::operator++() {
    if (!at_end()) ++position_;
    skip_rejected();
    return *this;
}

void XMLNode::ChildIterator::skip_rejected() {
    while (!at_end() && (node_->children_[position_]->kind() & mask_) == 0) ++position_;
}

// --- XMLNode ---------------------------------------------------------------

void XMLNode::set_destroy_hook(BindingSlot slot, DestroyHook hook) { destroy_hooks()[slot] = hook; }

// Tree walks below keep their own work lists instead of recursing, so a deep tree
// (the parser allows 10 000 levels) is copied and destroyed whatever the thread's
// stack size.

XMLNode::XMLNode(const XMLNode& other, OwnFieldsOnly)
    : kind_(other.kind_),
      line_(other.line_),
      name_(other.name_),
      text_(other.text_),
      parameters_(other.parameters_),
      file_(other.file_) {}

XMLNode::XMLNode(const XMLNode& other) : XMLNode(other, OwnFieldsOnly{}) { children_ = copy_children_of(other); }

XMLNode::XMLNode(XMLNode&& other) noexcept { take_from(std::move(other)); }

XMLNode& XMLNode::operator=(const XMLNode& other) {
    if (this == &other) return *this;
    // The copies are made while the old children still exist: `other` may be one of
    // them (or lie below one), and must stay alive until it has been read.
    std::vector<std::unique_ptr<XMLNode>> copies = copy_children_of(other);
    kind_ = other.kind_;
    line_ = other.line_;
    name_ = other.name_;
    text_ = other.text_;
    parameters_ = other.parameters_;
    parameters_.shrink_to_fit();
    file_ = other.file_;
    children_.swap(copies);
    return *this;  // the old children go with `copies`
}

XMLNode& XMLNode::operator=(XMLNode&& other) noexcept {
    if (this != &other) take_from(std::move(other));
    return *this;
}

void XMLNode::take_from(XMLNode&& other) noexcept {
    // `other` may lie below this node: take everything out of it before the old
    // children (and with them `other`) are destroyed.
    std::vector<std::unique_ptr<XMLNode>> taken = std::move(other.children_);
    other.children_.clear();
    kind_ = other.kind_;
    line_ = other.line_;
    name_ = other.name_;
    text_ = std::move(other.text_);
    macro_ = std::move(other.macro_);
    parameters_ = std::move(other.parameters_);
    file_ = std::move(other.file_);
    for (auto& child : taken) {
        if (child->parent_ == &other) child->parent_ = this;
    }
    children_.swap(taken);
}

std::vector<std::unique_ptr<XMLNode>> XMLNode::copy_children_of(const XMLNode& other) {
    // Each entry: a source node whose children still have to be copied into its copy.
    std::vector<std::pair<const XMLNode*, XMLNode*>> pending;
    auto copy_list = [&pending](const XMLNode& source, std::vector<std::unique_ptr<XMLNode>>& into, XMLNode* parent) {
        into.reserve(source.children_.size());  // exactly the size: trimmed
        for (const auto& child : source.children_) {
            into.push_back(std::unique_ptr<XMLNode>(new XMLNode(*child, OwnFieldsOnly{})));
            into.back()->parent_ = parent;
            pending.emplace_back(child.get(), into.back().get());
        }
    };
    std::vector<std::unique_ptr<XMLNode>> copies;
    copy_list(other, copies, this);
    while (!pending.empty()) {
        const auto [source, copy] = pending.back();
        pending.pop_back();
        copy_list(*source, copy->children_, copy);
    }
    return copies;
}

XMLNode::~XMLNode() {
    for (std::size_t slot = 0; slot < binding_slot_count; ++slot) {
        const DestroyHook hook = destroy_hooks()[slot];
        if (hook && binding_handles_[slot] != no_binding_handle) hook(*this, binding_handles_[slot]);
    }
    destroy_subtrees(std::move(children_));
}

void XMLNode::destroy_subtrees(std::vector<std::unique_ptr<XMLNode>> nodes) noexcept {
    // A destructor runs this, also while a failed allocation unwinds: it allocates
    // nothing. The walk goes down through each node's last child and back up through
    // the parent link, which it sets on the way down (each node it meets goes, so its
    // link is free for that), and a node goes once it has no children left, so no
    // destructor finds any children of its own.
    for (std::unique_ptr<XMLNode>& subtree : nodes) {
        XMLNode* node = subtree.release();
        if (node != nullptr) node->parent_ = nullptr;
        while (node != nullptr) {
            if (!node->children_.empty()) {
                XMLNode* const child = node->children_.back().release();
                node->children_.pop_back();
                child->parent_ = node;
                node = child;
                continue;
            }
            XMLNode* const above = node->parent_;
            delete node;
            node = above;
        }
    }
}

const std::string& XMLNode::name() const {
    SymbolTable& table = SymbolTable::instance();
    return table.string_of(kind_ == text ? names::xml().text_node : name_);
}

bool XMLNode::has_parameter(std::string_view name) const { return has_parameter(Symbol(name)); }

bool XMLNode::has_parameter(Symbol name) const {
    for (const Parameter& parameter : parameters_) {
        if (parameter.name == name) return true;
    }
    return false;
}

const std::string& XMLNode::parameter(std::string_view name) const {
    return parameter(Symbol(name), xml_empty_value());
}

const std::string& XMLNode::parameter(Symbol name, const std::string& default_value) const {
    for (const Parameter& parameter : parameters_) {
        if (parameter.name == name) return parameter.value;
    }
    return default_value;
}

std::string& XMLNode::parameter_ref(Symbol name) {
    for (Parameter& parameter : parameters_) {
        if (parameter.name == name) return parameter.value;
    }
    parameters_.push_back(Parameter{name, std::string()});
    return parameters_.back().value;
}

void XMLNode::trim_parameters() { parameters_.shrink_to_fit(); }

void XMLNode::trim_storage() {
    text_.shrink_to_fit();
    parameters_.shrink_to_fit();
    for (Parameter& parameter : parameters_) parameter.value.shrink_to_fit();
}

void XMLNode::take_parameters(std::vector<Parameter>& parameters) {
    std::vector<Parameter> exact;
    exact.reserve(parameters.size());
    std::move(parameters.begin(), parameters.end(), std::back_inserter(exact));
    parameters.clear();
    parameters_.swap(exact);
}

XMLNode* XMLNode::child(std::int32_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= children_.size()) return nullptr;
    return children_[static_cast<std::size_t>(index)].get();
}

XMLNode& XMLNode::append_child(std::unique_ptr<XMLNode> child) {
    children_.push_back(std::move(child));
    return *children_.back();
}

std::vector<std::unique_ptr<XMLNode>> XMLNode::take_children(std::span<XMLNode* const> chosen) {
    std::vector<std::unique_ptr<XMLNode>> taken;
    taken.reserve(chosen.size());
    // One pass: the kept children move up over the places of the taken ones.
    auto kept_end = children_.begin();
    for (auto& child : children_) {
        if (taken.size() < chosen.size() && child.get() == chosen[taken.size()])
            taken.push_back(std::move(child));
        else
            *kept_end++ = std::move(child);
    }
    children_.erase(kept_end, children_.end());
    OST_CHECK(taken.size() == chosen.size(), "every node taken must be a child, in the order the children stand");
    return taken;
}

void XMLNode::delete_children() {
    // Moved out first, so a hook that looks at this node sees no half-destroyed list.
    std::vector<std::unique_ptr<XMLNode>> old;
    old.swap(children_);
    destroy_subtrees(std::move(old));
}

// --- Path selection ----------------------------------------------------------

void gather_xpath_nodes(XMLNode& root, std::string_view path, std::vector<XMLNode*>& out) {
    if (path.empty() || path.front() != '/') return;
    const std::string_view rest = path.substr(1);
    const std::size_t slash = rest.find('/');
    const std::string_view first = rest.substr(0, slash);
    if (first != root.name()) return;
    const std::string_view remainder = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (slash != std::string_view::npos && remainder.empty()) note_ending_slash();
    select_on(root, remainder, out);
}

}  // namespace ost
