/*
 * Destroying a RenderAtom reports it to the current ResourceNotifier, if there is one.
 */
#include "ostrelx/scene/render_atom.h"

#include "ostrelx/scene/resource_notifier.h"

namespace ost {

RenderAtom::~RenderAtom() {
    if (ResourceNotifier* notifier = ResourceNotifier::instance()) notifier->notify_atom_destroyed(this);
}

}  // namespace ost
