/* Millisecond time of the SDK. */
#ifndef GRIDVAULT_TTIME_H
#define GRIDVAULT_TTIME_H

#include "gv_defs.h"
#include "tErr.h"

GV_BEGIN_DECLS

/* Returns a free-running millisecond count from the monotonic clock, wrapping
   at 2^32. Compare two ticks by unsigned difference (later - earlier), never by
   `<`. Callable from any thread. */
GV_API u32 tTime_GetMSTicks(void);

/* Sleeps `ms` milliseconds (0 returns at once) and returns tErrNone. Callable
   from any thread. */
GV_API tErr tTime_MSSleep(u32 ms);

GV_END_DECLS

#endif
