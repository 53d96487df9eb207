#include "gridvault/tTime.h"

#include "platform/clock.h"

u32 tTime_GetMSTicks(void) {
  // The low 32 bits of the monotonic milliseconds: wraps every ~49.7 days.
  return static_cast<u32>(gv::platform::MonotonicMilliseconds());
}

tErr tTime_MSSleep(u32 ms) {
  gv::platform::SleepMilliseconds(ms);
  return tErrNone;
}
