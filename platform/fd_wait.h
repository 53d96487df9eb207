// Waiting on one file descriptor with a time-out, for the Linux layer's
// descriptor-based transports.
#ifndef GRIDVAULT_PLATFORM_FD_WAIT_H
#define GRIDVAULT_PLATFORM_FD_WAIT_H

#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"

namespace gv::platform {

// poll()s `fd` for `events` (POLLIN, POLLOUT...) for at most `timeout_ms`,
// restarted after signals with the time that is left. Returns tErrNone when
// ready (also on an error or hang-up, which the next read or write then
// reports), tErrNotReady on time-out, tErrIO when poll() itself fails.
// Callable from any thread.
tErr WaitForFd(int fd, short events, u32 timeout_ms);

}  // namespace gv::platform

#endif
