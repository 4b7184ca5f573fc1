#include "ostrelx/script/xml_binding.h"

#include <utility>

#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/script_map.h"
#include "ostrelx/script/script_string.h"
#include "ostrelx/script/script_vector.h"
#include "ostrelx/script/weak_pointer_table.h"
#include "ostrelx/utility/name_constants.h"

namespace ost::script {
namespace {

constexpr const char* object_destroyed = "Object already destroyed";

// The name a child is compared by in "for_each": a text node answers to "#text",
// as its name reads.
Symbol compared_name(const XMLNode& child) {
    return child.is_text() ? names::xml().text_node : child.name_symbol();
}

}  // namespace

// ---- node values ----

ScriptValue xml_node_value(XMLNode* node) {
    if (node == nullptr) return void_value();
    const std::int32_t handle = node->binding_handle(XMLNode::script_binding);
    if (handle != XMLNode::no_binding_handle) {
        if (LibraryHelper* binding = LibraryHelper::CppClass::object_of(static_cast<std::uint32_t>(handle)))
            return binding->make_value();
    }
    // The hook is in place before any node holds a handle.
    static const bool hook_registered = [] {
        XMLNode::set_destroy_hook(XMLNode::script_binding, &BoundXMLNode::on_node_destroyed);
        return true;
    }();
    (void)hook_registered;
    // The binding object belongs to its values from here on: it goes when the last
    // one goes (on_unreferenced) or with the node (on_node_destroyed).
    auto* binding = new BoundXMLNode(*node);
    ScriptValue value = binding->make_value();
    node->set_binding_handle(XMLNode::script_binding, binding->weak_index());
    return value;
}

XMLNode* xml_node_of(const ScriptValue& value) {
    return static_cast<XMLNode*>(value.type().query_interface(value.data(), BoundXMLNode::script_type_id));
}

// ---- BoundXMLNode ----

BoundXMLNode::~BoundXMLNode() = default;

void BoundXMLNode::on_node_destroyed(XMLNode& node, std::int32_t handle) {
    node.set_binding_handle(XMLNode::script_binding, XMLNode::no_binding_handle);
    LibraryHelper* binding = LibraryHelper::CppClass::object_of(static_cast<std::uint32_t>(handle));
    if (binding != nullptr && binding->query_interface(script_type_id) == &node) delete binding;
}

std::unique_ptr<MemberSet> BoundXMLNode::make_member_set() {
    auto set = std::make_unique<MemberSet>();
    set->add("name", &BoundXMLNode::name);
    set->add("has_parameter", &BoundXMLNode::has_parameter);
    set->add("parameter", &BoundXMLNode::parameter);
    set->add("parameter_map", &BoundXMLNode::parameter_map);
    set->add("for_each", &BoundXMLNode::for_each);
    set->add("child", &BoundXMLNode::child);
    set->add("num_children", &BoundXMLNode::num_children);
    set->add("children", &BoundXMLNode::children);
    set->add("iterator", &BoundXMLNode::iterator);
    set->add("file", &BoundXMLNode::file);
    set->add("line", &BoundXMLNode::line);
    return set;
}

const std::string& BoundXMLNode::name() const { return node_->name(); }

bool BoundXMLNode::has_parameter(const std::string& name) const { return node_->has_parameter(name); }

const std::string& BoundXMLNode::parameter(const std::string& name) const { return node_->parameter(name); }

ScriptMap* BoundXMLNode::parameter_map() {
    auto map = std::make_unique<ScriptMap>(true);
    for (const XMLNode::Parameter& parameter : node_->parameters())
        map->set(make_string_value_from_id(parameter.name), string_value(parameter.value));
    return map.release();
}

void BoundXMLNode::for_each(const std::string& name, ScriptValue function) {
    const Symbol wanted(name);
    // The function may run engine code that destroys the document, and this
    // binding object with it: from here on the node is reached through the handle
    // only, which the member value being called keeps from being reused.
    const auto handle = static_cast<std::uint32_t>(weak_index());
    XMLNode* node = node_;
    for (std::int32_t index = 0; index < node->num_children(); ++index) {
        XMLNode& child = *node->child(index);
        if (compared_name(child) != wanted) continue;
        ScriptArguments arguments;
        arguments.push_back(xml_node_value(&child));
        function.call(arguments);
        if (LibraryHelper::CppClass::object_of(handle) == nullptr) throw QSError(object_destroyed);
    }
}

XMLNode* BoundXMLNode::child(std::int32_t index) { return node_->child(index); }

std::int32_t BoundXMLNode::num_children() const { return node_->num_children(); }

ScriptVector* BoundXMLNode::children() {
    auto vector = std::make_unique<ScriptVector>(true);
    for (XMLNode& child : node_->children(XMLNode::element)) vector->push_back(xml_node_value(&child));
    return vector.release();
}

XMLNodeIterator* BoundXMLNode::iterator() { return new XMLNodeIterator(*node_); }

std::string BoundXMLNode::file() const { return node_->file(); }

std::int32_t BoundXMLNode::line() const { return node_->line(); }

void* BoundXMLNode::query_interface(std::uint32_t interface_type) {
    return interface_type == script_type_id ? node_ : LibraryHelper::query_interface(interface_type);
}

void BoundXMLNode::on_unreferenced() {
    node_->set_binding_handle(XMLNode::script_binding, XMLNode::no_binding_handle);
    delete this;
}

// ---- XMLNodeIterator ----

XMLNodeIterator::XMLNodeIterator(XMLNode& node)
    : position_(node.begin_children(XMLNode::element)), node_(xml_node_value(&node)) {}

XMLNodeIterator::~XMLNodeIterator() {
    detach_from_scripts();
    // Releasing the node's value may delete its binding object; nothing of this
    // iterator is reachable by then.
    node_ = void_value();
}

std::unique_ptr<MemberSet> XMLNodeIterator::make_member_set() {
    auto set = std::make_unique<MemberSet>();
    set->add("next", &XMLNodeIterator::next);
    return set;
}

XMLNode* XMLNodeIterator::live_node() const { return xml_node_of(node_); }

ScriptValue XMLNodeIterator::next() {
    XMLNode* node = live_node();
    // The position walks the node's children: once the node is gone there is
    // nothing left to read.
    if (node == nullptr) return void_value();
    if (at_start_)
        at_start_ = false;
    else if (!position_.at_end())
        ++position_;
    if (position_.at_end()) return void_value();
    return xml_node_value(&*position_);
}

bool XMLNodeIterator::is_kind_of(std::uint32_t type) const {
    return type == script_type_id || LibraryHelper::is_kind_of(type);
}

void* XMLNodeIterator::query_interface(std::uint32_t interface_type) {
    return interface_type == script_type_id ? this : LibraryHelper::query_interface(interface_type);
}

void XMLNodeIterator::on_unreferenced() { delete this; }

}  // namespace ost::script
