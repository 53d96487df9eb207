// An exclusive advisory lock on a directory, for the tool's store: runs that
// change a file in one directory take turns. Kept apart from the SDK because
// the tool reaches the SDK only through its exported interface. errno never
// leaves this file.
#ifndef GRIDVAULT_PLATFORM_TOOL_DIR_LOCK_H
#define GRIDVAULT_PLATFORM_TOOL_DIR_LOCK_H

#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"

namespace gv::platform {

// flock on the directory itself, held from a successful Lock until Unlock or
// destruction. Every process (and every object) that locks the same
// directory waits for the holder, for a bounded time; a process that ends
// lets go of its locks.
// Not copyable; one thread per object.
class DirectoryLock final {
 public:
  DirectoryLock() = default;
  ~DirectoryLock() { Unlock(); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // How long Lock waits for another holder by default.
  static constexpr u32 kDefaultWaitMs = 5000;

  // Waits at most `waitMs` milliseconds until this object holds the lock on
  // `dir` (letting go of any lock it held before). tErrNone; tErrTimeout when
  // another holder kept it all that time; tErrNotFound when `dir` is no
  // directory; tErrIO when it cannot be opened or locked.
  tErr Lock(const char* dir, u32 waitMs = kDefaultWaitMs);
  // Lets go of the lock; does nothing when none is held.
  void Unlock();

 private:
  int fd_ = -1;
};

}  // namespace gv::platform

#endif
