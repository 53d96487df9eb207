// Decoding of I2C transfer replies, shared by I2CClass and its fuzz target.
#ifndef GRIDVAULT_SDK_I2C_REPLY_H
#define GRIDVAULT_SDK_I2C_REPLY_H

#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"

namespace Tessaron::GridVault {

// The result of a transfer reply's `replyLength` data bytes
// ([8, index, address, count, status, data...]): tErrPacket when shorter
// than 5 bytes, the status's code when its error bit is set, else tErrNone.
tErr I2CReplyStatus(const u8* reply, u32 replyLength);

// Decodes a read reply into `buffer`, which holds `length` bytes: the reply's
// status, or tErrPacket when its count exceeds `length` or the data bytes it
// carries. Nothing is copied unless the result is tErrNone.
tErr I2CReadReply(const u8* reply, u32 replyLength, u8 length, u8* buffer);

}  // namespace Tessaron::GridVault

#endif
