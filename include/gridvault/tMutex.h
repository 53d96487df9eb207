/* Named, re-entrant mutual-exclusion locks. */
#ifndef GRIDVAULT_TMUTEX_H
#define GRIDVAULT_TMUTEX_H

#include "gv_defs.h"
#include "tErr.h"

GV_BEGIN_DECLS

/* Longest name a mutex can carry. */
#define TMUTEX_MAX_NAME 255

typedef struct tMutex tMutex;

/* Returns a new unlocked mutex named `name` (NULL gives the empty name), or
   NULL when the name is longer than TMUTEX_MAX_NAME characters or memory runs
   out. The name only identifies the lock: equal names make independent locks.
   The caller owns it (tMutex_Destroy). Any thread. */
GV_API tMutex* tMutex_Create(const char* name);

/* Destroys `*mutex` and sets it to NULL. tErrParam when `mutex` or `*mutex` is
   NULL; tErrBusy, destroying nothing, while another thread holds the lock (the
   holding thread itself may destroy it). Must not race with other use. */
GV_API tErr tMutex_Destroy(tMutex** mutex);

/* Returns the mutex's own name text (owned by the mutex); "" for NULL. */
GV_API const char* tMutex_Identifier(tMutex* mutex);

/* Takes the lock, blocking while another thread holds it; the holding thread
   may take it again and must unlock as often. tErrParam for NULL. */
GV_API tErr tMutex_Lock(tMutex* mutex);

/* Takes the lock when that needs no wait: 0, or tErrBusy while another thread
   holds it; tErrParam for NULL. */
GV_API tErr tMutex_TryLock(tMutex* mutex);

/* Releases one level of the lock held by the calling thread. tErrParam for
   NULL; tErrMode when the calling thread does not hold it. */
GV_API tErr tMutex_Unlock(tMutex* mutex);

GV_END_DECLS

#endif
