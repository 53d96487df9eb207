// Internal additions to the packet queues: waits that another thread can cut
// short without putting a packet, used by the link engine so that a stopping
// link or a dead transport releases its waiters at once.
#ifndef GRIDVAULT_COMMON_PACKET_QUEUE_H
#define GRIDVAULT_COMMON_PACKET_QUEUE_H

#include <functional>

#include "gridvault/tPacketQueue.h"

namespace gv {

// A condition tested, with the queue's lock held, before every sleep of a
// "while" wait; the wait ends (null) once it answers false.
using KeepWaiting = std::function<bool()>;

// Wakes every waiter of queue `id` (also puts waiting for room) without
// putting a packet, so that "while" waits test their condition again; other
// waits sleep on. Missing ids are
// ignored. Call it after changing what a condition reads. Any thread.
void PacketFifoWake(u64 id);

// tPacketFifo_Await that also ends (null) once `keepWaiting` answers false.
tPacket* PacketFifoAwaitWhile(u64 id, u32 timeoutMs, const KeepWaiting& keepWaiting);

// What one waiter has offered to its filter so far, so that a wait made of
// several calls offers each packet once. A fresh cursor has offered nothing.
struct FifoCursor {
  bool started = false;
  u32 lastExamined = 0;  // sequence of the newest packet offered
};

// tPacketFifo_AwaitFirst that also ends (null) once `keepWaiting` answers
// false. With a cursor, only packets the cursor has not offered yet are
// offered, and the cursor moves past each one offered.
tPacket* PacketFifoAwaitFirstWhile(u64 id, tPacketFilter filter, const void* ref, u32 timeoutMs,
                                   const KeepWaiting& keepWaiting, FifoCursor* cursor = nullptr);

// tPacketFifo_GetFirst over the packets `cursor` has not offered yet (all of
// them for a fresh cursor); never waits.
tPacket* PacketFifoGetFirstNew(u64 id, tPacketFilter filter, const void* ref, FifoCursor* cursor);

// A time-out that never passes: the wait ends only by its condition.
inline constexpr u32 kAwaitForever = 0xFFFFFFFFu;

// tPacketFifo_Put without dropping: while the queue holds its cap of waiting
// packets, waits up to `timeoutMs` for room (a take or drain makes it), ended
// early once `keepWaiting` answers false (after a PacketFifoWake) or the queue
// is destroyed. tErrNone: the packet is queued; tErrResource: no room came,
// nothing queued; tErrParam as tPacketFifo_Put.
tErr PacketFifoPutWaiting(u64 id, const tPacket* packet, u32 timeoutMs,
                          const KeepWaiting& keepWaiting);

// Queues without waiting and without dropping: room for up to `extra`
// packets beyond the cap of waiting packets is taken when the queue is full.
// For a thread that must never wait for room (the link's reader queueing its
// own small replies). tErrNone: queued; tErrResource: even the extra room is
// taken, or the queue is being destroyed; tErrParam as tPacketFifo_Put.
tErr PacketFifoPutOverCap(u64 id, const tPacket* packet, u32 extra);

// Waits, without taking anything, until the queue holds a packet: true then;
// false when `timeoutMs` (kAwaitForever: no limit) passed, `keepWaiting`
// answered false, or the queue is missing or destroyed.
bool PacketFifoAwaitAnyWhile(u64 id, u32 timeoutMs, const KeepWaiting& keepWaiting);

// Whether `id` names a queue now.
bool PacketFifoExists(u64 id);

// Counts the packets dropped by the waiting cap since the process started.
u64 PacketFifoDroppedTotal();

}  // namespace gv

#endif
