// A device whose UEI values come from a table: any entity class, option and
// index answers gets and takes sets as the test declares it (a typed value of
// one width, a value per subindex, a byte string, an action or an error).
// Commands a test wants to script byte by byte (I2C transfers, say) go to a
// handler of their own, and the store-slot command (4) has a small memory
// model. Every request stays visible through DeviceCore::received().
#ifndef GVSIM_DEVICE_SIM_TABLE_H
#define GVSIM_DEVICE_SIM_TABLE_H

#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "tests/sim/device_sim.h"

namespace gvsim::device {

class TableDevice : public DeviceCore {
 public:
  // Answers one request's packet data with the data of zero or more packets.
  using RawHandler = std::function<std::vector<Bytes>(const Bytes& data)>;

  explicit TableDevice(u8 address = 0x02);

  // ---- the table (any thread). Each call replaces the entry's kind.
  // A typed value of `width` bytes (1, 2 or 4): gets answer it, sets of that
  // width replace it.
  void SetValue(u8 cmd, u8 option, u8 index, u32 width, u32 value);
  // A value per subindex; gets and sets carry the subindex after the index.
  void SetSubValue(u8 cmd, u8 option, u8 index, u8 subindex, u32 width, u32 value);
  // A byte string, answered in chunks of 24 bytes; sets in chunks replace it.
  void SetBytes(u8 cmd, u8 option, u8 index, const Bytes& bytes);
  // An option that takes sets without a value.
  void SetAction(u8 cmd, u8 option, u8 index);
  // Answers gets and sets of the option with an error reply carrying `code`.
  void SetError(u8 cmd, u8 option, u8 index, u8 code);
  // Packets (data) sent after the reply to every set of the option.
  void SetAfterSet(u8 cmd, u8 option, u8 index, std::vector<Bytes> packets);
  // Echoes the subindex after the index in replies to subindexed gets.
  void SetEchoSubindex(bool echo);
  // Requests whose first data byte is `cmd` go to `handler` (null removes it).
  void SetRawHandler(u8 cmd, RawHandler handler);

  // ---- what the host did
  // The value now held (a plain value with subindex -1); none when absent.
  std::optional<u32> Value(u8 cmd, u8 option, u8 index, int subindex = -1) const;
  Bytes BytesValue(u8 cmd, u8 option, u8 index) const;
  // Valueless sets taken by the option since SetAction.
  u32 Actions(u8 cmd, u8 option, u8 index) const;

  // ---- store slots (command 4)
  void SetSlot(u8 store, u8 slot, const Bytes& bytes, u32 capacity);
  Bytes Slot(u8 store, u8 slot) const;

  // Packet data wrapped in a frame from this device.
  Bytes Frame(const Bytes& data) const { return MakeFrame(address(), data); }

 protected:
  std::vector<Bytes> Answer(const Bytes& frame) override;

 private:
  enum class Kind { kTyped, kSubindexed, kBytes, kAction, kError };
  struct Entry {
    Kind kind = Kind::kTyped;
    u32 width = 0;
    u32 value = 0;
    std::map<u8, u32> values;  // by subindex
    Bytes bytes;
    Bytes incoming;            // chunks of a set not yet complete
    u8 next_sequence = 0;
    u8 error = 0;
    u32 actions = 0;
    std::vector<Bytes> after_set;
  };
  using Key = std::tuple<u8, u8, u8>;  // command, option, index
  struct SlotData {
    Bytes bytes;
    u32 capacity = 0;
  };
  struct Handle {
    std::pair<u8, u8> slot;
    size_t offset = 0;
  };

  Entry& EntryLocked(u8 cmd, u8 option, u8 index, Kind kind);
  std::vector<Bytes> AnswerUei(const Bytes& data);
  std::vector<Bytes> AnswerSlot(const Bytes& data);

  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::map<u8, RawHandler> raw_handlers_;
  std::map<std::pair<u8, u8>, SlotData> slots_;
  std::map<u8, Handle> handles_;
  u8 next_handle_ = 1;
  bool echo_subindex_ = false;
};

}  // namespace gvsim::device

#endif
