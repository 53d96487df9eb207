/*
 * Implements the C file API over the platform file calls. tFile_Open wraps a platform handle in a
 * heap tFile stamped with a check value and the opening mode. Every other call on a tFile verifies
 * that stamp, then the mode, before it passes the handle down. Append mode allows both reading and
 * writing, and tFile_Close clears the stamp and frees the object.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "gridvault/tFile.h"
#include "platform/fs.h"

namespace platform = gv::platform;

namespace {
constexpr u32 kFileCheck = 0xFEED;
// The longest text tFile_Printf writes (its formatting limit of 65,536 bytes
// less the terminator).
constexpr size_t kPrintfLimit = 65535;
}  // namespace

struct tFile {
  u32 check;
  int handle;
  u32 mode;
};

namespace {

bool Valid(const tFile* file) { return file && file->check == kFileCheck; }
bool CanRead(const tFile* file) { return file->mode == tFileModeRead || file->mode == tFileModeAppend; }
bool CanWrite(const tFile* file) { return file->mode == tFileModeWrite || file->mode == tFileModeAppend; }

}  // namespace

extern "C" {

GV_API tFile* tFile_Open(const char* name, u32 mode) {
  if (!name || std::strlen(name) > platform::MaxPathLength()) return nullptr;
  platform::FileMode fmode;
  switch (mode) {
    case tFileModeRead: fmode = platform::FileMode::kRead; break;
    case tFileModeWrite: fmode = platform::FileMode::kWrite; break;
    case tFileModeAppend: fmode = platform::FileMode::kAppend; break;
    default: return nullptr;
  }
  // Built with check 0, so it fails Valid until the platform open succeeds and the stamp is set
  // below.
  auto* file = new (std::nothrow) tFile{0, -1, mode};
  if (!file) return nullptr;
  if (platform::OpenFile(name, fmode, &file->handle) != tErrNone) {
    delete file;
    return nullptr;
  }
  file->check = kFileCheck;
  return file;
}

// Takes the caller's pointer so it can be set to null, and a second close through the same pointer
// then returns tErrParam.
GV_API tErr tFile_Close(tFile** file) {
  if (!file || !Valid(*file)) return tErrParam;
  tFile* f = *file;
  if (f->handle >= 0) platform::CloseFile(f->handle);
  f->handle = -1;
  f->check = 0;
  delete f;
  *file = nullptr;
  return tErrNone;
}

GV_API tErr tFile_Read(tFile* file, void* buffer, u32 count, u32* read) {
  if (read) *read = 0;
  if (!buffer || !Valid(file)) return tErrParam;
  if (!CanRead(file)) return tErrMode;
  u32 got = 0;
  if (platform::ReadFile(file->handle, buffer, count, &got) != tErrNone) return tErrRead;
  if (read) *read = got;
  // A read that returns no bytes for a nonzero request means end of file; asking for 0 bytes still
  // succeeds.
  if (got == 0 && count > 0) return tErrEOF;
  return tErrNone;
}

GV_API tErr tFile_ReadLine(tFile* file, char* buffer, u32 size, u32* length) {
  if (length) *length = 0;
  if (!Valid(file) || !buffer || size == 0) return tErrParam;
  if (!CanRead(file)) return tErrMode;
  buffer[0] = 0;
  if (size == 1) {
    // No room for any character: tell a line that does not fit from the end
    // of the file without consuming anything.
    u8 probe;
    u32 got = 0;
    if (platform::ReadFile(file->handle, &probe, 1, &got) != tErrNone) return tErrIO;
    if (got == 0) return tErrEOF;
    if (platform::SeekFile(file->handle, -1, 1, nullptr) != tErrNone) return tErrIO;
    return tErrOverrun;
  }
  // One byte is kept for the terminator. Example: with size 10, up to 9 bytes are read. For "ab",
  // newline, "cdefgh", line is 3 and the file moves back 6 bytes so the next call starts at "c".
  // The buffer then holds "ab" and the newline, and *length is 3.
  const u32 room = size - 1;
  u32 got = 0;
  if (platform::ReadFile(file->handle, buffer, room, &got) != tErrNone) return tErrIO;
  if (got == 0) return tErrEOF;
  u32 line = got;
  bool found = false;
  if (const void* lf = std::memchr(buffer, '\n', got)) {
    line = static_cast<u32>(static_cast<const char*>(lf) - buffer) + 1;
    found = true;
    if (line < got &&
        platform::SeekFile(file->handle, -static_cast<s64>(got - line), 1, nullptr) != tErrNone) {
      return tErrIO;
    }
  }
  buffer[line] = 0;
  if (length) *length = line;
  // Overrun only when the buffer filled with no newline. A last line that has no newline and is
  // shorter than the room returns tErrNone.
  return !found && got == room ? tErrOverrun : tErrNone;
}

GV_API tErr tFile_Write(tFile* file, const void* buffer, u32 count, u32* written) {
  if (written) *written = 0;
  if (!buffer || !Valid(file)) return tErrParam;
  if (!CanWrite(file)) return tErrMode;
  u32 done = 0;
  tErr err = platform::WriteFile(file->handle, buffer, count, &done);
  if (written) *written = done;
  return err == tErrNone ? tErrNone : tErrWrite;
}

GV_API tErr tFile_Printf(tFile* file, const char* format, ...) {
  if (!Valid(file) || !format) return tErrParam;
  if (!CanWrite(file)) return tErrMode;
  // Each call formats into its own buffer, so several threads may print at once.
  char local[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(local, sizeof local, format, args);
  va_end(args);
  // n is the full formatted length even when it exceeds the local buffer, so text longer than
  // kPrintfLimit is refused before anything is written.
  if (n < 0 || static_cast<size_t>(n) > kPrintfLimit) return tErrIO;
  const char* text = local;
  std::string large;
  if (static_cast<size_t>(n) >= sizeof local) {
    try {
      large.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      return tErrIO;
    }
    va_start(args, format);
    // The first pass consumed the argument list, so it is restarted. If the second pass gives a
    // different length, that counts as an I/O error.
    int again = std::vsnprintf(large.data(), large.size() + 1, format, args);
    va_end(args);
    if (again != n) return tErrIO;
    text = large.data();
  }
  u32 done = 0;
  return platform::WriteFile(file->handle, text, static_cast<u32>(n), &done) == tErrNone ? tErrNone
                                                                                        : tErrWrite;
}

GV_API tErr tFile_Seek(tFile* file, u32 offset, int origin) {
  if (!Valid(file)) return tErrParam;
  u64 size = 0;
  if (platform::FileSize(file->handle, &size) != tErrNone) return tErrIO;
  u64 base = 0;
  if (origin == 1) {
    if (platform::SeekFile(file->handle, 0, 1, &base) != tErrNone) return tErrIO;
  } else if (origin == 2) {
    base = size;
  }
  // The offset is read as signed 32 bits, so with origin 1 an offset of 0xFFFFFFFF moves back one
  // byte. Origins other than 1 and 2 count from the start of the file.
  const s64 target = static_cast<s64>(base) + static_cast<s32>(offset);
  // Targets past the current size are refused, so a seek cannot extend the file.
  if (target < 0 || static_cast<u64>(target) > size) return tErrRange;
  return platform::SeekFile(file->handle, target, 0, nullptr) == tErrNone ? tErrNone : tErrIO;
}

GV_API tErr tFile_GetPosition(tFile* file, u32* position) {
  if (!Valid(file) || !position) return tErrParam;
  u64 pos = 0;
  if (platform::SeekFile(file->handle, 0, 1, &pos) != tErrNone) return tErrIO;
  *position = static_cast<u32>(pos);
  return tErrNone;
}

GV_API tErr tFile_GetSize(tFile* file, u32* size) {
  if (size) *size = 0;
  if (!Valid(file) || !size) return tErrParam;
  u64 bytes = 0;
  if (platform::FileSize(file->handle, &bytes) != tErrNone) return tErrIO;
  *size = static_cast<u32>(bytes);
  return tErrNone;
}

GV_API bool tFile_Exists(const char* name) {
  // True only when the platform reports the path as kOther; a path of any other kind gives false.
  return name && platform::GetPathKind(name) == platform::PathKind::kOther;
}

GV_API tErr tFile_Delete(const char* name) {
  if (!name) return tErrParam;
  return platform::DeleteFile(name);
}

// Always returns tErrMode and leaves the file as it is.
GV_API tErr tFile_SetUnbuffered(tFile* file) { return tErrMode; }

}  // extern "C"
