/*
 * Checks client frames and, through RequestAssembler, gathers a client's multi-packet byte-string
 * set into one request. Feed parses a frame and expires old sets. It then extends the client's
 * open set, starts a new set, or passes the frame on as a request of its own. The pool map, the
 * ordered expiry set and the chunk total change together in Erase, Refuse and Feed, and must stay
 * in step. MatchOf, Overlaps and IsReplyTo decide which inbound packet answers a request.
 */
#include "common/sharing_frames.h"

#include <algorithm>
#include <cstring>

#include "gridvault/tErr.h"

namespace gv::sharing {
namespace {

bool IsFirstChunk(const Frame& frame) {
  // A first chunk is a continued chunk whose last data byte has its low seven bits clear.
  return IsContinuedChunk(frame) && (frame.data[frame.length - 1] & 0x7F) == 0;
}

}  // namespace

tPacket Frame::AsPacket() const {
  tPacket packet{};
  packet.check = TPACKET_CHECK;
  packet.address = address;
  packet.length = length;
  // count is the frame's byte total: for a length of 5, it is 7.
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
  // The length byte must account for every byte after the header. For [0x10, 3, a, b, c], 3 + 2
  // equals the size 5, so the frame is accepted. On false, *out is left untouched.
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

bool IsStreamDisable(const Frame& frame) {
  return frame.length == 7 && frame.data[0] == kStreamEnableCommand &&
         frame.data[1] == kStreamEnableOff;
}

u64 StreamKeyOf(const Frame& frame) {
  u64 key = frame.address;
  // The address ends up in bits 32 to 39, followed by data bytes 3 to 6. Address 0x12 with bytes
  // 01 02 03 04 gives 0x1201020304.
  for (int i = 3; i < 7; ++i) key = key << 8 | frame.data[i];
  return key;
}

Frame StreamSetAnswer(const Frame& request) {
  Frame answer;
  answer.address = request.address;
  answer.length = 3;
  answer.data[0] = request.data[0];
  // The top two bits of the option byte are set, and only the five index bits of the third byte
  // are kept.
  answer.data[1] = static_cast<u8>(request.data[1] | 0xC0);
  answer.data[2] = static_cast<u8>(request.data[2] & 0x1F);
  return answer;
}

bool IsContinuedChunk(const Frame& frame) {
  const tPacket packet = frame.AsPacket();
  return tUEI_isUEIPayload(&packet) && tUEI_getBytesFullPacket(&packet) &&
         tUEI_getBytesContinue(&packet) != 0;
}

Frame SetRefusal(const Frame& first, u8 code) {
  Frame answer;
  answer.address = first.address;
  answer.length = 4;
  answer.data[0] = first.data[0];
  answer.data[1] = static_cast<u8>(first.data[1] | 0x40);  // a set's reply
  answer.data[2] = static_cast<u8>(0x80 | (first.data[2] & 0x1F));  // error flag, index
  answer.data[3] = code;
  return answer;
}

void RequestAssembler::Erase(Pool::iterator entry) {
  // The expiry key is rebuilt from the entry's expiresMs, so that field must match what was
  // inserted into expiry_.
  chunks_ -= entry->second.packets.size();
  expiry_.erase({entry->second.expiresMs, entry->first});
  pool_.erase(entry);
}

void RequestAssembler::Refuse(Entry& set, u8 code) {
  // The entry stays in the pool: later chunks keep advancing count and lastSequence, and they are
  // dropped until the last chunk triggers the refusal.
  chunks_ -= set.packets.size();
  set.packets.clear();
  set.packets.shrink_to_fit();
  set.refusedCode = code;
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
  if (result.subscribe || IsStreamDisable(frame)) result.streamKey = StreamKeyOf(frame);
  // Expiring before the look-up keeps a stale set from taking a chunk that arrives after its
  // lifetime.
  Expire(nowMs);
  auto entry = pool_.find(identity);
  // A continuation reads data[0], data[1] and the sequence, so frames shorter than 3 bytes skip
  // this branch.
  if (entry != pool_.end() && frame.length >= 3) {
    Entry& set = entry->second;
    const Frame& first = set.first;
    const tPacket packet = frame.AsPacket();
    const u8 sequence = tUEI_getBytesSequence(&packet);
    // Tested before a new first chunk: a set of more than 128 chunks comes
    // back to sequence 0, and that chunk continues the set.
    if (tUEI_isUEIPayload(&packet) && frame.data[0] == first.data[0] &&
        frame.data[1] == first.data[1] && frame.address == first.address &&
        sequence == ((set.lastSequence + 1) & 0x7F)) {
      ++set.count;
      set.lastSequence = sequence;
      result.pooled = true;
      if (set.refusedCode == 0) {
        // The 65537th chunk refuses the set. A set that is already refused is not refused again,
        // so its first code stands.
        if (set.count > kMaxSetChunks) {
          Refuse(set, tErrSize);
        } else if (chunks_ >= kMaxPooledChunks) {
          Refuse(set, tErrResource);
        }
      }
      if (set.refusedCode == 0) {
        set.packets.push_back(frame);
        ++chunks_;
      }
      if (!IsContinuedChunk(frame)) {
        if (set.refusedCode != 0) {
          result.refused = true;
          result.refusal = SetRefusal(first, set.refusedCode);
        } else {
          // The total is lowered before the move. Erase then subtracts the size of the cleared
          // vector, which is 0, so the chunks are not counted twice.
          chunks_ -= set.packets.size();
          out->push_back(Request{identity, std::move(set.packets), true, nowMs});
          set.packets.clear();
        }
        Erase(entry);
        return result;
      }
      // The old expiry key has to be removed before expiresMs changes, or expiry_ would be left
      // holding an entry that nothing erases.
      expiry_.erase({set.expiresMs, identity});
      set.expiresMs = nowMs + kPoolLifetimeMs;
      expiry_.insert({set.expiresMs, identity});
      return result;
    }
  }
  if (IsFirstChunk(frame)) {
    // emplace would not replace an existing key, so the client's unfinished set is erased first.
    if (entry != pool_.end()) Erase(entry);
    Entry set;
    set.first = frame;
    set.count = 1;
    // With the pool full, the new set starts out refused. Its chunks are still counted so that its
    // last chunk can draw the error answer.
    if (chunks_ >= kMaxPooledChunks) {
      set.refusedCode = tErrResource;
    } else {
      set.packets.assign(1, frame);
      ++chunks_;
    }
    set.lastSequence = 0;
    set.expiresMs = nowMs + kPoolLifetimeMs;
    expiry_.insert({set.expiresMs, identity});
    pool_.emplace(identity, std::move(set));
    result.pooled = true;
    return result;
  }
  // A route command would switch the device link's routing under the other
  // clients; other frames to the route address go on and expect no answer.
  if (frame.address == kRouteAddress) {
    if (frame.length == 1) {
      result.blocked = true;
    } else {
      out->push_back(Request{identity, {frame}, false, nowMs});
    }
    return result;
  }
  // A continued chunk outside a set expects no answer and belongs to nothing.
  if (IsContinuedChunk(frame)) {
    // Such a chunk is dropped, and the client's unfinished set, if any, stays as it was.
    result.bad = true;
    return result;
  }
  // Any other frame becomes a request of its own that expects an answer. unsubscribe tells the
  // caller this request is the last one appended.
  out->push_back(Request{identity, {frame}, true, nowMs});
  result.unsubscribe = IsStreamDisable(frame);
  return result;
}

void RequestAssembler::Expire(u64 nowMs) {
  while (!expiry_.empty() && expiry_.begin()->first <= nowMs) {
    auto entry = pool_.find(expiry_.begin()->second);
    // An expiry entry whose client has no set is removed by itself. Otherwise the loop would find
    // the same entry again and never end.
    if (entry == pool_.end()) {
      expiry_.erase(expiry_.begin());
    } else {
      Erase(entry);
    }
  }
}

void RequestAssembler::Drop(const std::string& identity) {
  auto entry = pool_.find(identity);
  if (entry != pool_.end()) Erase(entry);
}

u64 RequestAssembler::NextExpiry() const {
  // An empty expiry set gives 0.
  return expiry_.empty() ? 0 : expiry_.begin()->first;
}

ReplyMatch MatchOf(const Frame& request) {
  ReplyMatch match;
  if (request.length == 0) {
    match.empty = true;
    return match;
  }
  match.address = request.address;
  match.command = request.data[0];
  const tPacket asked = request.AsPacket();
  // The option is the low six bits of the second data byte, and it is set only for a UEI payload
  // that has one. Otherwise it stays -1, which matches any option.
  if (tUEI_isUEIPayload(&asked) && request.length >= 2) match.option = request.data[1] & 0x3F;
  return match;
}

bool Overlaps(const ReplyMatch& a, const ReplyMatch& b) {
  // An empty request overlaps only another empty request.
  if (a.empty || b.empty) return a.empty && b.empty;
  if (a.address != b.address || a.command != b.command) return false;
  // An option of -1 matches every option: option 3 against -1 overlaps, while 3 against 4 does
  // not.
  return a.option < 0 || b.option < 0 || a.option == b.option;
}

bool IsReplyTo(const ReplyMatch& match, const tPacket* packet) {
  if (packet == nullptr) return false;
  // An empty request is answered only by an empty packet with a nonzero address, the module's
  // echo.
  if (match.empty) return packet->length == 0 && packet->address != 0;
  if (packet->length == 0 || packet->address != match.address) return false;
  if (packet->data[0] != match.command) return false;
  if (match.option >= 0) return packet->length >= 2 && (packet->data[1] & 0x3F) == match.option;
  return true;
}

bool IsReplyTo(const Frame& request, const tPacket* packet) {
  return IsReplyTo(MatchOf(request), packet);
}

}  // namespace gv::sharing
