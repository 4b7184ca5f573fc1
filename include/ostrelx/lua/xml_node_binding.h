#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrelx/lua/class_binding.h"
#include "ostrelx/utility/xml.h"

// Lua reads parsed XML through handles of its nodes. XMLNode itself carries no Lua
// code: the first time a node is pushed, a small Lua face (LuaXMLNode) is made for
// it and kept in this library, found through the node's Lua binding slot. The face
// lives as long as the node; when the node's document is destroyed, the destroy hook
// that this library registers with XMLNode destroys the face, and the handles that
// remain read as a destroyed object ("Called method of destroyed XMLNode").
//
// A document handed to Lua whole (push_xml_document) belongs to the faces of its
// nodes that Lua holds: the root's, and each one reached from a face that holds it
// (children, child vectors, for_each, iterators). A face lets go of it when Lua has
// dropped its last handle of that node; the document is freed when the last face
// lets go. So no handle into the document outlives it, and a collection that runs
// inside a method call cannot free the node the method is reading.
namespace ost {

// Queues the registration of the XMLNode and XMLNodeIterator classes (once), so
// every live and later state gets the globals "XMLNode" and "XMLNodeIterator".
void add_xml_node_lua_binding();

// Pushes a handle of the node, or nil for null.
void push_xml_node(lua_State* state, XMLNode* node);
// Pushes a handle of the document's root; the document then belongs to Lua.
void push_xml_document(lua_State* state, std::unique_ptr<XMLDocument> document);
// The node behind the handle at `index`, or null for a destroyed one; anything but
// an XMLNode handle raises the type error.
XMLNode* xml_node_from_lua(lua_State* state, int index);

// The Lua face of one node.
class LuaXMLNode final : public ScriptReference<LuaXMLNode> {
public:
    static constexpr std::string_view lua_class_name = "XMLNode";
    static constexpr std::uint32_t lua_type_id = 0x14C37EF0;
    static std::span<const LuaMethod> lua_methods();

    // ---- Lua methods, in the order they are installed ----
    const std::string& name() const;
    // Names are interned and compared as symbols.
    bool has_parameter(const std::string& name) const;
    // The empty string when the element has no such parameter.
    const std::string& parameter(const std::string& name) const;
    // A new table: parameter name to value.
    LuaRegistryRef parameter_map(LuaCaller caller) const;
    // Calls the function with each child whose name is `name` ("#text" for text).
    void for_each(const std::string& name, LuaFunctionRef function);
    // The child at a 0-based index (any kind), nil outside the children.
    LuaStackRange child(LuaCaller caller, std::int32_t index) const;
    std::int32_t num_children() const;
    // A new table of the element children at 1, 2, ...
    LuaRegistryRef child_vector(LuaCaller caller) const;
    // The iterator function and an iterator at the first child, for a generic for.
    LuaStackRange children(LuaCaller caller);
    std::string file() const;
    std::int32_t line() const;
    // A text node's text, else the text of every text and element descendant in
    // document order. The flag changes nothing.
    std::string data(std::optional<bool> unused) const;

    XMLNode& node() const { return *node_; }
    // Pushes a handle of a child (nil for null) that holds this node's document.
    void push_child(lua_State* state, XMLNode* child) const;
    void last_weak_reference_released() override;

private:
    friend class LuaXMLNodeFaces;
    friend void push_xml_document(lua_State* state, std::unique_ptr<XMLDocument> document);
    explicit LuaXMLNode(XMLNode& node) : node_(&node) {}

    XMLNode* node_;
    // The Lua-owned document of the node, held while Lua holds the node; null for
    // documents that the engine owns.
    std::shared_ptr<XMLDocument> document_;
};

// Walks the children of a node for Lua's generic for. The iterator counts as a
// handle of its node, so a document that Lua owns stays alive while it is walked;
// a node destroyed by its owner ends the walk.
class XMLNodeIterator final : public ScriptValue<XMLNodeIterator> {
public:
    static constexpr std::string_view lua_class_name = "XMLNodeIterator";
    static constexpr std::uint32_t lua_type_id = 0xD69B029D;
    static std::span<const LuaMethod> lua_methods() { return {}; }

    explicit XMLNodeIterator(LuaXMLNode& node);
    XMLNodeIterator(const XMLNodeIterator& other);
    XMLNodeIterator& operator=(const XMLNodeIterator&) = delete;
    ~XMLNodeIterator() override;

    // The next child (its handle pushed), or nil at the end; 1 result.
    int push_next(lua_State* state);

    // An iterator is bound to a live walk: it is never stored.
    void load(Archive& archive) override;
    void save(Archive& archive) const override;

private:
    std::int32_t node_handle_;
    std::size_t position_ = 0;
};

// The iterator function of "children".
int lua_xml_node_iterator_next(lua_State* state);

template <>
struct LuaResult<XMLNode*> {
    static int push(lua_State* state, XMLNode* node) {
        push_xml_node(state, node);
        return 1;
    }
};

}  // namespace ost
