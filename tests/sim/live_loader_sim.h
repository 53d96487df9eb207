// The i.MX live loader for tests: a boot-loader device (device_sim_loader.h)
// already running its loader, answering to the live loader's serial number
// with the chip's identification words in SystemClass option 39, that
// appears on a fake USB bus once a simulated boot ROM has taken its
// JUMP_ADDRESS command, and leaves the bus when it reboots.
#ifndef GVSIM_LIVE_LOADER_SIM_H
#define GVSIM_LIVE_LOADER_SIM_H

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/sim/device_sim_loader.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/fake_usb.h"
#include "tests/sim/sdp_rom_sim.h"

namespace gvsim::device {

// The loader device with words that can change after a number of reads.
class LiveLoaderDevice : public LoaderDevice {
 public:
  using LoaderDevice::LoaderDevice;
  void SetWords(const std::array<u32, 4>& words);
  // After `reads` reads of option 39, the words become `words`.
  void ChangeWordsAfter(u32 reads, const std::array<u32, 4>& words);

 protected:
  std::vector<Bytes> Answer(const Bytes& frame) override;

 private:
  std::mutex words_mutex_;
  u32 reads_ = 0;
  u32 change_after_ = 0;
  std::array<u32, 4> next_{};
};

class LiveLoader {
 public:
  // `words` is the fingerprint as the tool prints it (word 3 - i is
  // subindex i of option 39). Watches `rom` (borrowed, outlives this) and
  // plugs into `backend` under config.serial (kDefaultLoaderSerial unless
  // set) when the ROM takes its jump.
  LiveLoader(const std::array<u32, 4>& words, std::shared_ptr<usb::FakeUsbBackend> backend,
             const sdp::RomCore* rom, LoaderDevice::Config config = DefaultConfig());
  ~LiveLoader();
  LiveLoader(const LiveLoader&) = delete;
  LiveLoader& operator=(const LiveLoader&) = delete;

  static LoaderDevice::Config DefaultConfig();

  LiveLoaderDevice& device() { return *device_; }
  bool plugged() const;
  // Changes the words the loader reports from now on.
  void SetWords(const std::array<u32, 4>& words);

 private:
  void Watch();

  std::shared_ptr<LiveLoaderDevice> device_;
  std::shared_ptr<usb::FakeUsbBackend> backend_;
  const sdp::RomCore* rom_;
  u32 serial_;
  u8 model_;
  mutable std::mutex mutex_;
  std::unique_ptr<UsbDevice> usb_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace gvsim::device

#endif
