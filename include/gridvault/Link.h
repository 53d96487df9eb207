// The object-level handle on one device link: how to reach a device, its
// network configuration, connection by specifier, by discovery or through
// another Link, packet and UEI requests, store slots, factory data, stream
// callbacks and the packet log.
#ifndef GRIDVAULT_LINK_H
#define GRIDVAULT_LINK_H

#ifndef __cplusplus
#error "gridvault/Link.h is a C++ header"
#endif

#include <array>
#include <bit>
#include <functional>
#include <list>
#include <vector>

#include "gv_defs.h"
#include "tErr.h"
#include "tLink.h"
#include "tLinkSpec.h"
#include "tPacket.h"
#include "tPacketQueue.h"

namespace Tessaron::GridVault {

// Value types of a uei record.
enum ueiValueType : u32 {
  ueiTypeNone = 0,   // no value
  ueiTypeByte = 1,   // one byte
  ueiTypeShort = 2,  // two bytes, big-endian on the wire
  ueiTypeInt = 4,    // four bytes, big-endian on the wire
  ueiTypeBytes = 5   // a byte string sent or received in chunks of at most 24 bytes
};

// Byte-string form of a uei value. Sending: `data` points at `size` bytes.
// Receiving: `data` is where the next chunk goes, `size` the capacity left
// for the whole transfer, `count` the caller's received count.
struct ueiBytes {
  u8* data;
  u8 sequence;  // sending: unused; receiving: the chunk counter expected next
  u8 more;      // receiving: nonzero while the last chunk said more follows
  u32 size;
  u32* count;
};

// One UEI request or decoded reply. The header bytes travel as they are
// stored: builders set the request bits (0x40 get, 0x80 set, 0x20 request
// index) themselves.
struct uei {
  u8 module;   // module address: non-zero and even
  u8 command;  // the entity class number
  u8 option;   // option byte as sent, or as the reply must carry it
  u8 index;    // index byte as sent; in a decoded reply bit 7 marks an error
  union {
    u8 byteValue;
    u16 shortValue;
    u32 intValue;
    ueiBytes bytes;
    u8 raw[sizeof(ueiBytes)];
  } value;     // in an error reply value.byteValue holds the device's error code
  u32 type;    // a ueiValueType
};


// Network configuration of a Link. The defaults are those of a new Link.
struct GV_API tEtherConfig {
  // Links of types SHARED..SHARED_SERIAL are allowed only with networking
  // set; with it set a direct link is also served through a device-sharing
  // server and the Link uses the server's client link.
  u8 networking = 1;
  // discoverAndConnect may retry once with the other transport family.
  u8 fallback = 1;
  // The sharing server serves this host only.
  u8 localOnly = 1;
  // The sharing server's port; the server writes back the port it used.
  u32 port = 0;
  // IPv4 interface address in network byte order (127.0.0.1 by default):
  // handed to discovery and to the sharing server, which writes back the
  // interface it used.
  u32 interfaceAddress = std::bit_cast<u32>(std::array<u8, 4>{127, 0, 0, 1});
};

struct LinkImpl;

// One device link seen as an object. A Link owns its record; it can be moved
// but not copied. Its operations are for one thread at a time, except that
// the stream map is shared with the link's inbound thread. Every request runs
// and waits on the caller's thread. Results are tErr codes unless said.
class GV_API Link {
 public:
  // An element of this value in a stream subscription or query matches any
  // value.
  static constexpr u8 STREAM_WILDCARD = 0xFF;

  // The five elements of a stream key.
  enum STREAM_KEY {
    STREAM_KEY_MODULE = 0,
    STREAM_KEY_CMD = 1,
    STREAM_KEY_OPTION = 2,
    STREAM_KEY_INDEX = 3,
    STREAM_KEY_SUBINDEX = 4
  };

  // Kinds of stream packet (data[3] of a sample).
  enum STREAM_PACKET {
    STREAM_PACKET_NONE = 0,
    STREAM_PACKET_BYTE = 1,
    STREAM_PACKET_SHORT = 2,
    STREAM_PACKET_INT = 3,
    STREAM_PACKET_BYTES = 4,
    STREAM_PACKET_SUBINDEX_BYTE = 5,
    STREAM_PACKET_SUBINDEX_SHORT = 6,
    STREAM_PACKET_SUBINDEX_INT = 7
  };

  // One learned stream key and its last value.
  struct StreamStatusEntry {
    u64 key;
    u32 value;
  };

  // A stream callback: called on the Link's dispatch thread with a copy of
  // the stream packet (valid during the call) and the ref given with it. It
  // must not destroy its Link; disconnect() and reset() of its Link refuse
  // it with tErrMode, as tLink_Destroy and tLink_Reset refuse a user filter.
  using StreamCallback = std::function<u8(const tPacket*, void*)>;

  // ---- Construction and identity.

  // A Link without a specifier. `name` (null: "Link") is copied, cut to
  // 1024 characters.
  explicit Link(const char* name = "Link");
  // A Link holding a copy of `spec`.
  Link(linkSpec spec, const char* name);
  // Stops stream dispatch (waiting for a running callback), releases the
  // link and frees everything. Not to be called from the Link's own stream
  // callback.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // The moved-from Link holds nothing (getStatus 8).
  Link(Link&& other) noexcept;
  Link& operator=(Link&& other) noexcept;

  // Copies the configuration to *out; tErrParam for null.
  tErr getConfig(tEtherConfig* out) const;
  // Replaces the configuration; tErrMode while the link is running.
  tErr setConfig(tEtherConfig config);
  // Stores a copy of `spec`; tErrBusy while the link is running.
  tErr setLinkSpecifier(linkSpec spec);
  // Copies the stored specifier; tErrNotFound when there is none.
  tErr getLinkSpecifier(linkSpec* out) const;
  // The name given at construction.
  const char* getName() const;
  // The link's status, or 8 (linkStatusPacketError) without a link.
  linkStatus getStatus() const;
  // True when the Link holds a link whose status is running.
  bool isConnected() const;

  // ---- Connection.

  // Connects with the stored specifier. tErrConnection when already linked,
  // tErrConfiguration without a specifier. Every new connection, and every
  // recovery of the link, gets this Link's stream subscriptions again before
  // it carries a request (the values learned before are dropped); while the
  // Link has subscriptions, a recovery sends them as soon as the link is
  // back (also a recovery of the device link behind a sharing server of this
  // process), with no request of the caller's.
  tErr connect();
  // Connects with this Link's own specifier, sharing `other`'s link (through
  // its server for the shared types). tErrInitialization when `other` holds
  // no link.
  tErr connectThroughLinkModule(Link& other);
  // Finds the device (serial 0: the first of `model`, model 0: any) and
  // connects, falling back once to the other transport family when the
  // configuration allows it.
  tErr discoverAndConnect(linkType type, u32 serial, u8 model);
  // Releases the link; the specifier and the stream subscriptions stay for
  // a later connect. tErrMode, changing nothing, when called from one of
  // this Link's stream callbacks.
  tErr disconnect();
  // Restarts the link's transport; the reset's result (the subscriptions
  // are sent again on success). tErrMode, changing nothing, when called from
  // one of this Link's stream callbacks.
  tErr reset();

  // Enumerates devices of `type` with `callback`; tErrNotFound when none
  // was counted.
  static tErr sDiscover(linkType type, bool (*callback)(const linkSpec*, bool* counted, void* ref),
                        void* ref, u32 interfaceAddress);
  // Appends every device of `type` to `list`; tErrNotFound when none.
  static tErr sDiscover(linkType type, std::list<linkSpec>* list, u32 interfaceAddress);
  // Discovery callback that appends a copy of *spec to the std::list<linkSpec>
  // at `list`, counts it and goes on.
  static bool sFindAll(const linkSpec* spec, bool* counted, void* list);

  // ---- Packets and UEI. Each needs a running link (else tErrConnection)
  // and an even, non-zero module address (else tErrPacket).

  // Queues one packet [command, data...] of length + 1 bytes; tErrParam for
  // more than 27 data bytes or null data with a length; a failed put is
  // reported.
  tErr sendPacket(u8 module, u8 command, u8 length, const u8* data);
  // Takes the first inbound packet whose first *length data bytes equal
  // `match` (0: any packet), waiting up to 1000 ms; *length and `data` (28
  // bytes of room) receive it. tErrTimeout when none came.
  tErr receivePacket(u8 module, const u8* match, u8* length, u8* data);
  // Sends the request `u` (a byte string in chunks); the result of queuing
  // the last packet. A byte string waits for room in the outbound queue.
  tErr sendUEI(uei u);
  // The same with `subindex` right after the index byte (value types none,
  // byte, short and int only; others tErrParam).
  tErr sendUEI(uei u, u8 subindex);
  // Waits (1000 ms; 4000 ms for a byte-string capacity above 1000) for the
  // reply matching *u's module, command, option and index bytes and decodes
  // it into *u. tErrSize for a reply whose value does not fit its width.
  tErr receiveUEI(u8 module, u8 command, u8 option, u8 index, uei* u);
  // The same with the caller's filter; ref = u.
  tErr receiveUEI(u8 module, u8 command, u8 option, u8 index, uei* u, tPacketFilter filter);
  // The same as receiveUEI(module, command, option, index, u) with a wait of
  // `timeoutMs` (0: the default wait).
  tErr receiveUEIWithin(u8 module, uei* u, u32 timeoutMs);
  // Drops every queued reply matching {module, command, option, index},
  // unless a request of that kind awaits its reply on the link (from any
  // holder of it): the queued replies may be its.
  tErr dropMatchingUEIPackets(u8 module, u8 command, u8 option, u8 index);
  // Drops every queued packet from `module` whose data begin with the
  // `length` (1 to 28) bytes of `match`, unless a request awaits replies so
  // begun; tErrParam for another length or null.
  tErr drainPackets(u8 module, const u8* match, u8 length);
  // Asks for the module address of the link's device; tErrNotReady without a
  // running link or without an answer.
  tErr getModuleAddress(u8* address);
  // Gathers outbound packets into larger writes.
  tErr enablePooledPackets(bool on);

  // ---- Store slots and factory data. A device error reply gives its code,
  // or tErrUnknown when the code is 0.
  tErr storeSlotCapacity(u8 module, u8 store, u8 slot, u32* capacity);
  tErr storeSlotSize(u8 module, u8 store, u8 slot, u32* size);
  // Writes `length` bytes into the slot; tErrMedia when it cannot be opened.
  tErr loadStoreSlot(u8 module, u8 store, u8 slot, const u8* data, u32 length);
  // Reads the slot into `buffer`; *count receives the bytes really copied;
  // tErrOverrun when the slot is larger than `capacity`.
  tErr unloadStoreSlot(u8 module, u8 store, u8 slot, u8* buffer, u32 capacity, u32* count);
  // Reads one factory-data item; tErrOverrun unless `capacity` exceeds it.
  tErr getFactoryData(u8 module, u8 item, u8* buffer, u32 capacity, u32* size);
  tErr setFactoryData(u8 module, u8 item, const u8* data, u32 length);

  // ---- Streams.
  static u64 createStreamKey(u8 module, u8 cmd, u8 option, u8 index, u8 subindex);
  // The element's byte; 0 for an element above 4.
  static u8 getStreamKeyElement(u64 key, STREAM_KEY element);
  static bool isStreamPacket(const tPacket* packet);
  static bool getStreamPacketType(const tPacket* packet, STREAM_PACKET* kind);
  static bool isStreamSample(const tPacket* packet);
  static bool isSubindexType(STREAM_PACKET kind);
  // Decodes a sample into the non-null outputs.
  static tErr getStreamSample(const tPacket* packet, u64* timestamp, u32* value, u8* subindex);
  static void getTimestampParts(u64 timestamp, u32* high, u32* low);
  // The user packet filter of a streaming link; `impl` is its LinkImpl.
  static bool linkStreamFilter(const tPacket* packet, void* impl);

  // Subscribes (enable) with `callback`, or unsubscribes every key the
  // pattern matches. The device is told to stop streaming the pattern only
  // when no Link on the same link still subscribes to it. An error reply
  // with code 0 gives tErrUnknown. A callback may unsubscribe, even the
  // last key.
  tErr registerStreamCallback(u8 module, u8 cmd, u8 option, u8 index, bool enable,
                              StreamCallback callback, void* ref);
  tErr enableStream(u8 module, u8 cmd, u8 option, u8 index, bool enable);
  // The map keys, ascending, matching the pattern (0xFF matches any).
  std::vector<u64> filterActiveStreamKeys(u8 module, u8 cmd, u8 option, u8 index, u8 subindex,
                                          bool lock);
  // The last streamed value of the exact key: tErrNone when fresh,
  // tErrStreamStale when read before, tErrNotFound for a key never seen.
  tErr getStreamValue(u8 module, u8 cmd, u8 option, u8 index, u8 subindex, u32* value);
  // The learned keys matching the pattern; tErrSize when `capacity` is short.
  tErr getStreamStatus(u8 module, u8 cmd, u8 option, u8 index, u8 subindex,
                       StreamStatusEntry* entries, u32 capacity, u32* count);
  tErr isLinkStreaming(u8 module, u8* streaming);

  // ---- Packet log, written as text into `file`.
  tErr enablePacketLog(const char* file);
  tErr disablePacketLog();

 private:
  friend struct LinkImpl;
  LinkImpl* impl_;
};

}  // namespace Tessaron::GridVault

#endif
