/* Thread-safe packet queues named by 64-bit ids. */
#ifndef GRIDVAULT_TPACKETQUEUE_H
#define GRIDVAULT_TPACKETQUEUE_H

#include "gv_defs.h"
#include "tErr.h"
#include "tPacket.h"

GV_BEGIN_DECLS

/* Most packets a queue keeps waiting; a put beyond it drops the oldest. */
#define TPACKETFIFO_MAX_WAITING 1000

/* Match filter: returns nonzero when `packet` is the one wanted. `ref` is the
   caller's opaque reference. Runs with the queue's lock held, on the thread
   that called the queue operation: it must not call into the same queue. */
typedef u8 (*tPacketFilter)(const tPacket* packet, const void* ref);

/* Makes a new, empty queue and returns its id (never 0; ids are not reused
   within a run). Returns 0 only when memory runs out. Any thread. */
GV_API u64 tPacketFifo_Create(void);

/* Destroys the queue `*id`: its packets are freed, waiters on it return null
   at once, and `*id` becomes 0. tErrParam for a null pointer; tErrNotFound for
   an id that names no queue (then `*id` is left as it was). Any thread. */
GV_API tErr tPacketFifo_Destroy(u64* id);

/* Appends a copy of `packet` (the caller keeps its own) and wakes every
   waiter. When more than TPACKETFIFO_MAX_WAITING packets would wait, the
   oldest are dropped so that exactly that many stay; the new packet is kept.
   tErrParam for a missing id, an invalid packet or a failed copy;
   tErrResource when the queue cannot grow. Any thread. */
GV_API tErr tPacketFifo_Put(u64 id, const tPacket* packet);

/* Takes the oldest packet; null when the queue is empty or missing. Never
   waits. The caller owns the result (tPacket_Destroy). Any thread. */
GV_API tPacket* tPacketFifo_Get(u64 id);

/* Takes the first packet, from the front, that `filter` accepts, leaving the
   packets ahead of it in place; null when none matches, for a null filter or
   a missing queue. Never waits. The caller owns the result. */
GV_API tPacket* tPacketFifo_GetFirst(u64 id, tPacketFilter filter, const void* ref);

/* Takes the oldest packet, waiting up to `timeoutMs` for one. Null on time-out,
   for a missing queue, or when the queue is destroyed during the wait. The
   caller owns the result. */
GV_API tPacket* tPacketFifo_Await(u64 id, u32 timeoutMs);

/* Takes the first packet that `filter` accepts, waiting up to `timeoutMs`.
   Within one call each packet is offered to the filter at most once. Null on
   time-out, for a null filter, a missing queue, or when the queue is destroyed
   during the wait. The caller owns the result. */
GV_API tPacket* tPacketFifo_AwaitFirst(u64 id, tPacketFilter filter, const void* ref,
                                       u32 timeoutMs);

/* Removes and frees every packet that `filter` accepts, keeping the order of
   the rest; returns how many went (0 for a missing queue or a null filter). */
GV_API u32 tPacketFifo_DrainPackets(u64 id, tPacketFilter filter, const void* ref);

/* Returns the number of packets waiting (0 for a missing queue). */
GV_API u32 tPacketFifo_GetLength(u64 id);

GV_END_DECLS

#endif
