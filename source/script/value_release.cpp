#include "value_release.h"

#include <utility>

namespace ost::script {
namespace {

// Values waiting to be released, in the batches their holders handed over.
struct PendingReleases {
    std::vector<std::vector<ScriptValue>> batches;
    bool working = false;
};

// The script value system runs on one thread; the list is never destroyed, so
// values released during static destruction still find it.
PendingReleases& pending_releases() {
    static PendingReleases& pending = *new PendingReleases;
    return pending;
}

void work_through(PendingReleases& pending) {
    pending.working = true;
    struct Finished {
        PendingReleases& pending;
        ~Finished() { pending.working = false; }
    } finished{pending};
    while (!pending.batches.empty()) {
        std::vector<ScriptValue>& batch = pending.batches.back();
        ScriptValue value = std::move(batch.back());
        batch.pop_back();
        // An emptied batch goes before the value is released, so a chain leaves no
        // trail of empty batches behind it.
        if (batch.empty()) pending.batches.pop_back();
        // `value` is released here; what that frees lands on the list.
    }
}

}  // namespace

void release_values(std::vector<ScriptValue> values) {
    if (values.empty()) return;
    PendingReleases& pending = pending_releases();
    pending.batches.push_back(std::move(values));
    if (!pending.working) work_through(pending);
}

void release_value(ScriptValue& value) {
    if (!value.type().counts_references()) {
        value = ScriptValue();
        return;
    }
    std::vector<ScriptValue> batch;
    batch.push_back(std::move(value));
    release_values(std::move(batch));
}

}  // namespace ost::script
