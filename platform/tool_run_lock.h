// An exclusive lock that one run of the tool holds on one thing (a device)
// for as long as it works on it, taken at once or not at all. It is an
// advisory lock on a file, so a run that dies lets go with its descriptors.
// errno never leaves this file.
#ifndef GRIDVAULT_PLATFORM_TOOL_RUN_LOCK_H
#define GRIDVAULT_PLATFORM_TOOL_RUN_LOCK_H

#include <string>

#include "gridvault/tErr.h"

namespace gv::platform {

// Not copyable; one thread per object.
class RunLock final {
 public:
  RunLock() = default;
  ~RunLock() { Unlock(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock of the file `path` (created empty when missing; an
  // existing one is opened read-only, so a read-only file system still
  // works) without waiting. tErrNone when held; tErrBusy when another
  // holder has it; tErrNotFound, tErrPermission or tErrIO when the file
  // cannot be opened or locked, with *cause (when not null) the system's
  // text of the reason.
  tErr TryLock(const std::string& path, std::string* cause);
  // Lets go of the lock; does nothing when none is held.
  void Unlock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace gv::platform

#endif
