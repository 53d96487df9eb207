// The monotonic clock and sleeping, for the SDK's time functions.
#ifndef GRIDVAULT_PLATFORM_CLOCK_H
#define GRIDVAULT_PLATFORM_CLOCK_H

#include "gridvault/gv_defs.h"

namespace gv::platform {

// Milliseconds of the monotonic clock since an arbitrary start; never goes
// back. Callable from any thread.
u64 MonotonicMilliseconds();

// Milliseconds from now until `deadline` (a MonotonicMilliseconds value): 0
// once it has passed, at most INT_MAX, so it always serves as a poll() time.
// Callable from any thread.
int MillisecondsUntil(u64 deadline);

// Sleeps at least `ms` milliseconds, resuming after signal interruptions.
// Callable from any thread.
void SleepMilliseconds(u32 ms);

}  // namespace gv::platform

#endif
