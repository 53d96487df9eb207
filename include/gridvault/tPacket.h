/* Device-protocol packets and the helpers that read UEI payloads. */
#ifndef GRIDVAULT_TPACKET_H
#define GRIDVAULT_TPACKET_H

#include "gv_defs.h"
#include "tErr.h"

GV_BEGIN_DECLS

/* Largest number of data bytes a packet carries. */
#define TPACKET_MAX_DATA 28
/* Largest frame: address byte, length byte and the data bytes. */
#define TPACKET_MAX_FRAME (TPACKET_MAX_DATA + 2)
/* Check value of every live packet. */
#define TPACKET_CHECK 0xBEEF

/* One packet of the device protocol. On every transport it travels as its
   frame: `address`, `length`, then `length` data bytes (2 to 30 bytes).
   Create, copy and destroy packets only through the functions below. */
typedef struct tPacket {
  u16 check;   /* TPACKET_CHECK in every live packet */
  u8 count;    /* frame bytes received or filled so far (address and length included) */
  u8 address;  /* module address; 0 while the address byte is still awaited */
  u8 length;   /* number of data bytes, 0 to 28 */
  u8 data[TPACKET_MAX_DATA]; /* data[0] command, data[1] option, data[2] index, then the value */
  u8 refused;  /* nonzero once tPacket_AddByte refused a byte; cleared by tPacket_Reset */
} tPacket;

/* Returns a new empty packet (check set, every other field zero) ready for
   tPacket_AddByte, or null when memory runs out. The caller owns it and frees
   it with tPacket_Destroy. Callable from any thread. */
GV_API tPacket* tPacket_Create(void);

/* Returns a new complete packet holding `address`, `length` and `length` bytes
   copied from `data` (count = length + 2). Null when `data` is null (even for
   length 0), when `length` is above 28, or when memory runs out. */
GV_API tPacket* tPacket_CreateWithData(u8 address, u8 length, const u8* data);

/* Returns a new complete packet with the source's address, length and first
   `length` data bytes (the rest zero, count = length + 2). Null for a null
   source, a wrong check, a source length above 28, or no memory. */
GV_API tPacket* tPacket_Copy(const tPacket* source);

/* Frees `*packet` and sets `*packet` to null. tErrParam when `packet` or
   `*packet` is null, else tErrNone. The check value is not examined. */
GV_API tErr tPacket_Destroy(tPacket** packet);

/* Clears count, address, length and all data bytes, keeping the check value.
   tErrParam for a null packet or a wrong check. */
GV_API tErr tPacket_Reset(tPacket* packet);

/* Appends one received frame byte: the address, then the length, then data.
   Returns tErrNone when the byte was taken; tErrParam for a null packet or a
   wrong check; tErrOverrun once more than 30 bytes were offered since the last
   reset; tErrPacket for a zero address byte, a length byte above 28 (not
   stored), or a byte beyond the frame. `count` counts every byte offered, also
   refused ones, and stops at 255 instead of wrapping. After a refused byte the
   packet is never complete until tPacket_Reset. Nothing is ever written
   outside `data`. Not thread-safe: one packet, one thread at a time. */
GV_API tErr tPacket_AddByte(tPacket* packet, u8 byte);

/* True when count == length + 2 and no byte was refused since the last reset;
   false for a null packet or a wrong check. */
GV_API bool tPacket_IsComplete(const tPacket* packet);

/* Writes the frame (address, length, data) into `buffer` and, when `written`
   is not null, stores its size (length + 2) there. tErrParam for a null packet,
   wrong check or null buffer; tErrOverrun when `size` < length + 2 (nothing is
   written). */
GV_API tErr tPacket_GetBytes(const tPacket* packet, u8* buffer, u32 size, u32* written);

/* Command byte data[0]; needs length >= 1. tErrParam for a null `command`
   (tested first); tErrPacket for a null packet, wrong check or short length. */
GV_API tErr tPacket_GetCmd(const tPacket* packet, u8* command);

/* Option data[1] & 0x3F; needs length >= 2. Errors as tPacket_GetCmd. */
GV_API tErr tPacket_GetOption(const tPacket* packet, u8* option);

/* Index data[2] & 0x1F; needs length >= 3. Errors as tPacket_GetCmd. */
GV_API tErr tPacket_GetIndex(const tPacket* packet, u8* index);

/* True when `packet` is not null and carries the check value. */
GV_API bool tVALIDPACKET(const tPacket* packet);

/* True when data[0] is a command whose payload is not a UEI request or reply
   (0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175), and for a packet without
   data (length 0); false otherwise, and for a null packet or a wrong check. */
GV_API bool tUEI_isNotUEIPayload(const tPacket* packet);

/* The negation of tUEI_isNotUEIPayload (a null packet or a wrong check gives
   true). */
GV_API bool tUEI_isUEIPayload(const tPacket* packet);

/* Bit 6 of the index byte, (data[2] >> 6) & 1, for a UEI packet of length 5 or
   more whose option byte data[1] is below 64; 0 for anything else (null
   packet, wrong check, short length, non-UEI command, get/set/reply option). */
GV_API u8 tUEI_isStreamPacket(const tPacket* packet);

/* Bit 7 of the last data byte data[length - 1] (more byte-string chunks
   follow); 0 for a null packet, wrong check or a packet without data. */
GV_API u8 tUEI_getBytesContinue(const tPacket* packet);

/* Low 7 bits of the last data byte (byte-string chunk counter); 0 for a null
   packet, wrong check or a packet without data. */
GV_API u8 tUEI_getBytesSequence(const tPacket* packet);

/* True when length is 27 or 28 (a full byte-string chunk); false for a null
   packet or a wrong check. */
GV_API bool tUEI_getBytesFullPacket(const tPacket* packet);

/* The value of four big-endian bytes at `bytes` (which must hold four). */
GV_API u32 tUEI_RetrieveInt(const u8* bytes);

/* The value of two big-endian bytes at `bytes` (which must hold two). */
GV_API u16 tUEI_RetrieveShort(const u8* bytes);

/* Converts `count` consecutive big-endian 32-bit values in `buffer` (4 * count
   bytes) to host order in place; count 0 or a null buffer does nothing. */
GV_API void tUEI_ModifyIntBuffer(u8* buffer, u32 count);

GV_END_DECLS

#endif
