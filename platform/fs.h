// Files, directories and paths of the Linux layer. errno never leaves this
// layer: ErrnoToErr (errno_err.h) is the one place where it becomes a tErr,
// and every other function here answers with a tErr (or a plain bool) of its
// own.
#ifndef GRIDVAULT_PLATFORM_FS_H
#define GRIDVAULT_PLATFORM_FS_H

#include <string>
#include <vector>

#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"
#include "platform/errno_err.h"

namespace gv::platform {

// The longest path, in characters, that the platform accepts.
u32 MaxPathLength();

// How a file is opened (the modes of tFile_Open).
enum class FileMode { kRead, kWrite, kAppend };

// Opens the regular file `path` close-on-exec: kRead an existing file
// read-only; kWrite created or truncated, write-only, synchronous data
// writes; kAppend opened or created, read-write, synchronous data writes,
// positioned at the end. The open never blocks: anything that is not a
// regular file (a directory, a FIFO, a device) is refused with tErrParam. The
// descriptor returned does blocking I/O. tErrNone with *fd set; else
// ErrnoToErr(..., tErrIO).
tErr OpenFile(const char* path, FileMode mode, int* fd);

// Closes a descriptor from OpenFile.
void CloseFile(int fd);

// One read of up to `count` bytes (retried after a signal). tErrNone with
// *got (0 at the end of the file); tErrRead on failure.
tErr ReadFile(int fd, void* buffer, u32 count, u32* got);

// Writes all `count` bytes, continuing short writes. *written gets the bytes
// written even on failure. tErrNone, or tErrWrite when a write fails or
// makes no progress (a full disk included).
tErr WriteFile(int fd, const void* buffer, u32 count, u32* written);

// Moves the position to `offset` from `origin` (0 start, 1 current, 2 end) and
// stores the new position in *position when not null; tErrIO on failure.
tErr SeekFile(int fd, s64 offset, int origin, u64* position);

// The file's size; tErrIO on failure.
tErr FileSize(int fd, u64* size);

// What a path names, following symbolic links.
enum class PathKind { kMissing, kDirectory, kOther };
PathKind GetPathKind(const char* path);

// Deletes the non-directory `path`: tErrNone, tErrNotFound, tErrPermission,
// else tErrIO.
tErr DeleteFile(const char* path);

// Makes one directory (mode 0777 less the umask): tErrNone, tErrDuplicate when
// the name exists (whatever it is), else ErrnoToErr(..., tErrIO).
tErr MakeDirectory(const char* path);

// Removes the empty directory `path`; tErrIO (or ErrnoToErr's code) on failure.
tErr RemoveDirectory(const char* path);

// One entry of a listing: its name, size and whether it is a directory
// (symbolic links followed; a dangling link is reported as itself).
struct DirEntry {
  std::string name;
  u64 size = 0;
  bool is_directory = false;
};

// The entries of the directory `path`, "." and ".." included, sorted by name
// bytewise. tErrNone, or tErrParam when the directory cannot be listed.
tErr ListDirectory(const char* path, std::vector<DirEntry>* entries);

// Removes the directory `path` and everything below it without following any
// symbolic link (a link is removed as an entry; `path` itself must not be
// one). Subdirectories are emptied and removed as far as they go; a file that
// cannot be deleted ends the walk. tErrParam when `path` cannot be opened for
// listing or its last component is "." or "..", tErrUnknown when `path`
// cannot be removed at the end, else tErrNone.
tErr DeleteTree(const char* path);

// The current working directory; false when it cannot be read.
bool CurrentDirectory(std::string* out);

// The full path of the running program's file; false when it cannot be had.
bool ExecutablePath(std::string* out);

// The user's home directory: HOMEDRIVE followed by HOMEPATH when both are set
// (joined by the caller), else HOME, else the password database entry of the
// real user. Returns false when none is known. `drive` is empty unless the
// HOMEDRIVE/HOMEPATH pair was used. Callable from any thread.
bool HomeDirectory(std::string* drive, std::string* path);

}  // namespace gv::platform

#endif
