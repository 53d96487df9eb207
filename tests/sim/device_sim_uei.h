// The device side of the UEI value protocol and the module commands, on top
// of the packet-level DeviceCore: typed values with and without a subindex,
// byte strings in chunks with sequence bytes, error replies, store slots,
// factory data, stream subscriptions and stream samples, module information,
// echo and the entity store, with switches for faulty replies.
#ifndef GVSIM_DEVICE_SIM_UEI_H
#define GVSIM_DEVICE_SIM_UEI_H

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "tests/sim/device_sim.h"

namespace gvsim::device {

class UeiDevice : public DeviceCore {
 public:
  // Faults applied to UEI replies (get replies, set replies and chunks).
  enum class Fault {
    kNone,
    kWrongWidth,    // a typed get reply carries one value byte too many
    kShortChunk,    // a byte-string reply is a 3-byte packet [cmd, option, index]
    kDuplicate,     // every UEI reply is sent twice
    kEndlessChunks,  // a byte-string reply never clears its "more" bit (bounded at 600 chunks)
    kEmptyChunkRun   // a byte-string reply is 400 empty chunks with the "more" bit, 10 ms apart,
                     // then one empty chunk without it
  };
  // What happens to one chunk of every byte-string reply.
  enum class ChunkFault {
    kNone,
    kLose,    // the chunk is not sent
    kRepeat,  // the chunk is sent twice in a row
  };

  explicit UeiDevice(u8 address = 0x02);

  // ---- values (any thread)
  void SetValue(u8 cmd, u8 option, u8 index, u32 width, u32 value);
  void SetSubValue(u8 cmd, u8 option, u8 index, u8 subindex, u32 width, u32 value);
  void SetBytes(u8 cmd, u8 option, u8 index, const Bytes& bytes);
  // Answers gets and sets of the option with an error reply carrying `code`.
  void SetError(u8 cmd, u8 option, u8 index, u8 code);
  // The last value set by the host (its wire bytes, subindex excluded), or
  // empty. `subindex` -1: a plain set.
  Bytes LastSet(u8 cmd, u8 option, u8 index, int subindex = -1) const;
  // Byte-string sets received whole, and chunks that came out of sequence.
  Bytes StoredBytes(u8 cmd, u8 option, u8 index) const;
  u32 sequence_errors() const;
  // Echo the subindex after the index in subindexed get replies.
  void SetEchoSubindex(bool echo);
  void SetFault(Fault fault);
  // Applies `fault` to chunk `chunk` (counted from 0) of byte-string replies.
  void SetChunkFault(ChunkFault fault, u32 chunk);
  // Delays the replies to the next `count` UEI requests by `delay_ms`.
  void DelayNextReplies(u32 count, u32 delay_ms);
  // Replaces the echo (command 23) by what `transform` makes of the frame;
  // null restores the plain echo.
  void SetEchoTransform(std::function<Bytes(const Bytes&)> transform);
  // Answers nothing to UEI requests while set.
  void SetUeiSilent(bool silent);

  // ---- store slots
  void SetSlot(u8 store, u8 slot, const Bytes& bytes, u32 capacity);
  // Answers every store-slot read and write and every factory-data read with
  // an error reply carrying `code` (-1: answers them as usual).
  void FailTransfers(int code);
  Bytes Slot(u8 store, u8 slot) const;

  // ---- factory data
  void SetFactoryItem(u8 item, const Bytes& bytes);
  Bytes FactoryItem(u8 item) const;

  // ---- module information and entity store
  void SetBuild(u32 build);
  void SetClassQuantity(u8 cls, u8 quantity);
  void SetHasUei(u8 result);
  // The entity-store commands received: (option, value) in order.
  std::vector<std::pair<u8, u32>> store_commands() const;

  // ---- streams
  // Keys (low 32 bits) subscribed by the host and not unsubscribed.
  std::set<u32> subscriptions() const;
  // The device restarts: the subscriptions it held are gone.
  void ForgetSubscriptions();
  // Sends a stream sample of `kind` (1-3, or 5-7 with `subindex`).
  void EmitSample(u8 cmd, u8 option, u8 index, u8 kind, u32 value, u8 subindex = 0,
                  u64 timestamp = 0);

 protected:
  std::vector<Bytes> Answer(const Bytes& frame) override;

 private:
  struct Value {
    u32 width = 0;
    u32 value = 0;
    Bytes bytes;
    bool isBytes = false;
    int error = -1;
  };
  using Key = std::tuple<u8, u8, u8, int>;  // command, option, index, subindex (-1: none)
  struct SlotData {
    Bytes bytes;
    u32 capacity = 0;
  };
  struct Handle {
    u8 store = 0;
    u8 slot = 0;
    bool writing = false;
    size_t offset = 0;
  };

  std::vector<Bytes> AnswerUei(const Bytes& frame);
  std::vector<Bytes> AnswerStore(const Bytes& frame);
  std::vector<Bytes> AnswerFactory(const Bytes& frame);
  std::vector<Bytes> AnswerInfo(const Bytes& frame);
  std::vector<Bytes> AnswerStream(const Bytes& frame);
  std::vector<Bytes> BytesReply(u8 cmd, u8 option, u8 index, const Bytes& bytes);

  mutable std::mutex mutex_;
  std::map<Key, Value> values_;
  std::map<Key, Bytes> last_set_;
  std::map<Key, Bytes> stored_bytes_;
  std::map<Key, Bytes> pending_bytes_;
  std::map<Key, u8> next_sequence_;
  u32 sequence_errors_ = 0;
  bool echo_subindex_ = false;
  Fault fault_ = Fault::kNone;
  ChunkFault chunk_fault_ = ChunkFault::kNone;
  u32 faulty_chunk_ = 0;
  u32 delay_count_ = 0;
  u32 delay_ms_ = 0;
  bool uei_silent_ = false;
  std::function<Bytes(const Bytes&)> echo_transform_;
  std::map<std::pair<u8, u8>, SlotData> slots_;
  std::map<u8, Handle> handles_;
  int transfer_error_ = -1;
  u8 next_handle_ = 1;
  std::map<u8, Bytes> factory_;
  std::map<u8, size_t> factory_cursor_;
  std::map<u8, Bytes> factory_incoming_;
  u32 build_ = 0;
  std::map<u8, u8> class_quantity_;
  u8 has_uei_ = 0;
  std::vector<std::pair<u8, u32>> store_commands_;
  std::set<u32> subscriptions_;
};

}  // namespace gvsim::device

#endif
