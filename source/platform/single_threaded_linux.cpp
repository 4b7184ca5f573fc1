#include "ostrelx/platform/single_threaded.h"

#include <sys/single_threaded.h>

namespace ost::sys {

// The C library clears its flag before it creates the first other thread.
bool process_is_single_threaded() { return __libc_single_threaded != 0; }

}  // namespace ost::sys
