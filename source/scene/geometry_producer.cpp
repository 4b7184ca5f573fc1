#include "ostrelx/scene/geometry_producer.h"

#include "ostrelx/scene/resource_notifier.h"

namespace ost {

namespace {
// Producers made so far in the process; each takes the count as its instance id.
std::uint32_t producers_made = 0;
}  // namespace

std::uint32_t next_geometry_producer_instance_id() { return producers_made; }

GeometryProducer::GeometryProducer() : instance_id(producers_made++) {}

GeometryProducer::~GeometryProducer() {
    if (ResourceNotifier* notifier = ResourceNotifier::instance()) notifier->notify_geometry_producer_destroyed(this);
}

void GeometryProducer::set_geometry(Geometry*) {
    throw ErrorWithCStack("[GeometryProducer] Cant set geometry to this type of GeometryProducer.");
}

void GeometryProducer::set_topology(Topology*) {
    throw ErrorWithCStack("[GeometryProducer] Cant set topology to this type of GeometryProducer.");
}

}  // namespace ost
