/* A logger: a thread that calls a writer procedure over and over, handing it
   an open file, while the logger is enabled. */
#ifndef GRIDVAULT_TLOGGER_H
#define GRIDVAULT_TLOGGER_H

#include "gv_defs.h"
#include "tErr.h"
#include "tFile.h"

GV_BEGIN_DECLS

/* Writes what there is to write into `file` and returns (its result is not
   used). It sets the logger's pace: when it has nothing to write it should
   sleep a little before returning. Runs on the logger's thread. */
typedef tErr (*tLoggerWriter)(tFile* file, void* ref);

typedef struct tLogger tLogger;

/* Opens `fileName` for appending and returns a disabled logger that will hand
   it to `writer` with `ref`. NULL when the file cannot be opened, `writer` is
   NULL or memory runs out. The caller owns it (tLogger_Destroy). */
GV_API tLogger* tLogger_Create(void* ref, tLoggerWriter writer, const char* fileName);

/* Starts the logger's thread (0 also when already enabled). tErrParam for a
   NULL or foreign logger; tErrResource when the thread cannot start. Not to
   be called from the writer. */
GV_API tErr tLogger_Enable(tLogger* logger);

/* Stops the logger's thread and waits until it has ended (the writer's
   current call finishes first). 0 also when not enabled; tErrParam for a NULL
   or foreign logger; tErrTimeout when the thread could not be waited for. Not
   to be called from the writer. */
GV_API tErr tLogger_Disable(tLogger* logger);

/* Disables the logger, then closes its file, frees it and clears `*logger`.
   0, also for NULL or a foreign logger (nothing is done then); the error of
   disabling, when that fails (nothing is freed, the file stays open). */
GV_API tErr tLogger_Destroy(tLogger** logger);

GV_END_DECLS

#endif
