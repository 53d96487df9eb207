// The record behind a Link and the internal request helpers that Module and
// EntityClass share with it.
#ifndef GRIDVAULT_SDK_LINK_IMPL_H
#define GRIDVAULT_SDK_LINK_IMPL_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gridvault/Link.h"
#include "gridvault/tLogger.h"

namespace gv {
struct LinkState;
}

namespace Tessaron::GridVault {

// One entry of the stream map: a subscription (key with wildcard elements,
// maybe a callback) or a learned concrete key with its last value.
struct StreamEntry {
  u64 key = 0;
  u8 fresh = 0;
  Link::StreamCallback callback;
  void* ref = nullptr;
  u32 value = 0;
};

// One pending callback on the dispatch ring.
struct StreamCallbackEntry {
  Link::StreamCallback callback;
  void* ref = nullptr;
  tPacket* packet = nullptr;
};

// How a UEI reply is matched and decoded (the ref of the reply filter).
struct UeiWait {
  uei* record = nullptr;
  // Expected value width in bytes (1, 2 or 4); 0 decodes by length.
  u32 width = 0;
  // The request carried `subindex`; the reply may echo it after the index.
  bool subindexed = false;
  u8 subindex = 0;
  // Set by the filter for a matching reply whose length fits no width.
  tErr decodeError = tErrNone;
};

struct LinkImpl {
  static constexpr u16 kRingSlots = 500;

  // The Link that holds this record; a move sets it while the dispatch
  // thread may read it.
  std::atomic<Link*> owner{nullptr};
  std::atomic<tLinkRef> linkId{0};
  tLogger* logger = nullptr;
  // Set while the logger is being stopped: its writer then waits no longer.
  std::atomic<bool> loggerStopping{false};
  // The packet log is on (from enablePacketLog to disablePacketLog); it is
  // taken up again on the new link after a reconnect.
  bool packetLogOn = false;
  tEtherConfig config;

  // Stream map, shared with the link's inbound thread (the link's filter
  // lock is taken before it). Lock order: controlMutex, the link's filter
  // lock, mapMutex, ringMutex.
  std::mutex mapMutex;
  std::map<u64, StreamEntry> streams;

  // Registration of the stream filter and the dispatch thread object;
  // never held while joining the thread or waiting on the link.
  std::mutex controlMutex;
  tLinkRef filterLink = 0;  // link whose stream packets this Link takes; 0 = none
  std::thread dispatchThread;
  u64 dispatchGeneration = 0;  // generation of the thread in dispatchThread

  // Dispatch ring: the inbound thread queues under ringMutex, the dispatch
  // thread takes under it and calls with no lock held. A thread runs while
  // runningGeneration is its own.
  std::mutex ringMutex;
  std::condition_variable ringChanged;
  std::vector<StreamCallbackEntry> ring;  // kRingSlots slots
  u16 head = 0;                           // last slot written
  u16 tail = 0;                           // last slot read
  u64 runningGeneration = 0;              // 0: no thread may run
  u64 lastGeneration = 0;
  // The link came to "running" again (a recovery): the dispatch thread
  // confirms the connection, which sends the subscriptions again.
  bool linkCameUp = false;

  // The links whose recoveries wake the dispatch thread while it runs: the
  // link of the stream filter and the device link a sharing server of this
  // process serves on it, with their watcher tokens. Under controlMutex.
  std::vector<std::pair<std::shared_ptr<gv::LinkState>, u32>> runningWatches;

  std::string name;
  linkSpec* spec = nullptr;
  // The client link of its own sharing server that this Link held last
  // (0: none): a reconnect shares it again while other holders keep it.
  tLinkRef formerServerClient = 0;

  // The device this Link is bound to: its serial number at its module
  // address (0, 0: none). Each connection of the link, and each recovery of
  // it, is confirmed before it carries a request: the bound device must
  // answer with its serial number, and the Link's subscriptions are sent to
  // it again. A connection that fails the check carries nothing.
  std::atomic<u32> boundSerial{0};
  std::atomic<u8> boundModule{0};
  // The connection confirmed last: the link id and its run count.
  std::atomic<tLinkRef> confirmedLink{0};
  std::atomic<u64> confirmedRuns{0};
  // A module reached through another module's link: it is bound to the
  // device of that link (its serial number at its module address), which a
  // reconnect keeps.
  std::atomic<bool> boundThroughOther{false};
  // Held while a connection is confirmed (other requests wait for it);
  // taken before every other lock of the Link.
  std::mutex confirmMutex;
  // The connection whose confirmation failed last (its link id and run
  // count; 0: none): refused at once until the link connects anew. Under
  // confirmMutex.
  tLinkRef refusedLink = 0;
  u64 refusedRuns = 0;

  static LinkImpl* Of(const Link& link) { return link.impl_; }
  static LinkImpl* Of(const Link* link) { return link == nullptr ? nullptr : link->impl_; }

  // The link id when the link is running and its connection is confirmed
  // (confirming it first when it is new), else 0. Caller's thread; never the
  // link's reader thread.
  tLinkRef RunningLink() const;
  // The link id when the link is running, else 0, without confirming it.
  tLinkRef RawRunningLink() const;
  // Whether the link runs and so does the device link behind it, when it is
  // a client link of a sharing server of this process.
  bool DeviceLinkRunning() const;
  // Confirms the connection of the running link `id` (run count `runs`):
  // the bound device's serial number, then the subscriptions sent again.
  // True when it may carry requests.
  bool ConfirmConnection(tLinkRef id, u64 runs);
  // Sends the subscriptions of the stream map to the device again, with the
  // stream filter on the link now held; learned values are dropped (they
  // came from another connection). The first failure is returned.
  tErr Resubscribe();
  // Whether the stream map holds `key` (a cached value may answer for it).
  bool CachesKey(u64 key) {
    std::lock_guard<std::mutex> lock(mapMutex);
    return streams.count(key) != 0;
  }
  // Marks the connection as not yet confirmed, nor refused.
  void ForgetConfirmation() {
    confirmedLink = 0;
    std::lock_guard<std::mutex> lock(confirmMutex);
    refusedLink = 0;
  }

  // Turns stream dispatch on or off (see Link: registerStreamCallback).
  tErr EnableStreamDispatch(bool on);
  // Removes the stream filter from the link it was added to, if any; once it
  // returns the filter does not run again. Caller holds no map mutex.
  void RemoveStreamFilter();
  void QueueStreamCallback(const StreamEntry& entry, const tPacket* packet);
  // Watches the recoveries of `id` (and of the device link it serves a
  // client of), in place of the links watched before. Caller holds
  // controlMutex.
  void WatchLinkLocked(tLinkRef id);
  void UnwatchLinkLocked();
  // A watched link came to "running": wakes the dispatch thread.
  static void LinkCameUp(void* ref);
  // Whether the calling thread is this Link's dispatch thread and its
  // dispatch was stopped (what it still does for the Link is moot).
  bool DispatchStoppedHere();
  void DispatchWorker(u64 generation);
  // Whether the calling thread is this Link's dispatch thread (inside one of
  // its stream callbacks).
  bool OnDispatchThread() const;
  // Stops dispatch: clears the map and the ring and joins the thread unless
  // called from it (it then ends when its callback returns).
  void StopDispatch();
  // Stops dispatch when the stream map is empty, deciding and acting under
  // the control lock, so a subscription added meanwhile keeps it running.
  void StopDispatchIfEmpty();
  // Stops the ring and hands out the thread to join (none when called from
  // it). Caller holds controlMutex.
  void StopRingLocked(std::thread* finished);
  // Stops the packet logger's thread, if there is one; its writer may be
  // waiting for a record.
  tErr StopPacketLogger();
  // Starts the packet log on the link now held, when it is on.
  void ResumePacketLog();
};

// While it lives, requests of the calling thread on `impl` pass without a
// confirmation of the connection: the confirmation's own requests, and those
// that find the device before it is bound.
class ConfirmationBypass {
 public:
  explicit ConfirmationBypass(const LinkImpl* impl);
  ~ConfirmationBypass();
  ConfirmationBypass(const ConfirmationBypass&) = delete;
  ConfirmationBypass& operator=(const ConfirmationBypass&) = delete;

 private:
  const LinkImpl* previous_;
};

// The link checks of every request: running link (tErrConnection) and an
// even, non-zero module address (tErrPacket). On success *id is the link.
tErr CheckLinkAndModule(const Link* link, u8 module, tLinkRef* id);

// With the link checks of `link` for `module`, waits up to `timeoutMs` for
// the reply `wait` describes (its record's module, command, option and index
// bytes) and decodes it into the record. tErrTimeout when none came,
// tErrSize for a reply whose length fits no width asked for.
tErr AwaitUeiReply(const Link* link, u8 module, UeiWait* wait, u32 timeoutMs);
// Sends the get of wait->record's {module, command, option, index} (the
// request carries the record's typed value, if any) and awaits its reply as
// AwaitUeiReply does. The record's option and index are as replied; a device
// error reply gives DeviceError of its code.
tErr ExchangeUeiGet(Link* link, UeiWait* wait, u32 timeoutMs);
// Sends `record` as the set of its {module, command, option, index} (with
// `subindex` after the index when `subindexed`) and awaits the set's reply
// into it, the longer wait for a byte string of more than 1000 bytes. The
// record's option is then the reply's (bits 6 and 7 set); a device error
// reply gives DeviceError of its code.
tErr ExchangeUeiSet(Link* link, uei* record, bool subindexed, u8 subindex);

// Default UEI reply wait in milliseconds, and the wait for a byte string of
// more than 1000 bytes.
constexpr u32 kUeiReplyMs = 1000;
constexpr u32 kUeiLargeReplyMs = 4000;

// Drops every queued packet from `module` whose data begin with the `count`
// bytes of `prefix` (at most 28); nothing without a running link.
void DropPrefixedPackets(const Link* link, u8 module, const u8* prefix, u32 count);

// Puts one packet [data...] of `length` bytes addressed to `module`.
tErr PutPacket(tLinkRef id, u8 module, u8 length, const u8* data);

// With the link checks of `link` for `module`, takes the first packet
// `filter` accepts (ref as given) within `timeoutMs`. tErrTimeout when none
// came, tErrConnection when the link stopped.
tErr AwaitFiltered(const Link* link, u8 module, tPacketFilter filter, const void* ref,
                   u32 timeoutMs);

// The result of a device's error reply carrying `code`: the code itself, or
// tErrUnknown for a code of 0, which would read as success.
inline tErr DeviceError(u8 code) { return code == 0 ? tErrUnknown : static_cast<tErr>(code); }

// Kinds of reply a request waits for; two requests of one kind on one link
// may answer each other.
u64 UeiReplyKind(u8 module, u8 command, u8 option, u8 index);
u64 PrefixReplyKind(u8 module, const u8* prefix, u32 count);

// A request's hold on the replies of its kind on one link, from before the
// request is sent until its reply is taken. Links that share one link share
// its inbound queue, so a reply queued while another request of its kind is
// held may be that request's: stale replies of a kind are drained only while
// no request of the kind is held. The holds are kept per link (in its state
// record), so requests on other links never wait for them. Any thread.
class ReplyHold {
 public:
  // Holds `kind` on `link` (0: holds nothing); first drains what `drain`
  // accepts (ref as given) when no other request holds the kind.
  ReplyHold(tLinkRef link, u64 kind, tPacketFilter drain, const void* ref);
  ~ReplyHold();
  ReplyHold(const ReplyHold&) = delete;
  ReplyHold& operator=(const ReplyHold&) = delete;

  // Drains what `drain` accepts on `link` unless a request holds `kind`.
  static void DrainUnheld(tLinkRef link, u64 kind, tPacketFilter drain, const void* ref);

 private:
  std::shared_ptr<gv::LinkState> state_;  // null: holds nothing
  u64 kind_;
};

// Holds the replies of one UEI kind {module, command, option byte, index} on
// the running link of `link` (nothing without one), draining stale ones.
ReplyHold HoldUeiReplies(const Link* link, u8 module, u8 command, u8 option, u8 index);
// Holds the replies from `module` that begin with `prefix` (1 to 28 bytes) on
// the running link of `link`, draining stale ones.
ReplyHold HoldPrefixedReplies(const Link* link, u8 module, const u8* prefix, u32 count);

}  // namespace Tessaron::GridVault

#endif
