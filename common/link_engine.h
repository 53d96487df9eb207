// The link engine: the per-link state record and the two threads that join a
// byte stream to the link's packet queues. Internal to the SDK.
//
// Ownership: a LinkState is owned by its registry entry through a shared_ptr;
// each start makes a LinkRun that the link's two threads share with it. The
// threads hold shared_ptrs to both, so nothing is freed under a running
// thread. A stop ends every blocking call of the two threads (the stream's
// stop controls, the queue's wake) and joins them; no thread is left behind.
//
// Reading: one thread at a time reads the stream and assembles frames: it
// holds the run's read role. On a stream that can watch for bytes without
// taking them, a caller waiting in tLink_AwaitFirst or tLink_AwaitPacket
// takes the role while no one holds it and reads its reply itself; the
// reader thread parks meanwhile and takes the role back when the last such
// caller returns. Frames go through the same log, filter, heartbeat and sync
// rules whoever reads them, and every packet they leave goes to the inbound
// queue in the order read; waiters take theirs from there. Other streams are
// read by the reader thread alone.
//
// Application code (the user filters) runs on the reader thread only: a
// caller reads the stream only while the link has no such filter, and adding
// one first waits for a caller that reads to give the role up. The SDK's own
// filters (LinkAddSdkFilter) never wait long and never throw, and run on
// whichever thread reads. An exception from a filter is caught where it runs
// and counts as "not taken".
//
// Writing: every stream write is made under the run's write lock, and the
// writer thread takes a packet off the outbound queue only while it holds
// that lock. A caller's put writes on its own thread when the queue is empty,
// nothing waits to be written again and the lock is free, so packets keep
// their order whichever thread writes. No thread waits for room in the queue
// while it holds the write lock (the writer needs it to make room), and the
// reader never waits for room at all.
//
// A transport's write either finishes what it started or fails with nothing
// of the buffer taken by the device (a started frame goes on until it is
// whole, bounded only by a stop; a framed line ends a cut frame with its
// delimiter). So a failed write leaves nothing half-sent, and the writer
// writes the frames of a failed write again until they go or the link stops.
//
// Connections: a write that finds the transport gone (tErrIO,
// tErrConnection) drops the rest of its frames and everything queued, sets
// linkStatusIOError, and puts fail at once with that error until the
// transport works again. What was started or queued on one connection never
// goes out on another: a transport that connects anew refuses writes until
// the link took the news; the link then drops what is left from before and
// starts the new connection as a fresh one (route frame, then a sync).
#ifndef GRIDVAULT_COMMON_LINK_ENGINE_H
#define GRIDVAULT_COMMON_LINK_ENGINE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread.h"
#include "gridvault/tLink.h"
#include "gridvault/tMutex.h"

namespace gv {

constexpr u16 kLinkCheck = 0xCEED;
constexpr u8 kSyncAddress = 0xAD;   // sync frame: AD 00
constexpr u8 kRouteAddress = 0xAF;  // route command: AF 01 flag

// Owns a stream; destroys it when the last holder lets go.
struct StreamHolder {
  explicit StreamHolder(tStream* s) : stream(s) {}
  ~StreamHolder();
  StreamHolder(const StreamHolder&) = delete;
  StreamHolder& operator=(const StreamHolder&) = delete;
  tStream* stream;
};

// One start of a link: what its two threads share. Made by tLink_Start,
// dropped by tLink_Stop.
struct LinkRun {
  ~LinkRun();
  std::atomic<bool> started{true};
  std::shared_ptr<StreamHolder> stream;
  // Held for every write to the stream; see the header comment.
  std::mutex writeLock;
  // Frames the writer took off the outbound queue whose write failed with
  // nothing of them taken by the device: written again before anything
  // else. Under writeLock.
  u8 unsent[4096] = {};
  u32 unsentCount = 0;
  // Set (under writeLock) when a put on a caller's thread left the rest of
  // a started frame in `unsent`: the writer is to send it now.
  std::atomic<bool> handedOver{false};
  u64 inboundQueue = 0;
  u64 outboundQueue = 0;
  // Signalled when a thread begins and when the run is stopped.
  std::mutex mutex;
  std::condition_variable changed;
  bool inboundRunning = false;   // under mutex
  bool outboundRunning = false;  // under mutex
  // The read role (see the header comment), under `mutex`. Callers read
  // only when `callersRead`, which the reader thread sets before it runs.
  std::atomic<bool> callersRead{false};
  bool roleHeld = false;
  std::thread::id roleHolder;
  bool readerParked = false;
  // Callers in a wait that reads when it can; the reader thread parks while
  // there are any. Changed under `mutex`, read without it.
  std::atomic<u32> callers{0};
  std::atomic<bool> roleBusy{false};  // roleHeld, for tests made under other locks
  // The holder of the read role only.
  tPacket* assembling = nullptr;
  u32 syncState = 0;
  u8 syncAddress = 1;
  std::thread::id readerId;  // the reader thread, set before it runs
  bool burstSent = false;
  std::chrono::steady_clock::time_point lastBurst{};
  // Callers that took the run from LinkState::active and still use it (a put
  // or a wait on its way); a stop waits for them to leave, so the transport
  // is closed by the stop's caller and never later by a put or a wait. The
  // last to leave a stopped run signals `changed` under `mutex`.
  std::atomic<u32> holders{0};
  // Caller side, under LinkState::control.
  tThreadRecord* inboundThread = nullptr;
  tThreadRecord* outboundThread = nullptr;
};

struct UserFilterEntry {
  u32 token;
  tLinkUserFilter filter;
  void* ref;
  bool anyThread;  // the SDK's own: may run on a caller that reads
};

struct RunningWatcher {
  u32 token;
  void (*notify)(void* ref);
  void* ref;
};

struct LinkState {
  ~LinkState();
  u16 check = 0;
  u32 id = 0;
  std::atomic<u8> started{0};
  std::atomic<u32> status{linkStatusStopped};
  // Times the link came to "running" (a start, or a recovery after a
  // failure): a holder that sees it move knows the device may have changed.
  std::atomic<u64> runs{0};
  // Kinds of reply that requests on this link await, each with its count
  // of holders (the SDK's reply holds: a kind is drained of stale replies
  // only while nobody holds it). Under replyHoldsMutex.
  std::mutex replyHoldsMutex;
  std::vector<std::pair<u64, u32>> replyHolds;
  // Told each time the link comes to "running" (LinkAddRunningWatcher),
  // under runningWatchersMutex.
  std::mutex runningWatchersMutex;
  std::vector<RunningWatcher> runningWatchers;
  u32 nextRunningWatcher = 1;
  std::atomic<u64> inboundQueue{0};
  std::atomic<u64> outboundQueue{0};
  std::atomic<u32> heartbeatState{0};
  void (*heartbeatNotifier)(u8) = nullptr;
  std::atomic<u8> pooled{0};

  // Packet log: the mutex is made before the log is published, and both live
  // until the state goes.
  std::atomic<tPacketLog*> packetLog{nullptr};
  std::atomic<tMutex*> packetLogMutex{nullptr};
  std::atomic<u32> packetLogSize{0};
  std::mutex packetLogSetup;  // serialises making the log
  // Counts what a reader of the log waits for: records put, the log switched
  // off, wakes. Under packetLogWaitMutex.
  std::mutex packetLogWaitMutex;
  std::condition_variable packetLogChanged;
  u64 packetLogEvents = 0;

  // User filters, guarded by userFilterMutex.
  tMutex* userFilterMutex = nullptr;
  std::vector<UserFilterEntry> userFilters;
  u32 nextFilterToken = 1;
  u32 slotToken = 0;  // the filter of tLink_InstallUserPacketFilter
  // Filters that run on the reader thread only, with those on their way in:
  // while nonzero, callers do not read the stream. Changed under
  // userFilterMutex or before taking it; read anywhere.
  std::atomic<u32> readerOnlyFilters{0};
  // The error of the write or read that found the transport gone; what a
  // put returns while the status is linkStatusIOError.
  std::atomic<u32> transportError{tErrIO};

  // Start, stop, reset and teardown, one at a time.
  std::mutex control;
  // Held for a whole tLink_Reset, so that two resets never interleave.
  std::mutex resetting;
  bool retired = false;                     // under control; set by LinkTeardown
  std::shared_ptr<LinkRun> run;             // under control
  std::shared_ptr<StreamHolder> stream;     // under control
  // The run while it is started, for puts; `run` under `activeGuard` (a
  // short lock, never held across a call, so a put never waits for a stop).
  std::mutex activeGuard;
  std::shared_ptr<LinkRun> active;          // under activeGuard
};

// ---- The engine's operations (link_engine.cc).

// Readies the link `id` for a start on `stream` (owned by the link from this
// call on, also when it fails; may be null: status invalid). Makes new queues
// and, the first time, the filter lock; filters, packet log and pooled setting
// are kept. Returns `id`, or 0 when `id` names no live link, the link is
// started, or it fails.
tLinkRef tLink_Init(tLinkRef id, tStreamRef stream);

// Starts the link's threads and waits until both run; queues the route
// command AF 01 01. 0 also when already started; tErrParam without link or
// stream; tErrResource when a thread cannot start; tErrIndexRange when the
// threads do not come up in time.
tErr tLink_Start(tLinkRef id);

// Queues AF 01 00, ends both threads (the writer sends what is queued for
// about a second and drops the rest; a write still blocked then is cut short)
// and sets status stopped. Returns within about a second, both threads
// joined. 0 for a link that is not started; tErrParam for null.
tErr tLink_Stop(LinkState* state);

// Queues the route command AF 01 flag. tErrNotFound without entry.
tErr tLink_ForceRoute(tLinkRef id, u8 flag);

// Stops the link and frees what it holds: queues, stream, run, all under one
// hold of its control lock, so no start can come between. The state object
// itself goes with its last holder.
void LinkTeardown(const std::shared_ptr<LinkState>& state);

// Sends a packet on the link: written at once on the caller's thread when
// nothing is queued before it and no write is under way, else queued for the
// writer (waiting about a second for room in a full queue, with no lock held).
// tErrNone: written or queued; tErrResource: the queue stayed full; a write's
// own error when the write on the caller's thread failed (nothing of the
// packet went then); tErrParam for a bad packet.
tErr LinkSend(LinkState& state, const tPacket* packet);

// Whether the calling thread is the link's reader or writer (a user filter
// runs on the reader), or holds the link's run otherwise (a wait or a put on
// its way, the read role). Such a thread can neither stop nor tear down the
// link: the stop joins it or waits for it.
bool LinkOnOwnThread(const LinkState& state);

// Marks the calling thread as inside a call on the link (a wait, a put, a
// look at its queue that runs a packet filter) for as long as it lives, so
// that code called back from there cannot stop the link (LinkOnOwnThread).
class LinkCallScope {
 public:
  explicit LinkCallScope(const LinkState& state);
  ~LinkCallScope();
  LinkCallScope(const LinkCallScope&) = delete;
  LinkCallScope& operator=(const LinkCallScope&) = delete;
};

// Adds a filter of the SDK's own to the link's chain (as
// tLink_AddUserPacketFilter): one that never waits long, never throws and
// never calls application code, so it may run on a caller that reads the
// stream. Removed with tLink_RemoveUserPacketFilter.
tErr LinkAddSdkFilter(tLinkRef link, tLinkUserFilter filter, void* ref, u32* token);

// Before a filter that runs on the reader thread only goes into the chain:
// counts it (no caller takes the read role from now on) and waits until no
// caller holds the role (one that holds it gives it up by its deadline).
// LinkReaderOnlyFilterGone takes the count back. Not under the filter lock.
void LinkReaderOnlyFilterComing(LinkState& state);
void LinkReaderOnlyFilterGone(LinkState& state);

// Tells `watcher(ref)` each time the link comes to "running" (a start, or a
// recovery after a failure), after its run count moved. It runs on the
// thread that set the status (the reader, a caller that reads, a start), so
// it only notes the news and wakes a thread of its own: it never waits and
// never calls into the link. *token names it for the removal.
tErr LinkAddRunningWatcher(LinkState& state, void (*watcher)(void*), void* ref, u32* token);
// Once this returns, the watcher of `token` neither runs nor will run. Not
// from a watcher.
void LinkRemoveRunningWatcher(LinkState& state, u32 token);

// Asks the reader to synchronise with the device now (status syncing) and
// wakes it if it waits for bytes.
void LinkRequestSync(LinkState& state);

// Destroys the link's two packet queues and clears their ids. Callers hold
// `control`, or are the state's last holder.
void LinkDestroyQueues(LinkState& state);

// Records one frame in the link's packet log, when it has one.
void LinkLogFrame(LinkState& state, u8 direction, const tPacket* packet);

// Counts a change of the link's packet log (a record put, the log switched
// off) and wakes its waiting reader.
void LinkPacketLogChanged(LinkState& state);

// For a reader of a link's packet log that waits instead of polling: the
// count of changes so far (0 when the id has no link), and a wait until the
// count differs from `seen`, `stop` turns true (call PacketLogWake after
// setting what it reads), or the id has no link. Any thread.
u64 PacketLogEvents(tLinkRef link);
void PacketLogAwait(tLinkRef link, u64 seen, const std::function<bool()>& stop);
void PacketLogWake(tLinkRef link);

// Waits up to `timeoutMs` for the first inbound packet that `filter`
// accepts (null filter: the oldest), reading the stream on the calling
// thread while no other thread reads it and the link has no filter for the
// reader thread only (see the header comment); timeout 0 takes what is
// queued already. Ends at its deadline whatever filters do; the packet
// is the caller's. `whileRunning`: the wait also ends (null) once the link
// stops running (tLink_AwaitFirst); otherwise a link that does not run is
// waited on for the whole time (tLink_AwaitPacket). Any thread but the
// link's own.
tPacket* LinkAwait(LinkState& state, tPacketFilter filter, const void* ref, u32 timeoutMs,
                   bool whileRunning);

// Ends waits of tLink_AwaitFirst on this link (status left running).
void LinkWakeWaiters(LinkState& state);

// Makes the stream of a link reached through a device-sharing server, for
// tLink_Reset; installed by the client-stream code. Null until then.
using ClientStreamMaker = tErr (*)(u32 address, u16 port, tStream** stream);
void SetClientStreamMaker(ClientStreamMaker maker);
ClientStreamMaker GetClientStreamMaker();

// ---- Timing. Tests may shorten the engine's fixed delays by a divisor;
// production leaves it at 1.

void SetLinkTimeDivisor(u32 divisor);
// `ms` divided by the divisor, at least 1.
u32 LinkMs(u32 ms);

}  // namespace gv

#endif
