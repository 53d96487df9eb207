#include "common/link_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/link_registry.h"
#include "common/packet_queue.h"
#include "common/sdk_trace.h"
#include "common/stream_internal.h"
#include "gridvault/tPacketQueue.h"
#include "gridvault/tStream.h"
#include "gridvault/tTime.h"

namespace gv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr u32 kReadWaitMs = 1000;       // read time while (re)synchronising, and of streams
                                        // that cannot wait without a limit
constexpr u32 kRoomWaitMs = 1000;       // longest a put waits for room in the outbound queue
constexpr u32 kErrorPauseMs = 100;      // pause after a failed read
constexpr u32 kNoWaitPollMs = 10;       // pace of reads on a stream that cannot wait
constexpr u32 kStartWaitMs = 2000;      // threads must be up within this
constexpr u32 kStopDrainMs = 1000;      // the stopping writer sends for at most this
constexpr u32 kSyncBurst = 6;           // sync frames per burst
constexpr u32 kPoolBuffer = 4096;
constexpr u32 kPoolTakeLimit = 4066;    // a further frame is taken while the total is at most this
constexpr u32 kReaderExtraRoom = 32;    // queue room beyond the cap for the reader's own frames
constexpr u32 kRetryPauseMs = 10;       // first pause before a failed write is tried again
constexpr u32 kRetryPauseMaxMs = 1000;  // the pause doubles up to this while writes keep failing
static_assert(sizeof(LinkRun::unsent) == kPoolBuffer);
constexpr u32 kReleaseReadLimit = 4096; // bytes a caller reads for others before it returns

// Sync machine states, as the trace names them.
enum : u32 {
  kSyncStateDone = 0,
  kSyncStateStart = 1,
  kSyncStateByte1 = 2,
  kSyncStateByte2 = 3,
  kSyncStateByte3 = 4,
  kSyncStateByte4 = 5,
};

std::atomic<u32> g_timeDivisor{1};

// The link whose reader or writer runs on this thread (null elsewhere).
thread_local const LinkState* t_ownLink = nullptr;
// The links whose calls this thread is inside of (a wait, a put, a look at
// a queue with a packet filter), innermost last; calls nested deeper than
// the array are not recorded.
constexpr u32 kHeldLinksMax = 8;
thread_local const LinkState* t_heldLinks[kHeldLinksMax] = {};
thread_local u32 t_heldDepth = 0;

u8 AlwaysTrue(const tPacket*, const void*) { return 1; }

// Sets the status; waiters of tLink_AwaitFirst wake when it leaves "running",
// the running watchers hear when it comes to "running".
void SetStatus(LinkState& state, u32 status) {
  const u32 old = state.status.exchange(status);
  if (old != linkStatusRunning && status == linkStatusRunning) {
    state.runs.fetch_add(1);
    std::lock_guard<std::mutex> lock(state.runningWatchersMutex);
    for (const RunningWatcher& watcher : state.runningWatchers) watcher.notify(watcher.ref);
  }
  if (old == linkStatusRunning && status != linkStatusRunning) LinkWakeWaiters(state);
}

// Sleeps up to `ms` unless the run is stopped meanwhile.
void PauseUnlessStopped(LinkRun& run, u32 ms) {
  std::unique_lock<std::mutex> lock(run.mutex);
  run.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !run.started.load(); });
}

bool NeverWait() { return false; }

// Queues a link frame for the writer; fails at once when the queue is full.
tErr PutFrame(u64 queue, u8 address, u8 length, const u8* data) {
  static const u8 kNoData = 0;
  tPacket* packet = tPacket_CreateWithData(address, length, length == 0 ? &kNoData : data);
  if (packet == nullptr) return tErrMemory;
  tErr err = PacketFifoPutWaiting(queue, packet, 0, NeverWait);
  tPacket_Destroy(&packet);
  return err;
}

// Queues a frame of the reader's own (sync frames, heartbeat replies). The
// reader never waits for room: a full queue of the caller's packets takes a
// few more of these beyond its cap.
tErr ReaderPutFrame(u64 queue, u8 address, u8 length, const u8* data) {
  static const u8 kNoData = 0;
  tPacket* packet = tPacket_CreateWithData(address, length, length == 0 ? &kNoData : data);
  if (packet == nullptr) return tErrMemory;
  tErr err = PacketFifoPutOverCap(queue, packet, kReaderExtraRoom);
  tPacket_Destroy(&packet);
  return err;
}

// A transport that is gone (peer closed, port failed, device unplugged);
// every other write error passes.
bool TransportGone(tErr err) { return err == tErrIO || err == tErrConnection; }

void WakeReader(LinkRun& run) { gvStream_Control(run.stream->stream, gvStreamWakeRead, 0); }

// The transport was found gone by a write (write lock held): nothing of
// before may go out any more, so the rest of a started write (the caller
// clears it) and everything queued are dropped, and puts fail from now on.
// When the transport connected anew meanwhile, the new connection starts as
// a fresh one does: route frame, then a sync. Otherwise the reader, woken,
// mends the transport and synchronises again.
void WriteFoundTransportGone(LinkState& state, LinkRun& run, tErr err) {
  const bool running = run.started.load() && state.status.load() != linkStatusStopping;
  if (running) {
    state.transportError = err;
    SetStatus(state, linkStatusIOError);
  }
  const u32 dropped = tPacketFifo_DrainPackets(run.outboundQueue, AlwaysTrue, nullptr);
  if (dropped != 0) {
    SdkTrace(0x01, "tLink %u: transport gone, %u queued packets dropped\n", state.id, dropped);
  }
  if (!running) return;
  if (gvStream_Control(run.stream->stream, gvStreamTakeNewConnection, 0) == tErrNone) {
    SdkTrace(0x01, "tLink %u: new connection: route and sync\n", state.id);
    const u8 on = 1;
    ReaderPutFrame(run.outboundQueue, kRouteAddress, 1, &on);
    for (u32 i = 0; i < kSyncBurst; ++i) ReaderPutFrame(run.outboundQueue, kSyncAddress, 0, nullptr);
    SetStatus(state, linkStatusSyncing);
  }
  WakeReader(run);
}

// Writes `count` bytes under the run's write lock (held by the caller);
// `*sent` counts what went (the rest must follow before anything else). A
// transport that is gone is handled as WriteFoundTransportGone says; a
// passing error only goes back to the caller.
tErr WriteLocked(LinkState& state, LinkRun& run, const u8* bytes, u32 count, bool pooled,
                 u32* sent) {
  const tErr err = gvStream_WriteSome(run.stream->stream, bytes, count, sent);
  if (*sent > count) *sent = count;
  if (err == tErrNone) return err;
  SdkTrace(0x01, pooled ? "sOutPipeProcess error writing pooled: %d\n"
                        : "sOutPipeProcess error writing: %d\n",
           static_cast<int>(err));
  if (TransportGone(err)) WriteFoundTransportGone(state, run, err);
  return err;
}

// Queues one burst of sync frames and waits for the device's echo. At most
// one burst goes out per read time; a request within it only restarts the
// wait for the echo of the burst already sent.
tErr SyncStart(LinkState& state, LinkRun& run) {
  SetStatus(state, linkStatusSyncing);
  run.syncState = kSyncStateStart;
  tPacket_Reset(run.assembling);
  const Clock::time_point now = Clock::now();
  if (run.burstSent && now - run.lastBurst < std::chrono::milliseconds(LinkMs(kReadWaitMs))) {
    run.syncState = kSyncStateByte1;
    return tErrNone;
  }
  tErr err = tErrNone;
  for (u32 i = 0; i < kSyncBurst; ++i) {
    err = ReaderPutFrame(run.outboundQueue, kSyncAddress, 0, nullptr);
  }
  run.burstSent = true;
  run.lastBurst = now;
  if (err == tErrNone) run.syncState = kSyncStateByte1;
  SdkTrace(0x01, "tLink %u: sent sync frames (%s)\n", state.id, tError_GetErrorText(err));
  return err;
}

// Feeds one byte to the sync machine: the device answers a burst with its
// address, 0, its address, 0.
void SyncByte(LinkState& state, LinkRun& run, u8 byte) {
  switch (run.syncState) {
    case kSyncStateByte1:
      if (byte != 0 && (byte & 1) == 0) {
        run.syncAddress = byte;
        run.syncState = kSyncStateByte2;
      } else {
        SyncStart(state, run);
      }
      break;
    case kSyncStateByte2:
      run.syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
      break;
    case kSyncStateByte3:
      run.syncState = byte == run.syncAddress ? kSyncStateByte4 : kSyncStateStart;
      break;
    case kSyncStateByte4:
      if (byte == 0) {
        run.syncState = kSyncStateDone;
        SetStatus(state, linkStatusRunning);
        SdkTrace(0x01, "tLink %u: synchronised with module 0x%02X\n", state.id, run.syncAddress);
      } else {
        run.syncState = kSyncStateStart;
      }
      break;
    default:  // kSyncStateStart, kSyncStateDone
      SyncStart(state, run);
      break;
  }
}

// Answers a heartbeat [addr, 2, 0, n] with [addr, 2, 0, n + 2]. Returns 0 when
// the packet was a heartbeat, 3 when it is an ordinary packet.
u32 HandleHeartbeat(LinkState& state, LinkRun& run, const tPacket* packet) {
  if (packet->length != 2 || packet->data[0] != 0) return 3;
  const u32 hbState = state.heartbeatState.load();
  if (hbState != 0 && hbState != 1) return 3;
  const u8 kind = packet->data[1];
  if (kind == 0) state.heartbeatState = 2;
  if (kind == 1) state.heartbeatState = 3;
  SdkTrace(0x02, "tLink %u: %s\n", state.id, kind == 0 ? "sending HB UP" : "sending HB DOWN");
  const u8 reply[2] = {0, static_cast<u8>(kind + 2)};
  const tErr err = ReaderPutFrame(run.outboundQueue, packet->address, 2, reply);
  state.heartbeatState = 0;
  if (state.heartbeatNotifier != nullptr) {
    state.heartbeatNotifier(err == tErrMemory ? 0 : static_cast<u8>(reply[1] & 1));
  }
  return 0;
}

// Offers the packet to the user filters in order; true when one consumed it.
// Off the reader thread only the SDK's own filters run (callers read only
// while there are no others). A filter that throws has not taken the packet.
bool RunUserFilters(LinkState& state, LinkRun& run, const tPacket* packet) {
  if (state.userFilterMutex == nullptr) return false;
  const bool onReader = run.readerId == std::this_thread::get_id();
  bool consumed = false;
  tMutex_Lock(state.userFilterMutex);
  for (size_t i = 0; i < state.userFilters.size() && !consumed; ++i) {
    const UserFilterEntry entry = state.userFilters[i];
    if (!onReader && !entry.anyThread) continue;
    try {
      consumed = static_cast<u8>(entry.filter(packet, entry.ref)) != 0;
    } catch (...) {
      SdkTrace(0x01, "tLink %u: user filter %u threw; packet not taken\n", state.id, entry.token);
    }
  }
  tMutex_Unlock(state.userFilterMutex);
  return consumed;
}

// A complete frame: logged, offered to the user filters, answered when it is
// a heartbeat, else queued. True when it went to the inbound queue.
bool HandleCompletePacket(LinkState& state, LinkRun& run) {
  tPacket* packet = run.assembling;
  LinkLogFrame(state, 2, packet);
  bool queued = false;
  if (!RunUserFilters(state, run, packet) && HandleHeartbeat(state, run, packet) == 3) {
    SdkTrace(0x02, "tLink %u: received packet from 0x%02X, %u bytes\n", state.id, packet->address,
             packet->length);
    if (tPacketFifo_Put(run.inboundQueue, packet) != tErrNone) {
      SetStatus(state, linkStatusPacketError);
    } else {
      queued = true;
    }
  }
  tPacket_Reset(packet);
  return queued;
}

// Acts on one byte read by the holder of the read role, whichever thread it
// is. True when a packet went to the inbound queue.
bool TakeByte(LinkState& state, LinkRun& run, u8 byte) {
  // Bytes after a failure: the transport works again, resynchronise now.
  if (state.status.load() == linkStatusIOError) SyncStart(state, run);
  if (state.status.load() == linkStatusSyncing) {
    SyncByte(state, run, byte);
    return false;
  }
  if (tPacket_AddByte(run.assembling, byte) != tErrNone || (run.assembling->address & 1) != 0) {
    SyncStart(state, run);
    return false;
  }
  return tPacket_IsComplete(run.assembling) && HandleCompletePacket(state, run);
}

// A read failed with something other than "no byte yet".
void ReadFailed(LinkState& state, tErr err) {
  if (state.status.load() != linkStatusIOError) {
    SdkTrace(0x01, "tLink %u: read failed: %s\n", state.id, tError_GetErrorText(err));
  }
  state.transportError = TransportGone(err) ? err : tErrIO;
  SetStatus(state, linkStatusIOError);
}

// No byte came within the read time (or a wake ended the wait).
void NoByteInTime(LinkState& state, LinkRun& run) {
  const u32 status = state.status.load();
  if (status == linkStatusSyncing || status == linkStatusIOError) SyncStart(state, run);
}

// The reader's read time for the status: none while running (a stop or a
// wake ends the wait), the read time while a synchronisation waits for its
// echo or the transport failed.
u32 WantedReadWait(const LinkState& state) {
  const u32 status = state.status.load();
  return status == linkStatusRunning || status == linkStatusPacketError ? gvStreamWaitForever
                                                                        : LinkMs(kReadWaitMs);
}

// The calling thread takes the read role. Run mutex held.
void TakeRoleLocked(LinkRun& run) {
  run.roleHeld = true;
  run.roleBusy = true;
  run.roleHolder = std::this_thread::get_id();
}

// The reader thread takes the read role: it parks while callers read or wait
// to. False once the run is stopped.
bool ThreadTakeRole(LinkRun& run) {
  std::unique_lock<std::mutex> lock(run.mutex);
  if (run.roleHeld || run.callers.load() != 0) {
    run.readerParked = true;
    run.changed.wait(lock, [&run] {
      return !run.started.load() || (!run.roleHeld && run.callers.load() == 0);
    });
    run.readerParked = false;
  }
  if (!run.started.load()) return false;
  TakeRoleLocked(run);
  return true;
}

void ReleaseRoleLocked(LinkRun& run) {
  run.roleHeld = false;
  run.roleBusy = false;
  run.roleHolder = std::thread::id();
}

// The reader thread gives the role up; callers waiting for it are woken.
void ThreadReleaseRole(LinkRun& run) {
  bool callersWait;
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    ReleaseRoleLocked(run);
    callersWait = run.callers.load() != 0;
  }
  if (callersWait) PacketFifoWake(run.inboundQueue);
}

// The reader thread of a stream that callers read too: it waits for bytes
// without the read role, then takes the role and reads what is there.
void SharedReadLoop(LinkState& state, LinkRun& run) {
  tStream* stream = run.stream->stream;
  while (run.started.load()) {
    const tErr waited = gvStream_Control(stream, gvStreamAwaitReadable, WantedReadWait(state));
    if (!run.started.load() || !ThreadTakeRole(run)) break;
    if (waited != tErrNone) NoByteInTime(state, run);
    // One receive (also after a time-out or a wake: a caller may have
    // left bytes taken in), then what it brought; a wait follows only once
    // the stream holds nothing taken in.
    gvStream_Control(stream, gvStreamSetReadWait, 0);
    tErr err = tErrNone;
    do {
      u8 byte = 0;
      err = tStream_Read(stream, &byte, 1);
      if (err != tErrNone) break;
      // Callers that come meanwhile take their packets from the queue.
      TakeByte(state, run, byte);
    } while (run.started.load() && gvStream_Control(stream, gvStreamHasBuffered, 0) == tErrNone);
    if (err != tErrNone && err != tErrNotReady) ReadFailed(state, err);
    ThreadReleaseRole(run);
    if (err != tErrNone && err != tErrNotReady) PauseUnlessStopped(run, kErrorPauseMs);
  }
}

// The reader thread of a stream that only it reads.
void OwnReadLoop(LinkState& state, LinkRun& run, bool controlled, bool streamWaits) {
  tStream* stream = run.stream->stream;
  u32 readWait = LinkMs(kReadWaitMs);
  while (run.started.load()) {
    if (controlled) {
      const u32 wanted = WantedReadWait(state);
      if (wanted != readWait && gvStream_Control(stream, gvStreamSetReadWait, wanted) == tErrNone) {
        readWait = wanted;
      }
    }
    u8 byte = 0;
    const tErr err = tStream_Read(stream, &byte, 1);
    if (err == tErrNotReady) {
      if (!run.started.load()) break;
      NoByteInTime(state, run);
      if (!streamWaits) PauseUnlessStopped(run, kNoWaitPollMs);
      continue;
    }
    if (err != tErrNone) {
      ReadFailed(state, err);
      PauseUnlessStopped(run, kErrorPauseMs);
      continue;
    }
    TakeByte(state, run, byte);
  }
}

unsigned InboundLoop(const std::shared_ptr<LinkState>& statePtr,
                     const std::shared_ptr<LinkRun>& runPtr) {
  LinkState& state = *statePtr;
  LinkRun& run = *runPtr;
  t_ownLink = &state;
  tStream* stream = run.stream->stream;
  // A stream with the link controls waits without a limit while the link
  // runs; others wait their own read time, and one that cannot wait at all
  // is polled at a gentle pace. A stream that can watch for bytes without
  // taking them is read by callers too.
  const bool controlled =
      gvStream_Control(stream, gvStreamSetReadWait, LinkMs(kReadWaitMs)) == tErrNone;
  const bool streamWaits =
      controlled || tStream_SetReadTimeout(stream, LinkMs(kReadWaitMs)) == tErrNone;
  const bool shared = controlled && gvStream_Control(stream, gvStreamGateReads, 1) == tErrNone &&
                      gvStream_Control(stream, gvStreamAwaitReadable, 0) != tErrMode;
  state.heartbeatState = 0;
  run.syncAddress = 1;
  run.syncState = kSyncStateDone;
  SetStatus(state, linkStatusRunning);
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    run.readerId = std::this_thread::get_id();
    run.callersRead = shared;  // before callers can see the run
    run.inboundRunning = true;
  }
  run.changed.notify_all();
  SdkTrace(0x01, "tLink %u: reader running\n", state.id);
  if (shared) {
    SharedReadLoop(state, run);
  } else {
    OwnReadLoop(state, run, controlled, streamWaits);
  }
  SdkTrace(0x01, "tLink %u: reader ended\n", state.id);
  return 0;
}

// ---- Callers that read.

// A caller takes the read role when no one holds it. The reader thread's
// wait then no longer ends for bytes (and is not woken to hear so).
bool CallerTakeRole(LinkState& state, LinkRun& run) {
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    if (!run.started.load() || run.roleHeld || state.readerOnlyFilters.load() != 0) return false;
    TakeRoleLocked(run);
  }
  gvStream_Control(run.stream->stream, gvStreamGateReads, 0);
  return true;
}

// A caller gives the role up. The bytes the stream took in already are read
// first (up to a bound, so a device that never pauses cannot keep the
// caller), since the reader thread waits only for new ones; then the reader
// thread's wait ends for bytes again, at once when some are there.
void CallerReleaseRole(LinkState& state, LinkRun& run) {
  tStream* stream = run.stream->stream;
  if (run.started.load()) {
    gvStream_Control(stream, gvStreamSetReadWait, 0);
    u32 read = 0;
    for (; read < kReleaseReadLimit && run.started.load() &&
           gvStream_Control(stream, gvStreamHasBuffered, 0) == tErrNone;
         ++read) {
      u8 byte = 0;
      if (tStream_Read(stream, &byte, 1) != tErrNone) break;
      TakeByte(state, run, byte);
    }
    // Bytes left taken in, where the gate does not see them: the reader
    // thread reads them.
    if (read == kReleaseReadLimit) WakeReader(run);
  }
  gvStream_Control(stream, gvStreamGateReads, 1);
  bool othersWait;
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    ReleaseRoleLocked(run);
    othersWait = run.callers.load() > 1;
    // A stop, or a filter on its way in, waits for the role.
    if (!run.started.load() || state.readerOnlyFilters.load() != 0) run.changed.notify_all();
  }
  if (othersWait) PacketFifoWake(run.inboundQueue);
  // A status that needs timed reads (a synchronisation, a failed transport):
  // the reader thread's wait takes the read time from now.
  const u32 status = state.status.load();
  if (status != linkStatusRunning && status != linkStatusPacketError) WakeReader(run);
}

// A caller joins the callers that read. False (and not counted) when this
// thread holds the read role already: a filter that waits (it then waits on
// the queue, as on the reader thread).
bool CallerEnter(LinkRun& run) {
  std::lock_guard<std::mutex> lock(run.mutex);
  if (run.roleHeld && run.roleHolder == std::this_thread::get_id()) return false;
  run.callers.fetch_add(1);
  return true;
}

void CallerLeave(LinkRun& run) {
  std::lock_guard<std::mutex> lock(run.mutex);
  if (run.callers.fetch_sub(1) == 1 && run.readerParked) run.changed.notify_all();
}

// Fills the run's unsent buffer from the outbound queue: the oldest packet
// (pooled: with what follows it, up to 4096 bytes). Write lock held. False
// when the queue was empty.
bool TakeQueued(LinkState& state, LinkRun& run) {
  tPacket* packet = tPacketFifo_Get(run.outboundQueue);
  if (packet == nullptr) return false;
  const bool pooled = state.pooled.load() != 0;
  u32 written = 0;
  // Logged before it goes out: once written, its reply may be logged (and
  // the log closed) before this thread runs again.
  if (tPacket_GetBytes(packet, run.unsent, kPoolBuffer, &written) == tErrNone) {
    run.unsentCount = written;
    LinkLogFrame(state, 1, packet);
  }
  tPacket_Destroy(&packet);
  while (pooled && run.unsentCount <= kPoolTakeLimit) {
    tPacket* more = tPacketFifo_Get(run.outboundQueue);
    if (more == nullptr) break;
    if (tPacket_GetBytes(more, run.unsent + run.unsentCount, kPoolBuffer - run.unsentCount,
                         &written) == tErrNone) {
      run.unsentCount += written;
      LinkLogFrame(state, 1, more);
    }
    tPacket_Destroy(&more);
  }
  return true;
}

// Whether the frames of a write that failed with `err` are to be written
// again: every passing failure (not a stop, not a refusal of the bytes
// themselves, not a transport that is gone).
bool WriteAgainAfter(tErr err) {
  return err != tErrCancel && err != tErrParam && err != tErrPacket && err != tErrMode &&
         !TransportGone(err);
}

// Writes the bytes that wait to be written (the rest of a write that did
// not finish), else takes the next frames from the queue and writes them.
// Write lock held. tErrNone when they went or nothing was queued (*wrote
// false then); the write's error when it failed, what did not go kept for
// the next call unless it can never go.
tErr WriteQueued(LinkState& state, LinkRun& run, bool* wrote) {
  *wrote = false;
  run.handedOver = false;
  if (run.unsentCount == 0 && !TakeQueued(state, run)) return tErrNone;
  if (run.unsentCount == 0) return tErrNone;  // a packet that gave no frame
  *wrote = true;
  u32 sent = 0;
  const tErr err = WriteLocked(state, run, run.unsent, run.unsentCount,
                               state.pooled.load() != 0, &sent);
  if (sent > 0 && sent < run.unsentCount) {
    std::memmove(run.unsent, run.unsent + sent, run.unsentCount - sent);
  }
  run.unsentCount -= sent;
  if (run.unsentCount == 0) return err;
  if (!WriteAgainAfter(err)) {
    if (err != tErrNone) {
      SdkTrace(0x01, "tLink %u: %u bytes of frames not sent: %s\n", state.id, run.unsentCount,
               tError_GetErrorText(err));
    }
    run.unsentCount = 0;
  }
  return err;
}

unsigned OutboundLoop(const std::shared_ptr<LinkState>& statePtr,
                      const std::shared_ptr<LinkRun>& runPtr) {
  LinkState& state = *statePtr;
  LinkRun& run = *runPtr;
  t_ownLink = &state;
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    run.outboundRunning = true;
  }
  run.changed.notify_all();
  u32 retryPause = kRetryPauseMs;
  bool retrying = false;
  // Also ends the wait when a put on a caller's thread left the rest of its
  // frame for this thread.
  const KeepWaiting whileIdle = [&run] { return run.started.load() && !run.handedOver.load(); };
  while (run.started.load()) {
    if (!retrying && !run.handedOver.load() &&
        !PacketFifoAwaitAnyWhile(run.outboundQueue, kAwaitForever, whileIdle)) {
      if (!PacketFifoExists(run.outboundQueue)) break;  // the link's queues are gone
      continue;
    }
    tErr err = tErrNone;
    bool progress = false;
    {
      std::lock_guard<std::mutex> writing(run.writeLock);
      bool wrote = false;
      const u32 before = run.unsentCount;
      err = WriteQueued(state, run, &wrote);
      retrying = run.unsentCount != 0;
      progress = before != 0 && run.unsentCount < before;
    }
    if (!retrying || progress) {
      retryPause = kRetryPauseMs;
      continue;
    }
    // The transport took nothing (a stalled peer, a port that is gone): try
    // the same frames again after a pause that grows while it lasts.
    SdkTrace(0x02, "tLink %u: write failed (%s), trying again\n", state.id,
             tError_GetErrorText(err));
    PauseUnlessStopped(run, LinkMs(retryPause));
    retryPause = retryPause * 2 > kRetryPauseMaxMs ? kRetryPauseMaxMs : retryPause * 2;
  }
  // Stopping: send what is queued (the route command among it) for a bounded
  // time, then drop the rest. A write blocked at the end of that time is cut
  // short by the stop.
  const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(LinkMs(kStopDrainMs));
  {
    std::lock_guard<std::mutex> writing(run.writeLock);
    while (Clock::now() < giveUp) {
      bool wrote = false;
      if (WriteQueued(state, run, &wrote) != tErrNone || !wrote) break;
    }
    run.unsentCount = 0;
  }
  tPacketFifo_DrainPackets(run.outboundQueue, AlwaysTrue, nullptr);
  SdkTrace(0x01, "tLink %u: writer ended\n", state.id);
  return 0;
}

// The run of a started link for a caller (a put, a wait), counted in
// `holders` until the caller goes; empty when the link is not started.
class ActiveRun {
 public:
  explicit ActiveRun(LinkState& state) : scope_(state) {
    std::lock_guard<std::mutex> guard(state.activeGuard);
    run_ = state.active;
    if (run_) run_->holders.fetch_add(1);
  }
  ~ActiveRun() {
    if (!run_) return;
    // A stop waits for the count to reach 0 once it cleared `started`.
    if (run_->holders.fetch_sub(1) == 1 && !run_->started.load()) {
      { std::lock_guard<std::mutex> lock(run_->mutex); }
      run_->changed.notify_all();
    }
  }
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;
  const std::shared_ptr<LinkRun>& get() const { return run_; }

 private:
  LinkCallScope scope_;
  std::shared_ptr<LinkRun> run_;
};

// Stops the run of a link whose control lock the caller holds.
tErr StopLocked(LinkState& state) {
  std::shared_ptr<LinkRun> run = state.run;
  if (!run) return tErrNone;
  {
    std::lock_guard<std::mutex> guard(state.activeGuard);
    state.active.reset();
  }
  state.status = linkStatusStopping;
  LinkWakeWaiters(state);
  tErr err = tErrNone;
  if (run->outboundThread != nullptr) {
    const u8 off = 0;
    err = PutFrame(run->outboundQueue, kRouteAddress, 1, &off);
  }
  {
    std::lock_guard<std::mutex> runLock(run->mutex);
    run->started = false;
    state.started = 0;
  }
  run->changed.notify_all();
  tStream* stream = run->stream->stream;
  // The reader ends at once; the writer first sends what is queued.
  gvStream_Control(stream, gvStreamStopReads, 1);
  PacketFifoWake(run->outboundQueue);
  JoinThread(&run->inboundThread);
  if (!AwaitThreadEnd(run->outboundThread, LinkMs(kStopDrainMs) + 100)) {
    gvStream_Control(stream, gvStreamStopWrites, 1);
  }
  JoinThread(&run->outboundThread);
  // A caller may still be reading: its read has ended, and it reads no
  // further once it sees the stop. Wait for it to give the role up, so the
  // stream is idle on return (unless this thread holds it: a filter's stop).
  {
    std::unique_lock<std::mutex> runLock(run->mutex);
    run->changed.wait(runLock, [&run] {
      return !run->roleHeld || run->roleHolder == std::this_thread::get_id();
    });
  }
  // A put may still be writing on its caller's thread: cut it short and wait
  // for it to leave, so the stream is idle (and can be closed) on return.
  gvStream_Control(stream, gvStreamStopWrites, 1);
  { std::lock_guard<std::mutex> writing(run->writeLock); }
  // Puts and waits that took the run before it left `active` end at once
  // now (the run is stopped, its writes cut short, its waits woken); wait
  // for them to let it go.
  PacketFifoWake(run->outboundQueue);
  PacketFifoWake(run->inboundQueue);
  {
    std::unique_lock<std::mutex> runLock(run->mutex);
    run->changed.wait(runLock, [&] { return run->holders.load() == 0; });
  }
  gvStream_Control(stream, gvStreamStopReads, 0);
  gvStream_Control(stream, gvStreamStopWrites, 0);
  state.run.reset();
  state.status = linkStatusStopped;
  state.heartbeatState = 0;
  SdkTrace(0x01, "tLink %u: stopped\n", state.id);
  return err;
}

}  // namespace

StreamHolder::~StreamHolder() {
  if (stream != nullptr) tStream_Destroy(&stream);
}

LinkRun::~LinkRun() {
  if (assembling != nullptr) tPacket_Destroy(&assembling);
  // A stop joins both threads and clears their records; a record left here
  // belongs to a start that failed half-way and is released alone.
  if (inboundThread != nullptr) StopThread(&inboundThread, 0);
  if (outboundThread != nullptr) StopThread(&outboundThread, 0);
}

tErr LinkAddRunningWatcher(LinkState& state, void (*watcher)(void*), void* ref, u32* token) {
  if (watcher == nullptr || token == nullptr) return tErrParam;
  std::lock_guard<std::mutex> lock(state.runningWatchersMutex);
  u32 next = state.nextRunningWatcher++;
  if (next == 0) next = state.nextRunningWatcher++;
  try {
    state.runningWatchers.push_back(RunningWatcher{next, watcher, ref});
  } catch (const std::bad_alloc&) {
    return tErrMemory;
  }
  *token = next;
  return tErrNone;
}

void LinkRemoveRunningWatcher(LinkState& state, u32 token) {
  std::lock_guard<std::mutex> lock(state.runningWatchersMutex);
  std::erase_if(state.runningWatchers,
                [token](const RunningWatcher& watcher) { return watcher.token == token; });
}

LinkState::~LinkState() {
  LinkDestroyQueues(*this);
  tPacketLog* log = packetLog.exchange(nullptr);
  tPacketLog_Destroy(&log);
  tMutex* logMutex = packetLogMutex.exchange(nullptr);
  if (logMutex != nullptr) tMutex_Destroy(&logMutex);
  if (userFilterMutex != nullptr) tMutex_Destroy(&userFilterMutex);
}

LinkCallScope::LinkCallScope(const LinkState& state) {
  if (t_heldDepth < kHeldLinksMax) t_heldLinks[t_heldDepth] = &state;
  ++t_heldDepth;
}

LinkCallScope::~LinkCallScope() { --t_heldDepth; }

bool LinkOnOwnThread(const LinkState& state) {
  const u32 recorded = std::min(t_heldDepth, kHeldLinksMax);
  return t_ownLink == &state ||
         std::find(t_heldLinks, t_heldLinks + recorded, &state) != t_heldLinks + recorded;
}

void LinkReaderOnlyFilterComing(LinkState& state) {
  state.readerOnlyFilters.fetch_add(1);
  const ActiveRun active(state);
  const std::shared_ptr<LinkRun>& run = active.get();
  if (!run) return;
  std::unique_lock<std::mutex> lock(run->mutex);
  const std::thread::id self = std::this_thread::get_id();
  const auto given = [&run, self] {
    return !run->started.load() || !run->roleHeld || run->roleHolder == run->readerId ||
           run->roleHolder == self;
  };
  // A caller that reads gives the role up once its read ends: its wake
  // (its own, which no other thread takes) ends the read now, and the count
  // above keeps it from reading again.
  if (!given()) WakeReader(*run);
  run->changed.wait(lock, given);
}

void LinkReaderOnlyFilterGone(LinkState& state) { state.readerOnlyFilters.fetch_sub(1); }

void SetLinkTimeDivisor(u32 divisor) { g_timeDivisor = divisor == 0 ? 1 : divisor; }

u32 LinkMs(u32 ms) {
  const u32 scaled = ms / g_timeDivisor.load();
  return scaled == 0 ? 1 : scaled;
}

void LinkDestroyQueues(LinkState& state) {
  for (std::atomic<u64>* queue : {&state.inboundQueue, &state.outboundQueue}) {
    u64 id = queue->exchange(0);
    if (id != 0) tPacketFifo_Destroy(&id);
  }
}

void LinkWakeWaiters(LinkState& state) { PacketFifoWake(state.inboundQueue.load()); }

void LinkLogFrame(LinkState& state, u8 direction, const tPacket* packet) {
  tPacketLog* log = state.packetLog.load();
  if (log == nullptr) return;
  u8 frame[TPACKET_MAX_FRAME];
  u32 length = 0;
  if (tPacket_GetBytes(packet, frame, sizeof frame, &length) != tErrNone) return;
  tMutex* mutex = state.packetLogMutex.load();
  tMutex_Lock(mutex);
  tPacketLog_Put(log, direction, length, frame);
  tMutex_Unlock(mutex);
  LinkPacketLogChanged(state);
}

void LinkPacketLogChanged(LinkState& state) {
  {
    std::lock_guard<std::mutex> lock(state.packetLogWaitMutex);
    ++state.packetLogEvents;
  }
  state.packetLogChanged.notify_all();
}

u64 PacketLogEvents(tLinkRef link) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(link);
  if (!state) return 0;
  std::lock_guard<std::mutex> lock(state->packetLogWaitMutex);
  return state->packetLogEvents;
}

void PacketLogAwait(tLinkRef link, u64 seen, const std::function<bool()>& stop) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(link);
  if (!state) return;
  std::unique_lock<std::mutex> lock(state->packetLogWaitMutex);
  state->packetLogChanged.wait(lock, [&] { return state->packetLogEvents != seen || stop(); });
}

void PacketLogWake(tLinkRef link) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(link);
  if (!state) return;
  { std::lock_guard<std::mutex> lock(state->packetLogWaitMutex); }
  state->packetLogChanged.notify_all();
}

tLinkRef tLink_Init(tLinkRef id, tStreamRef stream) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(id);
  if (!state) {
    if (stream != nullptr) tStream_Destroy(&stream);
    return 0;
  }
  std::lock_guard<std::mutex> lock(state->control);
  if (state->retired || state->run) {  // torn down, or running on its queues
    if (stream != nullptr) tStream_Destroy(&stream);
    return 0;
  }
  try {
    state->id = id;
    state->check = kLinkCheck;
    state->started = 0;
    if (stream != nullptr) {
      state->stream = std::make_shared<StreamHolder>(stream);
      state->status = linkStatusStopped;
    } else {
      state->status = linkStatusInvalid;
    }
  } catch (const std::bad_alloc&) {
    tStream_Destroy(&stream);
    return 0;
  }
  LinkDestroyQueues(*state);
  state->inboundQueue = tPacketFifo_Create();
  state->outboundQueue = tPacketFifo_Create();
  state->heartbeatState = 0;
  state->heartbeatNotifier = nullptr;
  if (state->userFilterMutex == nullptr) {
    char name[255] = {};
    snprintf(name, sizeof name - 1, "tLink(%p)->userFilterSema", static_cast<void*>(state.get()));
    state->userFilterMutex = tMutex_Create(name);
  }
  if (state->inboundQueue == 0 || state->outboundQueue == 0 || state->userFilterMutex == nullptr) {
    return 0;
  }
  return id;
}

tErr tLink_Start(tLinkRef id) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(id);
  if (!state) return tErrParam;
  {
    std::lock_guard<std::mutex> lock(state->control);
    if (state->started.load() != 0) return tErrNone;
    if (!state->stream || state->retired) return tErrParam;
    std::shared_ptr<LinkRun> run;
    try {
      run = std::make_shared<LinkRun>();
    } catch (const std::bad_alloc&) {
      return tErrResource;
    }
    run->stream = state->stream;
    gvStream_Control(run->stream->stream, gvStreamStopReads, 0);
    gvStream_Control(run->stream->stream, gvStreamStopWrites, 0);
    run->inboundQueue = state->inboundQueue.load();
    run->outboundQueue = state->outboundQueue.load();
    run->assembling = tPacket_Create();
    if (run->assembling == nullptr) return tErrResource;
    state->started = 1;
    state->status = linkStatusStarting;
    state->heartbeatState = 0;
    state->run = run;
    run->inboundThread = StartThread([state, run] { return InboundLoop(state, run); });
    if (run->inboundThread == nullptr) return tErrResource;
    run->outboundThread = StartThread([state, run] { return OutboundLoop(state, run); });
    if (run->outboundThread == nullptr) return tErrResource;
    std::unique_lock<std::mutex> runLock(run->mutex);
    if (!run->changed.wait_for(runLock, std::chrono::milliseconds(kStartWaitMs), [&] {
          return run->inboundRunning && run->outboundRunning;
        })) {
      return tErrIndexRange;
    }
    runLock.unlock();
    std::lock_guard<std::mutex> guard(state->activeGuard);
    state->active = run;
  }
  SdkTrace(0x01, "tLink %u: started\n", id);
  return tLink_ForceRoute(id, 1);
}

tErr tLink_Stop(LinkState* state) {
  if (state == nullptr) return tErrParam;
  std::lock_guard<std::mutex> lock(state->control);
  return StopLocked(*state);
}

tErr LinkSend(LinkState& state, const tPacket* packet) {
  if (!tVALIDPACKET(packet)) return tErrParam;
  // The transport is gone: nothing put now could ever go on it.
  if (state.status.load() == linkStatusIOError && state.started.load() != 0) {
    return static_cast<tErr>(state.transportError.load());
  }
  const ActiveRun active(state);
  const std::shared_ptr<LinkRun>& run = active.get();
  if (run) {
    bool handed = false;
    {
      std::unique_lock<std::mutex> writing(run->writeLock, std::try_to_lock);
      if (writing.owns_lock() && run->started.load() && run->unsentCount == 0 &&
          tPacketFifo_GetLength(run->outboundQueue) == 0) {
        u8 frame[TPACKET_MAX_FRAME];
        u32 length = 0;
        tErr err = tPacket_GetBytes(packet, frame, sizeof frame, &length);
        if (err != tErrNone) return tErrParam;
        LinkLogFrame(state, 1, packet);  // before its reply can be logged
        u32 sent = 0;
        err = WriteLocked(state, *run, frame, length, false, &sent);
        if (sent == 0 || sent >= length || TransportGone(err)) return err;
        // Part of the frame went: the writer sends the rest before anything
        // else, so the packet counts as accepted.
        std::memcpy(run->unsent, frame + sent, length - sent);
        run->unsentCount = length - sent;
        run->handedOver = true;
        handed = true;
      }
    }
    if (handed) {
      PacketFifoWake(run->outboundQueue);
      return tErrNone;
    }
    // Queued behind what waits, with the write lock let go: the writer needs
    // it to make room.
    return PacketFifoPutWaiting(run->outboundQueue, packet, LinkMs(kRoomWaitMs),
                                [&run] { return run->started.load(); });
  }
  // Not started: nothing drains the queue, so a full one fails at once.
  return PacketFifoPutWaiting(state.outboundQueue.load(), packet, 0, NeverWait);
}

tPacket* LinkAwait(LinkState& state, tPacketFilter filter, const void* ref, u32 timeoutMs,
                   bool whileRunning) {
  const LinkCallScope scope(state);  // `filter` may call back: it cannot stop this link
  const u64 queue = state.inboundQueue.load();
  const auto running = [&state] {
    return state.started.load() != 0 && state.status.load() == linkStatusRunning;
  };
  if (whileRunning && !running()) return nullptr;
  if (timeoutMs == 0) {  // what is here already
    FifoCursor fresh;
    return filter != nullptr ? PacketFifoGetFirstNew(queue, filter, ref, &fresh)
                             : tPacketFifo_Get(queue);
  }
  const u32 start = tTime_GetMSTicks();
  const auto left = [start, timeoutMs]() -> u32 {
    const u32 elapsed = tTime_GetMSTicks() - start;  // unsigned: right across the wrap
    return elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
  };
  // A packet that is here already is taken at once.
  FifoCursor cursor;
  tPacket* packet = filter != nullptr ? PacketFifoGetFirstNew(queue, filter, ref, &cursor)
                                      : tPacketFifo_Get(queue);
  if (packet != nullptr) return packet;
  {
    // Counted as a holder of the run, so a stop waits for this caller to let
    // it go and the transport is never closed on this thread.
    const ActiveRun active(state);
    const std::shared_ptr<LinkRun>& run = active.get();
    if (run && run->callersRead.load() && state.readerOnlyFilters.load() == 0 && running() &&
        CallerEnter(*run)) {
      // Leader and followers: the caller that holds the read role reads and
      // queues what it reads; the others wait on the queue until their packet
      // comes or the role is free.
      LinkRun& r = *run;
      tStream* stream = r.stream->stream;
      const KeepWaiting roleBusy = [&r, &running] { return running() && r.roleBusy.load(); };
      const LinkState* const ownBefore = t_ownLink;
      bool holding = false;
      bool look = false;  // something may have been queued since the last look
      for (;;) {
        if (look) {
          packet = filter != nullptr ? PacketFifoGetFirstNew(queue, filter, ref, &cursor)
                                     : tPacketFifo_Get(queue);
          if (packet != nullptr) break;
        }
        if (!running() || !r.started.load()) break;
        // A filter that must run on the reader thread is coming: leave the
        // reading to the reader thread.
        if (state.readerOnlyFilters.load() != 0) break;
        if (holding && gvStream_Control(stream, gvStreamHasBuffered, 0) == tErrNone) {
          // Bytes taken in already: no wait, so no clock either.
          u8 byte = 0;
          look = tStream_Read(stream, &byte, 1) == tErrNone && TakeByte(state, r, byte);
          continue;
        }
        const u32 remaining = left();
        if (remaining == 0) break;
        if (!holding && CallerTakeRole(state, r)) {
          // The last holder may have queued the packet since the last look.
          holding = true;
          t_ownLink = &state;  // the link's filters run on this thread now
          look = true;
          continue;
        }
        if (holding) {
          gvStream_Control(stream, gvStreamSetReadWait, remaining);
          u8 byte = 0;
          const tErr err = tStream_Read(stream, &byte, 1);
          if (err == tErrNone) {
            look = TakeByte(state, r, byte);
          } else {
            if (err != tErrNotReady) ReadFailed(state, err);
            look = false;
          }
          continue;
        }
        packet = filter != nullptr
                     ? PacketFifoAwaitFirstWhile(queue, filter, ref, remaining, roleBusy, &cursor)
                     : PacketFifoAwaitWhile(queue, remaining, roleBusy);
        if (packet != nullptr) break;
        look = true;
      }
      if (holding) {
        CallerReleaseRole(state, r);
        t_ownLink = ownBefore;
      }
      CallerLeave(r);
      if (packet != nullptr) return packet;
    }
  }
  // The reader thread reads: wait on the queue.
  if (whileRunning) {
    while (packet == nullptr && running()) {
      const u32 remaining = left();
      if (remaining == 0) break;
      packet = PacketFifoAwaitFirstWhile(queue, filter, ref, remaining, running, &cursor);
    }
    return packet;
  }
  return tPacketFifo_Await(queue, left());
}

void LinkRequestSync(LinkState& state) {
  const ActiveRun active(state);
  const std::shared_ptr<LinkRun>& run = active.get();
  state.status = linkStatusSyncing;
  LinkWakeWaiters(state);
  if (run) WakeReader(*run);
}

tErr tLink_ForceRoute(tLinkRef id, u8 flag) {
  std::shared_ptr<DeviceItem> item = RegistryLookupEntry(id);
  if (!item) return tErrNotFound;
  return PutFrame(item->state->outboundQueue.load(), kRouteAddress, 1, &flag);
}

void LinkTeardown(const std::shared_ptr<LinkState>& state) {
  std::lock_guard<std::mutex> lock(state->control);
  StopLocked(*state);
  LinkDestroyQueues(*state);
  state->stream.reset();
  state->check = 0;
  state->retired = true;
}

namespace {
std::atomic<ClientStreamMaker> g_clientStreamMaker{nullptr};
}

void SetClientStreamMaker(ClientStreamMaker maker) { g_clientStreamMaker = maker; }

ClientStreamMaker GetClientStreamMaker() { return g_clientStreamMaker.load(); }

}  // namespace gv
