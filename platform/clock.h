// The monotonic clock and sleeping, for the SDK's time functions.
#ifndef GRIDVAULT_PLATFORM_CLOCK_H
#define GRIDVAULT_PLATFORM_CLOCK_H

#include "gridvault/gv_defs.h"

namespace gv::platform {

// Milliseconds of the monotonic clock since an arbitrary start; never goes
// back. Callable from any thread.
u64 MonotonicMilliseconds();

// Sleeps at least `ms` milliseconds, resuming after signal interruptions.
// Callable from any thread.
void SleepMilliseconds(u32 ms);

}  // namespace gv::platform

#endif
