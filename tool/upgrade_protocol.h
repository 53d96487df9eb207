// The steps of the boot loader's upgrade command (95) that are exchanges of
// packets and nothing else: INIT, PREPARE, DATA (or one UEI data set) with
// the SUM check, WRITE. They run over an UpgradeChannel, which FlasherEntity
// binds to a module's link; the reply checks live here, in one place.
#ifndef GRIDVAULT_TOOL_UPGRADE_PROTOCOL_H
#define GRIDVAULT_TOOL_UPGRADE_PROTOCOL_H

#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"
#include "tool/display.h"

namespace upgrade {

constexpr u8 cmdUPGRADE = 95;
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
constexpr u32 kDataChunk = 26;
// A chunk answered with another count is sent again at most this often.
constexpr u32 kMaxChunkResends = 5;
// Shortest replies: INIT, PREPARE, SUM, WRITE, DATA.
constexpr u8 kMinInitReply = 6;
constexpr u8 kMinPrepareReply = 5;
constexpr u8 kMinSumReply = 7;
constexpr u8 kMinWriteReply = 3;
constexpr u8 kMinDataReply = 3;

// The exchanges the steps need. Used from one thread.
class UpgradeChannel {
 public:
  virtual ~UpgradeChannel() = default;
  // Drops every queued reply of the upgrade command.
  virtual void drain() = 0;
  // Sends [95, payload...] (`length` at most 27).
  virtual tErr send(const u8* payload, u8 length) = 0;
  // Takes the first reply whose data begin [95, matchSub]: its data (28
  // bytes of room) and length. The wait and its errors are the channel's.
  virtual tErr receive(u8 matchSub, u8* reply, u8* length) = 0;
  // Sends `length` bytes as one UEI byte-string set of option 10 and waits
  // for its answer.
  virtual tErr sendUeiData(const u8* data, u32 length) = 0;
};

// How the data steps send.
struct Mode {
  bool verifySum = true;  // ask the loader for its byte sum after each transfer
  bool ueiData = false;   // one UEI set per transfer instead of DATA packets
};

// Each step drains queued upgrade replies before its request. Results as
// FlasherEntity documents them.
tErr loaderInit(UpgradeChannel& channel);
tErr transferPrepare(UpgradeChannel& channel, const u8* block, s32 length, u8 flags,
                     u16* blockSize);
tErr blockTransfer(UpgradeChannel& channel, const Mode& mode, const u8* data, u32 length,
                   u32* packetCount);
// *writeTaken (when not null) is set to whether the loader committed the
// last WRITE it answered; it is left alone while no WRITE is answered.
tErr firmwareTransfer(UpgradeChannel& channel, const Mode& mode, const u8* block, u32 length,
                      u16 blockSize, FlasherDisplayInterface* display,
                      bool* writeTaken = nullptr);
tErr loaderTransfer(UpgradeChannel& channel, const Mode& mode, const u8* block, u32 length);

}  // namespace upgrade

#endif
