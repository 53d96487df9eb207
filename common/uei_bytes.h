// Big-endian stores into UEI payload bytes, for the SDK's own use (the matching
// loads, tUEI_RetrieveInt and tUEI_RetrieveShort, are exported in tPacket.h).
#ifndef GRIDVAULT_COMMON_UEI_BYTES_H
#define GRIDVAULT_COMMON_UEI_BYTES_H

#include "gridvault/gv_defs.h"

// Writes `value` as four big-endian bytes at `bytes` (which must hold four).
void tUEI_StoreInt(u8* bytes, u32 value);

// Writes `value` as two big-endian bytes at `bytes`, high byte first (which
// must hold two).
void tUEI_StoreShort(u8* bytes, u16 value);

#endif
