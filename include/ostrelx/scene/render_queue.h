#pragma once

// Where renderable objects hand their atoms to the renderer. The queue is the
// renderer's; the scene model only asks whether it sorts and submits atoms to it.
namespace ost {

class RenderAtom;

class RenderQueue {
public:
    virtual ~RenderQueue() = default;
    // True when the queue ignores depths, so objects need not compute them.
    virtual bool unsorted() const = 0;
    // The atom stays the object's; the queue reads it until the frame is drawn.
    virtual void submit(RenderAtom* atom) = 0;
};

}  // namespace ost
