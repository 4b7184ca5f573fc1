/*
 * Keeps one current ResourceNotifier. The destructors of lights, geometry producers, index
 * producers and render atoms report to it, and each report goes to the listener if one is set and
 * is dropped otherwise.
 */
#include "ostrelx/scene/resource_notifier.h"

namespace ost {

namespace {
ResourceNotifier* current_notifier = nullptr;
}

// The notifier built last becomes current; its destructor clears it only while it is still that
// one.
ResourceNotifier::ResourceNotifier() { current_notifier = this; }

ResourceNotifier::~ResourceNotifier() {
    if (current_notifier == this) current_notifier = nullptr;
}

ResourceNotifier* ResourceNotifier::instance() { return current_notifier; }

void ResourceNotifier::notify_light_destroyed(Light* light) {
    if (listener != nullptr) listener->light_destroyed(light);
}

void ResourceNotifier::notify_geometry_producer_destroyed(GeometryProducer* producer) {
    if (listener != nullptr) listener->geometry_producer_destroyed(producer);
}

void ResourceNotifier::notify_index_producer_destroyed(IndexProducer* producer) {
    if (listener != nullptr) listener->index_producer_destroyed(producer);
}

void ResourceNotifier::notify_atom_destroyed(RenderAtom* atom) {
    if (listener != nullptr) listener->atom_destroyed(atom);
}

}  // namespace ost
