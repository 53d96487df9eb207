#include "platform/tool_run_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

namespace gv::platform {
namespace {

int openRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

tErr RunLock::TryLock(const std::string& path, std::string* cause) {
  Unlock();
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  int fd = openRetrying(path.c_str(), kFlags | O_CREAT, 0644);
  int e = errno;
  if (fd < 0 && e == EROFS) {
    // An existing lock file still locks; a missing one cannot be made, and
    // the read-only file system is the reason to give.
    fd = openRetrying(path.c_str(), kFlags, 0);
    if (fd < 0 && errno != ENOENT) e = errno;
  }
  if (fd < 0) {
    if (cause != nullptr) *cause = strerror(e);
    if (e == ENOENT || e == ENOTDIR) return tErrNotFound;
    if (e == EACCES || e == EPERM || e == EROFS) return tErrPermission;
    return tErrIO;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    e = errno;
    ::close(fd);
    if (cause != nullptr) *cause = strerror(e);
    return e == EWOULDBLOCK ? tErrBusy : tErrIO;
  }
  fd_ = fd;
  return tErrNone;
}

void RunLock::Unlock() {
  if (fd_ < 0) return;
  ::close(fd_);  // the only descriptor of this open file: the lock goes with it
  fd_ = -1;
}

}  // namespace gv::platform
