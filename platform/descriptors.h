// How many more file descriptors the process may open, so that code which
// needs several at once (the ZeroMQ sockets of a sharing link) can refuse
// cleanly instead of failing half-way.
#ifndef GRIDVAULT_PLATFORM_DESCRIPTORS_H
#define GRIDVAULT_PLATFORM_DESCRIPTORS_H

#include "gridvault/gv_defs.h"

namespace gv::platform {

// The descriptors still free under the process's soft limit: the limit less
// the descriptors open now. 0 when even the count cannot be taken (it needs
// one descriptor itself). A snapshot: other threads may open or close
// descriptors at any time. Any thread.
u64 FreeDescriptors();

// The process's soft limit on open descriptors. Any thread.
u64 DescriptorLimit();

}  // namespace gv::platform

#endif
