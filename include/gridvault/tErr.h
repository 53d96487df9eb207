/* The SDK's one error type and its two text tables. */
#ifndef GRIDVAULT_TERR_H
#define GRIDVAULT_TERR_H

#include "gv_defs.h"

GV_BEGIN_DECLS

/* 32 bits wide. C++ spells out int as its type, so that any int, a negative
   one included, is a value a tErr may hold (the texts below read it safely). */
#ifdef __cplusplus
typedef enum : int {
#else
typedef enum {
#endif
  tErrNone = 0,
  tErrMemory = 1,
  tErrParam = 2,
  tErrNotFound = 3,
  tErrFileNameLength = 4,
  tErrBusy = 5,
  tErrIO = 6,
  tErrMode = 7,
  tErrWrite = 8,
  tErrRead = 9,
  tErrEOF = 10,
  tErrNotReady = 11,
  tErrPermission = 12,
  tErrRange = 13,
  tErrSize = 14,
  tErrOverrun = 15,
  tErrParse = 16,
  tErrConfiguration = 17,
  tErrTimeout = 18,
  tErrInitialization = 19,
  tErrVersion = 20,
  tErrUnimplemented = 21,
  tErrDuplicate = 22,
  tErrCancel = 23,
  tErrPacket = 24,
  tErrConnection = 25,
  tErrIndexRange = 26,
  tErrShortCommand = 27,
  tErrInvalidEntity = 28,
  tErrInvalidOption = 29,
  tErrResource = 30,
  tErrMedia = 31,
  tErrAsyncReturn = 32,
  tErrStreamStale = 33,
  tErrUnknown = 34
} tErr;

/* Returns the enumerator's name for `code` ("tErrTimeout" for 18). Codes outside
   0..34, negative ones included, read as tErrUnknown. Never null; the text is
   constant and owned by the library. Callable from any thread. */
GV_API const char* tError_GetErrorText(tErr code);

/* Returns the description of `code` ("Timeout occurred" for 18), with the same
   rules as tError_GetErrorText. */
GV_API const char* tError_GetErrorDescription(tErr code);

GV_END_DECLS

#endif
