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

// Wakes every waiter of queue `id` without putting a packet, so that "while"
// waits test their condition again; other waits sleep on. Missing ids are
// ignored. Call it after changing what a condition reads. Any thread.
void PacketFifoWake(u64 id);

// tPacketFifo_Await that also ends (null) once `keepWaiting` answers false.
tPacket* PacketFifoAwaitWhile(u64 id, u32 timeoutMs, const KeepWaiting& keepWaiting);

// tPacketFifo_AwaitFirst that also ends (null) once `keepWaiting` answers false.
tPacket* PacketFifoAwaitFirstWhile(u64 id, tPacketFilter filter, const void* ref, u32 timeoutMs,
                                   const KeepWaiting& keepWaiting);

// Counts the packets dropped by the waiting cap since the process started.
u64 PacketFifoDroppedTotal();

}  // namespace gv

#endif
