// The base of every device object class: binds one entity (entity class
// number and index) of a Module and turns reads and writes of its options
// into UEI requests on the module's Link.
#ifndef GRIDVAULT_ENTITYCLASS_H
#define GRIDVAULT_ENTITYCLASS_H

#ifndef __cplusplus
#error "gridvault/EntityClass.h is a C++ header"
#endif

#include <functional>

#include "Link.h"
#include "Module.h"

namespace Tessaron::GridVault {

struct EntityClassImpl;

// One entity of a module. Holds no lock: each call is one exchange on the
// module's link, made and awaited on the caller's thread; different entity
// objects of one module may be used from different threads at once.
// A module that is not bound (before init) or has no link gives
// tErrResource. Results are tErr codes unless said. A copy gets a record of
// its own bound to the same module, class and index.
class GV_API EntityClass {
 public:
  EntityClass();
  virtual ~EntityClass();
  EntityClass(const EntityClass& other);
  EntityClass& operator=(const EntityClass& other);

  // Binds the object to `module` (borrowed), entity class and index. No
  // check, no device traffic; may be called again to rebind.
  void init(Module* module, u8 entityClass, u8 index);
  // The entity's index within its class.
  u8 getIndex() const;

  // ---- Typed values. A null output gives tErrParam before anything is
  // sent. A value streamed by the module is answered from the stream cache
  // without a request (tErrStreamStale when read before), but only while the
  // link reaches the device: without it the result is tErrConnection. A
  // device error reply gives the device's code (tErrUnknown for a code of 0)
  // and leaves the output untouched.
  tErr getUEI8(u8 option, u8* value);
  tErr getUEI16(u8 option, u16* value);
  tErr getUEI32(u8 option, u32* value);
  tErr getUEI8(u8 option, u8 subindex, u8* value);
  tErr getUEI16(u8 option, u8 subindex, u16* value);
  tErr getUEI32(u8 option, u8 subindex, u32* value);
  tErr setUEI8(u8 option, u8 value);
  tErr setUEI16(u8 option, u16 value);
  tErr setUEI32(u8 option, u32 value);
  tErr setUEI8(u8 option, u8 subindex, u8 value);
  tErr setUEI16(u8 option, u8 subindex, u16 value);
  tErr setUEI32(u8 option, u8 subindex, u32 value);
  // A set without a value: an action (save, reset, clear).
  tErr callUEI(u8 option);
  // A set whose value is the byte string `data` of `length` bytes (null data
  // with a length: tErrParam).
  tErr setUEIBytes(u8 option, const u8* data, u32 length);
  // A get whose reply is a byte string in chunks, received into `buffer`;
  // *unloadedLength counts the bytes received. tErrMemory when the string is
  // longer than `bufferLength` (the chunks that fitted stay); tErrPacket for
  // a malformed chunk or one out of sequence (chunks are taken as they come);
  // tErrTimeout when a chunk is late or the transfer outlasts a deadline set
  // by `bufferLength` (1 or 4 s, and 250 ms for each 24 bytes of room).
  tErr getUEIBytes(u8 option, u8* buffer, u32 bufferLength, u32* unloadedLength);
  // Turns the byte count *length into a count of `unit`-byte units;
  // tErrMemory (count unchanged) when it is not a multiple of `unit`.
  tErr getUEIBytesCheck(u32* length, u32 unit);
  // The continue flag and 7-bit sequence of one byte-string chunk.
  static bool getUEIBytesContinue(const tPacket* packet);
  static u8 getUEIBytesSequence(const tPacket* packet);
  // Reply filter of getUEIBytes; `state` is the uei record of the transfer.
  // Nonzero takes the packet.
  static u8 sUEIBytesFilter(const tPacket* packet, const void* state);
  // Drops every queued UEI packet of this entity and option.
  tErr drainUEI(u8 option);

  // ---- Streams.

  // Switches streaming of every option of this entity.
  tErr setStreamEnabled(u8 enable);
  // The learned stream keys of this entity with their values.
  tErr getStreamStatus(Link::StreamStatusEntry* buffer, u32 bufferLength, u32* unloadedLength);
  // Subscribes `callback` (or unsubscribes) to the stream of one option of
  // this entity; the callback runs on the Link's dispatch thread.
  tErr registerOptionCallback(u8 option, bool enable, std::function<u8(const tPacket*, void*)> callback,
                              void* ref);

  // ---- Entity store (entity class 92, index 0 of the same module).
  tErr saveEntityToStore();
  tErr resetEntityToFactoryDefaults();
  tErr loadEntityFromStore();

 protected:
  // The module init bound (borrowed), or null before init.
  Module* boundModule() const;
  // The generic get: `record`'s value type 1 marks a subindex held in its
  // first value byte. The record comes back holding the reply.
  tErr getUEI(u8 option, uei* record);
  // The generic set; the caller fills the value and its type.
  tErr setUEI(u8 option, uei* record);
  tErr setUEI(u8 option, u8 subindex, uei* record);
  // Waits up to `timeoutMs` (0: the link's reply wait) for one UEI packet of
  // this entity with `option` (nothing is sent) and stores its 32-bit value.
  tErr awaitUEI32Val(u32 option, u32* value, u32 timeoutMs);
  // Sends one packet [command, data...] to the module.
  tErr sendPacket(u8 command, u8 length, const u8* data);
  // Takes the first packet whose data begin with the *length bytes of
  // `match`; *length and `data` (28 bytes of room) receive it.
  tErr receivePacket(const u8* match, u8* length, u8* data);

 private:
  EntityClassImpl* impl_;
};

}  // namespace Tessaron::GridVault

#endif
