#include "ostrelx/platform/single_threaded.h"

#include <sys/single_threaded.h>

namespace ost::sys {

// The C library clears its flag before it creates the first other thread.
constinit const char* const single_threaded_flag = &__libc_single_threaded;

}  // namespace ost::sys
