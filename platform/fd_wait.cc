#include "platform/fd_wait.h"

#include <errno.h>
#include <poll.h>

#include <chrono>

namespace gv::platform {

tErr WaitForFd(int fd, short events, u32 timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready > 0) return tErrNone;
    if (ready == 0) return tErrNotReady;
    if (errno != EINTR) return tErrIO;
  }
}

}  // namespace gv::platform
