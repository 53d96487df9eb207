/*
 * Serves a simulated device's requests from tables that tests fill and read back. Answer takes a
 * frame addressed to this device, drops the address and the byte after it, and routes the packet
 * data to a registered raw handler, to AnswerSlot for the store-slot command, or to AnswerUei;
 * each packet they return is wrapped by Frame. AnswerUei looks up an Entry by command, option and
 * index, replies according to its kind and updates it on sets. AnswerSlot keeps slot contents and
 * open handles that read or append through an offset. Every table lookup and update holds mutex_,
 * so setters may run from any thread.
 */
#include "tests/sim/device_sim_table.h"

#include <algorithm>

namespace gvsim::device {
namespace {

// First data byte that selects the store-slot model instead of the UEI table.
constexpr u8 kSlotCommand = 4;
// Data bytes per packet when a byte-string entry answers a get.
constexpr u8 kChunk = 24;
// Largest number of bytes one slot read (subcommand 6) returns.
constexpr u8 kSlotChunk = 25;
// Top two bits of the second data byte: 0x40 asks for a get, 0x80 for a set; any other combination
// gets no reply.
constexpr u8 kGetBit = 0x40;
constexpr u8 kSetBit = 0x80;
// Bit the third data byte must carry for AnswerUei to answer at all.
constexpr u8 kRequestIndexBit = 0x20;
// Error codes the device answers with.
constexpr u8 kNoSuchOption = 3;  // not found
constexpr u8 kBadRequest = 24;   // a request of the wrong shape

// Appends the low `width` bytes of value, most significant first: width 2 and 0x1234 give 0x12,
// 0x34.
void AppendBE(Bytes* out, u32 value, u32 width) {
  for (u32 i = width; i-- > 0;) out->push_back(static_cast<u8>(value >> (8 * i)));
}

// Inverse of AppendBE: reads `width` bytes from offset, most significant first; callers have
// checked the size already.
u32 LoadBE(const Bytes& data, size_t offset, u32 width) {
  u32 value = 0;
  for (u32 i = 0; i < width; ++i) value = value << 8 | data[offset + i];
  return value;
}

}  // namespace

TableDevice::TableDevice(u8 address) : DeviceCore(address) {}

// Creates a default Entry when the key is new, then sets only its kind; fields of an earlier kind,
// including after_set, stay as they were. Callers hold mutex_.
TableDevice::Entry& TableDevice::EntryLocked(u8 cmd, u8 option, u8 index, Kind kind) {
  Entry& entry = entries_[Key{cmd, option, index}];
  entry.kind = kind;
  return entry;
}

void TableDevice::SetValue(u8 cmd, u8 option, u8 index, u32 width, u32 value) {
  std::lock_guard guard(mutex_);
  Entry& entry = EntryLocked(cmd, option, index, Kind::kTyped);
  entry.width = width;
  entry.value = value;
}

void TableDevice::SetSubValue(u8 cmd, u8 option, u8 index, u8 subindex, u32 width, u32 value) {
  std::lock_guard guard(mutex_);
  Entry& entry = EntryLocked(cmd, option, index, Kind::kSubindexed);
  entry.width = width;
  entry.values[subindex] = value;
}

// Also drops a half-received chunked set, so the next set must start again at sequence 0.
void TableDevice::SetBytes(u8 cmd, u8 option, u8 index, const Bytes& bytes) {
  std::lock_guard guard(mutex_);
  Entry& entry = EntryLocked(cmd, option, index, Kind::kBytes);
  entry.bytes = bytes;
  entry.incoming.clear();
  entry.next_sequence = 0;
}

void TableDevice::SetAction(u8 cmd, u8 option, u8 index) {
  std::lock_guard guard(mutex_);
  EntryLocked(cmd, option, index, Kind::kAction).actions = 0;
}

void TableDevice::SetError(u8 cmd, u8 option, u8 index, u8 code) {
  std::lock_guard guard(mutex_);
  EntryLocked(cmd, option, index, Kind::kError).error = code;
}

// Leaves the kind alone; on a new key this creates a kTyped entry of width 0, whose gets answer
// with no value bytes.
void TableDevice::SetAfterSet(u8 cmd, u8 option, u8 index, std::vector<Bytes> packets) {
  std::lock_guard guard(mutex_);
  entries_[Key{cmd, option, index}].after_set = std::move(packets);
}

void TableDevice::SetEchoSubindex(bool echo) {
  std::lock_guard guard(mutex_);
  echo_subindex_ = echo;
}

// An empty handler removes the command's entry, so its requests return to the slot or UEI path.
void TableDevice::SetRawHandler(u8 cmd, RawHandler handler) {
  std::lock_guard guard(mutex_);
  if (handler) raw_handlers_[cmd] = std::move(handler);
  else raw_handlers_.erase(cmd);
}

// A negative subindex reads only kTyped entries; any other reads only kSubindexed entries holding
// that subindex, so a kind mismatch also gives nullopt.
std::optional<u32> TableDevice::Value(u8 cmd, u8 option, u8 index, int subindex) const {
  std::lock_guard guard(mutex_);
  const auto it = entries_.find(Key{cmd, option, index});
  if (it == entries_.end()) return std::nullopt;
  const Entry& entry = it->second;
  if (subindex < 0) {
    if (entry.kind != Kind::kTyped) return std::nullopt;
    return entry.value;
  }
  const auto value = entry.values.find(static_cast<u8>(subindex));
  if (entry.kind != Kind::kSubindexed || value == entry.values.end()) return std::nullopt;
  return value->second;
}

Bytes TableDevice::BytesValue(u8 cmd, u8 option, u8 index) const {
  std::lock_guard guard(mutex_);
  const auto it = entries_.find(Key{cmd, option, index});
  return it == entries_.end() ? Bytes{} : it->second.bytes;
}

u32 TableDevice::Actions(u8 cmd, u8 option, u8 index) const {
  std::lock_guard guard(mutex_);
  const auto it = entries_.find(Key{cmd, option, index});
  return it == entries_.end() ? 0 : it->second.actions;
}

void TableDevice::SetSlot(u8 store, u8 slot, const Bytes& bytes, u32 capacity) {
  std::lock_guard guard(mutex_);
  slots_[{store, slot}] = SlotData{bytes, capacity};
}

Bytes TableDevice::Slot(u8 store, u8 slot) const {
  std::lock_guard guard(mutex_);
  const auto it = slots_.find({store, slot});
  return it == slots_.end() ? Bytes{} : it->second.bytes;
}

// Frames under three bytes or for another address go unanswered. The handler is copied out under
// the lock and called after it is released, so a handler can call the setters without deadlocking
// on mutex_.
std::vector<Bytes> TableDevice::Answer(const Bytes& frame) {
  if (frame.size() < 3 || frame[0] != address()) return {};
  const Bytes data(frame.begin() + 2, frame.end());
  RawHandler raw;
  {
    std::lock_guard guard(mutex_);
    const auto it = raw_handlers_.find(data[0]);
    if (it != raw_handlers_.end()) raw = it->second;
  }
  std::vector<Bytes> packets;
  if (raw) packets = raw(data);
  else if (data[0] == kSlotCommand) packets = AnswerSlot(data);
  else packets = AnswerUei(data);
  std::vector<Bytes> frames;
  for (const Bytes& packet : packets) frames.push_back(Frame(packet));
  return frames;
}

std::vector<Bytes> TableDevice::AnswerUei(const Bytes& data) {
  // Layout: data[0] command, data[1] get/set bits over a 6-bit option, data[2] with
  // kRequestIndexBit over a 5-bit index, then any subindex and value. Example: {cmd, 0x43, 0x21}
  // is a get of option 3, index 1.
  if (data.size() < 3 || (data[2] & kRequestIndexBit) == 0) return {};
  const u8 cmd = data[0];
  const u8 kind = data[1] & 0xC0;
  const u8 option = data[1] & 0x3F;
  const u8 index = data[2] & 0x1F;
  if (kind != kGetBit && kind != kSetBit) return {};
  const bool get = kind == kGetBit;
  // Set replies carry the option with both top bits set; error replies also set 0x80 on the index
  // and append the code.
  const u8 reply_option = get ? option : static_cast<u8>(option | 0xC0);
  const auto error = [&](u8 code) {
    return std::vector<Bytes>{{cmd, reply_option, static_cast<u8>(index | 0x80), code}};
  };

  std::lock_guard guard(mutex_);
  const auto it = entries_.find(Key{cmd, option, index});
  if (it == entries_.end()) return error(kNoSuchOption);
  Entry& entry = it->second;
  const size_t size = data.size();
  std::vector<Bytes> out;
  Bytes reply{cmd, reply_option, index};
  switch (entry.kind) {
    case Kind::kError:
      return error(entry.error);
    case Kind::kTyped:
      if (get) {
        if (size != 3) return error(kBadRequest);
        AppendBE(&reply, entry.value, entry.width);
        return {reply};
      }
      // A typed set must carry exactly `width` value bytes; its reply is the bare {cmd,
      // option|0xC0, index} built above, followed by after_set.
      if (size != 3 + entry.width) return error(kBadRequest);
      entry.value = LoadBE(data, 3, entry.width);
      break;
    case Kind::kSubindexed: {
      if (size < 4) return error(kBadRequest);
      const u8 subindex = data[3];
      if (get) {
        const auto value = entry.values.find(subindex);
        // The subindex byte is part of the shape: gets are exactly four bytes, sets four plus
        // width.
        if (size != 4) return error(kBadRequest);
        if (value == entry.values.end()) return error(kNoSuchOption);
        if (echo_subindex_) reply.push_back(subindex);
        AppendBE(&reply, value->second, entry.width);
        return {reply};
      }
      if (size != 4 + entry.width) return error(kBadRequest);
      entry.values[subindex] = LoadBE(data, 4, entry.width);
      break;
    }
    case Kind::kBytes:
      if (get) {
        if (size != 3) return error(kBadRequest);
        // Example: 50 bytes go out as 24, 24 and 2 data bytes with trailers 0x80, 0x81 and 0x02;
        // the top bit says more follows, the low seven bits count packets. An empty string still
        // yields one packet with trailer 0x00.
        size_t sent = 0;
        u8 counter = 0;
        do {
          const size_t chunk = std::min<size_t>(kChunk, entry.bytes.size() - sent);
          Bytes packet{cmd, option, index};
          packet.insert(packet.end(), entry.bytes.begin() + sent, entry.bytes.begin() + sent + chunk);
          sent += chunk;
          packet.push_back(static_cast<u8>((sent < entry.bytes.size() ? 0x80 : 0) | (counter & 0x7F)));
          ++counter;
          out.push_back(std::move(packet));
        } while (sent < entry.bytes.size());
        return out;
      }
      if (size < 4) return error(kBadRequest);
      // Each set chunk ends in the same kind of trailer; a sequence other than the expected one
      // discards what was gathered, so the host must restart from 0.
      if ((data[size - 1] & 0x7F) != (entry.next_sequence & 0x7F)) {
        entry.incoming.clear();
        entry.next_sequence = 0;
        return error(kBadRequest);
      }
      entry.incoming.insert(entry.incoming.end(), data.begin() + 3, data.end() - 1);
      ++entry.next_sequence;
      // Middle chunks get no reply; only the last stores the string and reaches the set reply.
      if (data[size - 1] & 0x80) return {};  // more follows
      entry.bytes = std::move(entry.incoming);
      entry.incoming.clear();
      entry.next_sequence = 0;
      break;
    case Kind::kAction:
      // An action is a set with no value bytes; each one is counted for Actions.
      if (get || size != 3) return error(kBadRequest);
      ++entry.actions;
      break;
  }
  out.push_back(reply);
  // after_set packets follow the reply of every accepted set, in the order given.
  for (const Bytes& packet : entry.after_set) out.push_back(packet);
  return out;
}

// Subcommands 1 to 4 address a slot as {4, sub, store, slot}; all others address an open handle as
// {4, sub, handle, ...}. Error replies set 0x80 on the subcommand and end with kNoSuchOption.
std::vector<Bytes> TableDevice::AnswerSlot(const Bytes& data) {
  if (data.size() < 3) return {};
  const u8 sub = data[1];
  std::lock_guard guard(mutex_);
  if (sub >= 1 && sub <= 4) {
    if (data.size() != 4) return {};
    const u8 store = data[2];
    const u8 slot = data[3];
    const auto it = slots_.find({store, slot});
    if (it == slots_.end()) {
      return {{kSlotCommand, static_cast<u8>(sub | 0x80), store, slot, kNoSuchOption}};
    }
    SlotData& data_of_slot = it->second;
    if (sub == 1 || sub == 2) {
      Bytes reply{kSlotCommand, sub, store, slot};
      // Subcommand 1 answers the capacity and 2 the current length, each as two big-endian bytes.
      AppendBE(&reply, sub == 1 ? data_of_slot.capacity : static_cast<u32>(data_of_slot.bytes.size()), 2);
      return {reply};
    }
    // Subcommand 4 empties the slot before opening a handle, so appends rewrite it; 3 opens one on
    // the contents as they are.
    if (sub == 4) data_of_slot.bytes.clear();
    // Handles count up from 1 in a u8; after 255 the count wraps to 0 and a reused number replaces
    // the older handle in handles_.
    const u8 handle = next_handle_++;
    handles_[handle] = Handle{{store, slot}, 0};
    return {{kSlotCommand, sub, store, slot, handle}};
  }
  const u8 handle = data[2];
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return {{kSlotCommand, static_cast<u8>(sub | 0x80), handle, kNoSuchOption}};
  SlotData& slot = slots_[it->second.slot];
  switch (sub) {
    // Reads at most 25 bytes from the handle's offset and advances it; at the end the reply
    // carries no data bytes.
    case 6: {
      Bytes reply{kSlotCommand, sub, handle};
      const size_t chunk = std::min<size_t>(kSlotChunk, slot.bytes.size() - it->second.offset);
      reply.insert(reply.end(), slot.bytes.begin() + it->second.offset,
                   slot.bytes.begin() + it->second.offset + chunk);
      it->second.offset += chunk;
      return {reply};
    }
    // Appends every byte after the handle and answers their sum modulo 256, e.g. 0xF0 and 0x20
    // give 0x10.
    case 7: {
      u8 sum = 0;
      for (size_t i = 3; i < data.size(); ++i) {
        sum = static_cast<u8>(sum + data[i]);
        slot.bytes.push_back(data[i]);
      }
      return {{kSlotCommand, sub, handle, sum}};
    }
    // Closes the handle; the slot keeps its bytes.
    case 8:
      handles_.erase(it);
      return {{kSlotCommand, sub, handle, 0}};
    // Subcommand 5 and any unknown one on a valid handle get no reply.
    default:
      return {};
  }
}

}  // namespace gvsim::device
