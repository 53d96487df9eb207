/*
 * Writes a file so that it appears complete or not at all, and reports the system's text for any
 * failure in the tool's other file checks. WholeFileWriter holds descriptors of the target's
 * directory and of the new file. open makes an unnamed O_TMPFILE file, or a hidden randomly named
 * one when the file system lacks those. write appends and starts disk writes per megabyte. commit
 * flushes, names the file by link or rename, flushes the directory and sweeps older hidden copies.
 * discard unlinks any hidden name and closes both descriptors; failing steps call it or leave it
 * to the destructor.
 */
#include "platform/tool_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "platform/errno_err.h"

namespace gv::platform {
namespace {

// The tErr of an errno value; `cause` (when not null) receives its text.
tErr failWith(int err, tErr otherwise, std::string* cause) {
  if (cause != nullptr) *cause = ::strerror(err);
  return ErrnoToErr(err, otherwise);
}

// A hidden name beside `leaf` that no other save picks.
std::string temporaryLeaf(const std::string& leaf) {
  // Seeded once per thread from random_device; a clash with an existing name makes the create or
  // link fail rather than overwrite it.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp%016llx",
                static_cast<unsigned long long>(generator()));
  // For leaf "cfg" this gives ".cfg.tmp" and 16 lowercase hex digits, the shape isTemporaryName
  // accepts.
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
    // A zero-byte write is reported as ENOSPC so the loop cannot spin.
    if (n == 0) {
      *err = ENOSPC;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// True for the names temporaryLeaf makes: "." NAME ".tmp" and 16 hex digits.
bool isTemporaryName(const char* name) {
  const size_t n = ::strlen(name);
  constexpr size_t kSuffix = 4 + 16;  // ".tmp" + digits
  // At least 22 characters: the dot, one name character, ".tmp" and 16 digits, which the loop
  // below checks.
  if (n < 1 + 1 + kSuffix || name[0] != '.') return false;
  if (::strncmp(name + n - kSuffix, ".tmp", 4) != 0) return false;
  for (size_t i = n - 16; i < n; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  return true;
}

}  // namespace

WholeFileWriter::WholeFileWriter() = default;

void WholeFileWriter::removeOlderCopies() {
  if (dirFd_ < 0) return;
  const int dfd = ::openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  const std::string prefix = "." + leaf_ + ".tmp";
  while (struct dirent* entry = ::readdir(d)) {
    const char* name = entry->d_name;
    // Prefix plus exact length keeps only this leaf's temporaries; a longer name that merely
    // starts the same way is left alone.
    if (::strncmp(name, prefix.c_str(), prefix.size()) != 0 ||
        ::strlen(name) != prefix.size() + 16 || !isTemporaryName(name)) {
      continue;
    }
    struct stat st;
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const u64 changed = static_cast<u64>(st.st_mtim.tv_sec) * 1000000000u +
                        static_cast<u64>(st.st_mtim.tv_nsec);
    // Only copies last changed before this writer's open go, since a newer one may belong to a
    // save still running.
    if (changed < openedNs_) ::unlinkat(dfd, name, 0);
  }
  ::closedir(d);
}

WholeFileWriter::~WholeFileWriter() { discard(); }

void WholeFileWriter::discard() {
  // Unlinked while dirFd_ is still open, since the name is relative to it.
  if (!named_.empty() && dirFd_ >= 0) ::unlinkat(dirFd_, named_.c_str(), 0);
  named_.clear();
  if (fd_ >= 0) ::close(fd_);
  if (dirFd_ >= 0) ::close(dirFd_);
  fd_ = -1;
  dirFd_ = -1;
}

tErr WholeFileWriter::open(const std::string& path, std::string* cause) {
  discard();
  written_ = 0;
  started_ = 0;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  openedNs_ = static_cast<u64>(now.tv_sec) * 1000000000u + static_cast<u64>(now.tv_nsec);
  if (path.empty()) {
    if (cause != nullptr) *cause = "invalid argument";
    return tErrParam;
  }
  const size_t slash = path.rfind('/');
  // For "data/a.bin" the directory is "data" and the leaf "a.bin"; "/a.bin" gives "/"; a bare
  // "a.bin" uses ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  leaf_ = slash == std::string::npos ? path : path.substr(slash + 1);

  dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) return failWith(errno, tErrNotFound, cause);
  // An unnamed file never shows up in the directory until it is whole.
  fd_ = ::openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    const int err = errno;
    // These errors mean the file system has no unnamed files, so a hidden temporary is tried; any
    // other error fails open.
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL && err != ENOENT) {
      discard();
      return failWith(err, tErrNotFound, cause);
    }
    named_ = temporaryLeaf(leaf_);
    fd_ = ::openat(dirFd_, named_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      const int e = errno;
      named_.clear();
      discard();
      return failWith(e, tErrNotFound, cause);
    }
  }
  return tErrNone;
}

tErr WholeFileWriter::write(const void* data, size_t size, std::string* cause) {
  if (fd_ < 0 || (data == nullptr && size != 0)) {
    if (cause != nullptr) *cause = "no file open";
    return tErrParam;
  }
  int err = 0;
  if (!writeAll(fd_, data, size, &err)) return failWith(err, tErrWrite, cause);
  written_ += size;
  // Start the disk write of each full megabyte now, so the flush at commit
  // has little left to wait for (the file arrives over the network far more
  // slowly than the disk takes it). Only a hint: errors surface at commit.
  constexpr u64 kFlushStep = 1u << 20;
  // For written_ 2.5 MiB and started_ 0, upTo is 2 MiB: bytes [0, 2 MiB) are started and started_
  // moves there, leaving the rest for later.
  if (written_ - started_ >= kFlushStep) {
    const u64 upTo = written_ / kFlushStep * kFlushStep;
    ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(upTo - started_),
                      SYNC_FILE_RANGE_WRITE);
    started_ = upTo;
  }
  return tErrNone;
}

tErr WholeFileWriter::commit(std::string* cause) {
  if (fd_ < 0) {
    if (cause != nullptr) *cause = "no file open";
    return tErrParam;
  }
  // The data is on disk before any name points at it, so a crash cannot expose a partial file.
  if (::fsync(fd_) != 0) {
    const int err = errno;
    discard();
    return failWith(err, tErrWrite, cause);
  }
  int err = 0;
  // Empty named_ means an unnamed file; the fallback file already has its hidden name and goes
  // straight to the rename.
  if (named_.empty()) {
    // Give the whole file its name: directly when the target is new, else
    // under a hidden name first and then over the old file in one rename.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    auto linkAs = [&](const std::string& name) {
      if (::linkat(AT_FDCWD, proc, dirFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
      const int e = errno;
      if (e != ENOENT) return e;
      // Without /proc: link the descriptor itself.
      return ::linkat(fd_, "", dirFd_, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
    };
    // linkat never replaces an existing name: success means the target was new.
    err = linkAs(leaf_);
    if (err == 0) {
      // The directory flush keeps the new name across a crash; its error is reported only after
      // cleanup.
      const int synced = ::fsync(dirFd_) == 0 ? 0 : errno;
      removeOlderCopies();
      discard();
      return synced == 0 ? tErrNone : failWith(synced, tErrWrite, cause);
    }
    if (err != EEXIST) {
      discard();
      return failWith(err, tErrWrite, cause);
    }
    const std::string hidden = temporaryLeaf(leaf_);
    err = linkAs(hidden);
    if (err != 0) {
      discard();
      return failWith(err, tErrWrite, cause);
    }
    // Recorded so that a failing rename's discard unlinks the hidden name.
    named_ = hidden;
  }
  if (::renameat(dirFd_, named_.c_str(), dirFd_, leaf_.c_str()) != 0) {
    err = errno;
    discard();  // removes the hidden name
    return failWith(err, tErrWrite, cause);
  }
  // After the rename the hidden name is gone; clearing it keeps discard from unlinking it.
  named_.clear();
  const int synced = ::fsync(dirFd_) == 0 ? 0 : errno;
  removeOlderCopies();
  discard();
  return synced == 0 ? tErrNone : failWith(synced, tErrWrite, cause);
}

tErr ReplaceFileWhole(const std::string& path, const void* data, size_t size, std::string* cause) {
  if (data == nullptr && size != 0) {
    if (cause != nullptr) *cause = "invalid argument";
    return tErrParam;
  }
  // Each step runs only when the one before succeeded; on failure the destructor discards what was
  // made.
  WholeFileWriter writer;
  tErr rc = writer.open(path, cause);
  if (rc == tErrNone) rc = writer.write(data, size, cause);
  if (rc == tErrNone) rc = writer.commit(cause);
  return rc;
}

int RemoveStaleTemporaries(const std::string& dir, long olderThanSeconds) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  const int dfd = ::dirfd(d);
  const time_t now = ::time(nullptr);
  int removed = 0;
  while (struct dirent* entry = ::readdir(d)) {
    if (!isTemporaryName(entry->d_name)) continue;
    struct stat st;
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    // With olderThanSeconds 600, a file changed 300 seconds ago is kept and one changed 900
    // seconds ago is removed.
    if (now - st.st_mtime < olderThanSeconds) continue;
    if (::unlinkat(dfd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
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
  // Trailing slashes are skipped before the parent is sought: "a/b/" finds the slash at index 1,
  // parent "a"; "/a" finds index 0, so the root is not made; "a" has no parent.
  const size_t slash = path.find_last_not_of('/') == std::string::npos
                           ? std::string::npos
                           : path.rfind('/', path.find_last_not_of('/'));
  if (slash != std::string::npos && slash > 0) {
    tErr rc = MakeDirectoryTree(path.substr(0, slash), cause);
    if (rc != tErrNone) return rc;
  }
  if (::mkdir(path.c_str(), 0755) == 0) return tErrNone;
  const int err = errno;
  // EEXIST from a directory that another process made after the stat still counts as success.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return tErrNone;
  return failWith(err, tErrIO, cause);
}

std::string SerialPortProblem(const std::string& path) {
  // O_NOCTTY keeps the port from becoming the controlling terminal; O_NONBLOCK keeps the open from
  // waiting.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ::strerror(errno);
  const bool terminal = ::isatty(fd) == 1;
  ::close(fd);
  return terminal ? "" : "not a terminal";
}

tErr CheckPath(const std::string& path, bool directory, std::string* cause) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return failWith(errno, tErrIO, cause);
  if (directory && !S_ISDIR(st.st_mode)) return failWith(ENOTDIR, tErrIO, cause);
  return tErrNone;
}

}  // namespace gv::platform
