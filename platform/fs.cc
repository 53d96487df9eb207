#include "platform/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace gv::platform {

u32 MaxPathLength() { return PATH_MAX - 1; }

tErr OpenFile(const char* path, FileMode mode, int* fd) {
  // Opened without blocking so that a FIFO or a device cannot hold the open
  // (a FIFO waits for its other end); only a regular file is kept, and then
  // it is switched back to blocking I/O.
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case FileMode::kRead:
      flags |= O_RDONLY;
      break;
    case FileMode::kWrite:
      flags |= O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC;
      break;
    case FileMode::kAppend:
      flags |= O_RDWR | O_CREAT | O_DSYNC;
      break;
  }
  int f;
  do {
    f = ::open(path, flags, 0666);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return ErrnoToErr(errno, tErrIO);
  struct stat st;
  if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(f);
    return tErrParam;
  }
  const int status = ::fcntl(f, F_GETFL);
  if (status < 0 || ::fcntl(f, F_SETFL, status & ~O_NONBLOCK) != 0 ||
      (mode == FileMode::kAppend && ::lseek(f, 0, SEEK_END) < 0)) {
    ::close(f);
    return tErrIO;
  }
  *fd = f;
  return tErrNone;
}

void CloseFile(int fd) { ::close(fd); }

tErr ReadFile(int fd, void* buffer, u32 count, u32* got) {
  *got = 0;
  ssize_t n;
  do {
    n = ::read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return tErrRead;
  *got = static_cast<u32>(n);
  return tErrNone;
}

tErr WriteFile(int fd, const void* buffer, u32 count, u32* written) {
  const u8* p = static_cast<const u8*>(buffer);
  u32 done = 0;
  while (done < count) {
    ssize_t n = ::write(fd, p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *written = done;
      return tErrWrite;
    }
    done += static_cast<u32>(n);
  }
  *written = done;
  return tErrNone;
}

tErr SeekFile(int fd, s64 offset, int origin, u64* position) {
  int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
  if (r < 0) return tErrIO;
  if (position) *position = static_cast<u64>(r);
  return tErrNone;
}

tErr FileSize(int fd, u64* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return tErrIO;
  *size = static_cast<u64>(st.st_size);
  return tErrNone;
}

PathKind GetPathKind(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return PathKind::kMissing;
  return S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kOther;
}

tErr DeleteFile(const char* path) {
  if (::unlink(path) == 0) return tErrNone;
  int e = errno;
  if (e == ENOENT) return tErrNotFound;
  if (e == EACCES || e == EPERM) return tErrPermission;
  return tErrIO;
}

tErr MakeDirectory(const char* path) {
  if (::mkdir(path, 0777) == 0) return tErrNone;
  return ErrnoToErr(errno, tErrIO);
}

tErr RemoveDirectory(const char* path) {
  if (::rmdir(path) == 0) return tErrNone;
  return ErrnoToErr(errno, tErrIO);
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The names in an open directory, sorted bytewise ("." and ".." first), into
// *names. False when reading the directory failed part way.
bool ReadNames(DIR* d, std::vector<std::string>* names) {
  names->clear();
  for (;;) {
    errno = 0;  // readdir answers null both at the end and on failure
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    names->emplace_back(e->d_name);
  }
  if (errno != 0) return false;
  std::sort(names->begin(), names->end());
  return true;
}

// Deletes everything inside the directory open as `dir_fd` (taken over and
// closed here) without following symbolic links. Returns false when a
// non-directory entry could not be deleted; that ends the walk.
bool EmptyDirectory(int dir_fd) {
  DirPtr dir(::fdopendir(dir_fd));
  if (!dir) {
    ::close(dir_fd);
    return false;
  }
  std::vector<std::string> names;
  if (!ReadNames(dir.get(), &names)) return false;
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      // A subdirectory's own result does not stop this walk.
      int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) EmptyDirectory(sub);
      ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

tErr ListDirectory(const char* path, std::vector<DirEntry>* entries) {
  entries->clear();
  DirPtr dir(::opendir(path));
  if (!dir) return tErrParam;
  const int fd = ::dirfd(dir.get());
  std::vector<std::string> names;
  if (!ReadNames(dir.get(), &names)) return tErrParam;
  for (std::string& name : names) {
    DirEntry entry;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, 0) == 0 ||
        ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.size = static_cast<u64>(st.st_size);
      entry.is_directory = S_ISDIR(st.st_mode);
    }
    entry.name = std::move(name);
    entries->push_back(std::move(entry));
  }
  return tErrNone;
}

tErr DeleteTree(const char* path) {
  // A path of slashes only is the root directory (an empty setting joined
  // with "/" makes one): never emptied.
  std::string_view given(path);
  if (given.find_first_not_of('/') == std::string_view::npos) return tErrParam;
  // A trailing "/" would make the kernel follow a final symbolic link, so the
  // name is opened without it.
  std::string name(path);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // A last component "." or ".." names a directory through the one before
  // it, which is then followed even when it is a link; and neither can be
  // removed. Refused, as rm -r does.
  const size_t slash = name.rfind('/');
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  if (last == "." || last == "..") return tErrParam;
  int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return tErrParam;
  EmptyDirectory(fd);
  return ::rmdir(name.c_str()) == 0 ? tErrNone : tErrUnknown;
}

bool CurrentDirectory(std::string* out) {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return false;
  out->assign(cwd.get());
  return true;
}

bool ExecutablePath(std::string* out) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      *out = std::move(buffer);
      return true;
    }
    if (buffer.size() > (1u << 20)) return false;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace gv::platform
