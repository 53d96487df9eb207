// Link: raw packets, UEI requests and replies, store slots, factory data and
// the module-address query. Every request waits on the caller's thread for
// the first inbound packet its filter accepts.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/coding.h"
#include "common/link_engine.h"
#include "common/link_registry.h"
#include "common/sdk_trace.h"
#include "sdk/link_impl.h"

namespace Tessaron::GridVault {
namespace {

// Zero-length packets are sent to this address by getModuleAddress, and the sender's address on
// the zero-length reply is taken as the module address.
constexpr u8 kSyncAddress = 0xAD;
// First data byte of every store-slot request and reply; the sub-commands below are the second
// byte, and a reply sets bit 7 of that byte to report a device error.
constexpr u8 kStoreCommand = 4;
constexpr u8 kSlotCapacity = 1;
constexpr u8 kSlotSize = 2;
constexpr u8 kSlotOpenRead = 3;
constexpr u8 kSlotOpenWrite = 4;
constexpr u8 kSlotRead = 6;
constexpr u8 kSlotWrite = 7;
constexpr u8 kSlotClose = 8;
// An open reply that carries this handle counts as a failed open, and it is the value of *handle
// until an open succeeds.
constexpr u8 kNoHandle = 0xFF;
// Opening a slot may take up to 3000 ms; every other slot, factory and raw reply is awaited for
// 1000 ms.
constexpr u32 kSlotOpenMs = 3000;
constexpr u32 kReplyMs = 1000;
// Data bytes per slot write: each write packet carries the 3 header bytes [4, 7, handle] and then
// this many data bytes.
constexpr u32 kSlotChunk = 25;
constexpr u8 kFactoryCommand = 0x5E;
// These are flags ORed into the request's item byte, whose low nibble is the item: 0x40 marks the
// first request of a transfer, 0x10 a write, and 0x20 the end.
constexpr u8 kFactoryFirst = 0x40;
constexpr u8 kFactoryWrite = 0x10;
constexpr u8 kFactoryEnd = 0x20;
// Data bytes per factory write after the 2 header bytes [0x5E, item|flags].
constexpr u32 kFactoryChunk = 26;
// Data bytes per UEI byte-array packet: 3 header bytes, up to 24 data bytes and a trailing counter
// byte.
constexpr u32 kBytesChunk = 24;

// ---- filters

struct PrefixRef {
  // When matchModule is false, packets from any address pass; receivePacket uses that when no
  // prefix is given.
  u8 module;
  bool matchModule;
  u32 count;
  const u8* bytes;
};

// Accepts a packet whose data begins with the `count` bytes at `bytes`. When count is zero, every
// packet that passes the module check is accepted. A count above TPACKET_MAX_DATA rejects every
// packet so that memcmp never reads past the packet buffer.
u8 DataPrefixFilter(const tPacket* p, const void* ref) {
  const auto* prefix = static_cast<const PrefixRef*>(ref);
  if (prefix->matchModule && p->address != prefix->module) return 0;
  if (prefix->count == 0) return 1;
  if (prefix->count > TPACKET_MAX_DATA || p->length < prefix->count) return 0;
  return std::memcmp(p->data, prefix->bytes, prefix->count) == 0;
}

// The header of a UEI reply to `u`: module, command, the whole option byte
// and the index. Stream packets (index bit 6) never answer a request.
bool MatchesUeiHeader(const tPacket* p, const uei& u) {
  // The length bounds make data[0..2] readable. Only the low 5 bits of the index are compared, so
  // request flag 0x20 and error flag 0x80 don't stop a match.
  if (p->address != u.module || p->length < 3 || p->length > TPACKET_MAX_DATA) return false;
  return p->data[0] == u.command && p->data[1] == u.option &&
         (p->data[2] & 0x1F) == (u.index & 0x1F) && (p->data[2] & 0x40) == 0;
}

// The ref is a bare uei header; holds and drains use this filter when no decoding is wanted.
u8 UeiHeaderFilter(const tPacket* p, const void* ref) {
  return MatchesUeiHeader(p, *static_cast<const uei*>(ref));
}

// Decodes n big-endian bytes by width; for example 2 bytes 0x01 0x02 give ueiTypeShort 258. Any
// other width leaves type and value as they were.
void DecodeValue(uei* u, const u8* v, u32 n) {
  switch (n) {
    case 0:
      u->type = ueiTypeNone;
      break;
    case 1:
      u->type = ueiTypeByte;
      u->value.byteValue = v[0];
      break;
    case 2:
      u->type = ueiTypeShort;
      u->value.shortValue = gv::LoadBE16(v);
      break;
    case 4:
      u->type = ueiTypeInt;
      u->value.intValue = gv::LoadBE32(v);
      break;
    default:
      break;
  }
}

// Matches and decodes a UEI reply into the wait's record (see UeiWait).
u8 UeiReplyFilter(const tPacket* p, const void* ref) {
  // The filter interface passes ref as const, but this filter writes the decoded value and
  // decodeError into the wait it was given.
  auto* wait = const_cast<UeiWait*>(static_cast<const UeiWait*>(ref));
  uei* u = wait->record;
  if (!MatchesUeiHeader(p, *u)) return 0;
  const u8* d = p->data;
  // Bit 7 of the index byte marks a device error reply. The whole index byte is stored so callers
  // can test 0x80, and byteValue holds the device's error code, or tErrPacket when the reply has
  // no code byte.
  if (d[2] & 0x80) {
    u->index = d[2];
    u->value.byteValue = p->length >= 4 ? d[3] : static_cast<u8>(tErrPacket);
    return 1;
  }
  const u8* v = d + 3;
  // n is the payload after the 3 header bytes; it can't underflow because MatchesUeiHeader
  // requires at least 3 bytes.
  u32 n = p->length - 3u;
  // With an expected width, a subindexed reply carries the subindex first. For example, with width
  // 2 and n == 3, v[0] must equal the subindex and the remaining 2 bytes are decoded.
  if (wait->width != 0) {
    if (wait->subindexed && n == wait->width + 1) {
      // Returning 0 leaves this packet for whoever awaits the other subindex.
      if (v[0] != wait->subindex) return 0;  // the reply to another subindex
      ++v;
      --n;
    }
    // A wrong width still ends the wait (returns 1), so the caller gets tErrSize at once rather
    // than a timeout.
    if (n != wait->width) {
      wait->decodeError = tErrSize;
      return 1;
    }
  } else if (n != 0 && n != 1 && n != 2 && n != 4) {
    // A set reply may carry anything; a get reply must carry a value width.
    if ((u->option & 0xC0) == 0) wait->decodeError = tErrSize;
    // The packet is consumed without being decoded, so the record keeps its previous value.
    return 1;
  }
  DecodeValue(u, v, n);
  return 1;
}

struct SlotRef {
  // The request bytes are copied so that the filter and the hold kind see the same store, handle
  // and slot values. Three-byte requests get slot 0.
  u8 module;
  u8 request[4];  // [4, sub-command, store or handle, slot]
};

// Accepts the module's store reply to the asked sub-command, plain or with error flag 0x80. Length
// >= 4 makes data[3] readable.
u8 SlotReplyFilter(const tPacket* p, const void* ref) {
  const auto* slot = static_cast<const SlotRef*>(ref);
  if (p->address != slot->module || p->length < 4 || p->data[0] != kStoreCommand) return 0;
  const u8 sub = p->data[1];
  const u8 asked = slot->request[1];
  if (sub != asked && sub != (asked | 0x80)) return 0;
  const u8 plain = sub & 0x7F;
  // Sub-commands 1 to 4 (capacity, size, open read, open write) name a store and a slot, and the
  // reply must echo both.
  if (plain >= 1 && plain <= 4) return p->data[2] == slot->request[2] && p->data[3] == slot->request[3];
  // Sub-commands 5 to 8 (read, write, close) carry only the handle in data[2], so only the handle
  // is compared.
  if (plain >= 5 && plain <= 8) return p->data[2] == slot->request[2];
  return 0;
}

struct FactoryRef {
  u8 module;
  u8 item;  // the request's data[1]
};

// Only the item's low nibble is compared, because the request flags 0x40, 0x10 and 0x20 don't come
// back in the reply; bit 7 marks an error reply.
u8 FactoryReplyFilter(const tPacket* p, const void* ref) {
  const auto* factory = static_cast<const FactoryRef*>(ref);
  if (p->address != factory->module || p->length < 2 || p->data[0] != kFactoryCommand) return 0;
  const u8 item = factory->item & 0x0F;
  return p->data[1] == item || p->data[1] == (item | 0x80);
}

// Matches a zero-length packet from any address, which is how getModuleAddress recognises its
// reply.
u8 EmptyPacketFilter(const tPacket* p, const void*) { return p->length == 0; }

// ---- reply holds

// Kinds of reply, tagged above the module byte.
constexpr u64 kUeiKind = u64{1} << 40;
// Each kind tag occupies bits 40 and up, so keys of different kinds never collide even when their
// low bytes are equal.
constexpr u64 kSlotKind = u64{2} << 40;
constexpr u64 kFactoryKind = u64{3} << 40;
constexpr u64 kPrefixKind = u64{4} << 40;
constexpr u64 kEmptyKind = u64{5} << 40;

// The key packs module, the sub-command without the error flag, the store or handle, and the slot,
// which are the same fields SlotReplyFilter compares.
u64 SlotReplyKind(const SlotRef& slot) {
  return kSlotKind | u64{slot.module} << 24 | u64{static_cast<u8>(slot.request[1] & 0x7F)} << 16 |
         u64{slot.request[2]} << 8 | slot.request[3];
}

// The holder count of `kind` among a link's holds (its lock held), or null.
std::pair<u64, u32>* FindHeld(gv::LinkState& state, u64 kind) {
  // A linear scan. The returned pointer points into replyHolds and stays valid only while the lock
  // is held and the vector is unchanged.
  for (auto& held : state.replyHolds) {
    if (held.first == kind) return &held;
  }
  return nullptr;
}

}  // namespace

u64 UeiReplyKind(u8 module, u8 command, u8 option, u8 index) {
  // The index is masked to 5 bits, as MatchesUeiHeader compares it, so requests that differ only
  // in flags 0x20 or 0x80 share one hold.
  return kUeiKind | u64{module} << 24 | u64{command} << 16 | u64{option} << 8 | (index & 0x1F);
}

u64 PrefixReplyKind(u8 module, const u8* prefix, u32 count) {
  // Only the first two prefix bytes and a count capped at 2 enter the key. For example, prefix
  // {73, 4} with count 2 gives n=2, first 73, second 4, so longer prefixes that share those two
  // bytes share a hold.
  const u32 n = std::min<u32>(count, 2);
  const u8 first = n > 0 ? prefix[0] : 0;
  const u8 second = n > 1 ? prefix[1] : 0;
  return kPrefixKind | u64{n} << 32 | u64{module} << 24 | u64{first} << 16 | u64{second} << 8;
}

ReplyHold::ReplyHold(tLinkRef link, u64 kind, tPacketFilter drain, const void* ref) : kind_(kind) {
  // Link 0 gives an inert hold: state_ stays null and the destructor does nothing. Callers use
  // that for invalid input.
  if (link == 0) return;
  std::shared_ptr<gv::LinkState> state = gv::RegistryLookupLink(link);
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->replyHoldsMutex);
  // A kind that is already held just gains a holder. It isn't drained again, because the first
  // holder's reply may still be queued.
  if (auto* held = FindHeld(*state, kind_)) {
    ++held->second;
    state_ = std::move(state);
    return;
  }
  // Under the link's hold lock: no request of the kind can be sent until
  // the drain is over, so it drains only replies nobody awaits.
  if (drain != nullptr) tLink_DrainPackets(link, drain, const_cast<void*>(ref));
  // state_ is set only after the entry exists, so a failed emplace leaves a hold whose destructor
  // decrements nothing.
  try {
    state->replyHolds.emplace_back(kind_, 1);
  } catch (const std::bad_alloc&) {
    return;  // not held: a drain of another request may take the reply
  }
  state_ = std::move(state);
}

ReplyHold::~ReplyHold() {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->replyHoldsMutex);
  auto* held = FindHeld(*state_, kind_);
  // Only the last holder removes the entry. The last element is moved into its place, since the
  // order of holds doesn't matter.
  if (held == nullptr || --held->second != 0) return;
  *held = state_->replyHolds.back();
  state_->replyHolds.pop_back();
}

// Drops queued packets that `drain` accepts, but only when no hold of `kind` is active, so a reply
// that a requester still awaits is never discarded.
void ReplyHold::DrainUnheld(tLinkRef link, u64 kind, tPacketFilter drain, const void* ref) {
  if (link == 0 || drain == nullptr) return;
  const std::shared_ptr<gv::LinkState> state = gv::RegistryLookupLink(link);
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->replyHoldsMutex);
  if (FindHeld(*state, kind) == nullptr) tLink_DrainPackets(link, drain, const_cast<void*>(ref));
}

namespace {

// ---- helpers

// Takes the first packet `filter` accepts within `timeoutMs`; null when none
// came (the caller tells a stopped link from a silent device).
tPacket* Await(tLinkRef id, tPacketFilter filter, const void* ref, u32 timeoutMs) {
  return tLink_AwaitFirst(id, filter, const_cast<void*>(ref), timeoutMs);
}

tErr NoReply(tLinkRef id) {
  // A link that still runs but got no reply means the device was silent (tErrTimeout); otherwise
  // the link itself is gone (tErrConnection).
  return tLink_GetStatus(id) == linkStatusRunning ? tErrTimeout : tErrConnection;
}

// Sends a store request and awaits its reply; *reply is null when none came.
tErr SlotExchange(tLinkRef id, u8 module, const u8* request, u8 length, u32 timeoutMs,
                  tPacket** reply) {
  *reply = nullptr;
  // The hold is taken before the put and lasts until the await returns. Stale matching replies are
  // therefore drained first, and no drain elsewhere can take this request's reply. On tErrNone the
  // caller owns *reply and must destroy it.
  SlotRef ref{module, {request[0], request[1], request[2], length > 3 ? request[3] : u8{0}}};
  const ReplyHold hold(id, SlotReplyKind(ref), SlotReplyFilter, &ref);
  const tErr put = PutPacket(id, module, length, request);
  if (put != tErrNone) return put;
  *reply = Await(id, SlotReplyFilter, &ref, timeoutMs);
  return *reply == nullptr ? NoReply(id) : tErrNone;
}

// Opens a slot; *handle is the device's handle on success.
tErr OpenStoreSlot(tLinkRef id, u8 module, u8 store, u8 slot, u8 mode, u8* handle) {
  *handle = kNoHandle;
  const u8 request[4] = {kStoreCommand, mode, store, slot};
  tPacket* reply = nullptr;
  const tErr err = SlotExchange(id, module, request, 4, kSlotOpenMs, &reply);
  if (err != tErrNone) return err;
  // Three cases stay tErrMedia: an error-flagged reply, a reply shorter than 5 bytes, and a reply
  // that hands back kNoHandle.
  tErr result = tErrMedia;
  if (reply->length >= 5 && (reply->data[1] & 0x80) == 0 && reply->data[4] != kNoHandle) {
    *handle = reply->data[4];
    result = tErrNone;
  }
  tPacket_Destroy(&reply);
  return result;
}

tErr CloseStoreSlot(tLinkRef id, u8 module, u8 handle) {
  const u8 request[3] = {kStoreCommand, kSlotClose, handle};
  tPacket* reply = nullptr;
  const tErr err = SlotExchange(id, module, request, 3, kReplyMs, &reply);
  if (err != tErrNone) return err;
  tErr result = tErrNone;
  // The length is checked first, so an error reply of any length other than 4 reports tErrIO
  // rather than its device code.
  if (reply->length != 4) result = tErrIO;
  else if (reply->data[1] & 0x80) result = DeviceError(reply->data[3]);
  tPacket_Destroy(&reply);
  return result;
}

// Capacity (sub-command 1) or size (2) of a slot.
tErr SlotQuery(tLinkRef id, u8 module, u8 sub, u8 store, u8 slot, u32* value) {
  const u8 request[4] = {kStoreCommand, sub, store, slot};
  tPacket* reply = nullptr;
  const tErr err = SlotExchange(id, module, request, 4, kReplyMs, &reply);
  if (err != tErrNone) return err;
  tErr result = tErrUnknown;
  // An error reply carries its code in data[4]. Success needs exactly 6 bytes, with the value as
  // 16-bit big-endian in data[4..5]. Any other shape is tErrUnknown, and *value is then left
  // untouched.
  if (reply->data[1] & 0x80) {
    result = reply->length >= 5 ? DeviceError(reply->data[4]) : tErrPacket;
  } else if (reply->length == 6) {
    *value = gv::LoadBE16(reply->data + 4);
    result = tErrNone;
  }
  tPacket_Destroy(&reply);
  return result;
}

// Sends one factory-data request and awaits its reply.
tErr FactoryExchange(tLinkRef id, u8 module, const u8* request, u8 length, tPacket** reply) {
  *reply = nullptr;
  FactoryRef ref{module, request[1]};
  // The key uses the module and the item's low nibble, the same fields FactoryReplyFilter
  // compares.
  const ReplyHold hold(id, kFactoryKind | u64{module} << 24 | (request[1] & 0x0F), FactoryReplyFilter,
                       &ref);
  const tErr put = PutPacket(id, module, length, request);
  if (put != tErrNone) return put;
  *reply = Await(id, FactoryReplyFilter, &ref, kReplyMs);
  return *reply == nullptr ? NoReply(id) : tErrNone;
}

// The end of a factory-data transfer of `total` bytes.
tErr FactoryEnd(tLinkRef id, u8 module, u32 total) {
  // Only the low 16 bits of total are sent, high byte first; for example, 300 gives 0x01, 0x2C.
  // Both callers keep total at or below 0xFFFF.
  const u8 request[4] = {kFactoryCommand, kFactoryEnd, static_cast<u8>(total >> 8),
                         static_cast<u8>(total)};
  tPacket* reply = nullptr;
  const tErr err = FactoryExchange(id, module, request, 4, &reply);
  if (err != tErrNone) return err;
  tErr result = tErrNone;
  if (reply->data[1] & 0x80) result = reply->length >= 3 ? DeviceError(reply->data[2]) : tErrPacket;
  tPacket_Destroy(&reply);
  return result;
}

// Writes the typed value of `u` (none, byte, short or int) big-endian at
// `out`; returns its width in bytes, or -1 for any other type.
int StoreTypedValue(const uei& u, u8* out) {
  switch (u.type) {
    case ueiTypeNone:
      return 0;
    case ueiTypeByte:
      out[0] = u.value.byteValue;
      return 1;
    case ueiTypeShort:
      gv::StoreBE16(out, u.value.shortValue);
      return 2;
    case ueiTypeInt:
      gv::StoreBE32(out, u.value.intValue);
      return 4;
    default:
      return -1;
  }
}

}  // namespace

tErr PutPacket(tLinkRef id, u8 module, u8 length, const u8* data) {
  // A zero-length packet is given a dummy byte pointer, so callers such as getModuleAddress may
  // pass null data.
  static const u8 kNoData = 0;
  tPacket* packet = tPacket_CreateWithData(module, length, length == 0 ? &kNoData : data);
  if (packet == nullptr) return tErrResource;
  const tErr err = tLink_PutPacket(id, packet);
  // The packet is destroyed after the put whatever its result.
  tPacket_Destroy(&packet);
  return err;
}

void DropPrefixedPackets(const Link* link, u8 module, const u8* prefix, u32 count) {
  const LinkImpl* impl = LinkImpl::Of(link);
  const tLinkRef id = impl == nullptr ? 0 : impl->RunningLink();
  // Does nothing when the link isn't running or the prefix count is out of range.
  if (id == 0 || count == 0 || count > TPACKET_MAX_DATA) return;
  PrefixRef ref{module, true, count, prefix};
  ReplyHold::DrainUnheld(id, PrefixReplyKind(module, prefix, count), DataPrefixFilter, &ref);
}

ReplyHold HoldPrefixedReplies(const Link* link, u8 module, const u8* prefix, u32 count) {
  const LinkImpl* impl = LinkImpl::Of(link);
  tLinkRef id = impl == nullptr ? 0 : impl->RunningLink();
  // A prefix count of zero or above TPACKET_MAX_DATA yields an inert hold, which holds and drains
  // nothing.
  if (count == 0 || count > TPACKET_MAX_DATA) id = 0;
  PrefixRef ref{module, true, count, prefix};
  return ReplyHold(id, PrefixReplyKind(module, prefix, count), DataPrefixFilter, &ref);
}

ReplyHold HoldUeiReplies(const Link* link, u8 module, u8 command, u8 option, u8 index) {
  const LinkImpl* impl = LinkImpl::Of(link);
  tLinkRef id = impl == nullptr ? 0 : impl->RunningLink();
  // An invalid module address (0 or odd) yields an inert hold; the later send then fails the same
  // module check.
  if (module == 0 || (module & 1) != 0) id = 0;
  uei header{};
  header.module = module;
  header.command = command;
  header.option = option;
  header.index = index;
  return ReplyHold(id, UeiReplyKind(module, command, option, index), UeiHeaderFilter, &header);
}

tErr AwaitFiltered(const Link* link, u8 module, tPacketFilter filter, const void* ref,
                   u32 timeoutMs) {
  tLinkRef id = 0;
  const tErr checked = CheckLinkAndModule(link, module, &id);
  if (checked != tErrNone) return checked;
  // The reply packet is discarded, so any data the caller wants must be extracted by `filter`
  // itself.
  tPacket* reply = Await(id, filter, ref, timeoutMs);
  if (reply == nullptr) return NoReply(id);
  tPacket_Destroy(&reply);
  return tErrNone;
}

tErr CheckLinkAndModule(const Link* link, u8 module, tLinkRef* id) {
  const LinkImpl* impl = LinkImpl::Of(link);
  *id = impl == nullptr ? 0 : impl->RunningLink();
  if (*id == 0) return tErrConnection;
  // A module address must be nonzero and even. *id is still set when the address check fails.
  if (module == 0 || (module & 1) != 0) return tErrPacket;
  return tErrNone;
}

tErr AwaitUeiReply(const Link* link, u8 module, UeiWait* wait, u32 timeoutMs) {
  tLinkRef id = 0;
  const tErr checked = CheckLinkAndModule(link, module, &id);
  if (checked != tErrNone) return checked;
  // decodeError is reset and the record's module is set before waiting, because UeiReplyFilter
  // matches on the record and reports through decodeError. An accepted reply can therefore still
  // return tErrSize.
  wait->decodeError = tErrNone;
  wait->record->module = module;
  tPacket* reply = Await(id, UeiReplyFilter, wait, timeoutMs);
  if (reply == nullptr) return NoReply(id);
  tPacket_Destroy(&reply);
  return wait->decodeError;
}

tErr ExchangeUeiGet(Link* link, UeiWait* wait, u32 timeoutMs) {
  uei* record = wait->record;
  const u8 option = record->option;
  const u8 index = record->index;
  // The request goes out with option flag 0x40 and index flag 0x20. Both are restored before
  // waiting, because the reply echoes the caller's plain option byte, which the filter compares
  // whole.
  record->option = static_cast<u8>(option | 0x40);
  record->index = static_cast<u8>(index | 0x20);
  const tErr sent = link->sendUEI(*record);
  if (sent != tErrNone) return sent;
  record->option = option;
  record->index = index;
  const tErr received = AwaitUeiReply(link, record->module, wait, timeoutMs);
  if (received != tErrNone) return received;
  // UeiReplyFilter sets index bit 7 on an error reply and puts the device code in byteValue.
  if (record->index & 0x80) return DeviceError(record->value.byteValue);
  return tErrNone;
}

tErr ExchangeUeiSet(Link* link, uei* record, bool subindexed, u8 subindex) {
  const u8 option = record->option;
  const u8 index = record->index;
  record->option = static_cast<u8>(option | 0x80);
  record->index = static_cast<u8>(index | 0x20);
  const tErr sent = subindexed ? link->sendUEI(*record, subindex) : link->sendUEI(*record);
  if (sent != tErrNone) return sent;

  // Byte arrays over 1000 bytes get the longer kUeiLargeReplyMs wait.
  const bool large = record->type == ueiTypeBytes && record->value.bytes.size > 1000;
  // A set request carries option flag 0x80, and its reply echoes the option with 0xC0. That also
  // makes UeiReplyFilter accept a payload of any width.
  record->option = static_cast<u8>(option | 0xC0);
  record->index = index;
  UeiWait wait;
  wait.record = record;
  const tErr received =
      AwaitUeiReply(link, record->module, &wait, large ? kUeiLargeReplyMs : kUeiReplyMs);
  if (received != tErrNone) return received;
  if (record->index & 0x80) return DeviceError(record->value.byteValue);
  return tErrNone;
}

tErr Link::sendPacket(u8 module, u8 command, u8 length, const u8* data) {
  tLinkRef id = 0;
  if (impl_ == nullptr || (id = impl_->RunningLink()) == 0) return tErrConnection;
  // The command byte takes one byte of the packet, so at most TPACKET_MAX_DATA - 1 data bytes fit.
  if (length > TPACKET_MAX_DATA - 1 || (data == nullptr && length != 0)) return tErrParam;
  if (module == 0 || (module & 1) != 0) return tErrPacket;
  u8 bytes[TPACKET_MAX_DATA];
  bytes[0] = command;
  if (length != 0) std::memcpy(bytes + 1, data, length);
  return PutPacket(id, module, static_cast<u8>(length + 1), bytes);
}

tErr Link::receivePacket(u8 module, const u8* match, u8* length, u8* data) {
  tLinkRef id = 0;
  const tErr checked = CheckLinkAndModule(this, module, &id);
  if (checked != tErrNone) return checked;
  // On entry *length is the prefix length of `match`; on return it is the reply's length. `data`
  // must have room for TPACKET_MAX_DATA bytes.
  if (length == nullptr || data == nullptr || *length > TPACKET_MAX_DATA ||
      (match == nullptr && *length != 0)) {
    return tErrParam;
  }
  // With a prefix the reply is the module's; without one any packet is taken.
  PrefixRef ref{module, *length != 0, *length, match};
  tPacket* packet = Await(id, DataPrefixFilter, &ref, kReplyMs);
  if (packet == nullptr) return NoReply(id);
  *length = packet->length;
  std::memcpy(data, packet->data, packet->length);
  tPacket_Destroy(&packet);
  return tErrNone;
}

tErr Link::sendUEI(uei u) {
  tLinkRef id = 0;
  const tErr checked = CheckLinkAndModule(this, u.module, &id);
  if (checked != tErrNone) return checked;
  u8 bytes[TPACKET_MAX_DATA] = {u.command, u.option, u.index};
  // Typed values go out in one packet; only ueiTypeBytes falls through to the chunked path.
  const int width = StoreTypedValue(u, bytes + 3);
  if (width >= 0) return PutPacket(id, u.module, static_cast<u8>(3 + width), bytes);
  if (u.type != ueiTypeBytes) return tErrParam;
  const u8* data = u.value.bytes.data;
  const u32 size = u.value.bytes.size;
  if (data == nullptr && size != 0) return tErrParam;
  u32 sent = 0;
  u8 counter = 0;
  // Bytes go out in chunks of 24, each followed by a counter whose bit 7 says more packets follow.
  // For example, 50 bytes give packets of 24, 24 and 2 data bytes with trailers 0x80, 0x81 and
  // 0x02. An empty array sends one packet with trailer 0x00. Only the low 7 bits of the counter
  // are sent.
  for (;;) {
    const u32 chunk = std::min(size - sent, kBytesChunk);
    if (chunk != 0) std::memcpy(bytes + 3, data + sent, chunk);
    const bool more = sent + chunk < size;
    bytes[3 + chunk] = static_cast<u8>((more ? 0x80 : 0) | (counter & 0x7F));
    const tErr err = PutPacket(id, u.module, static_cast<u8>(chunk + 4), bytes);
    if (err != tErrNone || !more) return err;
    sent += chunk;
    ++counter;
  }
}

tErr Link::sendUEI(uei u, u8 subindex) {
  tLinkRef id = 0;
  const tErr checked = CheckLinkAndModule(this, u.module, &id);
  if (checked != tErrNone) return checked;
  // The subindex precedes the value. A byte array is rejected here, since StoreTypedValue returns
  // -1 for it.
  u8 bytes[8] = {u.command, u.option, u.index, subindex};
  const int width = StoreTypedValue(u, bytes + 4);
  if (width < 0) return tErrParam;
  return PutPacket(id, u.module, static_cast<u8>(4 + width), bytes);
}

namespace {

u32 UeiReplyWait(const uei* u) {
  if (u->type == ueiTypeBytes && u->value.bytes.size > 1000) {
    gv::SdkTrace(0x01, "receiveUEI - Expanding timeout for large payload: %lu\n",
                 static_cast<unsigned long>(u->value.bytes.size));
    return kUeiLargeReplyMs;
  }
  return kUeiReplyMs;
}

}  // namespace

// The command, option and index arguments are unused; the reply is matched against the fields
// already in *u.
tErr Link::receiveUEI(u8 module, u8, u8, u8, uei* u) {
  if (u == nullptr) return tErrParam;
  UeiWait wait;
  wait.record = u;
  return AwaitUeiReply(this, module, &wait, UeiReplyWait(u));
}

tErr Link::receiveUEI(u8 module, u8, u8, u8, uei* u, tPacketFilter filter) {
  if (u == nullptr || filter == nullptr) return tErrParam;
  // Here `filter` receives u itself as its ref, not a UeiWait, and the reply packet is discarded
  // after it, so any decoding must happen inside `filter`.
  return AwaitFiltered(this, module, filter, u, UeiReplyWait(u));
}

tErr Link::receiveUEIWithin(u8 module, uei* u, u32 timeoutMs) {
  if (u == nullptr) return tErrParam;
  UeiWait wait;
  wait.record = u;
  // A timeout of 0 selects the default wait chosen by payload size.
  return AwaitUeiReply(this, module, &wait, timeoutMs == 0 ? UeiReplyWait(u) : timeoutMs);
}

tErr Link::dropMatchingUEIPackets(u8 module, u8 command, u8 option, u8 index) {
  tLinkRef id = 0;
  const tErr checked = CheckLinkAndModule(this, module, &id);
  if (checked != tErrNone) return checked;
  uei header{};
  header.module = module;
  header.command = command;
  header.option = option;
  header.index = index;
  // Only replies that no active HoldUeiReplies or exchange of the same kind is awaiting get
  // drained.
  ReplyHold::DrainUnheld(id, UeiReplyKind(module, command, option, index), UeiHeaderFilter, &header);
  return tErrNone;
}

tErr Link::getModuleAddress(u8* address) {
  if (address == nullptr) return tErrParam;
  *address = 0;
  const tLinkRef id = impl_ == nullptr ? 0 : impl_->RunningLink();
  // Every failure here returns tErrNotReady. Module::_autoNetwork retries only on that error.
  if (id == 0) return tErrNotReady;
  const ReplyHold hold(id, kEmptyKind, EmptyPacketFilter, nullptr);
  if (PutPacket(id, kSyncAddress, 0, nullptr) != tErrNone) return tErrNotReady;
  // The first zero-length packet from any address is taken as the answer, and its sender's address
  // is the result.
  tPacket* reply = Await(id, EmptyPacketFilter, nullptr, kReplyMs);
  if (reply == nullptr) return tErrNotReady;
  *address = reply->address;
  tPacket_Destroy(&reply);
  return tErrNone;
}

tErr Link::enablePooledPackets(bool on) {
  // This takes linkId directly rather than RunningLink().
  return tLink_EnablePooledPackets(impl_ == nullptr ? 0 : impl_->linkId.load(), on ? 1 : 0);
}

tErr Link::storeSlotCapacity(u8 module, u8 store, u8 slot, u32* capacity) {
  tLinkRef id = 0;
  const tErr checked = CheckLinkAndModule(this, module, &id);
  if (checked != tErrNone) return checked;
  if (capacity == nullptr) return tErrParam;
  return SlotQuery(id, module, kSlotCapacity, store, slot, capacity);
}

tErr Link::storeSlotSize(u8 module, u8 store, u8 slot, u32* size) {
  if (size == nullptr) return tErrParam;
  tLinkRef id = 0;
  const tErr checked = CheckLinkAndModule(this, module, &id);
  if (checked != tErrNone) return checked;
  return SlotQuery(id, module, kSlotSize, store, slot, size);
}

tErr Link::loadStoreSlot(u8 module, u8 store, u8 slot, const u8* data, u32 length) {
  if (data == nullptr && length != 0) return tErrParam;
  tLinkRef id = 0;
  const tErr checked = CheckLinkAndModule(this, module, &id);
  if (checked != tErrNone) return checked;
  u8 handle = kNoHandle;
  // The slot opens for writing. From here on the slot is closed on every path, and the first error
  // wins over the close result.
  const tErr opened = OpenStoreSlot(id, module, store, slot, kSlotOpenWrite, &handle);
  if (opened != tErrNone) return opened;
  tErr result = tErrNone;
  u32 sent = 0;
  while (sent < length && result == tErrNone) {
    const u32 chunk = std::min(length - sent, kSlotChunk);
    u8 request[3 + kSlotChunk] = {kStoreCommand, kSlotWrite, handle};
    std::memcpy(request + 3, data + sent, chunk);
    u8 sum = 0;
    // Each write reply must echo the 8-bit sum of its chunk in data[3]; for example, bytes 0x10
    // and 0xF5 sum to 0x05. With length 0 the slot is just opened and closed.
    for (u32 i = 0; i < chunk; ++i) sum = static_cast<u8>(sum + data[sent + i]);
    tPacket* reply = nullptr;
    result = SlotExchange(id, module, request, static_cast<u8>(chunk + 3), kReplyMs, &reply);
    if (result != tErrNone) break;
    // The error flag is tested before the length, so a device error reports its own code.
    if (reply->data[1] & 0x80) result = DeviceError(reply->data[3]);
    else if (reply->length != 4 || reply->data[3] != sum) result = tErrIO;
    tPacket_Destroy(&reply);
    sent += chunk;
  }
  const tErr closed = CloseStoreSlot(id, module, handle);
  return result != tErrNone ? result : closed;
}

tErr Link::unloadStoreSlot(u8 module, u8 store, u8 slot, u8* buffer, u32 capacity, u32* count) {
  if (buffer == nullptr || count == nullptr) return tErrParam;
  tLinkRef id = 0;
  const tErr checked = CheckLinkAndModule(this, module, &id);
  if (checked != tErrNone) return checked;
  *count = 0;
  u32 size = 0;
  // The slot's size is read before opening, and it bounds how much is read: reading stops at
  // min(capacity, size).
  const tErr sized = SlotQuery(id, module, kSlotSize, store, slot, &size);
  if (sized != tErrNone) return sized;
  u8 handle = kNoHandle;
  const tErr opened = OpenStoreSlot(id, module, store, slot, kSlotOpenRead, &handle);
  if (opened != tErrNone) return opened;
  const u32 wanted = std::min(capacity, size);
  u32 got = 0;
  tErr result = tErrNone;
  while (got < wanted) {
    const u8 request[3] = {kStoreCommand, kSlotRead, handle};
    tPacket* reply = nullptr;
    result = SlotExchange(id, module, request, 3, kReplyMs, &reply);
    if (result != tErrNone) break;
    if (reply->data[1] & 0x80) {
      result = DeviceError(reply->data[3]);
    } else {
      // SlotReplyFilter guarantees at least 4 bytes, so every successful read adds at least one
      // byte and the loop advances. Bytes beyond what is still wanted are dropped.
      const u32 n = std::min<u32>(reply->length - 3u, wanted - got);
      std::memcpy(buffer + got, reply->data + 3, n);
      got += n;
    }
    tPacket_Destroy(&reply);
    if (result != tErrNone) break;
  }
  const tErr closed = CloseStoreSlot(id, module, handle);
  *count = got;
  if (result != tErrNone) return result;
  if (closed != tErrNone) return closed;
  // A slot larger than the buffer fills the buffer and then reports tErrOverrun.
  return size > capacity ? tErrOverrun : tErrNone;
}

tErr Link::getFactoryData(u8 module, u8 item, u8* buffer, u32 capacity, u32* size) {
  tLinkRef id = 0;
  const tErr checked = CheckLinkAndModule(this, module, &id);
  if (checked != tErrNone) return checked;
  if (buffer == nullptr || size == nullptr) return tErrParam;
  u32 total = 0;
  bool first = true;
  for (;;) {
    const u8 request[2] = {kFactoryCommand,
                           static_cast<u8>((item & 0x0F) | (first ? kFactoryFirst : 0))};
    first = false;
    tPacket* reply = nullptr;
    const tErr err = FactoryExchange(id, module, request, 2, &reply);
    if (err != tErrNone) return err;
    const u8 length = reply->length;
    tErr result = tErrNone;
    if (reply->data[1] & 0x80) {
      result = length >= 3 ? DeviceError(reply->data[2]) : tErrPacket;
    } else if (static_cast<u64>(length - 2u) + total >= capacity || total + length - 2u > 0xFFFF) {
      result = tErrOverrun;  // the buffer must have room beyond the item
    } else {
      std::memcpy(buffer + total, reply->data + 2, length - 2u);
      total += length - 2u;
    }
    tPacket_Destroy(&reply);
    if (result != tErrNone) return result;
    // A reply that fills the whole packet means more data follows; a shorter one ends the item.
    if (length != TPACKET_MAX_DATA) break;
  }
  const tErr ended = FactoryEnd(id, module, total);
  if (ended != tErrNone) return ended;
  *size = total;
  return tErrNone;
}

tErr Link::setFactoryData(u8 module, u8 item, const u8* data, u32 length) {
  tLinkRef id = 0;
  const tErr checked = CheckLinkAndModule(this, module, &id);
  if (checked != tErrNone) return checked;
  // The limit of 0xFFFF comes from FactoryEnd, which sends the length in 16 bits.
  if ((data == nullptr && length != 0) || length > 0xFFFF) return tErrParam;
  u32 sent = 0;
  while (sent < length) {
    const u32 chunk = std::min(length - sent, kFactoryChunk);
    u8 request[2 + kFactoryChunk] = {
        kFactoryCommand,
        static_cast<u8>((item & 0x0F) | kFactoryWrite | (sent == 0 ? kFactoryFirst : 0))};
    std::memcpy(request + 2, data + sent, chunk);
    tPacket* reply = nullptr;
    const tErr err = FactoryExchange(id, module, request, static_cast<u8>(chunk + 2), &reply);
    if (err != tErrNone) return err;
    tErr result = tErrNone;
    if (reply->data[1] & 0x80) {
      result = reply->length >= 3 ? DeviceError(reply->data[2]) : tErrPacket;
    } else if (reply->length != 2) {
      result = tErrSize;
    }
    tPacket_Destroy(&reply);
    if (result != tErrNone) return result;
    sent += chunk;
  }
  return FactoryEnd(id, module, length);
}

}  // namespace Tessaron::GridVault
