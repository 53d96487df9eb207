#include "platform/tool_dir_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace gv::platform {

tErr DirectoryLock::Lock(const char* dir) {
  Unlock();
  if (dir == nullptr) return tErrParam;
  int fd;
  do {
    fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? tErrNotFound : tErrIO;
  // The holders are other runs of the tool, which keep the lock only for one
  // read and one whole-file write; a run that dies lets go with its
  // descriptors, so the wait is short.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return tErrIO;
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
