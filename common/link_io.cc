// Packet operations on a link, its user filters and its pooled-write switch.
#include <algorithm>

#include "common/link_engine.h"
#include "common/link_registry.h"
#include "common/packet_queue.h"
#include "gridvault/tLink.h"

using gv::LinkState;
using gv::RegistryLookupLink;

// Looks the id up on each call. An id with no live link reads as linkStatusInvalid rather than an
// error. The status is a bare atomic load, so it may already be out of date when it is returned.
linkStatus tLink_GetStatus(tLinkRef link) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(link);
  if (!state) return linkStatusInvalid;
  return static_cast<linkStatus>(state->status.load());
}

// An unknown id gives tErrParam. Everything else, including the choice between writing on this
// thread and queueing, is LinkSend's.
tErr tLink_PutPacket(tLinkRef link, const tPacket* packet) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(link);
  if (!state) return tErrParam;
  return gv::LinkSend(*state, packet);
}

// Takes from the inbound queue without waiting and without a call scope, since no caller filter
// runs on this path.
tPacket* tLink_GetPacket(tLinkRef link) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(link);
  return state ? tPacketFifo_Get(state->inboundQueue.load()) : nullptr;
}

tPacket* tLink_AwaitPacket(tLinkRef link, u32 timeoutMs) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(link);
  // Passes whileRunning false, so a stopped link is waited on for the whole timeout; the null
  // filter takes the oldest packet.
  return state ? gv::LinkAwait(*state, nullptr, nullptr, timeoutMs, false) : nullptr;
}

tPacket* tLink_GetFirst(tLinkRef link, tPacketFilter filter, void* ref) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(link);
  if (!state) return nullptr;
  // tPacketFifo_GetFirst runs the caller's filter, and the filter may call back into the link. The
  // scope makes LinkOnOwnThread true for this thread, so such a callback cannot stop the link
  // while its queue is in use.
  const gv::LinkCallScope scope(*state);
  return tPacketFifo_GetFirst(state->inboundQueue.load(), filter, ref);
}

tPacket* tLink_AwaitFirst(tLinkRef link, tPacketFilter filter, void* ref, u32 timeoutMs) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(link);
  // Returns null at once for a link that was never started or for a null filter. whileRunning true
  // also ends the wait when the link stops running.
  if (!state || state->started.load() == 0 || filter == nullptr) return nullptr;
  return gv::LinkAwait(*state, filter, ref, timeoutMs, true);
}

u32 tLink_DrainPackets(tLinkRef link, tPacketFilter filter, void* ref) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(link);
  if (!state) return 0;
  // The scope is held for the same reason as in tLink_GetFirst: the drain runs the caller's filter
  // on this thread.
  const gv::LinkCallScope scope(*state);
  return tPacketFifo_DrainPackets(state->inboundQueue.load(), filter, ref);
}

tErr tLink_EnablePooledPackets(tLinkRef link, u8 on) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(link);
  if (!state) return tErrParam;
  // Stored atomically without a lock, and whether or not the link is started.
  state->pooled = on;
  return tErrNone;
}

namespace {

// Adds a filter under the filter lock; returns its token (0 on failure). A
// filter that runs on the reader thread only was counted before (and the
// count is taken back when it cannot be added).
u32 AddFilter(LinkState& state, tLinkUserFilter filter, void* ref, bool anyThread) {
  // A link that never got its filter lock cannot hold filters; 0 means failure to every caller.
  if (state.userFilterMutex == nullptr) return 0;
  tMutex_Lock(state.userFilterMutex);
  u32 token = state.nextFilterToken++;
  // Token 0 is kept for "none". When the counter wraps it is skipped: 0xFFFFFFFF is handed out,
  // the counter becomes 0, and the next call skips 0 and uses 1.
  if (token == 0) token = state.nextFilterToken++;
  try {
    state.userFilters.push_back(gv::UserFilterEntry{token, filter, ref, anyThread});
  } catch (const std::bad_alloc&) {
    token = 0;
    // Gives back the count taken by LinkReaderOnlyFilterComing, so callers can read the stream
    // again when the add fails.
    if (!anyThread) gv::LinkReaderOnlyFilterGone(state);
  }
  tMutex_Unlock(state.userFilterMutex);
  return token;
}

// An application's filter: counted, and callers give up reading, before it
// joins the chain.
u32 AddReaderOnlyFilter(LinkState& state, tLinkUserFilter filter, void* ref) {
  if (state.userFilterMutex == nullptr) return 0;
  // Must come before the filter lock is taken, because it waits for a caller that reads to give up
  // the read role.
  gv::LinkReaderOnlyFilterComing(state);
  return AddFilter(state, filter, ref, false);
}

bool RemoveFilter(LinkState& state, u32 token) {
  // Token 0 never names a filter, so an empty slot removes nothing.
  if (state.userFilterMutex == nullptr || token == 0) return false;
  tMutex_Lock(state.userFilterMutex);
  auto& filters = state.userFilters;
  auto it = std::find_if(filters.begin(), filters.end(),
                         [token](const gv::UserFilterEntry& e) { return e.token == token; });
  const bool found = it != filters.end();
  if (found) {
    // Only reader-only filters were counted, so only their removal gives a count back.
    if (!it->anyThread) gv::LinkReaderOnlyFilterGone(state);
    filters.erase(it);
  }
  tMutex_Unlock(state.userFilterMutex);
  return found;
}

}  // namespace

tErr tLink_AddUserPacketFilter(tLinkRef link, tLinkUserFilter filter, void* ref, u32* token) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(link);
  if (!state || filter == nullptr || token == nullptr) return tErrParam;
  const u32 added = AddReaderOnlyFilter(*state, filter, ref);
  // Covers both a link without a filter lock and a failed allocation.
  if (added == 0) return tErrResource;
  *token = added;
  return tErrNone;
}

tErr tLink_RemoveUserPacketFilter(tLinkRef link, u32 token) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(link);
  if (!state) return tErrParam;
  return RemoveFilter(*state, token) ? tErrNone : tErrNotFound;
}

tErr tLink_InstallUserPacketFilter(tLinkRef link, tLinkUserFilter filter, void* ref) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(link);
  if (!state || state->userFilterMutex == nullptr) return tErrParam;
  if (filter != nullptr) gv::LinkReaderOnlyFilterComing(*state);  // before the filter lock
  tMutex_Lock(state->userFilterMutex);  // re-entrant: Add and Remove take it again
  // Removes the old slot filter and adds the new one under one hold of the lock, so a thread that
  // takes the lock sees either the old filter or the new one. When the filter is null, only the
  // old one's count is given back.
  RemoveFilter(*state, state->slotToken);
  state->slotToken = 0;
  tErr err = tErrNone;
  if (filter != nullptr) {
    state->slotToken = AddFilter(*state, filter, ref, false);
    if (state->slotToken == 0) err = tErrResource;
  }
  tMutex_Unlock(state->userFilterMutex);
  return err;
}

namespace gv {

tErr LinkAddSdkFilter(tLinkRef link, tLinkUserFilter filter, void* ref, u32* token) {
  std::shared_ptr<LinkState> state = RegistryLookupLink(link);
  if (!state || filter == nullptr || token == nullptr) return tErrParam;
  // anyThread is true and nothing is counted, so callers keep reading the stream while this filter
  // is in the chain.
  const u32 added = AddFilter(*state, filter, ref, true);
  if (added == 0) return tErrResource;
  *token = added;
  return tErrNone;
}

}  // namespace gv
