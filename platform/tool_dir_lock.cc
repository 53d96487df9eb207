#include "platform/tool_dir_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace gv::platform {

tErr DirectoryLock::Lock(const char* dir, u32 waitMs) {
  Unlock();
  if (dir == nullptr) return tErrParam;
  int fd;
  do {
    fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? tErrNotFound : tErrIO;
  // The holders are other runs of the tool, which keep the lock only for one
  // read and one whole-file write; a run that dies lets go with its
  // descriptors. flock has no time-out, so the wait looks again after pauses
  // that grow from 1 ms to 50 ms, until the deadline.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      ::close(fd);
      return tErrIO;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      ::close(fd);
      return tErrTimeout;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  fd_ = fd;
  return tErrNone;
}

void DirectoryLock::Unlock() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the only descriptor of this open file lets go of the lock
  fd_ = -1;
}

}  // namespace gv::platform
