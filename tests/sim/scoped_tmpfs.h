// A small tmpfs mounted for one test, to give code a full disk or a
// read-only file system for real (the tests run as root).
#ifndef GRIDVAULT_TESTS_SIM_SCOPED_TMPFS_H
#define GRIDVAULT_TESTS_SIM_SCOPED_TMPFS_H

#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

namespace gvsim {

// Mounts a tmpfs of `bytes` bytes on the directory `path` (made when
// missing). The destructor unmounts it (lazily, so a file still open does
// not keep it). ok() is false when the mount failed (no privilege).
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& path, size_t bytes) : path_(path) {
    ::mkdir(path.c_str(), 0755);
    const std::string options = "size=" + std::to_string(bytes);
    ok_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  // Makes the file system read-only; returns false when that failed.
  bool makeReadOnly() {
    return ok_ && ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

}  // namespace gvsim

#endif
