#include "tool/flasher_entity.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>

#include "gridvault/EntityClasses.h"
#include "gridvault/tErr.h"
#include "gridvault/tTime.h"
#include "tool/debug_log.h"

using Tessaron::GridVault::Link;
using Tessaron::GridVault::Module;
using Tessaron::GridVault::SystemClass;
using Tessaron::GridVault::uei;

namespace {

constexpr u32 kReconnectTries = 5;
constexpr u8 kMinInitReply = 6;
constexpr u8 kMinPrepareReply = 5;
constexpr u8 kMinSumReply = 7;
constexpr u8 kMinWriteReply = 3;
constexpr u8 kMinDataReply = 3;

std::mutex& timingLock() {
  static std::mutex m;
  return m;
}
FlasherTiming& timingValue() {
  static FlasherTiming t;
  return t;
}

u32 loadBE32(const u8* p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 |
         static_cast<u32>(p[2]) << 8 | p[3];
}

}  // namespace

FlasherTiming flasherTiming() {
  std::lock_guard guard(timingLock());
  return timingValue();
}

void setFlasherTimingForTest(const FlasherTiming& timing) {
  std::lock_guard guard(timingLock());
  timingValue() = timing;
}

FlasherEntity::FlasherEntity() = default;
FlasherEntity::~FlasherEntity() = default;

void FlasherEntity::init(Module* module, u8 index, bool verifySum, bool routed) {
  module_ = module;
  verifySum_ = verifySum ? 1 : 0;
  routed_ = routed ? 1 : 0;
  ueiDataSupported_ = 0;
  EntityClass::init(module, cmdUPGRADE, index);
}

void FlasherEntity::setDefaultSerialCheck(std::function<bool(u32)> accept) {
  acceptDefault_ = std::move(accept);
}

tErr FlasherEntity::checkProtocolFeatures() {
  if (module_ == nullptr) return tErrResource;
  SystemClass system;
  system.init(module_, 0);
  u32 features = 0;
  tErr err = system.getProtocolFeatures(&features);
  debugLog(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features),
           static_cast<int>(err));
  if (err != tErrNone || (features & 0x80000000u) == 0) return err;
  Link* link = module_->getLink();
  if (link == nullptr) return tErrConnection;
  return link->enablePooledPackets(true);
}

tErr FlasherEntity::CheckUEIDataSupport() {
  if (module_ == nullptr) return tErrResource;
  const tErr err = module_->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
  debugLog(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", static_cast<int>(err));
  if (err == tErrNone) ueiDataSupported_ = 1;
  return err;
}

void FlasherEntity::drain() {
  if (module_ == nullptr) return;
  Link* link = module_->getLink();
  if (link == nullptr) return;
  const u8 prefix[1] = {cmdUPGRADE};
  link->drainPackets(module_->getModuleAddress(), prefix, 1);
}

tErr FlasherEntity::send(const u8* payload, u8 length) {
  drain();
  return sendPacket(cmdUPGRADE, length, payload);
}

tErr FlasherEntity::receive(u8 matchSub, u8* reply, u8* replyLength) {
  const u8 match[2] = {cmdUPGRADE, matchSub};
  *replyLength = 2;
  return receivePacket(match, replyLength, reply);
}

tErr FlasherEntity::exchange(const u8* payload, u8 length, u8 matchSub, u8* reply,
                             u8* replyLength, bool* sent) {
  const tErr err = send(payload, length);
  *sent = err == tErrNone;
  if (err != tErrNone) return err;
  return receive(matchSub, reply, replyLength);
}

tErr FlasherEntity::loaderInit() {
  debugLog(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  const u8 request[1] = {val_UPGRADE_INIT};
  u8 reply[TPACKET_MAX_DATA];
  u8 length = 0;
  bool sent = false;
  const tErr err = exchange(request, 1, val_UPGRADE_INIT, reply, &length, &sent);
  if (!sent) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", static_cast<int>(err));
    return err;
  }
  if (err != tErrNone) return err;
  if (length < kMinInitReply) return tErrPacket;
  const u32 base = loadBE32(reply + 2);
  debugLog(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
  return tErrNone;
}

tErr FlasherEntity::connectDefaultSerial() {
  linkSpec own{};
  linkType type = USB;
  if (module_->getLinkSpecifier(&own) == tErrNone && (own.type == USB || own.type == TCPIP)) {
    type = static_cast<linkType>(own.type);
  }
  std::list<linkSpec> found;
  Link::sDiscover(type, &found, 0x0100007F);
  const linkSpec* only = nullptr;
  u32 count = 0;
  for (const linkSpec& spec : found) {
    if (spec.serial_num != kDefaultSerial) continue;
    ++count;
    only = &spec;
  }
  if (count != 1) return count == 0 ? tErrNotFound : tErrBusy;
  if (!acceptDefault_ || !acceptDefault_(only->model)) return tErrNotFound;  // not this device
  return module_->connectFromSpec(*only);
}

tErr FlasherEntity::loaderStart() {
  debugLog(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  if (module_ == nullptr) return tErrResource;
  const u8 request[1] = {val_UPGRADE_LOAD};
  u8 reply[TPACKET_MAX_DATA];
  u8 length = 0;
  bool sent = false;
  tErr err = exchange(request, 1, val_UPGRADE_LOAD, reply, &length, &sent);
  if (!sent) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", static_cast<int>(err));
    return err;
  }
  if (err == tErrNone) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return tErrNone;
  }
  // The started loader may have dropped the link while the device comes back.
  module_->disconnect();
  const u32 delay = flasherTiming().reconnectDelayMs;
  bool connected = false;
  for (u32 attempt = 1; attempt <= kReconnectTries && !connected; ++attempt) {
    debugLog(DEBUG_Network_Link, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n",
             static_cast<int>(attempt), static_cast<int>(kReconnectTries));
    err = module_->reconnect();
    if (err == tErrNone) {
      connected = true;
      break;
    }
    debugLog(DEBUG_Network_Link, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
             static_cast<int>(delay));
    tTime_MSSleep(delay);
  }
  for (u32 attempt = 1; attempt <= kReconnectTries && !connected; ++attempt) {
    debugLog(DEBUG_Network_Link,
             "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n",
             static_cast<int>(attempt), static_cast<int>(kReconnectTries));
    err = connectDefaultSerial();
    if (err == tErrNone) {
      connected = true;
      break;
    }
    debugLog(DEBUG_Network_Link, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
             static_cast<int>(delay));
    tTime_MSSleep(delay);
  }
  if (!connected) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n",
             static_cast<int>(err), tError_GetErrorText(err));
    return tErrTimeout;
  }
  debugLog(DEBUG_Network_Link, "NETWORK: Reconnected to device\n");
  err = receive(val_UPGRADE_LOAD, reply, &length);
  if (err != tErrNone) {
    debugLog(DEBUG_Network_FIRM,
             "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n",
             static_cast<int>(err), tError_GetErrorText(err));
    return tErrTimeout;
  }
  debugLog(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
  return tErrNone;
}

tErr FlasherEntity::TransferPrepare(const u8* block, s32 length, u8 flags, u16* blockSize) {
  if (block == nullptr || length < 4 || blockSize == nullptr) return tErrParam;
  debugLog(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length),
           flags, static_cast<int>(*blockSize));
  debugLog(DEBUG_Network_FIRM,
           "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
           flags, block[0], block[1], block[2], block[3]);
  debugLog(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(loadBE32(block)));
  const u8 request[6] = {val_UPGRADE_PREPARE, flags, block[0], block[1], block[2], block[3]};
  u8 reply[TPACKET_MAX_DATA];
  u8 replyLength = 0;
  bool sent = false;
  const tErr err = exchange(request, 6, val_UPGRADE_STATUS, reply, &replyLength, &sent);
  if (!sent) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", static_cast<int>(err));
    return err;
  }
  if (err != tErrNone) return err;
  if (replyLength < 3) return tErrPacket;
  if (reply[2] != 0) {
    debugLog(DEBUG_Network_FIRM,
             "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return tErrInvalidOption;
  }
  if (replyLength < kMinPrepareReply) return tErrPacket;
  const u16 size = static_cast<u16>(reply[3] << 8 | reply[4]);
  if (size == 0) return tErrPacket;  // no piece could ever be sent
  *blockSize = size;
  debugLog(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n",
           static_cast<int>(size));
  return tErrNone;
}

tErr FlasherEntity::blockTransfer(const u8* data, u32 length, u32* packetCount) {
  if ((data == nullptr && length != 0) || packetCount == nullptr) return tErrParam;
  debugLog(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  u32 sum = 0;
  if (ueiDataSupported_) {
    debugLog(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
             static_cast<int>(length));
    drain();
    uei record{};
    record.type = Tessaron::GridVault::ueiTypeBytes;
    record.value.bytes.data = const_cast<u8*>(data);
    record.value.bytes.size = length;
    const tErr err = setUEI(val_UPGRADE_DATA_UEI, &record);
    if (err != tErrNone) {
      debugLog(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n",
               static_cast<int>(err));
      return err;
    }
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
      const u32 k = std::min(remaining, kDataChunk);
      debugLog(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
               static_cast<int>(k));
      u8 request[1 + kDataChunk];
      request[0] = val_UPGRADE_DATA;
      std::copy(at, at + k, request + 1);
      u8 reply[TPACKET_MAX_DATA];
      u8 replyLength = 0;
      bool sent = false;
      const tErr got = exchange(request, static_cast<u8>(k + 1), val_UPGRADE_DATA, reply,
                                &replyLength, &sent);
      if (!sent) {
        debugLog(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n",
                 static_cast<int>(got));
        return got;
      }
      if (got != tErrNone || replyLength < kMinDataReply) {
        debugLog(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        err = tErrPacket;
        break;
      }
      if (reply[2] != k) {
        debugLog(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n",
                 static_cast<int>(reply[2]), static_cast<int>(k));
        if (++resends > kMaxChunkResends) {
          err = tErrPacket;
          break;
        }
        continue;
      }
      resends = 0;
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
  if (!verifySum_) return tErrNone;
  debugLog(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  const u8 request[1] = {val_UPGRADE_SUM};
  u8 reply[TPACKET_MAX_DATA];
  u8 replyLength = 0;
  bool sent = false;
  const tErr got = exchange(request, 1, val_UPGRADE_STATUS, reply, &replyLength, &sent);
  if (got != tErrNone || replyLength < kMinSumReply) {
    debugLog(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return tErrPacket;
  }
  const u32 theirs = loadBE32(reply + 3);
  if (reply[2] != 0 || theirs != sum) {
    debugLog(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", reply[2], sum,
             theirs);
    return tErrInvalidOption;
  }
  debugLog(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", 0,
           sum, theirs, static_cast<int>(*packetCount));
  return tErrNone;
}

tErr FlasherEntity::firmwareTransfer(const u8* block, u32 length, u16 blockSize,
                                     FlasherDisplayInterface* display) {
  if (block == nullptr || length < 4 || blockSize == 0) return tErrParam;
  const u32 address = loadBE32(block);
  u32 remaining = length - 4;
  const u8* at = block + 4;
  debugLog(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", address,
           static_cast<int>(length - 4));
  if (display != nullptr) display->clear(true);
  tErr err = tErrNone;
  u32 count = 0;
  while (remaining > 0 && err == tErrNone) {
    const u32 n = std::min<u32>(remaining, blockSize);
    err = blockTransfer(at, n, &count);
    if (err != tErrNone) break;
    remaining -= n;
    at += n;
    if (display != nullptr) {
      display->showProgress(static_cast<double>(length - remaining) / static_cast<double>(length),
                            nullptr);
    }
    debugLog(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
             static_cast<int>(n), static_cast<int>(remaining), static_cast<int>(length));
    debugLog(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             static_cast<int>(n));
    const u8 request[3] = {val_UPGRADE_WRITE, static_cast<u8>(n >> 8), static_cast<u8>(n)};
    u8 reply[TPACKET_MAX_DATA];
    u8 replyLength = 0;
    bool sent = false;
    const tErr got = exchange(request, 3, val_UPGRADE_STATUS, reply, &replyLength, &sent);
    if (!sent) {
      debugLog(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n",
               static_cast<int>(got), tError_GetErrorText(got));
      err = got;
      break;
    }
    if (got == tErrNone && replyLength < kMinWriteReply) {
      err = tErrPacket;
      break;
    }
    if (got != tErrNone || reply[2] != 0) {
      err = tErrInvalidOption;
      debugLog(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
      break;
    }
    debugLog(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  }
  if (display != nullptr) display->clear(false);
  debugLog(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n",
           static_cast<int>(length - 4 - remaining), static_cast<int>(length));
  if (err != tErrNone) debugLog(0, "NETWORK: Failed to transfer firmware\n");
  return err;
}

tErr FlasherEntity::loaderTransfer(const u8* block, u32 length) {
  if (block == nullptr || length < 4) return tErrParam;
  debugLog(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", loadBE32(block),
           static_cast<int>(length - 4));
  u32 count = 0;
  return blockTransfer(block + 4, length - 4, &count);
}

tErr FlasherEntity::LoaderReboot(FlasherDisplayInterface* display) {
  debugLog(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  const u8 request[1] = {val_UPGRADE_REBOOT};
  tErr result = send(request, 1);
  if (result != tErrNone) debugLog(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  const FlasherTiming timing = flasherTiming();
  if (module_ != nullptr && module_->isConnected()) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timing.rebootDeadlineMs);
    do {
      if (std::chrono::steady_clock::now() >= deadline) {
        displayPrintf(display, DISPLAY_ERROR,
                      "The device kept its link %u seconds after the reboot request",
                      timing.rebootDeadlineMs / 1000);
        result = tErrTimeout;
        break;
      }
      tTime_MSSleep(timing.rebootPollMs);
      if (display != nullptr) display->showActivity(true, "Verifying Update");
      debugLog(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
      debugLog(DEBUG_Network_FIRM, "Rebooting Device\n");
    } while (!routed_ && module_->isConnected());
  }
  if (display != nullptr) display->showActivity(false, "Verifying Update");
  return result;
}
