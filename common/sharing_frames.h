// The device-sharing server's handling of client frames, without sockets:
// checking a frame, gathering a client's multi-packet byte-string set into one
// request, and telling which inbound packet answers a request. Pure code,
// owned by one thread (the server's broker, or a test); no locks.
#ifndef GRIDVAULT_COMMON_SHARING_FRAMES_H
#define GRIDVAULT_COMMON_SHARING_FRAMES_H

#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gridvault/tPacket.h"

namespace gv::sharing {

// Largest client message the server's socket accepts at all; frames that are
// no packet but fit are dropped one by one, larger ones end the connection.
constexpr size_t kMaxClientMessage = 256;
// How long a client's unfinished multi-packet set is kept after its latest
// chunk.
constexpr u32 kPoolLifetimeMs = 2000;
// Stream enable: a set of option 1 of command 0x5D, 7 data bytes.
constexpr u8 kStreamEnableCommand = 0x5D;
constexpr u8 kStreamEnableOn = 0x81;
constexpr u8 kStreamEnableOff = 0x82;
constexpr u8 kRouteAddress = 0xAF;
constexpr u8 kSyncAddress = 0xAD;
// The most chunks of one byte-string set the server holds (about 1.5 MB of
// data, 24 bytes a chunk), and the most chunks it holds for all clients'
// sets together. A set past either is refused whole.
constexpr size_t kMaxSetChunks = 65536;
constexpr size_t kMaxPooledChunks = 262144;

// One packet as it travels: address, length, data.
struct Frame {
  u8 address = 0;
  u8 length = 0;
  u8 data[TPACKET_MAX_DATA] = {};
  // The frame's bytes (length + 2).
  std::vector<u8> Bytes() const;
  // The frame as a packet (on the stack), for the payload classifiers.
  tPacket AsPacket() const;
};

// Reads one client frame: exactly one packet, 2 to 30 bytes, whose length
// byte matches the bytes that follow it. False for anything else.
bool ParseClientFrame(const u8* bytes, size_t size, Frame* out);

// True for a stream-enable set (length 7, 0x5D, 0x81): its sender subscribes.
bool IsStreamEnable(const Frame& frame);

// True for a stream-disable set (length 7, 0x5D, 0x82): its sender unsubscribes.
bool IsStreamDisable(const Frame& frame);

// The stream a stream enable or disable names: its address and the four key
// bytes that follow the index byte.
u64 StreamKeyOf(const Frame& frame);

// The device's answer to a stream enable or disable `request`: from its
// address, [0x5D, option | 0xC0, plain index].
Frame StreamSetAnswer(const Frame& request);

// A UEI payload that is a full byte-string chunk with more to follow.
bool IsContinuedChunk(const Frame& frame);

// One unit of work for the device: the packets go out in order, and when
// `expectReply` the device's answer to the last one goes back to `identity`.
// `receivedMs` is when its last packet came from the client.
struct Request {
  std::string identity;
  std::vector<Frame> packets;
  bool expectReply = true;
  u64 receivedMs = 0;
};

// What one client frame came to.
struct FeedResult {
  bool bad = false;        // not a packet, or a chunk outside a set: dropped
  bool subscribe = false;  // a stream enable: the sender subscribes (it still goes to the device)
  // A stream disable that became a request of its own, the last one appended.
  bool unsubscribe = false;
  u64 streamKey = 0;  // of a stream enable or disable (StreamKeyOf)
  bool blocked = false;    // a route command (0xAF, one data byte): dropped
  bool pooled = false;     // held as part of a multi-packet set, or dropped with a refused one
  // The last chunk of a refused set: `refusal` is the error answer for its
  // sender, none of the set's chunks went anywhere.
  bool refused = false;
  Frame refusal;
};

// The error answer to a set whose first chunk is `first`: the set reply's
// header with the error flag, and `code`.
Frame SetRefusal(const Frame& first, u8 code);

// Gathers requests from client frames. A client's byte-string set (a first
// full chunk with sequence 0 and the continue flag, then chunks of the same
// command and option whose sequence follows) is held until its last chunk and
// then becomes one request. Only such chunks join a set; anything else from
// the same client passes as a request of its own. A new first chunk replaces
// the client's unfinished set unless its sequence follows that set's (a set
// of more than 128 chunks wraps to sequence 0), and a set expires
// kPoolLifetimeMs after its latest chunk. A set longer than kMaxSetChunks, or
// one that finds kMaxPooledChunks held, is refused: its chunks are dropped as
// they come and its last one gives its sender an error answer. A route
// command (0xAF, one data byte) is dropped; other frames to 0xAF go to the
// device and expect no answer. Times are milliseconds on any monotonic clock.
class RequestAssembler {
 public:
  // Feeds one frame from `identity`; appends the request it completes, if
  // any, to *out.
  FeedResult Feed(const std::string& identity, const u8* bytes, size_t size, u64 nowMs,
                  std::vector<Request>* out);
  // Drops sets that expired by `nowMs`.
  void Expire(u64 nowMs);
  // Drops the unfinished set of `identity`, if any (its client has gone).
  void Drop(const std::string& identity);
  // When the oldest set expires; 0 when none is held.
  u64 NextExpiry() const;
  size_t pooled() const { return pool_.size(); }
  // Chunks held for all clients.
  size_t chunks() const { return chunks_; }

 private:
  struct Entry {
    std::vector<Frame> packets;
    Frame first;     // the set's first chunk
    size_t count = 0;  // chunks of the set so far
    u8 refusedCode = 0;  // nonzero: the set is refused with this error
    u8 lastSequence = 0;
    u64 expiresMs = 0;
  };
  using Pool = std::unordered_map<std::string, Entry>;
  void Erase(Pool::iterator entry);
  void Refuse(Entry& set, u8 code);
  // Sets by client, and their expiry times in order: a frame costs a look-up
  // of its own client's set, whatever the number of sets held.
  std::unordered_map<std::string, Entry> pool_;
  std::set<std::pair<u64, std::string>> expiry_;
  size_t chunks_ = 0;
};

// What answers a request: a packet without data answers a packet without data
// (the sync frame's echo comes from the module's own address); otherwise a
// packet from the request's address with the same command, and for a UEI
// request that carries an option, the same option. `option` is -1 when any
// option answers.
struct ReplyMatch {
  bool empty = false;
  u8 address = 0;
  u8 command = 0;
  int option = -1;
};
ReplyMatch MatchOf(const Frame& request);

// True when one packet could answer both requests: only one of two such
// requests may wait for its answer at a time.
bool Overlaps(const ReplyMatch& a, const ReplyMatch& b);

// True when `packet` answers the request whose last packet is `request`
// (its MatchOf).
bool IsReplyTo(const Frame& request, const tPacket* packet);
bool IsReplyTo(const ReplyMatch& match, const tPacket* packet);

}  // namespace gv::sharing

#endif
