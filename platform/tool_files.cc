#include "platform/tool_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>


namespace gv::platform {
namespace {

// Closes a descriptor when the scope ends.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The tErr of an errno value, as fs.h's ErrnoToErr maps it (that one lives
// inside the SDK library, out of the tool's reach).
tErr failWith(int err, tErr otherwise, std::string* cause) {
  if (cause != nullptr) *cause = ::strerror(err);
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return tErrNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return tErrPermission;
    case EEXIST:
      return tErrDuplicate;
    case ENOMEM:
      return tErrMemory;
    default:
      return otherwise;
  }
}

// A hidden name beside `leaf` that no other save picks.
std::string temporaryLeaf(const std::string& leaf) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp%016llx",
                static_cast<unsigned long long>(generator()));
  return "." + leaf + suffix;
}

bool writeAll(int fd, const void* data, size_t size, int* err) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      return false;
    }
    if (n == 0) {
      *err = ENOSPC;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

tErr ReplaceFileWhole(const std::string& path, const void* data, size_t size, std::string* cause) {
  if (path.empty() || (data == nullptr && size != 0)) {
    if (cause != nullptr) *cause = "invalid argument";
    return tErrParam;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);

  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return failWith(errno, tErrNotFound, cause);

  // An unnamed file never shows up in the directory until it is whole.
  std::string named;  // the hidden temporary's name, when one is in use
  Fd file(::openat(dirFd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    const int err = errno;
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL && err != ENOENT)
      return failWith(err, tErrNotFound, cause);
    named = temporaryLeaf(leaf);
    file.reset(::openat(dirFd.get(), named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.get() < 0) return failWith(errno, tErrNotFound, cause);
  }
  auto dropNamed = [&] {
    if (!named.empty()) ::unlinkat(dirFd.get(), named.c_str(), 0);
  };

  int err = 0;
  if (writeAll(file.get(), data, size, &err) && ::fsync(file.get()) != 0) err = errno;
  if (err != 0) {
    dropNamed();
    return failWith(err, tErrWrite, cause);
  }

  if (named.empty()) {
    // Give the whole file its name: directly when the target is new, else
    // under a hidden name first and then over the old file in one rename.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", file.get());
    auto linkAs = [&](const std::string& name) {
      if (::linkat(AT_FDCWD, proc, dirFd.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
      const int e = errno;
      if (e != ENOENT) return e;
      // Without /proc: link the descriptor itself.
      return ::linkat(file.get(), "", dirFd.get(), name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
    };
    err = linkAs(leaf);
    if (err == 0) {
      if (::fsync(dirFd.get()) != 0) return failWith(errno, tErrWrite, cause);
      return tErrNone;
    }
    if (err != EEXIST) return failWith(err, tErrWrite, cause);
    named = temporaryLeaf(leaf);
    err = linkAs(named);
    if (err != 0) return failWith(err, tErrWrite, cause);
  }
  if (::renameat(dirFd.get(), named.c_str(), dirFd.get(), leaf.c_str()) != 0) {
    err = errno;
    dropNamed();
    return failWith(err, tErrWrite, cause);
  }
  if (::fsync(dirFd.get()) != 0) return failWith(errno, tErrWrite, cause);
  return tErrNone;
}

tErr MakeDirectoryTree(const std::string& path, std::string* cause) {
  if (path.empty()) {
    if (cause != nullptr) *cause = "empty path";
    return tErrParam;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return tErrNone;
    return failWith(ENOTDIR, tErrIO, cause);
  }
  const size_t slash = path.find_last_not_of('/') == std::string::npos
                           ? std::string::npos
                           : path.rfind('/', path.find_last_not_of('/'));
  if (slash != std::string::npos && slash > 0) {
    tErr rc = MakeDirectoryTree(path.substr(0, slash), cause);
    if (rc != tErrNone) return rc;
  }
  if (::mkdir(path.c_str(), 0755) == 0) return tErrNone;
  const int err = errno;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return tErrNone;
  return failWith(err, tErrIO, cause);
}

}  // namespace gv::platform
