#pragma once

// The process-wide holder of the renderer's resource listener. Objects that a
// renderer may hold (geometry producers, index producers, lights, render atoms) tell
// it when they die. Without a notifier, or without a listener, nothing happens: the
// exporter makes a notifier without a listener.
namespace ost {

class GeometryProducer;
class IndexProducer;
class Light;
class RenderAtom;

class ResourceListener {
public:
    virtual ~ResourceListener() = default;
    virtual void atom_destroyed(RenderAtom* atom) = 0;
    virtual void index_producer_destroyed(IndexProducer* producer) = 0;
    virtual void geometry_producer_destroyed(GeometryProducer* producer) = 0;
    virtual void light_destroyed(Light* light) = 0;
};

class ResourceNotifier {
public:
    // Makes this notifier the process-wide one, with no listener.
    ResourceNotifier();
    // The process-wide one stops being reachable with it.
    ~ResourceNotifier();
    ResourceNotifier(const ResourceNotifier&) = delete;
    ResourceNotifier& operator=(const ResourceNotifier&) = delete;

    // The process-wide notifier, or null when none exists.
    static ResourceNotifier* instance();

    void notify_light_destroyed(Light* light);
    void notify_geometry_producer_destroyed(GeometryProducer* producer);
    void notify_index_producer_destroyed(IndexProducer* producer);
    void notify_atom_destroyed(RenderAtom* atom);

    // Not owned.
    ResourceListener* listener = nullptr;
};

}  // namespace ost
