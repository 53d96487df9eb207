/*
 * SharingModel keeps its counters in a State that the handler lambda captures by shared_ptr, so an
 * installed handler outlives the model and stats() reads the same State under its mutex. The
 * handler answers echo, model and long requests addressed to the model's address and collects
 * byte-string sets chunk by chunk; frames to other addresses and unknown requests come back
 * unchanged.
 */
#include "tests/sim/device_sim_sharing.h"

#include <mutex>

namespace gvsim::device {

struct SharingModel::State {
  u8 address;
  u8 model;
  mutable std::mutex mutex;
  SharingStats stats;
  int nextSequence = 0;  // of the byte-string set being received; -1: none
  u32 setChunks = 0;     // chunks of that set so far
};

// Rotates the tag left by one bit and XORs in each byte, so byte order matters. Example: for {23},
// 0x5A rotates to 0xB4, and XOR 0x17 gives 0xA3.
u8 EchoTag(const Bytes& data) {
  u8 tag = 0x5A;
  for (u8 b : data) tag = static_cast<u8>((tag << 1 | tag >> 7) ^ b);
  return tag;
}

SharingModel::SharingModel(u8 address, u8 model) : state_(std::make_shared<State>()) {
  state_->address = address;
  state_->model = model;
  // -1: no set under way until a first sequence 0 arrives.
  state_->nextSequence = -1;
}

SharingStats SharingModel::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

DeviceCore::Handler SharingModel::Handler() {
  std::shared_ptr<State> state = state_;
  return [state](const Bytes& frame) -> std::vector<Bytes> {
    if (frame.size() < 3 || frame[0] != state->address) return {frame};
    const Bytes data(frame.begin() + 2, frame.end());
    if (data[0] == kEchoCommand) {
      Bytes answer = data;
      // The tag is left off when the answer already holds 28 bytes, the most a frame carries.
      if (answer.size() < 28) answer.push_back(EchoTag(data));
      return {MakeFrame(state->address, answer)};
    }
    if (data.size() == 3 && data[0] == kSystemEntity && data[1] == kGetModel) {
      return {MakeFrame(state->address, {kSystemEntity, kGetModel, 0, state->model})};
    }
    if (data.size() == 3 && data[0] == kSystemEntity && data[1] == kGetLong) {
      std::vector<Bytes> chunks;
      // Six chunks carry the values 0 to 123, five of 24 and a last of 4; each ends with its
      // index, with 0x80 set on all but the last.
      for (u32 i = 0; i < kLongChunks; ++i) {
        const bool last = i + 1 == kLongChunks;
        Bytes chunk = {kSystemEntity, kGetLong, 0};
        const size_t values = last ? 4 : 24;
        for (size_t v = 0; v < values; ++v) chunk.push_back(static_cast<u8>(i * 24 + v));
        chunk.push_back(static_cast<u8>(i | (last ? 0 : 0x80)));
        chunks.push_back(MakeFrame(state->address, chunk));
      }
      return chunks;
    }
    if (data.size() >= 4 && data[0] == kSystemEntity && data[1] == kSetBytes) {
      const u8 last = data.back();
      std::lock_guard lock(state->mutex);
      const int sequence = last & 0x7F;
      // Sequence 0 starts a set, unless it is the one a set of more than 128
      // chunks comes back to.
      if (sequence == 0 && state->nextSequence != 0) state->setChunks = 0;
      if (sequence == 0) state->nextSequence = 0;
      ++state->setChunks;
      // After a mismatch every chunk answers the error until a new sequence 0 starts a set.
      if (state->nextSequence != sequence) {
        state->nextSequence = -1;
        return {MakeFrame(state->address, {kSystemEntity, 0xCB, 0x80, 24})};  // error reply
      }
      if (last & 0x80) {
        state->nextSequence = (sequence + 1) & 0x7F;
        return {};
      }
      state->nextSequence = -1;
      ++state->stats.setsCompleted;
      state->stats.lastSetChunks = state->setChunks;
      return {MakeFrame(state->address, {kSystemEntity, 0xCB, 0})};
    }
    return {frame};
  };
}

// Example: value 0x1234 gives [18, 0x01, 0x41, 0x12, 0x34].
Bytes StreamPacket(u8 address, u16 value) {
  return MakeFrame(address, {18, 0x01, 0x41, static_cast<u8>(value >> 8),
                             static_cast<u8>(value & 0xFF)});
}

}  // namespace gvsim::device
