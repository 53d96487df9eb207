/*
 * Runs the boot loader's upgrade steps over an UpgradeChannel. Every request goes through
 * exchange, which drains, sends and waits for a matching reply; each step then checks the reply's
 * length and status byte. Each block handed in starts with a 4-byte big-endian address:
 * transferPrepare sends only that address, while loaderTransfer and firmwareTransfer skip it and
 * send the rest. firmwareTransfer cuts the data into pieces of the size PREPARE returned, and
 * sends each through blockTransfer followed by a WRITE. blockTransfer sends either DATA packets of
 * 26 bytes or one UEI set, then may compare its own byte sum with the loader's SUM.
 */
#include "tool/upgrade_protocol.h"

#include <algorithm>

#include "common/coding.h"
#include "gridvault/tPacket.h"
#include "tool/debug_log.h"

namespace upgrade {
namespace {

// Drains, sends [95, payload...] and takes the reply beginning [95,
// matchSub]. *sent is false when the send failed (its error is returned).
tErr exchange(UpgradeChannel& channel, const u8* payload, u8 length, u8 matchSub, u8* reply,
              u8* replyLength, bool* sent) {
  // Draining first keeps a stale reply with the same sub-command from being taken as the answer to
  // this request.
  channel.drain();
  const tErr err = channel.send(payload, length);
  *sent = err == tErrNone;
  if (err != tErrNone) return err;
  return channel.receive(matchSub, reply, replyLength);
}

}  // namespace

tErr loaderInit(UpgradeChannel& channel) {
  debugLog(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  const u8 request[1] = {val_UPGRADE_INIT};
  u8 reply[TPACKET_MAX_DATA];
  u8 length = 0;
  bool sent = false;
  // INIT is answered under its own sub-command, whereas PREPARE, SUM and WRITE are answered with
  // STATUS.
  const tErr err = exchange(channel, request, 1, val_UPGRADE_INIT, reply, &length, &sent);
  if (!sent) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", static_cast<int>(err));
    return err;
  }
  if (err != tErrNone) return err;
  // The reply is [95, 0, base as 4 big-endian bytes], so it needs 6 bytes; the base is only
  // logged.
  if (length < kMinInitReply) return tErrPacket;
  const u32 base = gv::LoadBE32(reply + 2);
  debugLog(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
  return tErrNone;
}

tErr transferPrepare(UpgradeChannel& channel, const u8* block, s32 length, u8 flags,
                     u16* blockSize) {
  // A block must hold at least its 4-byte address.
  if (block == nullptr || length < 4 || blockSize == nullptr) return tErrParam;
  debugLog(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length),
           flags, static_cast<int>(*blockSize));
  debugLog(DEBUG_Network_FIRM,
           "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
           flags, block[0], block[1], block[2], block[3]);
  debugLog(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(gv::LoadBE32(block)));
  const u8 request[6] = {val_UPGRADE_PREPARE, flags, block[0], block[1], block[2], block[3]};
  u8 reply[TPACKET_MAX_DATA];
  u8 replyLength = 0;
  bool sent = false;
  const tErr err = exchange(channel, request, 6, val_UPGRADE_STATUS, reply, &replyLength, &sent);
  if (!sent) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", static_cast<int>(err));
    return err;
  }
  if (err != tErrNone) return err;
  // The status byte is checked before the full length, so a short reply with a nonzero status
  // gives tErrInvalidOption rather than tErrPacket.
  if (replyLength < 3) return tErrPacket;
  if (reply[2] != 0) {
    debugLog(DEBUG_Network_FIRM,
             "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return tErrInvalidOption;
  }
  if (replyLength < kMinPrepareReply) return tErrPacket;
  // The block size is big-endian at reply[3..4]; for example, bytes 01 00 give 256.
  const u16 size = gv::LoadBE16(reply + 3);
  if (size == 0) return tErrPacket;  // no piece could ever be sent
  *blockSize = size;
  debugLog(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n",
           static_cast<int>(size));
  return tErrNone;
}

tErr blockTransfer(UpgradeChannel& channel, const Mode& mode, const u8* data, u32 length,
                   u32* packetCount) {
  // A null pointer with length 0 is accepted: nothing is sent, and with verifySum on, the loader's
  // sum must then be 0.
  if ((data == nullptr && length != 0) || packetCount == nullptr) return tErrParam;
  debugLog(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  u32 sum = 0;
  // The UEI path sets *packetCount to 1, while the DATA path adds to the count the caller passed
  // in.
  if (mode.ueiData) {
    debugLog(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
             static_cast<int>(length));
    channel.drain();
    const tErr err = channel.sendUeiData(data, length);
    if (err != tErrNone) {
      debugLog(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n",
               static_cast<int>(err));
      return err;
    }
    // The sum is a wrapping 32-bit total of the bytes, counted only after the send succeeded.
    for (u32 i = 0; i < length; ++i) sum += data[i];
    *packetCount = 1;
    debugLog(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
    debugLog(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", 0, static_cast<int>(length));
  } else {
    u32 remaining = length;
    const u8* at = data;
    u32 resends = 0;
    tErr err = tErrNone;
    while (remaining > 0 && err == tErrNone) {
      // For example, 60 bytes go out as chunks of 26, 26 and 8.
      const u32 k = std::min(remaining, kDataChunk);
      debugLog(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
               static_cast<int>(k));
      u8 request[1 + kDataChunk];
      request[0] = val_UPGRADE_DATA;
      std::copy(at, at + k, request + 1);
      u8 reply[TPACKET_MAX_DATA];
      u8 replyLength = 0;
      bool sent = false;
      // k + 1 is at most 27, so it fits a u8 and the channel's send limit.
      const tErr got = exchange(channel, request, static_cast<u8>(k + 1), val_UPGRADE_DATA, reply,
                                &replyLength, &sent);
      if (!sent) {
        debugLog(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n",
                 static_cast<int>(got));
        return got;
      }
      // A failed receive or a short reply ends the transfer; it is not resent.
      if (got != tErrNone || replyLength < kMinDataReply) {
        debugLog(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        err = tErrPacket;
        break;
      }
      // reply[2] is the count the loader took. On a mismatch the same chunk is sent again, because
      // `at` and `remaining` are unchanged. The sixth mismatch in a row fails.
      if (reply[2] != k) {
        debugLog(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n",
                 static_cast<int>(reply[2]), static_cast<int>(k));
        if (++resends > kMaxChunkResends) {
          err = tErrPacket;
          break;
        }
        continue;
      }
      // Resets the resend count, so the limit applies to each chunk separately.
      resends = 0;
      // Only accepted chunks are summed, so resent bytes are not counted twice.
      for (u32 i = 0; i < k; ++i) sum += at[i];
      *packetCount += 1;
      remaining -= k;
      at += k;
      debugLog(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
               static_cast<int>(k), static_cast<int>(remaining), static_cast<int>(length));
    }
    debugLog(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n",
             static_cast<int>(length - remaining), static_cast<int>(length));
    if (err != tErrNone) return err;
  }
  if (!mode.verifySum) return tErrNone;
  debugLog(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  const u8 request[1] = {val_UPGRADE_SUM};
  u8 reply[TPACKET_MAX_DATA];
  u8 replyLength = 0;
  bool sent = false;
  // Here a failed send is reported as tErrPacket, the same as a failed reply.
  const tErr got = exchange(channel, request, 1, val_UPGRADE_STATUS, reply, &replyLength, &sent);
  if (got != tErrNone || replyLength < kMinSumReply) {
    debugLog(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return tErrPacket;
  }
  // The SUM reply is [95, 7, status, sum as 4 big-endian bytes], hence its minimum of 7.
  const u32 theirs = gv::LoadBE32(reply + 3);
  if (reply[2] != 0 || theirs != sum) {
    debugLog(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", reply[2], sum,
             theirs);
    return tErrInvalidOption;
  }
  debugLog(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", 0,
           sum, theirs, static_cast<int>(*packetCount));
  return tErrNone;
}

tErr firmwareTransfer(UpgradeChannel& channel, const Mode& mode, const u8* block, u32 length,
                      u16 blockSize, FlasherDisplayInterface* display, bool* writeTaken) {
  // A blockSize of 0 would never shrink `remaining`, so it is rejected.
  if (block == nullptr || length < 4 || blockSize == 0) return tErrParam;
  const u32 address = gv::LoadBE32(block);
  // The address is read only for the log; the data start after it.
  u32 remaining = length - 4;
  const u8* at = block + 4;
  debugLog(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", address,
           static_cast<int>(length - 4));
  if (display != nullptr) display->clear(true);
  tErr err = tErrNone;
  u32 count = 0;
  while (remaining > 0 && err == tErrNone) {
    // For example, a length of 604 with blockSize 256 gives pieces of 256, 256 and 88. Each piece
    // is followed by its own WRITE.
    const u32 n = std::min<u32>(remaining, blockSize);
    err = blockTransfer(channel, mode, at, n, &count);
    if (err != tErrNone) break;
    remaining -= n;
    at += n;
    if (display != nullptr) {
      // The fraction counts the 4 address bytes as done from the start, and it reaches exactly 1.0
      // after the last piece.
      display->showProgress(static_cast<double>(length - remaining) / static_cast<double>(length),
                            nullptr);
    }
    debugLog(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
             static_cast<int>(n), static_cast<int>(remaining), static_cast<int>(length));
    debugLog(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             static_cast<int>(n));
    // n is at most blockSize, so it fits the two big-endian bytes.
    const u8 request[3] = {val_UPGRADE_WRITE, static_cast<u8>(n >> 8), static_cast<u8>(n)};
    u8 reply[TPACKET_MAX_DATA];
    u8 replyLength = 0;
    bool sent = false;
    const tErr got = exchange(channel, request, 3, val_UPGRADE_STATUS, reply, &replyLength, &sent);
    if (!sent) {
      debugLog(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n",
               static_cast<int>(got), tError_GetErrorText(got));
      err = got;
      break;
    }
    // A short reply fails without touching *writeTaken.
    if (got == tErrNone && replyLength < kMinWriteReply) {
      err = tErrPacket;
      break;
    }
    // *writeTaken is set only when a WRITE reply arrived, so a caller can tell whether the last
    // piece was committed.
    if (got == tErrNone && writeTaken != nullptr) *writeTaken = reply[2] == 0;
    // A failed receive is also reported as tErrInvalidOption.
    if (got != tErrNone || reply[2] != 0) {
      err = tErrInvalidOption;
      debugLog(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
      break;
    }
    debugLog(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  }
  // Reached after every break as well, so the progress display is always cleared.
  if (display != nullptr) display->clear(false);
  debugLog(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n",
           static_cast<int>(length - 4 - remaining), static_cast<int>(length));
  if (err != tErrNone) debugLog(0, "NETWORK: Failed to transfer firmware\n");
  return err;
}

tErr loaderTransfer(UpgradeChannel& channel, const Mode& mode, const u8* block, u32 length) {
  if (block == nullptr || length < 4) return tErrParam;
  debugLog(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", gv::LoadBE32(block),
           static_cast<int>(length - 4));
  u32 count = 0;
  // The loader goes out as one blockTransfer with no PREPARE or WRITE, and its packet count is
  // discarded.
  return blockTransfer(channel, mode, block + 4, length - 4, &count);
}

}  // namespace upgrade
