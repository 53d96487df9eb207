#include "gridvault/EntityClass.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "sdk/link_impl.h"

namespace Tessaron::GridVault {

struct EntityClassImpl {
  EntityClass* owner = nullptr;
  Module* module = nullptr;  // borrowed
  u8 entityClass = 0;
  u8 index = 0;
};

namespace {

constexpr u8 kEntityStoreClass = 92;
constexpr u8 kStoreSave = 0;
constexpr u8 kStoreFactoryDefaults = 1;
constexpr u8 kStoreLoad = 2;
// A byte string comes in chunks of up to 24 bytes; a transfer may take the
// first chunk's wait and this much for each chunk its buffer can hold (one
// more for the last), however its chunks are paced.
constexpr u32 kBytesChunk = 24;
constexpr u64 kChunkAllowanceMs = 250;

// The state of a byte-string get lives in a uei record: the bytes form of its
// value is the transfer's state. An error ends the transfer with bit 7 in the
// record's index byte and the code in `value.bytes.sequence`, which is not
// needed any more once the transfer ends.
void EndBytesTransfer(uei* state, u8 indexByte, u8 code) {
  state->index = static_cast<u8>(indexByte | 0x80);
  state->value.bytes.sequence = code;
  state->value.bytes.more = 0;
}

// The module's link, or null when the entity is unbound or the module has
// no link.
Link* LinkOf(const EntityClassImpl* impl) {
  if (impl == nullptr || impl->module == nullptr) return nullptr;
  return impl->module->getLink();
}

// The value of a decoded record widened to 32 bits, by its value type.
u32 RecordValue(const uei& record) {
  switch (record.type) {
    case ueiTypeByte:
      return record.value.byteValue;
    case ueiTypeShort:
      return record.value.shortValue;
    default:
      return record.value.intValue;
  }
}

// A get on the bound entity; `width` 0 decodes by the reply's length.
tErr Get(const EntityClassImpl* impl, u8 option, uei* record, u32 width) {
  Link* link = LinkOf(impl);
  if (link == nullptr) return tErrResource;
  const u8 module = impl->module->getModuleAddress();
  const bool subindexed = record->type == ueiTypeByte;
  const u8 subindex = subindexed ? record->value.byteValue : 0;

  // A cached value answers only for a device that the link reaches now;
  // while a server's device link is down the request goes to the server,
  // which says so (and makes the device link anew).
  LinkImpl* linkImpl = LinkImpl::Of(link);
  u32 cached = 0;
  tErr fromCache = tErrNotFound;
  if (linkImpl != nullptr &&
      linkImpl->CachesKey(Link::createStreamKey(module, impl->entityClass, option, impl->index,
                                                subindex))) {
    if (linkImpl->RunningLink() == 0) return tErrConnection;
    if (linkImpl->DeviceLinkRunning()) {
      fromCache =
          link->getStreamValue(module, impl->entityClass, option, impl->index, subindex, &cached);
    }
  }
  if (fromCache != tErrNotFound) {
    record->value.intValue = cached;
    record->type = ueiTypeInt;
    return fromCache;
  }

  // Replies that came after their request timed out would answer this one.
  const ReplyHold hold = HoldUeiReplies(link, module, impl->entityClass, option, impl->index);
  record->module = module;
  record->command = impl->entityClass;
  record->option = option;
  record->index = impl->index;
  UeiWait wait;
  wait.record = record;
  wait.width = width;
  wait.subindexed = subindexed;
  wait.subindex = subindex;
  return ExchangeUeiGet(link, &wait, kUeiReplyMs);
}

// A set of `option` on entity (entityClass, index) of the bound module.
tErr Set(const EntityClassImpl* impl, u8 entityClass, u8 index, u8 option, bool subindexed,
         u8 subindex, uei* record) {
  Link* link = LinkOf(impl);
  if (link == nullptr) return tErrResource;
  const u8 module = impl->module->getModuleAddress();
  const u8 replyOption = static_cast<u8>(option | 0xC0);
  const ReplyHold hold = HoldUeiReplies(link, module, entityClass, replyOption, index);
  record->module = module;
  record->command = entityClass;
  record->option = option;
  record->index = index;
  return ExchangeUeiSet(link, record, subindexed, subindex);
}

template <typename T>
tErr GetTyped(const EntityClassImpl* impl, u8 option, bool subindexed, u8 subindex, T* value) {
  if (value == nullptr) return tErrParam;
  uei record{};
  if (subindexed) {
    record.type = ueiTypeByte;
    record.value.byteValue = subindex;
  }
  const tErr err = Get(impl, option, &record, sizeof(T));
  if (err == tErrNone || err == tErrStreamStale) *value = static_cast<T>(RecordValue(record));
  return err;
}

template <typename T>
tErr SetTyped(const EntityClassImpl* impl, u8 option, bool subindexed, u8 subindex, T value) {
  if (impl == nullptr) return tErrResource;
  uei record{};
  if constexpr (sizeof(T) == 1) {
    record.type = ueiTypeByte;
    record.value.byteValue = value;
  } else if constexpr (sizeof(T) == 2) {
    record.type = ueiTypeShort;
    record.value.shortValue = value;
  } else {
    record.type = ueiTypeInt;
    record.value.intValue = value;
  }
  return Set(impl, impl->entityClass, impl->index, option, subindexed, subindex, &record);
}

tErr StoreCommand(const EntityClassImpl* impl, u8 option) {
  if (impl == nullptr) return tErrResource;
  uei record{};
  record.type = ueiTypeInt;
  record.value.intValue = static_cast<u32>(impl->entityClass) << 8 | impl->index;
  return Set(impl, kEntityStoreClass, 0, option, false, 0, &record);
}

}  // namespace

EntityClass::EntityClass() : impl_(new (std::nothrow) EntityClassImpl) {
  if (impl_ != nullptr) impl_->owner = this;
}

EntityClass::~EntityClass() {
  delete impl_;
  impl_ = nullptr;
}

EntityClass::EntityClass(const EntityClass& other) : impl_(new (std::nothrow) EntityClassImpl) {
  if (impl_ == nullptr) return;
  if (other.impl_ != nullptr) *impl_ = *other.impl_;
  impl_->owner = this;
}

EntityClass& EntityClass::operator=(const EntityClass& other) {
  if (this == &other) return *this;
  if (impl_ == nullptr) impl_ = new (std::nothrow) EntityClassImpl;
  if (impl_ == nullptr) return *this;
  if (other.impl_ != nullptr) *impl_ = *other.impl_;
  else *impl_ = EntityClassImpl{};
  impl_->owner = this;
  return *this;
}

void EntityClass::init(Module* module, u8 entityClass, u8 index) {
  if (impl_ == nullptr) return;
  impl_->module = module;
  impl_->entityClass = entityClass;
  impl_->index = index;
}

u8 EntityClass::getIndex() const { return impl_ == nullptr ? 0 : impl_->index; }

Module* EntityClass::boundModule() const { return impl_ == nullptr ? nullptr : impl_->module; }

tErr EntityClass::getUEI8(u8 option, u8* value) { return GetTyped(impl_, option, false, 0, value); }
tErr EntityClass::getUEI16(u8 option, u16* value) { return GetTyped(impl_, option, false, 0, value); }
tErr EntityClass::getUEI32(u8 option, u32* value) { return GetTyped(impl_, option, false, 0, value); }
tErr EntityClass::getUEI8(u8 option, u8 subindex, u8* value) {
  return GetTyped(impl_, option, true, subindex, value);
}
tErr EntityClass::getUEI16(u8 option, u8 subindex, u16* value) {
  return GetTyped(impl_, option, true, subindex, value);
}
tErr EntityClass::getUEI32(u8 option, u8 subindex, u32* value) {
  return GetTyped(impl_, option, true, subindex, value);
}

tErr EntityClass::setUEI8(u8 option, u8 value) { return SetTyped(impl_, option, false, 0, value); }
tErr EntityClass::setUEI16(u8 option, u16 value) { return SetTyped(impl_, option, false, 0, value); }
tErr EntityClass::setUEI32(u8 option, u32 value) { return SetTyped(impl_, option, false, 0, value); }
tErr EntityClass::setUEI8(u8 option, u8 subindex, u8 value) {
  return SetTyped(impl_, option, true, subindex, value);
}
tErr EntityClass::setUEI16(u8 option, u8 subindex, u16 value) {
  return SetTyped(impl_, option, true, subindex, value);
}
tErr EntityClass::setUEI32(u8 option, u8 subindex, u32 value) {
  return SetTyped(impl_, option, true, subindex, value);
}

tErr EntityClass::callUEI(u8 option) {
  if (impl_ == nullptr) return tErrResource;
  uei record{};
  return Set(impl_, impl_->entityClass, impl_->index, option, false, 0, &record);
}

tErr EntityClass::setUEIBytes(u8 option, const u8* data, u32 length) {
  if (data == nullptr && length != 0) return tErrParam;
  if (impl_ == nullptr) return tErrResource;
  static const u8 kNothing = 0;
  uei record{};
  record.type = ueiTypeBytes;
  // sendUEI only reads through the pointer.
  record.value.bytes.data = const_cast<u8*>(data == nullptr ? &kNothing : data);
  record.value.bytes.size = length;
  return Set(impl_, impl_->entityClass, impl_->index, option, false, 0, &record);
}

tErr EntityClass::getUEIBytes(u8 option, u8* buffer, u32 bufferLength, u32* unloadedLength) {
  if (buffer == nullptr || unloadedLength == nullptr || bufferLength == 0) return tErrParam;
  *unloadedLength = 0;
  Link* link = LinkOf(impl_);
  if (link == nullptr) return tErrResource;
  const u8 module = impl_->module->getModuleAddress();

  // Chunks left over from an earlier transfer of this option would be taken
  // for the first chunks of this one.
  const ReplyHold hold = HoldUeiReplies(link, module, impl_->entityClass, option, impl_->index);
  uei request{};
  request.module = module;
  request.command = impl_->entityClass;
  request.option = static_cast<u8>(option | 0x40);
  request.index = static_cast<u8>(impl_->index | 0x20);
  const tErr sent = link->sendUEI(request);
  if (sent != tErrNone) return sent;

  uei state{};
  state.module = module;
  state.command = impl_->entityClass;
  state.option = option;
  state.index = impl_->index;
  state.type = ueiTypeBytes;
  state.value.bytes.data = buffer;
  state.value.bytes.sequence = 0;
  state.value.bytes.more = 0;
  state.value.bytes.size = bufferLength;
  state.value.bytes.count = unloadedLength;
  // Each chunk has the link's reply wait; the whole transfer a deadline from
  // the buffer's size, so a device cannot hold the call with chunks that
  // carry nothing.
  using Clock = std::chrono::steady_clock;
  const u32 chunkWait = bufferLength > 1000 ? kUeiLargeReplyMs : kUeiReplyMs;
  const u64 budgetMs = chunkWait + (u64{bufferLength} / kBytesChunk + 1) * kChunkAllowanceMs;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(budgetMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return tErrTimeout;
    const u32 wait = static_cast<u32>(std::min<long long>(left, chunkWait));
    const tErr received = AwaitFiltered(link, module, &EntityClass::sUEIBytesFilter, &state, wait);
    if (received == tErrNone && (state.index & 0x80)) {
      return DeviceError(state.value.bytes.sequence);
    }
    if (received != tErrNone || state.value.bytes.more == 0) return received;
    state.value.bytes.sequence = static_cast<u8>((state.value.bytes.sequence + 1) & 0x7F);
  }
}

tErr EntityClass::getUEIBytesCheck(u32* length, u32 unit) {
  if (length == nullptr || unit == 0) return tErrParam;
  if (*length % unit != 0) return tErrMemory;
  *length /= unit;
  return tErrNone;
}

bool EntityClass::getUEIBytesContinue(const tPacket* packet) {
  return tUEI_getBytesContinue(packet) != 0;
}

u8 EntityClass::getUEIBytesSequence(const tPacket* packet) { return tUEI_getBytesSequence(packet); }

u8 EntityClass::sUEIBytesFilter(const tPacket* packet, const void* stateRef) {
  // The queue hands the ref back as it was given: the caller's own record.
  uei* state = const_cast<uei*>(static_cast<const uei*>(stateRef));
  if (!tVALIDPACKET(packet) || state == nullptr) return 0;
  const u8 length = packet->length;
  const u8* data = packet->data;
  if (packet->address != state->module || length < 3 || length > TPACKET_MAX_DATA) return 0;
  if (data[0] != state->command || data[1] != state->option ||
      (data[2] & 0x1F) != (state->index & 0x1F) || (data[2] & 0x40) != 0) {
    return 0;
  }
  if (data[2] & 0x80) {
    EndBytesTransfer(state, data[2], length >= 4 ? data[3] : static_cast<u8>(tErrPacket));
    return 1;
  }
  if (length < 4) {  // a chunk carries at least its sequence byte
    EndBytesTransfer(state, state->index, tErrPacket);
    return 1;
  }
  const u8 last = data[length - 1];
  // Chunks are taken in the order they came: one out of sequence means a
  // chunk was lost or repeated, and the rest cannot be placed.
  if ((last & 0x7F) != state->value.bytes.sequence) {
    EndBytesTransfer(state, state->index, tErrPacket);
    return 1;
  }
  const u32 payload = static_cast<u32>(length) - 4;
  u32* count = state->value.bytes.count;
  if (count == nullptr || static_cast<u64>(*count) + payload > state->value.bytes.size) {
    EndBytesTransfer(state, state->index, tErrMemory);
    return 1;
  }
  if (payload != 0) std::memcpy(state->value.bytes.data, data + 3, payload);
  state->value.bytes.data += payload;
  *count += payload;
  state->value.bytes.more = static_cast<u8>(last >> 7);
  return 1;
}

tErr EntityClass::drainUEI(u8 option) {
  Link* link = LinkOf(impl_);
  if (link == nullptr) return tErrResource;
  return link->dropMatchingUEIPackets(impl_->module->getModuleAddress(), impl_->entityClass, option,
                                      impl_->index);
}

tErr EntityClass::setStreamEnabled(u8 enable) {
  Link* link = LinkOf(impl_);
  if (link == nullptr) return tErrResource;
  return link->enableStream(impl_->module->getModuleAddress(), impl_->entityClass,
                            Link::STREAM_WILDCARD, impl_->index, enable != 0);
}

tErr EntityClass::getStreamStatus(Link::StreamStatusEntry* buffer, u32 bufferLength,
                                  u32* unloadedLength) {
  Link* link = LinkOf(impl_);
  if (link == nullptr) return tErrResource;
  return link->getStreamStatus(impl_->module->getModuleAddress(), impl_->entityClass,
                               Link::STREAM_WILDCARD, impl_->index, Link::STREAM_WILDCARD, buffer,
                               bufferLength, unloadedLength);
}

tErr EntityClass::registerOptionCallback(u8 option, bool enable,
                                         std::function<u8(const tPacket*, void*)> callback,
                                         void* ref) {
  Link* link = LinkOf(impl_);
  if (link == nullptr) return tErrResource;
  return link->registerStreamCallback(impl_->module->getModuleAddress(), impl_->entityClass, option,
                                      impl_->index, enable, std::move(callback), ref);
}

tErr EntityClass::saveEntityToStore() { return StoreCommand(impl_, kStoreSave); }
tErr EntityClass::resetEntityToFactoryDefaults() { return StoreCommand(impl_, kStoreFactoryDefaults); }
tErr EntityClass::loadEntityFromStore() { return StoreCommand(impl_, kStoreLoad); }

tErr EntityClass::getUEI(u8 option, uei* record) {
  if (record == nullptr) return tErrParam;
  return Get(impl_, option, record, 0);
}

tErr EntityClass::setUEI(u8 option, uei* record) {
  if (record == nullptr) return tErrParam;
  if (impl_ == nullptr) return tErrResource;
  return Set(impl_, impl_->entityClass, impl_->index, option, false, 0, record);
}

tErr EntityClass::setUEI(u8 option, u8 subindex, uei* record) {
  if (record == nullptr) return tErrParam;
  if (impl_ == nullptr) return tErrResource;
  return Set(impl_, impl_->entityClass, impl_->index, option, true, subindex, record);
}

tErr EntityClass::awaitUEI32Val(u32 option, u32* value, u32 timeoutMs) {
  if (value == nullptr) return tErrParam;
  Link* link = LinkOf(impl_);
  if (link == nullptr) return tErrResource;
  uei record{};
  record.module = impl_->module->getModuleAddress();
  record.command = impl_->entityClass;
  record.option = static_cast<u8>(option);
  record.index = impl_->index;
  UeiWait wait;
  wait.record = &record;
  wait.width = 4;
  // Held while waiting, so another holder's drain leaves the value queued.
  const LinkImpl* linkImpl = LinkImpl::Of(link);
  const ReplyHold hold(linkImpl == nullptr ? 0 : linkImpl->RunningLink(),
                       UeiReplyKind(record.module, record.command, record.option, record.index),
                       nullptr, nullptr);
  const tErr received =
      AwaitUeiReply(link, record.module, &wait, timeoutMs == 0 ? kUeiReplyMs : timeoutMs);
  if (received != tErrNone) return received;
  if (record.index & 0x80) return DeviceError(record.value.byteValue);
  *value = record.value.intValue;
  return tErrNone;
}

tErr EntityClass::sendPacket(u8 command, u8 length, const u8* data) {
  Link* link = LinkOf(impl_);
  if (link == nullptr) return tErrResource;
  return link->sendPacket(impl_->module->getModuleAddress(), command, length, data);
}

tErr EntityClass::receivePacket(const u8* match, u8* length, u8* data) {
  Link* link = LinkOf(impl_);
  if (link == nullptr) return tErrResource;
  return link->receivePacket(impl_->module->getModuleAddress(), match, length, data);
}

}  // namespace Tessaron::GridVault
