/*
 * Simulates the device end of the UEI protocol on top of DeviceCore. Answer routes each frame by
 * its command byte, frame[2], to one handler per command family, and hands frames for another
 * address, and short ones, back to DeviceCore::Answer. Handlers read and change state kept in maps
 * under mutex_, which the test-side setters and getters also lock, and return reply frames built
 * with MakeFrame. The store, factory, info and stream handlers look at the frame from index 2 on,
 * so d[0] is the command and d[1] its sub-command or flags. Fault switches shape the replies, and
 * delayed or spread-out replies go out through SendLater instead of the returned vector.
 */
#include "tests/sim/device_sim_uei.h"

#include <algorithm>

namespace gvsim::device {
namespace {

constexpr u8 kStoreCommand = 4;
constexpr u8 kEchoCommand = 23;
constexpr u8 kInfoCommand = 73;
constexpr u8 kEntityStore = 92;
constexpr u8 kStreamCommand = 93;
constexpr u8 kFactoryCommand = 0x5E;
constexpr u32 kChunk = 24;
// Fewer than a link keeps unclaimed (1000, then it drops the oldest): on a
// loaded machine the whole run can arrive before the caller takes its first
// chunk, and a run the link cut would end in a sequence error instead.
constexpr u32 kEndlessLimit = 600;
constexpr u32 kEmptyRunChunks = 400;
constexpr u32 kEmptyRunGapMs = 10;

// Appends the low `width` bytes of value, most significant first: 0x1234 with width 2 gives 12 34,
// with width 4 gives 00 00 12 34.
void PutBE(Bytes* out, u32 value, u32 width) {
  for (u32 i = 0; i < width; ++i) out->push_back(static_cast<u8>(value >> (8 * (width - 1 - i))));
}

// Inverse of PutBE: bytes 12 34 read with width 2 give 0x1234.
u32 GetBE(const u8* p, size_t width) {
  u32 value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | p[i];
  return value;
}

}  // namespace

UeiDevice::UeiDevice(u8 address) : DeviceCore(address) {}

void UeiDevice::SetValue(u8 cmd, u8 option, u8 index, u32 width, u32 value) {
  std::lock_guard guard(mutex_);
  Value& v = values_[Key{cmd, option, index, -1}];
  // Resetting the entry drops any error or byte string set earlier on the same key.
  v = Value{};
  v.width = width;
  v.value = value;
}

void UeiDevice::SetSubValue(u8 cmd, u8 option, u8 index, u8 subindex, u32 width, u32 value) {
  std::lock_guard guard(mutex_);
  Value& v = values_[Key{cmd, option, index, subindex}];
  v = Value{};
  v.width = width;
  v.value = value;
}

void UeiDevice::SetBytes(u8 cmd, u8 option, u8 index, const Bytes& bytes) {
  std::lock_guard guard(mutex_);
  Value& v = values_[Key{cmd, option, index, -1}];
  v = Value{};
  v.isBytes = true;
  v.bytes = bytes;
}

void UeiDevice::SetError(u8 cmd, u8 option, u8 index, u8 code) {
  std::lock_guard guard(mutex_);
  // Only the error changes, creating a default entry if none exists; since gets and sets check the
  // plain key first, the error also covers every subindex of the option.
  values_[Key{cmd, option, index, -1}].error = code;
}

Bytes UeiDevice::LastSet(u8 cmd, u8 option, u8 index, int subindex) const {
  std::lock_guard guard(mutex_);
  auto it = last_set_.find(Key{cmd, option, index, subindex});
  return it == last_set_.end() ? Bytes{} : it->second;
}

Bytes UeiDevice::StoredBytes(u8 cmd, u8 option, u8 index) const {
  std::lock_guard guard(mutex_);
  auto it = stored_bytes_.find(Key{cmd, option, index, -1});
  return it == stored_bytes_.end() ? Bytes{} : it->second;
}

u32 UeiDevice::sequence_errors() const {
  std::lock_guard guard(mutex_);
  return sequence_errors_;
}

void UeiDevice::SetEchoSubindex(bool echo) {
  std::lock_guard guard(mutex_);
  echo_subindex_ = echo;
}

void UeiDevice::SetFault(Fault fault) {
  std::lock_guard guard(mutex_);
  fault_ = fault;
}

void UeiDevice::SetChunkFault(ChunkFault fault, u32 chunk) {
  std::lock_guard guard(mutex_);
  chunk_fault_ = fault;
  faulty_chunk_ = chunk;
}

void UeiDevice::DelayNextReplies(u32 count, u32 delay_ms) {
  std::lock_guard guard(mutex_);
  delay_count_ = count;
  delay_ms_ = delay_ms;
}

void UeiDevice::SetEchoTransform(std::function<Bytes(const Bytes&)> transform) {
  std::lock_guard guard(mutex_);
  echo_transform_ = std::move(transform);
}

void UeiDevice::SetUeiSilent(bool silent) {
  std::lock_guard guard(mutex_);
  uei_silent_ = silent;
}

void UeiDevice::SetSlot(u8 store, u8 slot, const Bytes& bytes, u32 capacity) {
  std::lock_guard guard(mutex_);
  slots_[{store, slot}] = SlotData{bytes, capacity};
}

void UeiDevice::FailTransfers(int code) {
  std::lock_guard guard(mutex_);
  transfer_error_ = code;
}

Bytes UeiDevice::Slot(u8 store, u8 slot) const {
  std::lock_guard guard(mutex_);
  auto it = slots_.find({store, slot});
  return it == slots_.end() ? Bytes{} : it->second.bytes;
}

void UeiDevice::SetFactoryItem(u8 item, const Bytes& bytes) {
  std::lock_guard guard(mutex_);
  // Items are kept by their low four bits, the same part the factory command uses to address them.
  factory_[item & 0x0F] = bytes;
}

Bytes UeiDevice::FactoryItem(u8 item) const {
  std::lock_guard guard(mutex_);
  auto it = factory_.find(item & 0x0F);
  return it == factory_.end() ? Bytes{} : it->second;
}

void UeiDevice::SetBuild(u32 build) {
  std::lock_guard guard(mutex_);
  build_ = build;
}

void UeiDevice::SetClassQuantity(u8 cls, u8 quantity) {
  std::lock_guard guard(mutex_);
  class_quantity_[cls] = quantity;
}

void UeiDevice::SetHasUei(u8 result) {
  std::lock_guard guard(mutex_);
  has_uei_ = result;
}

std::vector<std::pair<u8, u32>> UeiDevice::store_commands() const {
  std::lock_guard guard(mutex_);
  return store_commands_;
}

std::set<u32> UeiDevice::subscriptions() const {
  std::lock_guard guard(mutex_);
  return subscriptions_;
}

void UeiDevice::ForgetSubscriptions() {
  std::lock_guard guard(mutex_);
  subscriptions_.clear();
}

void UeiDevice::EmitSample(u8 cmd, u8 option, u8 index, u8 kind, u32 value, u8 subindex,
                           u64 timestamp) {
  // The index goes out with bit 0x40 set; kinds from 5 on add a subindex byte and use the width of
  // kind minus 4, so kind 6 sends a 2-byte value, and kind 3 or 7 sends 4 bytes after the 8-byte
  // big-endian timestamp, followed by a trailing zero.
  Bytes data = {cmd, option, static_cast<u8>(index | 0x40), kind};
  const bool sub = kind >= 5;
  if (sub) data.push_back(subindex);
  PutBE(&data, static_cast<u32>(timestamp >> 32), 4);
  PutBE(&data, static_cast<u32>(timestamp), 4);
  const u32 base = sub ? kind - 4 : kind;
  PutBE(&data, value, base == 1 ? 1 : base == 2 ? 2 : 4);
  data.push_back(0);
  // Sent at once through Send, not as a reply, and without taking mutex_.
  Send(MakeFrame(address(), data));
}

std::vector<Bytes> UeiDevice::Answer(const Bytes& frame) {
  if (frame.size() < 3 || frame[0] != address()) return DeviceCore::Answer(frame);
  std::vector<Bytes> replies;
  u32 delay = 0;
  Fault fault;
  {
    std::lock_guard guard(mutex_);
    fault = fault_;
  }
  switch (frame[2]) {
    case kStoreCommand:
      replies = AnswerStore(frame);
      break;
    case kFactoryCommand:
      replies = AnswerFactory(frame);
      break;
    case kInfoCommand:
      replies = AnswerInfo(frame);
      break;
    // Echo bypasses silence, delays and duplication; the transform is copied under the lock and
    // run without it.
    case kEchoCommand: {
      std::function<Bytes(const Bytes&)> transform;
      {
        std::lock_guard guard(mutex_);
        transform = echo_transform_;
      }
      return {transform ? transform(frame) : frame};
    }
    case kStreamCommand:
      replies = AnswerStream(frame);
      break;
    default: {
      if (frame.size() < 5) return DeviceCore::Answer(frame);
      {
        std::lock_guard guard(mutex_);
        if (uei_silent_) return {};
        // Each UEI request uses up one delayed reply, even when it brings no reply.
        if (delay_count_ > 0) {
          --delay_count_;
          delay = delay_ms_;
        }
      }
      replies = AnswerUei(frame);
      // Copies are appended after the originals, so replies A, B go out as A, B, A, B.
      if (fault == Fault::kDuplicate) {
        const size_t n = replies.size();
        for (size_t i = 0; i < n; ++i) replies.push_back(replies[i]);
      }
      break;
    }
  }
  // With a delay pending, every reply is scheduled for later and nothing is returned now.
  if (delay == 0) return replies;
  for (const Bytes& reply : replies) SendLater(reply, delay);
  return {};
}

// Splits a byte string into 24-byte chunks, each ending in a sequence byte made of the more bit
// 0x80 and the counter's low 7 bits. For example, 50 bytes give chunks of 24, 24 and 2 bytes with
// 0x80, 0x81 and 0x02, and an empty string gives one chunk with 0x00. It reads fault state without
// locking, so callers must hold mutex_.
std::vector<Bytes> UeiDevice::BytesReply(u8 cmd, u8 option, u8 index, const Bytes& bytes) {
  std::vector<Bytes> out;
  if (fault_ == Fault::kShortChunk) {
    out.push_back(MakeFrame(address(), {cmd, option, index}));
    return out;
  }
  if (fault_ == Fault::kEmptyChunkRun) {
    // 401 frames are scheduled at 0, 10, ... 4000 ms and none is returned; the sequence wraps to 0
    // after 127.
    for (u32 i = 0; i <= kEmptyRunChunks; ++i) {
      const u8 more = i < kEmptyRunChunks ? 0x80 : 0;
      const Bytes chunk = MakeFrame(address(), {cmd, option, index, static_cast<u8>(more | (i & 0x7F))});
      SendLater(chunk, i * kEmptyRunGapMs);
    }
    return out;
  }
  size_t sent = 0;
  u32 counter = 0;
  for (;;) {
    const size_t chunk = std::min<size_t>(bytes.size() - sent, kChunk);
    Bytes data = {cmd, option, index};
    data.insert(data.end(), bytes.begin() + sent, bytes.begin() + sent + chunk);
    sent += chunk;
    bool more = sent < bytes.size();
    // Endless mode ignores the string's end: 600 chunks go out, only the last without the more
    // bit, and the string restarts each time it runs out.
    if (fault_ == Fault::kEndlessChunks) more = counter + 1 < kEndlessLimit;
    data.push_back(static_cast<u8>((more ? 0x80 : 0) | (counter & 0x7F)));
    // A lost chunk still advances the counter, so the receiver sees a gap; a repeated one goes out
    // twice with the same sequence byte.
    const bool faulty = counter == faulty_chunk_;
    if (!faulty || chunk_fault_ != ChunkFault::kLose) out.push_back(MakeFrame(address(), data));
    if (faulty && chunk_fault_ == ChunkFault::kRepeat) out.push_back(MakeFrame(address(), data));
    ++counter;
    if (!more) break;
    if (sent >= bytes.size()) sent = 0;  // endless: the string again
  }
  return out;
}

// Callers guarantee at least 5 bytes. The top two bits of the option byte pick the operation: 0x40
// is a get, 0x80 a set, and anything else gets no reply; option keeps 6 bits and index 5.
std::vector<Bytes> UeiDevice::AnswerUei(const Bytes& frame) {
  const u8 cmd = frame[2];
  const u8 optionByte = frame[3];
  const u8 indexByte = frame.size() > 4 ? frame[4] : 0;
  const u8 option = optionByte & 0x3F;
  const u8 index = indexByte & 0x1F;
  const Bytes value(frame.begin() + 5, frame.end());
  std::lock_guard guard(mutex_);
  if ((optionByte & 0xC0) == 0x40) {  // get
    // A get's first value byte, if any, names the subindex.
    const int subindex = value.empty() ? -1 : value[0];
    auto plain = values_.find(Key{cmd, option, index, -1});
    // An error on the plain key wins over any value, subindexed ones included.
    if (plain != values_.end() && plain->second.error >= 0) {
      return {MakeFrame(address(), {cmd, option, static_cast<u8>(index | 0x80),
                                    static_cast<u8>(plain->second.error)})};
    }
    auto it = values_.find(Key{cmd, option, index, subindex});
    if (it == values_.end()) {
      // No value at the key: error reply with code 29.
      return {MakeFrame(address(), {cmd, option, static_cast<u8>(index | 0x80), 29})};
    }
    if (it->second.isBytes) return BytesReply(cmd, option, index, it->second.bytes);
    Bytes data = {cmd, option, index};
    // The subindex is echoed only when switched on, and only for subindexed gets.
    if (subindex >= 0 && echo_subindex_) data.push_back(static_cast<u8>(subindex));
    PutBE(&data, it->second.value, it->second.width);
    if (fault_ == Fault::kWrongWidth) data.push_back(0xEE);
    return {MakeFrame(address(), data)};
  }
  if ((optionByte & 0xC0) == 0x80) {  // set
    const u8 replyOption = static_cast<u8>(option | 0xC0);
    // An entity-store set of exactly four bytes is only logged, as option and big-endian value,
    // and acknowledged.
    if (cmd == kEntityStore && value.size() == 4) {
      store_commands_.emplace_back(option, GetBE(value.data(), 4));
      return {MakeFrame(address(), {cmd, replyOption, index})};
    }
    auto plain = values_.find(Key{cmd, option, index, -1});
    if (plain != values_.end() && plain->second.error >= 0) {
      return {MakeFrame(address(), {cmd, replyOption, static_cast<u8>(index | 0x80),
                                    static_cast<u8>(plain->second.error)})};
    }
    if (plain != values_.end() && plain->second.isBytes && !value.empty()) {
      // One chunk of a byte string: [bytes..., sequence].
      const Key key{cmd, option, index, -1};
      const u8 sequence = value.back();
      // The expected sequence advances by one per chunk received, without resyncing: if chunks 0,
      // 2 and 3 arrive, both 2 and 3 count as errors.
      if ((sequence & 0x7F) != next_sequence_[key]) ++sequence_errors_;
      next_sequence_[key] = static_cast<u8>((next_sequence_[key] + 1) & 0x7F);
      Bytes& pending = pending_bytes_[key];
      pending.insert(pending.end(), value.begin(), value.end() - 1);
      // Chunks with the more bit get no reply; the last one stores the gathered string, replaces
      // the value and resets the sequence for the next transfer.
      if (sequence & 0x80) return {};
      stored_bytes_[key] = pending;
      plain->second.bytes = pending;
      pending.clear();
      next_sequence_[key] = 0;
      return {MakeFrame(address(), {cmd, replyOption, index})};
    }
    // A subindexed set when the option has subindexed values.
    bool subindexed = false;
    // Any value stored with a subindex for this option makes the set subindexed, with value[0] as
    // the subindex.
    for (const auto& [key, v] : values_) {
      if (std::get<0>(key) == cmd && std::get<1>(key) == option && std::get<2>(key) == index &&
          std::get<3>(key) >= 0) {
        subindexed = true;
      }
    }
    if (subindexed && !value.empty()) {
      last_set_[Key{cmd, option, index, value[0]}] = Bytes(value.begin() + 1, value.end());
      auto sub = values_.find(Key{cmd, option, index, value[0]});
      // The stored value changes only when the byte count matches its width; last_set_ records the
      // raw bytes either way.
      if (sub != values_.end() && value.size() - 1 == sub->second.width) {
        sub->second.value = GetBE(value.data() + 1, value.size() - 1);
      }
    } else {
      last_set_[Key{cmd, option, index, -1}] = value;
      if (plain != values_.end() && !plain->second.isBytes && value.size() == plain->second.width) {
        plain->second.value = GetBE(value.data(), value.size());
      }
    }
    // Sets of unknown keys are still acknowledged.
    return {MakeFrame(address(), {cmd, replyOption, index})};
  }
  return {};
}

// Sub-commands 1 to 4 name a store and slot: 1 and 2 report capacity and length as two big-endian
// bytes, while 3 and 4 open a read or write handle. Sub-commands 6, 7 and 8 take a handle in d[2]
// and read, write or close it. A missing slot answers error 3 and an unknown handle error 9.
std::vector<Bytes> UeiDevice::AnswerStore(const Bytes& frame) {
  const Bytes d(frame.begin() + 2, frame.end());
  if (d.size() < 3) return {};
  std::lock_guard guard(mutex_);
  const u8 sub = d[1];
  auto reply = [&](Bytes data) { return std::vector<Bytes>{MakeFrame(address(), data)}; };
  if (sub >= 1 && sub <= 4) {
    if (d.size() < 4) return {};
    const u8 store = d[2];
    const u8 slot = d[3];
    auto it = slots_.find({store, slot});
    if (it == slots_.end()) return reply({kStoreCommand, static_cast<u8>(sub | 0x80), store, slot, 3});
    if (sub == 1 || sub == 2) {
      const u32 v = sub == 1 ? it->second.capacity : static_cast<u32>(it->second.bytes.size());
      return reply({kStoreCommand, sub, store, slot, static_cast<u8>(v >> 8), static_cast<u8>(v)});
    }
    const u8 handle = next_handle_++;
    // Handles run from 1 to 0xFE; after 0xFE is handed out the counter restarts at 1, overwriting
    // any handle still open under that number.
    if (next_handle_ == 0xFF) next_handle_ = 1;
    handles_[handle] = Handle{store, slot, sub == 4, 0};
    // Opening for writing empties the slot, so writes build it from scratch.
    if (sub == 4) it->second.bytes.clear();
    return reply({kStoreCommand, sub, store, slot, handle});
  }
  const u8 handle = d[2];
  auto h = handles_.find(handle);
  if (h == handles_.end()) return reply({kStoreCommand, static_cast<u8>(sub | 0x80), handle, 9});
  auto& slot = slots_[{h->second.store, h->second.slot}];
  if ((sub == 6 || sub == 7) && transfer_error_ >= 0) {
    return reply({kStoreCommand, static_cast<u8>(sub | 0x80), handle, static_cast<u8>(transfer_error_)});
  }
  if (sub == 6) {
    // Reads return up to 25 bytes from the handle's offset; at the end the reply carries no data.
    const size_t n = std::min<size_t>(25, slot.bytes.size() - h->second.offset);
    Bytes data = {kStoreCommand, 6, handle};
    data.insert(data.end(), slot.bytes.begin() + h->second.offset,
                slot.bytes.begin() + h->second.offset + n);
    h->second.offset += n;
    return reply(data);
  }
  if (sub == 7) {
    u8 sum = 0;
    for (size_t i = 3; i < d.size(); ++i) sum = static_cast<u8>(sum + d[i]);
    // A write past capacity is refused with error 15 and nothing is appended. Otherwise the reply
    // carries the 8-bit sum of the written bytes: F0 20 gives 0x10.
    if (slot.bytes.size() + d.size() - 3 > slot.capacity) {
      return reply({kStoreCommand, 0x87, handle, 15});
    }
    slot.bytes.insert(slot.bytes.end(), d.begin() + 3, d.end());
    return reply({kStoreCommand, 7, handle, sum});
  }
  if (sub == 8) {
    handles_.erase(h);
    return reply({kStoreCommand, 8, handle, 0});
  }
  return {};
}

// Flag 0x20 ends a transfer and is checked first. Flag 0x10 writes, with 0x40 restarting the
// item's buffer. Otherwise the frame reads, with 0x40 rewinding the cursor.
std::vector<Bytes> UeiDevice::AnswerFactory(const Bytes& frame) {
  const Bytes d(frame.begin() + 2, frame.end());
  if (d.size() < 2) return {};
  std::lock_guard guard(mutex_);
  const u8 flags = d[1];
  const u8 item = flags & 0x0F;
  auto reply = [&](Bytes data) { return std::vector<Bytes>{MakeFrame(address(), data)}; };
  if (flags & 0x20) {  // end of a transfer
    // Written items replace stored ones only here, so an unfinished transfer leaves factory_
    // unchanged.
    for (auto& [incoming, bytes] : factory_incoming_) factory_[incoming] = bytes;
    factory_incoming_.clear();
    return reply({kFactoryCommand, 0x00});
  }
  if (flags & 0x10) {  // write
    if (flags & 0x40) factory_incoming_[item].clear();
    factory_incoming_[item].insert(factory_incoming_[item].end(), d.begin() + 2, d.end());
    return reply({kFactoryCommand, item});
  }
  auto it = factory_.find(item);
  if (it == factory_.end()) return reply({kFactoryCommand, static_cast<u8>(item | 0x80), 3});
  if (transfer_error_ >= 0) {
    return reply({kFactoryCommand, static_cast<u8>(item | 0x80), static_cast<u8>(transfer_error_)});
  }
  if (flags & 0x40) factory_cursor_[item] = 0;
  size_t& cursor = factory_cursor_[item];
  // The cursor is clamped to the item's size, so reads past the end give empty data; each read
  // returns up to 26 bytes.
  const size_t n = std::min<size_t>(26, it->second.size() - std::min(cursor, it->second.size()));
  Bytes data = {kFactoryCommand, item};
  data.insert(data.end(), it->second.begin() + cursor, it->second.begin() + cursor + n);
  cursor += n;
  return reply(data);
}

// Sub-command 1 echoes three bytes and adds has_uei_, and 4 reports a class's quantity, inserting
// 0 if unset. Sub-commands 5 and 6 answer d[3] + 1 (0xFF wraps to 0) and d[2] XOR d[3]. 0xFF gives
// the build as four big-endian bytes, and other or short frames get no reply.
std::vector<Bytes> UeiDevice::AnswerInfo(const Bytes& frame) {
  const Bytes d(frame.begin() + 2, frame.end());
  if (d.size() < 2) return {};
  std::lock_guard guard(mutex_);
  auto reply = [&](Bytes data) { return std::vector<Bytes>{MakeFrame(address(), data)}; };
  switch (d[1]) {
    case 1:
      if (d.size() < 6) return {};
      return reply({kInfoCommand, 1, d[2], d[3], d[4], has_uei_});
    case 4:
      if (d.size() < 3) return {};
      return reply({kInfoCommand, 4, d[2], class_quantity_[d[2]]});
    case 5:
      if (d.size() < 4) return {};
      return reply({kInfoCommand, 5, d[2], d[3], static_cast<u8>(d[3] + 1)});
    case 6:
      if (d.size() < 4) return {};
      return reply({kInfoCommand, 6, d[2], d[3], static_cast<u8>(d[2] ^ d[3])});
    case 0xFF: {
      Bytes data = {kInfoCommand, 0xFF};
      PutBE(&data, build_, 4);
      return reply(data);
    }
    default:
      return {};
  }
}

// A get reports 1 if any subscription is held, else 0. Sets need a 4-byte big-endian key at
// d[3..6]: option 1 subscribes and any other option unsubscribes, with a repeated subscription
// kept once.
std::vector<Bytes> UeiDevice::AnswerStream(const Bytes& frame) {
  const Bytes d(frame.begin() + 2, frame.end());
  if (d.size() < 3) return {};
  std::lock_guard guard(mutex_);
  const u8 option = d[1] & 0x3F;
  if ((d[1] & 0xC0) == 0x40) {
    return {MakeFrame(address(), {kStreamCommand, option, 0, static_cast<u8>(!subscriptions_.empty())})};
  }
  if (d.size() < 7) return {};
  const u32 key = GetBE(d.data() + 3, 4);
  if (option == 1) subscriptions_.insert(key);
  else subscriptions_.erase(key);
  return {MakeFrame(address(), {kStreamCommand, static_cast<u8>(option | 0xC0), 0})};
}

}  // namespace gvsim::device
