/*
 * Implements the tool's upgrade-command entity: it sends, receives and drains packets for the
 * upgrade channel, and it runs the device-level steps around a transfer. init binds the module and
 * flags. checkProtocolFeatures and CheckUEIDataSupport may then change the link and the UEI flag,
 * which mode() reads on each transfer call handed to the upgrade:: functions. loaderStart and
 * reconnectLink take a dropped link up again, first under the module's own serial number and then
 * under kDefaultSerial, where the setDefaultSerialCheck callback decides on the model. All waits
 * come from one process-wide FlasherTiming guarded by a mutex.
 */
#include "tool/flasher_entity.h"

#include <chrono>
#include <list>
#include <mutex>

#include "gridvault/EntityClasses.h"
#include "gridvault/tErr.h"
#include "gridvault/tTime.h"
#include "tool/debug_log.h"
#include "tool/discover_commands.h"

using Tessaron::GridVault::Link;
using Tessaron::GridVault::Module;
using Tessaron::GridVault::SystemClass;
using Tessaron::GridVault::uei;

namespace {

// Connect attempts per serial number in retryConnect; loaderStart may spend 5 under the own serial
// and 5 more under kDefaultSerial.
constexpr u32 kReconnectTries = 5;

// Function-local statics give the timing and its lock exactly one instance each, built on first
// use whatever the static initialisation order across files.
std::mutex& timingLock() {
  static std::mutex m;
  return m;
}
FlasherTiming& timingValue() {
  static FlasherTiming t;
  return t;
}

}  // namespace

// Returns a copy taken under the lock, so a caller holds one consistent set of waits even if a
// test replaces them meanwhile.
FlasherTiming flasherTiming() {
  std::lock_guard guard(timingLock());
  return timingValue();
}

void setFlasherTimingForTest(const FlasherTiming& timing) {
  std::lock_guard guard(timingLock());
  timingValue() = timing;
}

namespace {

// Calls `connect` until it succeeds, at most kReconnectTries times with the
// reconnect delay between tries; returns its last code. `what` follows
// "reconnect" in the debug log.
template <typename Connect>
tErr retryConnect(const char* what, Connect connect) {
  // The delay is read once, so a whole retry run uses a single value. The sleep also follows the
  // last failed try: with the defaults, five failures sleep 5 × 500 = 2500 ms besides the connect
  // time. tErrUnknown is only a starting value, since connect is called at least once.
  const u32 delay = flasherTiming().reconnectDelayMs;
  tErr err = tErrUnknown;
  for (u32 attempt = 1; attempt <= kReconnectTries; ++attempt) {
    debugLog(DEBUG_Network_Link, "NETWORK: Attempting to reconnect%s. Attempt: %d of %d\n", what,
             static_cast<int>(attempt), static_cast<int>(kReconnectTries));
    err = connect();
    if (err == tErrNone) break;
    debugLog(DEBUG_Network_Link, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
             static_cast<int>(delay));
    tTime_MSSleep(delay);
  }
  return err;
}

}  // namespace

FlasherEntity::FlasherEntity() = default;
FlasherEntity::~FlasherEntity() = default;

// The flags are kept as 0/1 bytes. The UEI flag is cleared so that a re-bound entity does not keep
// an earlier module's answer until CheckUEIDataSupport asks again.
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
  // A read error is returned as it is. With no error but bit 31 clear, the result is tErrNone and
  // the link is left alone: features 0x80000003 switch pooled packets on, while 0x00000003 do not.
  if (err != tErrNone || (features & 0x80000000u) == 0) return err;
  Link* link = module_->getLink();
  if (link == nullptr) return tErrConnection;
  return link->enablePooledPackets(true);
}

tErr FlasherEntity::CheckUEIDataSupport() {
  if (module_ == nullptr) return tErrResource;
  const tErr err = module_->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
  debugLog(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", static_cast<int>(err));
  // Only success sets the flag; a refused query leaves it unchanged, and only init clears it.
  if (err == tErrNone) ueiDataSupported_ = 1;
  return err;
}

void FlasherEntity::drain() {
  if (module_ == nullptr) return;
  Link* link = module_->getLink();
  if (link == nullptr) return;
  // Drops only this module's queued packets that start with the upgrade command byte, so a stale
  // reply is not read as the answer to the next request.
  const u8 prefix[1] = {cmdUPGRADE};
  link->drainPackets(module_->getModuleAddress(), prefix, 1);
}

tErr FlasherEntity::send(const u8* payload, u8 length) {
  return sendPacket(cmdUPGRADE, length, payload);
}

tErr FlasherEntity::receive(u8 matchSub, u8* reply, u8* replyLength) {
  const u8 match[2] = {cmdUPGRADE, matchSub};
  *replyLength = 2;
  return receivePacket(match, replyLength, reply);
}

tErr FlasherEntity::sendUeiData(const u8* data, u32 length) {
  uei record{};
  record.type = Tessaron::GridVault::ueiTypeBytes;
  record.value.bytes.data = const_cast<u8*>(data);  // only read by a set
  record.value.bytes.size = length;
  return setUEI(val_UPGRADE_DATA_UEI, &record);
}

// Built on every call, so a CheckUEIDataSupport that succeeds after init applies to the next
// transfer without binding the entity again.
upgrade::Mode FlasherEntity::mode() const {
  upgrade::Mode m;
  m.verifySum = verifySum_ != 0;
  m.ueiData = ueiDataSupported_ != 0;
  return m;
}

// The upgrade:: functions carry out the transfer steps, with this entity passed as their channel
// for drain, send, receive and UEI data.
tErr FlasherEntity::loaderInit() { return upgrade::loaderInit(*this); }

tErr FlasherEntity::TransferPrepare(const u8* block, s32 length, u8 flags, u16* blockSize) {
  return upgrade::transferPrepare(*this, block, length, flags, blockSize);
}

tErr FlasherEntity::blockTransfer(const u8* data, u32 length, u32* packetCount) {
  return upgrade::blockTransfer(*this, mode(), data, length, packetCount);
}

tErr FlasherEntity::firmwareTransfer(const u8* block, u32 length, u16 blockSize,
                                     FlasherDisplayInterface* display, bool* writeTaken) {
  return upgrade::firmwareTransfer(*this, mode(), block, length, blockSize, display, writeTaken);
}

tErr FlasherEntity::loaderTransfer(const u8* block, u32 length) {
  return upgrade::loaderTransfer(*this, mode(), block, length);
}

tErr FlasherEntity::connectDefaultSerial() {
  linkSpec own{};
  // The search uses the module's own link type when it is USB or TCP/IP. Otherwise it falls back
  // to USB, also when the link specifier cannot be read.
  linkType type = USB;
  if (module_->getLinkSpecifier(&own) == tErrNone && (own.type == USB || own.type == TCPIP)) {
    type = static_cast<linkType>(own.type);
  }
  std::list<linkSpec> found;
  Link::sDiscover(type, &found, kEveryInterface);
  const linkSpec* only = nullptr;
  u32 count = 0;
  for (const linkSpec& spec : found) {
    if (spec.serial_num != kDefaultSerial) continue;
    ++count;
    only = &spec;
  }
  // Two or more devices under the shared default serial number cannot be told apart, so none of
  // them is taken.
  if (count > 1) return tErrBusy;
  if (count == 1) {
    if (!acceptDefault_ || !acceptDefault_(only->model)) return tErrNotFound;  // not this device
    return module_->connectFromSpec(*only);
  }
  // A device on TCP/IP keeps its address in its loader: it is asked for
  // there under kDefaultSerial, and taken when the check accepts its model.
  if (own.type != TCPIP || !acceptDefault_) return tErrNotFound;
  linkSpec same = own;
  same.serial_num = kDefaultSerial;
  const tErr err = module_->connectFromSpec(same);
  if (err != tErrNone) return err;
  SystemClass system;
  system.init(module_, 0);
  u8 model = 0;
  // The model is read only after connecting. A failed read or a refused model undoes the
  // connection, so the module is not left attached to another model.
  if (system.getModel(&model) != tErrNone || !acceptDefault_(model)) {
    module_->disconnect();
    return tErrNotFound;
  }
  return tErrNone;
}

tErr FlasherEntity::reconnectLink() {
  if (module_ == nullptr) return tErrResource;
  module_->disconnect();
  const tErr err = module_->reconnect();
  // The default-serial attempt runs only after the own-serial reconnect fails. If it fails too,
  // the first error is returned, so the caller sees why the normal reconnect failed.
  if (err == tErrNone || connectDefaultSerial() != tErrNone) return err;
  return tErrNone;
}

tErr FlasherEntity::loaderStart() {
  debugLog(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  if (module_ == nullptr) return tErrResource;
  const u8 request[1] = {val_UPGRADE_LOAD};
  u8 reply[TPACKET_MAX_DATA];
  u8 length = 0;
  drain();
  tErr err = send(request, 1);
  if (err != tErrNone) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", static_cast<int>(err));
    return err;
  }
  err = receive(val_UPGRADE_LOAD, reply, &length);
  if (err == tErrNone) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return tErrNone;
  }
  // The started loader may have dropped the link while the device comes back.
  module_->disconnect();
  err = retryConnect("", [this] { return module_->reconnect(); });
  if (err != tErrNone) err = retryConnect(" DEFAULT sn", [this] { return connectDefaultSerial(); });
  if (err != tErrNone) {
    debugLog(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n",
             static_cast<int>(err), tError_GetErrorText(err));
    // A failed reconnect and a missing reply after it both become tErrTimeout; only the debug log
    // keeps the underlying code.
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

tErr FlasherEntity::LoaderReboot(FlasherDisplayInterface* display,
                                 const std::function<void()>& sent) {
  debugLog(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  const u8 request[1] = {val_UPGRADE_REBOOT};
  drain();
  tErr result = send(request, 1);
  if (result != tErrNone) debugLog(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  // The callback runs only when the send succeeded, and before the wait, so the caller can switch
  // its stop notices while the device restarts.
  if (result == tErrNone && sent) sent();
  const FlasherTiming timing = flasherTiming();
  if (module_ != nullptr && module_->isConnected()) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timing.rebootDeadlineMs);
    // The body runs at least once, so a routed module gets one poll wait and then ends. With the
    // defaults, a direct link is checked every 250 ms for up to 30000 ms, and the error line then
    // reads 30 seconds.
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
  // The activity indicator is cleared on every path, including a failed send or a module that was
  // not connected.
  if (display != nullptr) display->showActivity(false, "Verifying Update");
  return result;
}
