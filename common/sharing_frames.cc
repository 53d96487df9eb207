#include "common/sharing_frames.h"

#include <algorithm>
#include <cstring>

namespace gv::sharing {
namespace {

bool IsFirstChunk(const Frame& frame) {
  return IsContinuedChunk(frame) && (frame.data[frame.length - 1] & 0x7F) == 0;
}

}  // namespace

tPacket Frame::AsPacket() const {
  tPacket packet{};
  packet.check = TPACKET_CHECK;
  packet.address = address;
  packet.length = length;
  packet.count = static_cast<u8>(length + 2);
  std::memcpy(packet.data, data, length);
  return packet;
}

std::vector<u8> Frame::Bytes() const {
  std::vector<u8> bytes(static_cast<size_t>(length) + 2);
  bytes[0] = address;
  bytes[1] = length;
  std::memcpy(bytes.data() + 2, data, length);
  return bytes;
}

bool ParseClientFrame(const u8* bytes, size_t size, Frame* out) {
  if (bytes == nullptr || size < 2 || size > TPACKET_MAX_FRAME) return false;
  if (bytes[1] > TPACKET_MAX_DATA || static_cast<size_t>(bytes[1]) + 2 != size) return false;
  out->address = bytes[0];
  out->length = bytes[1];
  std::memcpy(out->data, bytes + 2, out->length);
  return true;
}

bool IsStreamEnable(const Frame& frame) {
  return frame.length == 7 && frame.data[0] == kStreamEnableCommand &&
         frame.data[1] == kStreamEnableOn;
}

bool IsContinuedChunk(const Frame& frame) {
  const tPacket packet = frame.AsPacket();
  return tUEI_isUEIPayload(&packet) && tUEI_getBytesFullPacket(&packet) &&
         tUEI_getBytesContinue(&packet) != 0;
}

FeedResult RequestAssembler::Feed(const std::string& identity, const u8* bytes, size_t size,
                                  u64 nowMs, std::vector<Request>* out) {
  FeedResult result;
  Frame frame;
  if (!ParseClientFrame(bytes, size, &frame)) {
    result.bad = true;
    return result;
  }
  result.subscribe = IsStreamEnable(frame);
  Expire(nowMs);
  auto entry = pool_.find(identity);
  const auto drop = [&] {
    expiry_.erase({entry->second.expiresMs, identity});
    pool_.erase(entry);
  };
  if (entry != pool_.end() && frame.length >= 3) {
    Entry& set = entry->second;
    const Frame& first = set.packets.front();
    const tPacket packet = frame.AsPacket();
    const u8 sequence = tUEI_getBytesSequence(&packet);
    // Tested before a new first chunk: a set of more than 128 chunks comes
    // back to sequence 0, and that chunk continues the set.
    if (tUEI_isUEIPayload(&packet) && frame.data[0] == first.data[0] &&
        frame.data[1] == first.data[1] && frame.address == first.address &&
        sequence == ((set.lastSequence + 1) & 0x7F)) {
      if (set.packets.size() >= kMaxSetChunks) {  // larger than any device takes
        drop();
        result.bad = true;
        return result;
      }
      set.packets.push_back(frame);
      set.lastSequence = sequence;
      result.pooled = true;
      if (!IsContinuedChunk(frame)) {
        out->push_back(Request{identity, std::move(set.packets), true});
        drop();
      }
      return result;
    }
  }
  if (IsFirstChunk(frame)) {
    if (entry != pool_.end()) drop();
    Entry set;
    set.packets.assign(1, frame);
    set.lastSequence = 0;
    set.expiresMs = nowMs + kPoolLifetimeMs;
    expiry_.insert({set.expiresMs, identity});
    pool_.emplace(identity, std::move(set));
    result.pooled = true;
    return result;
  }
  // Link-control frames (odd addresses: route commands and the like) are the
  // server's own business; a client's sync frame is answered for it.
  if ((frame.address & 1) != 0 && !(frame.address == kSyncAddress && frame.length == 0)) {
    result.blocked = true;
    return result;
  }
  // A continued chunk outside a set expects no answer and belongs to nothing.
  if (IsContinuedChunk(frame)) {
    result.bad = true;
    return result;
  }
  out->push_back(Request{identity, {frame}, true});
  return result;
}

void RequestAssembler::Expire(u64 nowMs) {
  while (!expiry_.empty() && expiry_.begin()->first <= nowMs) {
    pool_.erase(expiry_.begin()->second);
    expiry_.erase(expiry_.begin());
  }
}

u64 RequestAssembler::NextExpiry() const {
  return expiry_.empty() ? 0 : expiry_.begin()->first;
}

bool IsReplyTo(const Frame& request, const tPacket* packet) {
  if (packet == nullptr) return false;
  if (request.length == 0) return packet->length == 0 && packet->address != 0;
  if (packet->length == 0 || packet->address != request.address) return false;
  if (packet->data[0] != request.data[0]) return false;
  const tPacket asked = request.AsPacket();
  if (tUEI_isUEIPayload(&asked) && request.length >= 2) {
    return packet->length >= 2 && (packet->data[1] & 0x3F) == (request.data[1] & 0x3F);
  }
  return true;
}

}  // namespace gv::sharing
