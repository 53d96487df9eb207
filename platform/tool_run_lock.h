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

// An exclusive lock on a name that every process of the system sees (within
// its network namespace), whatever files it works on: an abstract unix
// socket bound to the name. Nothing is left on disk, and a run that dies
// lets go with its descriptors. Not copyable; one thread per object.
class NameLock final {
 public:
  NameLock() = default;
  ~NameLock() { Unlock(); }
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

  // Takes the lock of `name` (at most 100 bytes) without waiting. tErrNone
  // when held; tErrBusy when another holder has it; tErrParam for a name
  // too long; tErrResource or tErrIO when no socket can be had, with *cause
  // (when not null) the system's text of the reason.
  tErr TryLock(const std::string& name, std::string* cause);
  void Unlock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// For tests that run side by side in one network namespace: `scope` is put
// in front of every later NameLock name ("" for none). Not for concurrent
// use with TryLock.
void SetNameLockScopeForTest(const std::string& scope);

}  // namespace gv::platform

#endif
