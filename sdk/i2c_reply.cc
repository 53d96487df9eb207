#include "sdk/i2c_reply.h"

#include <cstring>

namespace Tessaron::GridVault {
namespace {
// Reply bytes: [8, index, address, count, status, data...].
constexpr u32 kHeader = 5;
constexpr u32 kCount = 3;
constexpr u32 kStatus = 4;
}  // namespace

tErr I2CReplyStatus(const u8* reply, u32 replyLength) {
  if (replyLength < kHeader) return tErrPacket;
  if (reply[kStatus] & 0x80) return static_cast<tErr>(reply[kStatus] & 0x7F);
  return tErrNone;
}

tErr I2CReadReply(const u8* reply, u32 replyLength, u8 length, u8* buffer) {
  const tErr status = I2CReplyStatus(reply, replyLength);
  if (status != tErrNone) return status;
  // The count must fit both the bytes asked for and the bytes the reply holds.
  const u32 count = reply[kCount];
  if (count > length || count > replyLength - kHeader) return tErrPacket;
  if (count != 0) std::memcpy(buffer, reply + kHeader, count);
  return tErrNone;
}

}  // namespace Tessaron::GridVault
