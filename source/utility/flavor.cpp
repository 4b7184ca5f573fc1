/*
 * Holds the process-wide program flavour, bundler until set; relaxed ordering means a change
 * orders no other memory.
 */
#include "ostrelx/utility/flavor.h"

#include <atomic>

namespace ost {
namespace {
std::atomic<Flavor> program_flavor{Flavor::bundler};
}

Flavor current_flavor() { return program_flavor.load(std::memory_order_relaxed); }
void set_flavor(Flavor flavor) { program_flavor.store(flavor, std::memory_order_relaxed); }

}  // namespace ost
