// The tool's entity class for the device boot loader's upgrade command (95):
// one request packet and (but for REBOOT) one reply packet per step of an
// update, exchanged through EntityClass's packet calls on the module's link.
#ifndef GRIDVAULT_TOOL_FLASHER_ENTITY_H
#define GRIDVAULT_TOOL_FLASHER_ENTITY_H

#include <functional>

#include "gridvault/EntityClass.h"
#include "gridvault/Module.h"
#include "tool/display.h"

// Waits of the upgrade steps and of the update command, in milliseconds.
// Tests shorten them with setFlasherTimingForTest; the tool uses the defaults.
struct FlasherTiming {
  u32 reconnectDelayMs = 500;      // between reconnects after the loader start
  u32 rebootPollMs = 250;          // between checks for the link to drop after REBOOT
  u32 rebootDeadlineMs = 30000;    // how long a device may keep its link after REBOOT
  u32 returnDelayMs = 1000;        // between looks for the device after the loader start
};
FlasherTiming flasherTiming();
void setFlasherTimingForTest(const FlasherTiming& timing);

class FlasherEntity : public Tessaron::GridVault::EntityClass {
 public:
  static constexpr u8 cmdUPGRADE = 95;
  enum : u8 {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7,
    val_UPGRADE_DATA_UEI = 10,  // UEI option of a whole-block data set
  };
  // Data bytes in one DATA packet.
  static constexpr u32 kDataChunk = 26;
  // A chunk answered with another count is sent again at most this often.
  static constexpr u32 kMaxChunkResends = 5;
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
  // a block size of 0.
  tErr firmwareTransfer(const u8* block, u32 length, u16 blockSize,
                        FlasherDisplayInterface* display);
  // Sends the image of a loader block (after its address) as one transfer.
  tErr loaderTransfer(const u8* block, u32 length);
  // Sends `length` bytes as DATA packets (or one UEI set), then checks the
  // loader's byte sum when verifySum is set. *packetCount grows per packet
  // taken (is set to 1 by a UEI set). tErrPacket when a DATA or SUM reply is
  // missing or short, or a chunk is refused kMaxChunkResends + 1 times;
  // tErrInvalidOption for a bad sum or status.
  tErr blockTransfer(const u8* data, u32 length, u32* packetCount);
  // REBOOT, then waits for the link to drop (one pass for a routed module),
  // at most flasherTiming().rebootDeadlineMs: then tErrTimeout after an
  // error on `display`. Otherwise the send's result.
  tErr LoaderReboot(FlasherDisplayInterface* display);

 private:
  // Drops queued upgrade replies, sends [95, payload...] and takes the reply
  // beginning with [95, matchSub] into `reply` (28 bytes) and *replyLength.
  // A send failure is returned as it is and *sent set false.
  tErr exchange(const u8* payload, u8 length, u8 matchSub, u8* reply, u8* replyLength,
                bool* sent);
  tErr send(const u8* payload, u8 length);
  tErr receive(u8 matchSub, u8* reply, u8* replyLength);
  void drain();
  tErr connectDefaultSerial();

  Tessaron::GridVault::Module* module_ = nullptr;
  u8 verifySum_ = 1;
  u8 routed_ = 0;
  u8 ueiDataSupported_ = 0;
  std::function<bool(u32)> acceptDefault_;
};

#endif
