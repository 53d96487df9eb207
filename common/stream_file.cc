// File streams: a tFile behind the stream procedures.
#include "gridvault/tFile.h"
#include "gridvault/tStream.h"

namespace {

// Reads one byte per call; a null ref gives tErrIO before the file is touched.
tErr FileGet(u8* byte, void* ref) {
  if (!ref) return tErrIO;
  return tFile_Read(static_cast<tFile*>(ref), byte, 1, nullptr);
}

tErr FilePut(const u8* byte, void* ref) {
  if (!ref) return tErrIO;
  return tFile_Write(static_cast<tFile*>(ref), byte, 1, nullptr);
}

tErr FileWrite(const u8* buffer, u32 count, void* ref) {
  if (!ref) return tErrIO;
  return tFile_Write(static_cast<tFile*>(ref), buffer, count, nullptr);
}

// Close gets the address of a local copy of the handle, so whatever it does to that pointer does
// not reach the stream's ref.
tErr FileDelete(void* ref) {
  if (!ref) return tErrIO;
  tFile* file = static_cast<tFile*>(ref);
  return tFile_Close(&file);
}

// Every failure answers tErrResource. `*stream` is cleared once the out-pointer is known valid, so
// a failed call leaves it null.
tErr MakeFileStream(const char* name, u32 mode, tStream** stream) {
  if (!stream) return tErrResource;
  *stream = nullptr;
  if (!name) return tErrResource;
  tFile* file = tFile_Open(name, mode);
  if (!file) return tErrResource;
  // Read mode gets only a get procedure, and any other mode only put and write, so each stream
  // goes one way. Both pass FileDelete, so destroying the stream closes the file.
  tStream* s = mode == tFileModeRead ? tStream_Create(FileGet, nullptr, nullptr, FileDelete, file)
                                     : tStream_Create(nullptr, FilePut, FileWrite, FileDelete, file);
  if (!s) {
    // No stream owns the file yet, so it is closed here.
    tFile_Close(&file);
    return tErrResource;
  }
  *stream = s;
  return tErrNone;
}

}  // namespace

extern "C" {

GV_API tErr tStream_CreateFileInput(const char* name, tStream** stream) {
  return MakeFileStream(name, tFileModeRead, stream);
}

GV_API tErr tStream_CreateFileOutput(const char* name, tStream** stream) {
  return MakeFileStream(name, tFileModeWrite, stream);
}

}  // extern "C"
