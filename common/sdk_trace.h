// The SDK's own debug trace: lines printed to standard output when the trace
// is switched on and the line's mask bit is set. Off by default.
#ifndef GRIDVAULT_COMMON_SDK_TRACE_H
#define GRIDVAULT_COMMON_SDK_TRACE_H

#include "gridvault/gv_defs.h"

namespace gv {

// Switches the trace on or off and sets its mask. Any thread.
void SetSdkTrace(bool enabled, u32 mask);

// True when the trace is on and `bit` is set in its mask. Any thread.
bool SdkTraceOn(u32 bit);

// The mask while the trace is on, 0 while it is off. Any thread.
u32 SdkTraceMask();

// Prints one printf-style line when SdkTraceOn(bit). Any thread.
void SdkTrace(u32 bit, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace gv

#endif
