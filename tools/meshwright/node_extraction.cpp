#include "controller_extraction.h"
#include "exporter_plugin.h"
#include "meshwright.h"

#include <vector>

#include "ostrelx/exporter/scene_output.h"

namespace {

// A host node still to be visited, with the scene node its own goes under.
struct PendingNode {
    hostsdk::Node* node;
    st::Node* parent;
    int depth;
};

// Pushes the children of `node` so that they come off the stack in host order.
template <typename Pending, typename MakePending>
void push_children(std::vector<Pending>& stack, hostsdk::Node* node, MakePending make) {
    for (int i = node->GetChildCount(); i-- > 0;) stack.push_back(make(node->GetNodeChild(i)));
}

}  // namespace

// Both passes walk the hierarchy depth first with a stack of their own: a chain of
// nodes may be as deep as the host allows, far deeper than the call stack goes.
bool Meshwright::extract_node(hostsdk::Node* top, st::Node* top_parent, int top_depth) {
    // The debug log's indentation grows with the depth: it is formatted only when kept.
    const bool logging = !st::discards(*log_);
    // The scene node made for a host node, null when it does not qualify; false when
    // the user cancelled.
    const auto extract_one = [&](hostsdk::Node* node, st::Node* parent, int depth, st::Node*& made) {
        ++nodes_done_;
        const std::string name = node->GetName();
        if (!node_qualifies(node)) {
            if (subtree_qualifies(node))
                *warnings_ << "Node " << name << " was disqualified from export and qualified child nodes were ignored"
                           << std::endl;
            return true;
        }
        exporter_->set_operation_text("Node " + name);
        set_progress_of_nodes();
        exporter_->pump_messages(true);
        if (host_->GetCancel()) return false;

        if (!node_names_.insert(name).second) *errors_ << "Node name collision for " << name << std::endl;
        if (logging) *log_ << indent(depth) << name << std::endl;

        made = new st::Node(name, node_transform(node), node_pivot(node), parent, nullptr);
        scene_.add_node(made);
        if (made->transform().has_scaling()) *errors_ << "Node " << name << " has a scaling transform" << std::endl;
        if (made->pivot().has_scaling()) *errors_ << "Node " << name << " has a scaling pivot transform" << std::endl;
        if (logging) {
            *log_ << "Transform for " << name << ":" << std::endl << made->transform() << std::endl;
            *log_ << "Pivot:" << std::endl << made->pivot() << std::endl;
        }
        node_map_[node] = made;
        native_node_map_[node->GetMaxNode()->GetHandle()] = made;
        return true;
    };

    std::vector<PendingNode> pending{{top, top_parent, top_depth}};
    while (!pending.empty()) {
        const PendingNode next = pending.back();
        pending.pop_back();
        st::Node* made = nullptr;
        if (!extract_one(next.node, next.parent, next.depth, made)) return false;
        if (made)
            push_children(pending, next.node, [&](hostsdk::Node* child) { return PendingNode{child, made, next.depth + 1}; });
    }
    return true;
}

bool Meshwright::extract_node_objects(hostsdk::Node* top) {
    // False when the user cancelled.
    const auto extract_one = [&](hostsdk::Node* node) {
        const std::string name = node->GetName();
        exporter_->set_operation_text("Object for node " + name);
        set_progress_of_nodes();
        exporter_->pump_messages(true);
        if (host_->GetCancel()) return false;

        current_host_node_ = node;
        current_node_ = scene_node_for_igame_node(node);
        st::Object* object = nullptr;
        // Released however the extraction ends.
        struct Release {
            hostsdk::Node* node;
            ~Release() { node->ReleaseIGameObject(); }
        };
        {
            hostsdk::IGameObject* host_object = node->GetIGameObject();
            Release release{node};
            if (host_object)
                object = extract_object(host_object);
            else
                *warnings_ << "No object for node " << name << std::endl;
        }
        current_node_->set_object(object);
        ControllerExtraction(*this, scene_, *current_node_, {*log_, *warnings_, *errors_})
            .extract_controllers(node->GetIGameControl());
        return true;
    };

    std::vector<hostsdk::Node*> pending{top};
    while (!pending.empty()) {
        hostsdk::Node* node = pending.back();
        pending.pop_back();
        ++nodes_done_;
        if (!node_qualifies(node)) continue;
        if (!extract_one(node)) return false;
        push_children(pending, node, [](hostsdk::Node* child) { return child; });
    }
    return true;
}

st::Object* Meshwright::extract_object(hostsdk::IGameObject* object) {
    const std::string name = current_node_->name();
    switch (object->GetIGameType()) {
    case hostsdk::IGameObject::mesh_kind: return extract_mesh(object);
    case hostsdk::IGameObject::light: return extract_light(object);
    case hostsdk::IGameObject::camera: return extract_camera(object);
    case hostsdk::IGameObject::ik_chain:
        // The chain becomes controllers, not an object.
        ControllerExtraction(*this, scene_, *current_node_, {*log_, *warnings_, *errors_})
            .extract_ik_chain(*object, *current_host_node_);
        return nullptr;
    case hostsdk::IGameObject::helper:
    case hostsdk::IGameObject::bone_kind: return nullptr;
    default:
        *warnings_ << "Unknown object type for node " << name << ", object not extracted" << std::endl;
        return nullptr;
    }
}
