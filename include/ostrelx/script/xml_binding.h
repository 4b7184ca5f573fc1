#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ostrelx/script/engine_class.h"
#include "ostrelx/script/member_factory.h"
#include "ostrelx/script/member_set.h"
#include "ostrelx/script/script_value.h"
#include "ostrelx/utility/xml.h"

// Scripts read XML data through two bound classes: the nodes of a document and an
// iterator over a node's element children. A script never owns or changes a node;
// the nodes stay with their document.
//
// XMLNode itself carries no script code. The first time a script value of a node
// is made, a small binding object (BoundXMLNode) is made for it and its handle is
// kept in the node's script binding slot, so every value of one node shares one
// handle. The binding object goes when the last script value of the node goes, or
// when the node is destroyed (through the destroy hook that this library registers
// with XMLNode): values that still hold the handle then read as a destroyed object
// and member calls through them fail with "Object already destroyed".
namespace ost::script {

class BoundXMLNode;
class XMLNodeIterator;

// The script value of a node: the void value for null.
ScriptValue xml_node_value(XMLNode* node);
// The node that a script value names; null for a value of anything else and for a
// node that has been destroyed.
XMLNode* xml_node_of(const ScriptValue& value);

// Members that return a node give its value, under the name "XMLNode" in their
// signature texts.
template <>
struct ScriptType<XMLNode*> {
    static constexpr std::string_view name = "XMLNode";
    static ScriptValue to_value(XMLNode* node) { return xml_node_value(node); }
};

template <>
struct BoundClassName<XMLNodeIterator> {
    static constexpr std::string_view value = "XMLNodeIterator";
};

class ScriptMap;
class ScriptVector;

// The script face of one live XML node. Made and deleted by the binding only.
class BoundXMLNode final : public LibraryHelper, public StaticMemberSet<BoundXMLNode> {
public:
    static constexpr std::uint32_t script_type_id = 0x14C37EF0;

    static std::unique_ptr<MemberSet> make_member_set();

    // ---- script members, in the order in which they are registered ----
    const std::string& name() const;
    // The name is interned.
    bool has_parameter(const std::string& name) const;
    // The empty text when the node has no such parameter.
    const std::string& parameter(const std::string& name) const;
    // A new map owned by the script: parameter name to value, for every parameter.
    ScriptMap* parameter_map();
    // Calls `function` with each child (of any kind) whose name is `name`, in order.
    // A text node's name is "#text".
    void for_each(const std::string& name, ScriptValue function);
    // The child at `index` (of any kind), or null when the index is out of range.
    XMLNode* child(std::int32_t index);
    std::int32_t num_children() const;
    // A new vector owned by the script with the values of the element children.
    ScriptVector* children();
    // A new iterator over the element children, owned by the script.
    XMLNodeIterator* iterator();
    std::string file() const;
    std::int32_t line() const;

    // ---- engine side ----
    XMLNode& node() const { return *node_; }

    // ---- engine-class operations ----
    std::string type_name() const override { return "<XMLNode>"; }
    // Answers the node's type id with the node itself.
    void* query_interface(std::uint32_t interface_type) override;
    // The node belongs to its document: only the binding object goes.
    void on_unreferenced() override;
    MemberSet* member_set() override { return &static_member_set(); }

private:
    friend ScriptValue xml_node_value(XMLNode* node);

    // The destroy hook registered with XMLNode: the node is going, so its binding
    // object goes first and the values that hold its handle read as destroyed.
    static void on_node_destroyed(XMLNode& node, std::int32_t handle);

    explicit BoundXMLNode(XMLNode& node) : node_(&node) {}
    ~BoundXMLNode() override;

    XMLNode* node_;
};

// Walks a node's element children: the first "next" gives the first element child,
// each later one the following element child, and past the last one every "next"
// gives void.
//
// The iterator holds a script value of its node, so its node's binding lives as
// long as the iterator; once the node's document has been destroyed, "next" reads
// nothing of the node and gives void.
class XMLNodeIterator final : public LibraryHelper, public StaticMemberSet<XMLNodeIterator> {
public:
    static constexpr std::uint32_t script_type_id = 0x022B6A50;

    explicit XMLNodeIterator(XMLNode& node);
    ~XMLNodeIterator() override;

    static std::unique_ptr<MemberSet> make_member_set();

    ScriptValue next();

    std::uint32_t type_id() const { return script_type_id; }
    std::string type_name() const override { return "<XMLNodeIterator>"; }
    bool is_kind_of(std::uint32_t type) const override;
    void* query_interface(std::uint32_t interface_type) override;
    void on_unreferenced() override;
    MemberSet* member_set() override { return &static_member_set(); }

private:
    // The node while it lives, else null.
    XMLNode* live_node() const;

    XMLNode::ChildIterator position_;
    ScriptValue node_;
    bool at_start_ = true;
};

}  // namespace ost::script
