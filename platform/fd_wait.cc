#include "platform/fd_wait.h"

#include <errno.h>
#include <poll.h>

#include "platform/clock.h"

namespace gv::platform {

tErr WaitForFd(int fd, short events, u32 timeout_ms) {
  const u64 deadline = MonotonicMilliseconds() + timeout_ms;
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, MillisecondsUntil(deadline));
    if (ready > 0) return tErrNone;
    if (ready == 0) return tErrNotReady;
    if (errno != EINTR) return tErrIO;
  }
}

}  // namespace gv::platform
