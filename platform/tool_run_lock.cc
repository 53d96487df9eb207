#include "platform/tool_run_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>

namespace gv::platform {
namespace {

int openRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string& nameLockScope() {
  static std::string scope;
  return scope;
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

tErr NameLock::TryLock(const std::string& name, std::string* cause) {
  Unlock();
  const std::string full = nameLockScope() + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract: a leading NUL byte, then the name (not NUL-terminated).
  if (full.empty() || full.size() + 1 > sizeof address.sun_path) {
    if (cause != nullptr) *cause = "lock name too long";
    return tErrParam;
  }
  memcpy(address.sun_path + 1, full.data(), full.size());
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int e = errno;
    if (cause != nullptr) *cause = strerror(e);
    return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS ? tErrResource : tErrIO;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int e = errno;
    ::close(fd);
    if (cause != nullptr) *cause = strerror(e);
    return e == EADDRINUSE ? tErrBusy : tErrIO;
  }
  fd_ = fd;
  return tErrNone;
}

void NameLock::Unlock() {
  if (fd_ < 0) return;
  ::close(fd_);  // the name is free again once its only socket is closed
  fd_ = -1;
}

void SetNameLockScopeForTest(const std::string& scope) { nameLockScope() = scope; }

}  // namespace gv::platform
