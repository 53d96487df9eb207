/*
 * Builds and inspects file system paths for the C tDirectory_* interface: joins path pieces into
 * caller buffers, reports the home, current and executable directories, and tests, creates, lists
 * and removes directories. Path text is assembled by Build, which puts one separator between
 * pieces, or copied by CopyOut; both write terminated text and report when it does not fit the
 * caller's size. All file system work goes through the platform layer, and its results are mapped
 * onto tErr codes, with some functions folding several failures into one code.
 */
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "gridvault/tDirectory.h"
#include "platform/fs.h"

namespace platform = gv::platform;

namespace {

// Counts the first piece too, so an eleventh non-null argument to BuildPath makes it return
// tErrParam.
constexpr u32 kMaxPieces = 10;

// True when `piece` points into the `size` bytes of `out`.
bool Inside(const char* piece, const char* out, u32 size) {
  auto p = reinterpret_cast<uintptr_t>(piece);
  auto o = reinterpret_cast<uintptr_t>(out);
  // A zero size is still treated as one byte, so a piece that equals `out` itself is caught.
  return p >= o && p - o < (size ? size : 1);
}

// Stops with tErrOverrun before copying a piece that would pass the limit; the pieces already
// copied stay in `out`, terminated.
tErr Build(char* out, u32 size, const char* const* pieces, u32 count) {
  // The text must stay shorter than size - 1 characters.
  const size_t limit = size >= 2 ? size - 2 : 0;
  size_t used = 0;
  for (u32 i = 0; i < count; ++i) {
    const char* piece = pieces[i];
    const size_t len = std::strlen(piece);
    // No separator is put before the first piece. An empty later piece has piece[0] == 0, so it
    // still gets one: "a" then "" gives "a" followed by a trailing separator.
    const bool separate = used > 0 && out[used - 1] != GV_PATH_SEPARATOR &&
                          piece[0] != GV_PATH_SEPARATOR;
    const size_t need = used + (separate ? 1 : 0) + len;
    if (need > limit) return tErrOverrun;
    if (separate) out[used++] = GV_PATH_SEPARATOR;
    std::memcpy(out + used, piece, len);
    used += len;
    // Terminating after every piece keeps `out` a valid string even when a later piece overruns.
    out[used] = 0;
  }
  return tErrNone;
}

// Copies `text` into `out` when it fits with its terminator.
bool CopyOut(const std::string& text, char* out, u32 size) {
  // Refuses when the terminator has no room; a size of 0 always fails.
  if (text.size() >= size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

extern "C" {

GV_API tErr tDirectory_BuildPath(char* out, u32 size, const char* first, ...) {
  if (!out) return tErrParam;
  if (size == 0) return tErrOverrun;
  // Clearing `out` first means each parameter error below leaves an empty string behind.
  out[0] = 0;
  // Pieces lying inside `out` are refused because Build writes into `out` while it still reads the
  // pieces.
  if (!first || Inside(first, out, size)) return tErrParam;
  const char* pieces[kMaxPieces];
  u32 count = 0;
  pieces[count++] = first;
  va_list args;
  va_start(args, first);
  bool ok = true;
  // Reads until a null pointer, so callers must end the list with a null `const char*`; the casts
  // in this file pass it at pointer width.
  while (const char* piece = va_arg(args, const char*)) {
    // An eleventh piece, or one inside `out`, fails the whole call rather than building a shorter
    // path.
    if (count == kMaxPieces || Inside(piece, out, size)) {
      ok = false;
      break;
    }
    pieces[count++] = piece;
  }
  va_end(args);
  if (!ok) return tErrParam;
  return Build(out, size, pieces, count);
}

GV_API tErr tDirectory_JoinPath(char* out, u32 size, const char* a, const char* b) {
  return tDirectory_BuildPath(out, size, a, b, static_cast<const char*>(nullptr));
}

// With a drive, the drive and path are joined by Build, which adds a separator only when neither
// side already supplies one.
GV_API tErr tDirectory_GetHomeDirectory(char* out, u32 size) {
  if (!out) return tErrParam;
  // With size 0 nothing is written; BuildPath then returns tErrOverrun.
  if (size) out[0] = 0;
  std::string drive, path;
  if (!platform::HomeDirectory(&drive, &path)) return tErrNotFound;
  if (drive.empty()) {
    return tDirectory_BuildPath(out, size, path.c_str(), static_cast<const char*>(nullptr));
  }
  return tDirectory_BuildPath(out, size, drive.c_str(), path.c_str(),
                              static_cast<const char*>(nullptr));
}

GV_API tErr tDirectory_CWD(char* out, u32 size) {
  if (!out) return tErrParam;
  std::string cwd;
  // A failed read and a buffer too small both give tErrParam, whereas ExecutableFilePath keeps
  // them apart as tErrRead and tErrOverrun.
  if (!platform::CurrentDirectory(&cwd) || !CopyOut(cwd, out, size)) return tErrParam;
  return tErrNone;
}

GV_API tErr tDirectory_ExecutableFilePath(char* out, u32 size) {
  if (!out) return tErrParam;
  std::string path;
  if (!platform::ExecutablePath(&path)) return tErrRead;
  return CopyOut(path, out, size) ? tErrNone : tErrOverrun;
}

GV_API bool tDirectory_Exists(const char* path) {
  if (!path) return false;
  // "." and "./" are answered by whether the current directory can be read, not by asking the path
  // kind.
  if (std::strcmp(path, ".") == 0 || std::strcmp(path, "./") == 0) {
    std::string cwd;
    return platform::CurrentDirectory(&cwd);
  }
  return platform::GetPathKind(path) == platform::PathKind::kDirectory;
}

GV_API tErr tDirectory_Ensure(const char* path, u32 mode) {
  if (!path || !*path) return tErrParam;
  const std::string full(path);
  // An existing directory returns at once, without any of the walking below.
  if (platform::GetPathKind(path) == platform::PathKind::kDirectory) return tErrNone;
  // Cut back at each separator until the part before the cut is a directory.
  size_t start = 0;
  // Searches from the end; the loop stops at a cut of 0, so a root separator alone is never tested
  // and `start` stays 0 when no ancestor exists. Example: for "/a/b/c" with only "/a" present, cut
  // 4 ("/a/b") fails and cut 2 ("/a") matches, so start = 2.
  for (size_t cut = full.rfind(GV_PATH_SEPARATOR); cut != std::string::npos && cut > 0;
       cut = full.rfind(GV_PATH_SEPARATOR, cut - 1)) {
    if (platform::GetPathKind(full.substr(0, cut).c_str()) == platform::PathKind::kDirectory) {
      start = cut;
      break;
    }
  }
  // Make each missing directory from there on, then the full path. A name
  // that exists but is no directory stops the walk.
  auto make = [](const std::string& dir) {
    tErr err = platform::MakeDirectory(dir.c_str());
    if (err == tErrNone) return true;
    return err == tErrDuplicate && platform::GetPathKind(dir.c_str()) == platform::PathKind::kDirectory;
  };
  // Continuing the example: searching from 3 finds the separator at 4, so "/a/b" is made, then the
  // full "/a/b/c" at the end.
  for (size_t sep = full.find(GV_PATH_SEPARATOR, start + 1); sep != std::string::npos;
       sep = full.find(GV_PATH_SEPARATOR, sep + 1)) {
    // Doubled separators are skipped so no empty component is made: in "x//y" the separator at 2
    // follows one at 1.
    if (sep == 0 || full[sep - 1] == GV_PATH_SEPARATOR) continue;
    if (!make(full.substr(0, sep))) return tErrPermission;
  }
  return make(full) ? tErrNone : tErrPermission;
}

GV_API tErr tDirectory_List(const char* path, tDirectoryListProc callback, void* ref) {
  if (!path || !callback) return tErrParam;
  std::vector<platform::DirEntry> entries;
  // Any listing failure is reported as tErrParam.
  if (platform::ListDirectory(path, &entries) != tErrNone) return tErrParam;
  std::string full;
  for (const platform::DirEntry& e : entries) {
    full.assign(path);
    if (!full.empty() && full.back() != GV_PATH_SEPARATOR) full += GV_PATH_SEPARATOR;
    full += e.name;
    // The name points into `full`, which the next entry overwrites, so it is valid only during the
    // callback; the entry size is narrowed to u32.
    const directoryEntry entry{full.c_str(), static_cast<u32>(e.size), e.is_directory ? 1u : 0u};
    // A callback returning false ends the listing early, and the call still returns tErrNone.
    if (!callback(&entry, ref)) break;
  }
  return tErrNone;
}

GV_API tErr tDirectory_Delete(const char* path) {
  if (!path) return tErrUnknown;
  // Every failure, a null path included, comes back as tErrUnknown.
  return platform::RemoveDirectory(path) == tErrNone ? tErrNone : tErrUnknown;
}

GV_API tErr tDirectory_DeleteTree(const char* path) {
  if (!path) return tErrParam;
  // The platform's own error code is passed through unchanged.
  return platform::DeleteTree(path);
}

}  // extern "C"
