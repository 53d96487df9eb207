/* Files: a thin, checked layer over the platform's file calls. Paths are
   narrow (8-bit) strings; the path separator is "/". */
#ifndef GRIDVAULT_TFILE_H
#define GRIDVAULT_TFILE_H

#include "gv_defs.h"
#include "tErr.h"

GV_BEGIN_DECLS

/* An open file. Owned by whoever opened it until tFile_Close. Every function
   on a tFile refuses a closed or foreign object with tErrParam. One tFile is
   used by one thread at a time; different tFiles need no coordination. */
typedef struct tFile tFile;

/* Modes of tFile_Open.
   tFileModeRead   (0): an existing file, read only.
   tFileModeWrite  (1): created anew (an existing file is truncated), write
                        only; each write reaches the disk before it returns.
   tFileModeAppend (2): opened or created, read and write, positioned at the
                        end; each write reaches the disk before it returns.
   Reading needs mode 0 or 2, writing mode 1 or 2; otherwise tErrMode. */
enum { tFileModeRead = 0, tFileModeWrite = 1, tFileModeAppend = 2 };

/* Opens `name` in `mode`; the open never blocks. Returns a new tFile owned by
   the caller, or null when the name is null or longer than the platform's path
   limit, the mode is not 0, 1 or 2, the name is not a regular file (a
   directory, a FIFO, a device), memory runs out or the platform refuses the
   file. */
GV_API tFile* tFile_Open(const char* name, u32 mode);

/* Closes the file, frees the object and sets *file to null; tErrNone.
   tErrParam for a null pointer or an object that is not an open tFile. */
GV_API tErr tFile_Close(tFile** file);

/* One platform read of up to `count` bytes into `buffer`; the number read goes
   to *read when `read` is not null. tErrNone when bytes were read, tErrEOF when
   none were and count was above 0, tErrRead when the read failed, tErrParam
   for a null buffer or a bad object, tErrMode in write mode. */
GV_API tErr tFile_Read(tFile* file, void* buffer, u32 count, u32* read);

/* Reads one line into `buffer` (`size` bytes, terminator included): the line
   ends just after its line feed, which stays in the line (with any carriage
   return before it); the file position is left just after the line. *length
   (always written when not null) gets the line's length.
   tErrNone for a whole line, also for a last line without a line feed;
   tErrOverrun when the line does not fit (the part that fits is returned and
   the rest stays to be read); tErrEOF at the end of the file (buffer empty);
   tErrIO on a failed read; tErrParam for a bad object, a null buffer or a
   `size` of 0 (nothing is written then); tErrMode in write mode. */
GV_API tErr tFile_ReadLine(tFile* file, char* buffer, u32 size, u32* length);

/* Writes all `count` bytes (a short platform write is continued); the bytes
   written go to *written when not null. tErrWrite when the platform fails
   before all bytes are written (a full disk included); tErrParam for a null
   buffer or a bad object; tErrMode in read mode. */
GV_API tErr tFile_Write(tFile* file, const void* buffer, u32 count, u32* written);

/* Formats like printf and writes the text (without its terminating 0) as
   tFile_Write does. The text may be at most 65,535 bytes: a longer text or a
   formatting failure gives tErrIO and writes nothing; a failed write gives
   tErrWrite. Safe to call from several threads on different files. */
GV_API tErr tFile_Printf(tFile* file, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/* Moves the file position: origin 0 from the start, 1 from the current
   position, 2 from the end (any other value counts as 0); `offset` is taken
   as a signed 32-bit value, so 0xFFFFFFFF moves one byte back. The target must
   lie between 0 and the file's size inclusive, else tErrRange. tErrIO on a
   platform failure. */
GV_API tErr tFile_Seek(tFile* file, u32 offset, int origin);

/* The current position (low 32 bits) into *position. tErrParam for a null
   `position` or a bad object; tErrIO on a platform failure. */
GV_API tErr tFile_GetPosition(tFile* file, u32* position);

/* The file's size (low 32 bits) into *size, which is set to 0 first. tErrIO
   when the size cannot be had. */
GV_API tErr tFile_GetSize(tFile* file, u32* size);

/* True only when `name` names an existing entry that is not a directory. */
GV_API bool tFile_Exists(const char* name);

/* Deletes the file `name`. tErrNone; tErrParam for a null name; tErrNotFound
   when it does not exist; tErrPermission when access is denied; tErrIO for any
   other failure (a directory included). */
GV_API tErr tFile_Delete(const char* name);

/* Changes nothing and returns tErrMode: writes already go straight to the
   platform. */
GV_API tErr tFile_SetUnbuffered(tFile* file);

GV_END_DECLS

#endif
