#include "controller_extraction.h"
#include "exporter_plugin.h"
#include "meshwright.h"

bool Meshwright::extract_node(hostsdk::Node* node, st::Node* parent, int depth) {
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

    if (node_names_.contains(name)) *errors_ << "Node name collision for " << name << std::endl;
    node_names_.insert(name);
    *log_ << indent(depth) << name << std::endl;

    auto* scene_node = new st::Node(name, node_transform(node), node_pivot(node), parent, nullptr);
    scene_.add_node(scene_node);
    if (scene_node->transform().has_scaling()) *errors_ << "Node " << name << " has a scaling transform" << std::endl;
    if (scene_node->pivot().has_scaling()) *errors_ << "Node " << name << " has a scaling pivot transform" << std::endl;
    *log_ << "Transform for " << name << ":" << std::endl << scene_node->transform() << std::endl;
    *log_ << "Pivot:" << std::endl << scene_node->pivot() << std::endl;
    node_map_[node] = scene_node;
    native_node_map_[node->GetMaxNode()->GetHandle()] = scene_node;

    const int children = node->GetChildCount();
    for (int i = 0; i < children; ++i)
        if (!extract_node(node->GetNodeChild(i), scene_node, depth + 1)) return false;
    return true;
}

bool Meshwright::extract_node_objects(hostsdk::Node* node) {
    ++nodes_done_;
    if (!node_qualifies(node)) return true;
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

    for (int i = 0; i < node->GetChildCount(); ++i)
        if (!extract_node_objects(node->GetNodeChild(i))) return false;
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
