/*
 * Keeps packets as a check word, a running byte count, an address, a length, the data bytes and a
 * sticky refused flag. A packet is built whole (CreateWithData, Copy) or byte by byte through
 * AddByte, which follows the frame order of address, then length, then data. IsComplete compares
 * the count against length plus two. Readers take the command, option, index and UEI flags from
 * fixed data bytes, and the BE helpers convert big-endian words.
 */
#include "gridvault/tPacket.h"

#include <cstdlib>
#include <cstring>

#include "common/coding.h"
#include "common/uei_bytes.h"

static_assert(offsetof(tPacket, check) == 0);
static_assert(offsetof(tPacket, count) == 2);
static_assert(offsetof(tPacket, address) == 3);
static_assert(offsetof(tPacket, length) == 4);
static_assert(offsetof(tPacket, data) == 5);
static_assert(sizeof(tPacket) == 34);

namespace {

bool Valid(const tPacket* packet) { return packet != nullptr && packet->check == TPACKET_CHECK; }

// Allocates a zeroed packet carrying the check value.
tPacket* NewPacket() {
  auto* packet = static_cast<tPacket*>(std::calloc(1, sizeof(tPacket)));
  if (packet != nullptr) packet->check = TPACKET_CHECK;
  return packet;
}

// The count is set to length + 2, the value a frame of this size reaches through AddByte, so
// IsComplete holds at once; for example, length 3 gives count 5.
tPacket* NewComplete(u8 address, u8 length, const u8* data) {
  tPacket* packet = NewPacket();
  if (packet == nullptr) return nullptr;
  packet->address = address;
  packet->length = length;
  if (length > 0) std::memcpy(packet->data, data, length);
  packet->count = static_cast<u8>(length + 2);
  return packet;
}

// Commands whose payload is not a UEI request or reply.
bool IsNonUEICommand(u8 command) {
  switch (command) {
    case 0: case 1: case 2: case 4: case 8: case 9: case 23: case 24:
    case 73: case 94: case 95: case 173: case 175:
      return true;
    default:
      return false;
  }
}

// The last data byte of a packet with 1 to 28 data bytes; false otherwise.
bool LastDataByte(const tPacket* packet, u8* byte) {
  if (!Valid(packet) || packet->length == 0 || packet->length > TPACKET_MAX_DATA) return false;
  *byte = packet->data[packet->length - 1];
  return true;
}

}  // namespace

tPacket* tPacket_Create(void) { return NewPacket(); }

tPacket* tPacket_CreateWithData(u8 address, u8 length, const u8* data) {
  if (data == nullptr || length > TPACKET_MAX_DATA) return nullptr;
  return NewComplete(address, length, data);
}

tPacket* tPacket_Copy(const tPacket* source) {
  if (!Valid(source) || source->length > TPACKET_MAX_DATA) return nullptr;
  return NewComplete(source->address, source->length, source->data);
}

tErr tPacket_Destroy(tPacket** packet) {
  if (packet == nullptr || *packet == nullptr) return tErrParam;
  (*packet)->check = 0;  // a stale pointer to freed memory no longer passes as a packet
  std::free(*packet);
  *packet = nullptr;
  return tErrNone;
}

// The check word is kept, so the packet stays valid and can be filled again.
tErr tPacket_Reset(tPacket* packet) {
  if (!Valid(packet)) return tErrParam;
  packet->count = 0;
  packet->address = 0;
  packet->length = 0;
  std::memset(packet->data, 0, sizeof(packet->data));
  packet->refused = 0;
  return tErrNone;
}

tErr tPacket_AddByte(tPacket* packet, u8 byte) {
  if (!Valid(packet)) return tErrParam;
  // Every byte offered counts, refused ones too; the count stops at its
  // maximum instead of wrapping back into the frame.
  if (packet->count < 0xFF) ++packet->count;
  tErr result = tErrNone;
  // The first byte sets the address (count 1) and the second the length (count 2); each data byte
  // then goes to data[count - 3]. For length 3, bytes at counts 3, 4 and 5 fill data[0..2], and
  // count 5 = 3 + 2 completes the packet. A zero length byte leaves the packet complete at count
  // 2, and a further byte is taken as a length again.
  if (packet->count > TPACKET_MAX_FRAME) {
    result = tErrOverrun;
  } else if (packet->address == 0) {
    if (byte == 0)
      result = tErrPacket;
    else
      packet->address = byte;
  } else if (packet->length == 0) {
    // A length the packet cannot hold is refused before it is stored.
    if (byte > TPACKET_MAX_DATA)
      result = tErrPacket;
    else
      packet->length = byte;
  } else if (packet->count > packet->length + 2 || packet->count < 3 ||
             packet->length > TPACKET_MAX_DATA) {
    // Beyond the frame, or a packet whose fields were set by hand into a
    // state no frame reaches.
    result = tErrPacket;
  } else {
    packet->data[packet->count - 3] = byte;  // count is 3..30 here
  }
  // Refused stays set until Reset, so IsComplete stays false for this packet even when later bytes
  // are accepted.
  if (result != tErrNone) packet->refused = 1;
  return result;
}

bool tPacket_IsComplete(const tPacket* packet) {
  return Valid(packet) && packet->refused == 0 && packet->count == packet->length + 2;
}

tErr tPacket_GetBytes(const tPacket* packet, u8* buffer, u32 size, u32* written) {
  if (!Valid(packet) || buffer == nullptr) return tErrParam;
  if (packet->length > TPACKET_MAX_DATA) return tErrPacket;
  // For example, 3 data bytes need a 5-byte buffer; a smaller one gives tErrOverrun and nothing is
  // written.
  const u32 frame = packet->length + 2u;
  if (size < frame) return tErrOverrun;
  buffer[0] = packet->address;
  buffer[1] = packet->length;
  std::memcpy(buffer + 2, packet->data, packet->length);
  if (written != nullptr) *written = frame;
  return tErrNone;
}

tErr tPacket_GetCmd(const tPacket* packet, u8* command) {
  if (command == nullptr) return tErrParam;
  if (!Valid(packet) || packet->length < 1) return tErrPacket;
  *command = packet->data[0];
  return tErrNone;
}

tErr tPacket_GetOption(const tPacket* packet, u8* option) {
  if (option == nullptr) return tErrParam;
  if (!Valid(packet) || packet->length < 2) return tErrPacket;
  *option = packet->data[1] & 0x3F;
  return tErrNone;
}

tErr tPacket_GetIndex(const tPacket* packet, u8* index) {
  if (index == nullptr) return tErrParam;
  if (!Valid(packet) || packet->length < 3) return tErrPacket;
  *index = packet->data[2] & 0x1F;
  return tErrNone;
}

bool tVALIDPACKET(const tPacket* packet) { return Valid(packet); }

bool tUEI_isNotUEIPayload(const tPacket* packet) {
  if (!Valid(packet)) return false;
  // An invalid packet gives false; an empty one counts as carrying no UEI payload.
  if (packet->length == 0) return true;  // no payload at all
  return IsNonUEICommand(packet->data[0]);
}

bool tUEI_isUEIPayload(const tPacket* packet) { return !tUEI_isNotUEIPayload(packet); }

u8 tUEI_isStreamPacket(const tPacket* packet) {
  if (!Valid(packet) || packet->length < 5) return 0;
  if (IsNonUEICommand(packet->data[0])) return 0;
  if (packet->data[1] >= 64) return 0;  // a get, set or reply
  // The stream flag is bit 6 of the third data byte. It is read only for a UEI command whose
  // second byte is below 64 and which has at least five data bytes; otherwise the result is 0.
  return (packet->data[2] >> 6) & 1;
}

u8 tUEI_getBytesContinue(const tPacket* packet) {
  u8 last;
  // The continue flag is the top bit of the last data byte; the sequence (next function) is its
  // low seven bits. A packet without data gives 0 for both.
  return LastDataByte(packet, &last) ? static_cast<u8>(last >> 7) : 0;
}

u8 tUEI_getBytesSequence(const tPacket* packet) {
  u8 last;
  return LastDataByte(packet, &last) ? static_cast<u8>(last & 0x7F) : 0;
}

bool tUEI_getBytesFullPacket(const tPacket* packet) {
  // Both 27 and 28 data bytes count as a full packet.
  return Valid(packet) && (packet->length == 27 || packet->length == 28);
}

u32 tUEI_RetrieveInt(const u8* bytes) { return gv::LoadBE32(bytes); }

u16 tUEI_RetrieveShort(const u8* bytes) { return gv::LoadBE16(bytes); }

void tUEI_ModifyIntBuffer(u8* buffer, u32 count) {
  if (buffer == nullptr) return;
  // The index is 64-bit, so 4 * i cannot wrap. The buffer must hold 4 * count bytes, and each word
  // is rewritten in place from big-endian to host order; for example, bytes 00 00 01 02 become the
  // value 258.
  for (u64 i = 0; i < count; ++i) {
    u8* word = buffer + 4 * i;
    const u32 value = gv::LoadBE32(word);
    std::memcpy(word, &value, sizeof value);  // host order
  }
}

void tUEI_StoreInt(u8* bytes, u32 value) { gv::StoreBE32(bytes, value); }

void tUEI_StoreShort(u8* bytes, u16 value) { gv::StoreBE16(bytes, value); }
