#include "ostrelx/lua/xml_node_binding.h"

#include <new>
#include <utility>
#include <vector>

#include "ostrelx/lua/lua_errors.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/name_constants.h"

namespace ost {

// The Lua faces of nodes, by the index kept in each node's Lua binding slot. A face
// lives as long as its node.
class LuaXMLNodeFaces {
public:
    static LuaXMLNodeFaces& instance() {
        // Never destroyed: nodes destroyed late at exit still reach it.
        alignas(LuaXMLNodeFaces) static unsigned char storage[sizeof(LuaXMLNodeFaces)];
        static LuaXMLNodeFaces* const faces = new (storage) LuaXMLNodeFaces();
        return *faces;
    }

    LuaXMLNode& face_of(XMLNode& node) {
        const std::int32_t slot = node.binding_handle(XMLNode::lua_binding);
        if (slot >= 0 && static_cast<std::size_t>(slot) < faces_.size() && faces_[static_cast<std::size_t>(slot)])
            return *faces_[static_cast<std::size_t>(slot)];
        auto face = std::unique_ptr<LuaXMLNode>(new LuaXMLNode(node));
        std::int32_t index;
        if (free_.empty()) {
            faces_.push_back(nullptr);
            index = static_cast<std::int32_t>(faces_.size() - 1);
        } else {
            index = free_.back();
            free_.pop_back();
        }
        faces_[static_cast<std::size_t>(index)] = std::move(face);
        node.set_binding_handle(XMLNode::lua_binding, index);
        return *faces_[static_cast<std::size_t>(index)];
    }

private:
    LuaXMLNodeFaces() { XMLNode::set_destroy_hook(XMLNode::lua_binding, &on_node_destroyed); }

    // The node is going: so does its face, and the handles that remain read as a
    // destroyed object.
    static void on_node_destroyed(XMLNode& node, std::int32_t slot) {
        LuaXMLNodeFaces& faces = instance();
        node.set_binding_handle(XMLNode::lua_binding, XMLNode::no_binding_handle);
        if (slot < 0 || static_cast<std::size_t>(slot) >= faces.faces_.size()) return;
        std::unique_ptr<LuaXMLNode> face = std::move(faces.faces_[static_cast<std::size_t>(slot)]);
        if (face == nullptr) return;
        faces.free_.push_back(slot);
    }

    std::vector<std::unique_ptr<LuaXMLNode>> faces_;
    std::vector<std::int32_t> free_;
};

namespace {

constexpr const char* destroyed_node = "Called method of destroyed XMLNode";

// Methods that the atlas program's build leaves out.
bool offers_data() { return current_flavor() != Flavor::quiltmake; }

// The name a child answers to in "for_each": "#text" for a text node, as it reads.
Symbol compared_name(const XMLNode& child) {
    return child.is_text() ? names::xml().text_node : child.name_symbol();
}

// One more count on a weak-pointer entry for as long as it lives.
class HeldHandle {
public:
    explicit HeldHandle(CanHaveWeakPointer& object) : index_(object.acquire_weak_slot()) {}
    // May free a document that Lua owns (and the object with it): the last thing done.
    ~HeldHandle() { WeakPointer::reset(index_); }
    HeldHandle(const HeldHandle&) = delete;
    HeldHandle& operator=(const HeldHandle&) = delete;

    bool object_alive() const { return LuaWeakPointerTable::instance().object(index_) != nullptr; }

private:
    std::int32_t index_;
};

}  // namespace

void add_xml_node_lua_binding() {
    LuaClassBinding<LuaXMLNode>::queue_registration();
    LuaClassBinding<XMLNodeIterator>::queue_registration();
}

void push_xml_node(lua_State* state, XMLNode* node) {
    add_xml_node_lua_binding();
    if (node == nullptr) {
        lua_pushnil(state);
        return;
    }
    LuaXMLNodeFaces::instance().face_of(*node).push(state);
}

void push_xml_document(lua_State* state, std::unique_ptr<XMLDocument> document) {
    add_xml_node_lua_binding();
    LuaXMLNode& face = LuaXMLNodeFaces::instance().face_of(document->root());
    face.push(state);
    // Only a handle that exists can give the document back: it is handed over once
    // the push has succeeded.
    face.document_ = std::shared_ptr<XMLDocument>(std::move(document));
}

XMLNode* xml_node_from_lua(lua_State* state, int index) {
    LuaXMLNode* face = LuaClassBinding<LuaXMLNode>::to_object(state, index);
    return face != nullptr ? &face->node() : nullptr;
}

// ---- LuaXMLNode ----

std::span<const LuaMethod> LuaXMLNode::lua_methods() {
    static const LuaMethod methods[] = {
        {"name", &lua_method<LuaXMLNode, &LuaXMLNode::name>},
        {"has_parameter", &lua_method<LuaXMLNode, &LuaXMLNode::has_parameter>},
        {"parameter", &lua_method<LuaXMLNode, &LuaXMLNode::parameter>},
        {"parameter_map", &lua_method<LuaXMLNode, &LuaXMLNode::parameter_map>},
        {"for_each", &lua_method<LuaXMLNode, &LuaXMLNode::for_each>},
        {"child", &lua_method<LuaXMLNode, &LuaXMLNode::child>},
        {"num_children", &lua_method<LuaXMLNode, &LuaXMLNode::num_children>},
        {"child_vector", &lua_method<LuaXMLNode, &LuaXMLNode::child_vector>},
        {"children", &lua_method<LuaXMLNode, &LuaXMLNode::children>},
        {"file", &lua_method<LuaXMLNode, &LuaXMLNode::file>},
        {"line", &lua_method<LuaXMLNode, &LuaXMLNode::line>},
        {"data", &lua_method<LuaXMLNode, &LuaXMLNode::data>, &offers_data},
    };
    return methods;
}

const std::string& LuaXMLNode::name() const { return node_->name(); }

bool LuaXMLNode::has_parameter(const std::string& name) const { return node_->has_parameter(Symbol(name)); }

const std::string& LuaXMLNode::parameter(const std::string& name) const {
    return node_->parameter(Symbol(name), xml_empty_value());
}

LuaRegistryRef LuaXMLNode::parameter_map(LuaCaller caller) const {
    LuaRegistryRef table = LuaRegistryRef::create_table(caller.state);
    for (const XMLNode::Parameter& parameter : node_->parameters())
        table.set_string_field(caller.state, parameter.name, parameter.value);
    return table;
}

void LuaXMLNode::for_each(const std::string& name, LuaFunctionRef function) {
    const Symbol wanted(name);
    lua_State* state = function.state;
    const LuaStackSlot callee(state, function.index);
    // The function may let go of every other handle of this node, or engine code may
    // destroy its document: the walk holds a handle of its own and ends when the
    // node is gone.
    HeldHandle hold(*this);
    XMLNode& node = *node_;
    for (std::int32_t index = 0; index < node.num_children(); ++index) {
        XMLNode& child = *node.child(index);
        if (compared_name(child) != wanted) continue;
        LuaStackGuard guard(state);
        push_child(state, &child);
        const int argument = lua_gettop(state);
        callee.call({state, argument, argument});
        if (!hold.object_alive()) throw LuaError(destroyed_node);
    }
}

LuaStackRange LuaXMLNode::child(LuaCaller caller, std::int32_t index) const {
    push_child(caller.state, node_->child(index));
    const int top = lua_gettop(caller.state);
    return {caller.state, top, top};
}

std::int32_t LuaXMLNode::num_children() const { return node_->num_children(); }

LuaRegistryRef LuaXMLNode::child_vector(LuaCaller caller) const {
    lua_State* state = caller.state;
    LuaRegistryRef table = LuaRegistryRef::create_table(state);
    const LuaStackGuard guard(state);
    luaL_checkstack(state, 2, nullptr);
    const int at = table.push(state);
    int count = 0;
    for (XMLNode& child : node_->children(XMLNode::element)) {
        push_child(state, &child);
        lua_rawseti(state, at, ++count);
    }
    return table;
}

LuaStackRange LuaXMLNode::children(LuaCaller caller) {
    lua_State* state = caller.state;
    luaL_checkstack(state, 2, nullptr);
    lua_pushcclosure(state, &lua_xml_node_iterator_next, 0);
    XMLNodeIterator(*this).push(state);
    const int top = lua_gettop(state);
    return {state, top - 1, top};
}

std::string LuaXMLNode::file() const { return node_->file(); }

std::int32_t LuaXMLNode::line() const { return node_->line(); }

std::string LuaXMLNode::data(std::optional<bool>) const {
    if (node_->is_text()) return node_->characters();
    std::string text;
    // A walk with its own stack: documents may nest thousands of levels.
    std::vector<std::pair<const XMLNode*, std::int32_t>> pending{{node_, 0}};
    while (!pending.empty()) {
        auto& [parent, next] = pending.back();
        if (next >= parent->num_children()) {
            pending.pop_back();
            continue;
        }
        const XMLNode& child = *parent->child(next++);
        if (child.is_text())
            text += child.characters();
        else if (child.is_element())
            pending.emplace_back(&child, 0);
    }
    return text;
}

void LuaXMLNode::push_child(lua_State* state, XMLNode* child) const {
    if (child == nullptr) {
        lua_pushnil(state);
        return;
    }
    LuaXMLNode& face = LuaXMLNodeFaces::instance().face_of(*child);
    face.push(state);
    // The handle exists now, and its collection lets go of the document again.
    if (face.document_ == nullptr) face.document_ = document_;
}

void LuaXMLNode::last_weak_reference_released() {
    if (document_ == nullptr) return;
    std::shared_ptr<XMLDocument> document = std::move(document_);
    // When this was the document's last hold, the document goes, and this face with
    // it: nothing after this.
    document.reset();
}

// ---- XMLNodeIterator ----

XMLNodeIterator::XMLNodeIterator(LuaXMLNode& node) : node_handle_(node.acquire_weak_slot()) {}

XMLNodeIterator::XMLNodeIterator(const XMLNodeIterator& other)
    : ScriptValue(other), node_handle_(other.node_handle_), position_(other.position_) {
    LuaWeakPointerTable::instance().add_handle(node_handle_);
}

XMLNodeIterator::~XMLNodeIterator() { WeakPointer::reset(node_handle_); }

int XMLNodeIterator::push_next(lua_State* state) {
    CanHaveWeakPointer* object = LuaWeakPointerTable::instance().object(node_handle_);
    if (object == nullptr || !object->is_instance_of(LuaXMLNode::lua_type_id)) {
        lua_pushnil(state);
        return 1;
    }
    const LuaXMLNode& face = *static_cast<LuaXMLNode*>(object);
    XMLNode& node = face.node();
    if (position_ >= static_cast<std::size_t>(node.num_children())) {
        lua_pushnil(state);
        return 1;
    }
    face.push_child(state, node.child(static_cast<std::int32_t>(position_++)));
    return 1;
}

void XMLNodeIterator::load(Archive&) { throw LuaError("Cannot load XMLNodeIterator"); }

void XMLNodeIterator::save(Archive&) const { throw LuaError("Cannot write XMLNodeIterator"); }

int lua_xml_node_iterator_next(lua_State* state) {
    return guarded_lua_call(state, [state] {
        return LuaClassBinding<XMLNodeIterator>::to_value(state, 1)->push_next(state);
    });
}

}  // namespace ost
