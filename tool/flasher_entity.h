// The tool's entity class for the device boot loader's upgrade command (95):
// one request packet and (but for REBOOT) one reply packet per step of an
// update, exchanged through EntityClass's packet calls on the module's link.
#ifndef GRIDVAULT_TOOL_FLASHER_ENTITY_H
#define GRIDVAULT_TOOL_FLASHER_ENTITY_H

#include <functional>

#include "gridvault/EntityClass.h"
#include "gridvault/Module.h"
#include "tool/display.h"
#include "tool/upgrade_protocol.h"

// Waits of the upgrade steps and of the update command, in milliseconds.
// Tests shorten them with setFlasherTimingForTest; the tool uses the defaults.
struct FlasherTiming {
  u32 reconnectDelayMs = 500;      // between reconnects after the loader start
  u32 rebootPollMs = 250;          // between checks for the link to drop after REBOOT
  u32 rebootDeadlineMs = 30000;    // how long a device may keep its link after REBOOT
  u32 returnDelayMs = 1000;        // between looks for the device after the loader start
  u32 retryDelayMs = 2000;         // first wait before retrying an unanswered firmware block
};
FlasherTiming flasherTiming();
void setFlasherTimingForTest(const FlasherTiming& timing);

class FlasherEntity : public Tessaron::GridVault::EntityClass, private upgrade::UpgradeChannel {
 public:
  static constexpr u8 cmdUPGRADE = upgrade::cmdUPGRADE;
  enum : u8 {
    val_UPGRADE_INIT = upgrade::val_UPGRADE_INIT,
    val_UPGRADE_DATA = upgrade::val_UPGRADE_DATA,
    val_UPGRADE_LOAD = upgrade::val_UPGRADE_LOAD,
    val_UPGRADE_PREPARE = upgrade::val_UPGRADE_PREPARE,
    val_UPGRADE_SUM = upgrade::val_UPGRADE_SUM,
    val_UPGRADE_WRITE = upgrade::val_UPGRADE_WRITE,
    val_UPGRADE_REBOOT = upgrade::val_UPGRADE_REBOOT,
    val_UPGRADE_STATUS = upgrade::val_UPGRADE_STATUS,
    val_UPGRADE_DATA_UEI = upgrade::val_UPGRADE_DATA_UEI,
  };
  // The serial number a started loader may answer to.
  static constexpr u32 kDefaultSerial = 0xBAFEEDCA;

  FlasherEntity();
  ~FlasherEntity() override;

  // Binds the entity (class 95, `index`) to `module` (borrowed) and clears
  // the UEI-data flag. No device traffic.
  void init(Tessaron::GridVault::Module* module, u8 index, bool verifySum, bool routed);

  // Decides whether a device found under kDefaultSerial after the loader
  // start may be taken: called with its model number. Without a check such a
  // device is never taken.
  void setDefaultSerialCheck(std::function<bool(u32 model)> accept);
  // Takes up a dropped link again, once: under the module's own serial
  // number, else (a running loader answers only to it) under kDefaultSerial
  // as loaderStart does. The result of the first try when both fail.
  tErr reconnectLink();

  // Reads the protocol features (SystemClass); with bit 31 set switches the
  // link to pooled packets and returns that result.
  tErr checkProtocolFeatures();
  // Asks whether the module takes data as one UEI set (option 10); sets the
  // UEI-data flag when it does. Returns the query's result.
  tErr CheckUEIDataSupport();
  bool ueiDataSupported() const { return ueiDataSupported_ != 0; }

  // INIT: tErrPacket for a reply shorter than 6 bytes.
  tErr loaderInit();
  // LOAD; when unanswered, reconnects (5 tries), then looks for exactly one
  // device under kDefaultSerial whose model the check accepts (5 tries), and
  // waits once more for the answer. tErrTimeout when the device cannot be
  // reached again or does not answer after the reconnect.
  tErr loaderStart();
  // PREPARE for `block` (its first 4 bytes are the BE32 load address);
  // *blockSize receives the loader's block size. tErrParam for a block
  // shorter than 4 bytes; tErrPacket for a reply shorter than 5 bytes or a
  // block size of 0; tErrInvalidOption for a status other than 0.
  tErr TransferPrepare(const u8* block, s32 length, u8 flags, u16* blockSize);
  // Sends the image of `block` (after its address) in pieces of at most
  // `blockSize` bytes, each checked and committed with WRITE; progress on
  // `display` (may be null). tErrParam for a block shorter than 4 bytes or
  // a block size of 0. *writeTaken (when not null): whether the last WRITE
  // answered was committed; left alone while none is answered.
  tErr firmwareTransfer(const u8* block, u32 length, u16 blockSize,
                        FlasherDisplayInterface* display, bool* writeTaken = nullptr);
  // Sends the image of a loader block (after its address) as one transfer.
  tErr loaderTransfer(const u8* block, u32 length);
  // Sends `length` bytes as DATA packets (or one UEI set), then checks the
  // loader's byte sum when verifySum is set. *packetCount grows per packet
  // taken (is set to 1 by a UEI set). tErrPacket when a DATA or SUM reply is
  // missing or short, or a chunk is refused upgrade::kMaxChunkResends + 1 times;
  // tErrInvalidOption for a bad sum or status.
  tErr blockTransfer(const u8* data, u32 length, u32* packetCount);
  // REBOOT, then waits for the link to drop (one pass for a routed module),
  // at most flasherTiming().rebootDeadlineMs: then tErrTimeout after an
  // error on `display`. Otherwise the send's result. `sent` (when set) is
  // called once REBOOT went out, before the wait.
  tErr LoaderReboot(FlasherDisplayInterface* display, const std::function<void()>& sent = {});

 private:
  // The upgrade channel on this entity's packets.
  void drain() override;
  tErr send(const u8* payload, u8 length) override;
  tErr receive(u8 matchSub, u8* reply, u8* replyLength) override;
  tErr sendUeiData(const u8* data, u32 length) override;
  upgrade::Mode mode() const;
  tErr connectDefaultSerial();

  Tessaron::GridVault::Module* module_ = nullptr;
  u8 verifySum_ = 1;
  u8 routed_ = 0;
  u8 ueiDataSupported_ = 0;
  std::function<bool(u32)> acceptDefault_;
};

#endif
