// File operations of the tool's local store that must survive interruption
// and say why they failed: whole-file replacement and directory creation.
// Failures come back as a tErr plus the system's own text of the cause
// ("No space left on device", "Read-only file system"); errno stays here.
// Callable from any thread.
#ifndef GRIDVAULT_PLATFORM_TOOL_FILES_H
#define GRIDVAULT_PLATFORM_TOOL_FILES_H

#include <cstddef>
#include <string>

#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"

namespace gv::platform {

// Replaces the file `path` with `size` bytes of `data`, whole or not at all.
// The bytes go to an unnamed file in the target's directory (O_TMPFILE), are
// flushed to the disk, and the file is then given its name (or renamed over
// the old file); the directory is flushed after. An interruption at any point
// leaves the old file or the new one and no partial file under any name. On a
// file system without unnamed files a hidden temporary beside the target is
// used and removed on failure. Returns tErrNone; tErrNotFound when the file
// cannot be created, tErrPermission when access is denied or the file system
// is read-only, tErrWrite when writing, flushing or naming fails; then
// *cause (when not null) holds the system's text of the reason.
tErr ReplaceFileWhole(const std::string& path, const void* data, size_t size, std::string* cause);

// ReplaceFileWhole for a file that arrives in pieces: open(), write() each
// piece, then commit() gives it its name. Until commit() succeeds the file has
// no name (or a hidden temporary one on a file system without unnamed files),
// and destroying the writer without a commit leaves nothing behind. Each call
// returns as ReplaceFileWhole does, with *cause (when not null) saying why it
// failed. One thread at a time.
class WholeFileWriter {
 public:
  WholeFileWriter();
  ~WholeFileWriter();
  WholeFileWriter(const WholeFileWriter&) = delete;
  WholeFileWriter& operator=(const WholeFileWriter&) = delete;

  tErr open(const std::string& path, std::string* cause);
  tErr write(const void* data, size_t size, std::string* cause);
  // After the file got its name, the hidden copies of the same name that
  // interrupted saves left behind (last changed before this writer's open)
  // are removed.
  tErr commit(std::string* cause);

 private:
  void discard();
  void removeOlderCopies();

  std::string leaf_;   // the target's name in its directory
  std::string named_;  // the hidden temporary's name, when one is in use
  int dirFd_ = -1;
  int fd_ = -1;
  u64 written_ = 0;  // bytes written
  u64 started_ = 0;  // bytes whose disk write has been started
  u64 openedNs_ = 0; // wall-clock time of open(), in nanoseconds
};

// Removes from the directory `dir` the hidden temporaries that a save
// interrupted on a file system without unnamed files (or an older version of
// the tool) left behind: names of the form ".NAME.tmp" + 16 hexadecimal
// digits, regular files last changed at least `olderThanSeconds` ago (younger
// ones may belong to a save still running). Returns how many were removed.
int RemoveStaleTemporaries(const std::string& dir, long olderThanSeconds);

// Makes `path` a directory, creating missing parents (mode 0755 less the
// umask). tErrNone when it is one afterwards; tErrParam for an empty path;
// tErrNotFound ("Not a directory") when a part of it is no directory;
// tErrPermission when access is denied or the file system is read-only; else
// tErrIO. On failure *cause (when not null) holds the system's text.
tErr MakeDirectoryTree(const std::string& path, std::string* cause);

// Why the serial port `path` cannot be used, in the system's words ("No
// such file or directory", "Permission denied", "not a terminal"), or "" when
// it opens as a terminal. Opens and closes it (non-blocking, no controlling
// terminal); for a port that a serial open already refused.
std::string SerialPortProblem(const std::string& path);

// Whether `path` names something that can be reached (stat succeeds); a
// directory is required when `directory`. tErrNone when it does; else
// tErrNotFound ("No such file or directory", "Not a directory"),
// tErrPermission or tErrIO, with *cause (when not null) the system's text.
tErr CheckPath(const std::string& path, bool directory, std::string* cause);

}  // namespace gv::platform

#endif
