// What the SDK's ZeroMQ users share: czmq set up without its signal handler,
// names for in-process socket pairs, and passing on an interrupt czmq caught.
#ifndef GRIDVAULT_COMMON_ZMQ_SUPPORT_H
#define GRIDVAULT_COMMON_ZMQ_SUPPORT_H

#include <czmq.h>

#include <string>

#include "gridvault/gv_defs.h"

namespace gv {

// Switches czmq's own SIGINT/SIGTERM handler off (so signals reach the
// program) before czmq first starts. Call before making any czmq socket or
// actor; cheap after the first call. Any thread.
void ZmqSetUp();

// A new "inproc://" endpoint name, unique within the process. Any thread.
std::string UniqueInprocEndpoint(const char* what);

// Binds `a` and connects `b` over a new in-process endpoint; false when
// either step fails. Both must be sockets of the caller's thread.
bool JoinPair(zsock_t* a, zsock_t* b, const char* what);

// Milliseconds of a monotonic clock.
u64 MonotonicMs();

}  // namespace gv

// When czmq's interrupt flag is set, raises SIGINT in this process, once per
// process, so that the program's own handling sees the interrupt czmq caught.
// Called by every sharing task after each wait. Any thread.
void raiseConsoleInterrupt(void);

#endif
