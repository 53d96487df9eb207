// The device's boot loader for tests: the upgrade command (95) with a memory
// model, on top of the UEI device (so SystemClass values, module information
// and the capability query answer as usual).
//
// Two modes. Running its firmware, the device takes loader blocks into RAM
// (INIT, PREPARE, DATA, SUM) and starts the loader with LOAD. Running the
// loader, it takes firmware pieces (PREPARE, DATA, SUM) and commits each with
// WRITE into its flash, and REBOOT ends the loader. LOAD and REBOOT can drop
// the host's link through a handler the test installs (the front end's close
// or unplug). From LOAD until REBOOT the device answers to the default serial
// number (kDefaultLoaderSerial) in the serial read and, through its front
// ends, in discovery, as a running loader does.
// Data also arrives as one UEI byte-string set of option 10 when the device
// offers it. Faults bend single replies.
#ifndef GVSIM_DEVICE_SIM_LOADER_H
#define GVSIM_DEVICE_SIM_LOADER_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/sim/device_sim_uei.h"

namespace gvsim::device {

// Sub-commands of the upgrade command.
enum : u8 {
  kUpgradeInit = 0,
  kUpgradeData = 1,
  kUpgradeLoad = 2,
  kUpgradePrepare = 3,
  kUpgradeSum = 4,
  kUpgradeWrite = 5,
  kUpgradeReboot = 6,
  kUpgradeStatus = 7,
};
constexpr u8 kUpgradeCommand = 95;
constexpr u8 kUpgradeDataUeiOption = 10;
constexpr u32 kDefaultLoaderSerial = 0xBAFEEDCA;

enum class LoaderFault {
  kNoReply,        // the request is taken (its effect happens) but not answered
  kLateReply,      // the reply goes out delay_ms late
  kWrongSum,       // SUM answers a sum one higher
  kStatus1,        // PREPARE, SUM or WRITE answer status 1 (and WRITE commits nothing)
  kBlockSizeZero,  // PREPARE answers a block size of 0
  kShortReply,     // the reply loses its last byte
  kWrongCount,     // DATA answers a count one lower (nothing is taken)
  kDropLink,       // the link is dropped before the request is handled (it is lost)
  kIgnored,        // the request is not taken at all and not answered
};

class LoaderDevice : public UeiDevice {
 public:
  // What LOAD does.
  enum class LoadMode {
    kReply,  // answers [95, 2] and stays on the link
    kDrop,   // drops the link without an answer and comes back
    kReplyThenDrop,  // answers [95, 2], then restarts: drops the link and comes back
  };

  struct Config {
    u32 serial = 0x40F5849A;
    u8 model = 19;  // "Tarn2"
    u32 version = 0x2F020A04;  // 2.10.4
    u32 loadBase = 0x10000000;
    u32 flashBase = 0;
    u32 flashSize = 1u << 20;
    u16 blockSize = 512;
    bool ueiData = false;       // answers the capability query for option 10
    u32 protocolFeatures = 0;   // SystemClass option 45
    LoadMode loadMode = LoadMode::kReply;
  };

  explicit LoaderDevice(const Config& config, u8 address = 0x02);
  ~LoaderDevice() override;

  // Called on the device's own worker thread (under no lock of the device's
  // state) whenever it drops the host's link; `serial` is the serial number
  // it answers to from then on. The handler closes the front end's
  // connection (and for USB plugs the device in again under `serial`).
  // Returns after a running handler ended; clear it before the front end goes.
  void SetLinkDropHandler(std::function<void(u32 serial)> handler);

  // Called on the device's thread after each upgrade request was handled
  // (its effect happened) and before its reply goes out, with the request's
  // sub-command and how many of that sub-command arrived so far (this one
  // included). It may block, holding back this device's replies. Clear it
  // before the hook's captures go.
  void SetRequestHook(std::function<void(u8 sub, u32 nth)> hook);

  // Applies `fault` to the next `count` requests of sub-command `sub` (an
  // upgrade sub-command; kUpgradeDataUeiOption | 0x80 for a UEI data set),
  // after letting `skip` of them pass.
  void AddFault(u8 sub, LoaderFault fault, u32 count, u32 skip = 0, u32 delay_ms = 0);
  void ClearFaults();

  // The device restarts into its firmware (a watchdog, a power dip): the
  // loader's state is gone, the device answers to its own serial number again
  // and drops the host's link. Any thread, also from the request hook.
  void RestartIntoFirmware();

  // ---- observation (any thread)
  // `size` bytes of flash from `address` (bytes never written read 0xFF).
  Bytes Flash(u32 address, u32 size) const;
  // The loader blocks received into RAM: address and bytes, in order.
  std::vector<std::pair<u32, Bytes>> LoaderRam() const;
  bool loader_running() const;
  u32 loads() const;
  u32 reboots() const;
  u32 writes() const;        // WRITE requests that committed
  u32 data_packets() const;  // DATA packets taken
  u32 uei_sets() const;      // UEI data sets taken whole
  u32 sum_requests() const;
  u32 link_drops() const;
  u32 current_serial() const;
  // Requests of sub-command `sub` received, in order.
  u32 requests(u8 sub) const;

 protected:
  std::vector<Bytes> Answer(const Bytes& frame) override;

 private:
  struct FaultEntry {
    u8 sub;
    LoaderFault fault;
    u32 count;
    u32 skip;
    u32 delay_ms;
  };
  // The fault that applies to this request of `sub`, or none.
  bool TakeFault(u8 sub, LoaderFault* fault, u32* delay_ms);
  std::vector<Bytes> Upgrade(const Bytes& data, bool* drop);
  std::vector<Bytes> UeiData(const Bytes& data, bool* drop);
  void TakeData(const u8* bytes, size_t size);
  // Drops the host's link on the worker thread, `afterMs` from now.
  void DropLink(u32 serial, u32 afterMs = 0);
  void Worker();

  const Config config_;
  mutable std::mutex loader_mutex_;
  std::vector<FaultEntry> faults_;
  bool loader_running_ = false;
  bool restartAfterReply_ = false;  // LOAD answered in kReplyThenDrop
  u32 serial_;
  bool prepared_ = false;
  u32 cursor_ = 0;          // RAM or flash address of the next byte
  Bytes pending_;           // loader mode: data since the last PREPARE or WRITE
  u32 sum_ = 0;             // data bytes since the last PREPARE, SUM or WRITE
  Bytes flash_;
  std::vector<std::pair<u32, Bytes>> ram_;
  Bytes uei_pending_;
  u8 uei_sequence_ = 0;
  u32 loads_ = 0, reboots_ = 0, writes_ = 0, data_packets_ = 0, uei_sets_ = 0;
  u32 sum_requests_ = 0, link_drops_ = 0;
  std::map<u8, u32> requests_;

  std::mutex hook_mutex_;  // held while the hook runs
  std::function<void(u8, u32)> request_hook_;
  std::mutex handler_mutex_;  // held while the handler runs
  std::function<void(u32)> drop_handler_;
  std::mutex worker_mutex_;
  std::condition_variable worker_cv_;
  std::deque<std::pair<u32, u32>> drops_;  // serial, and ms to wait before the drop
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace gvsim::device

#endif
