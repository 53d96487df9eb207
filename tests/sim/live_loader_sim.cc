/*
 * Builds the live loader on top of LoaderDevice. LiveLoaderDevice keeps the words as option-39
 * sub-values and can swap them after a set number of reads. LiveLoader owns one such device,
 * drives its loader into the loaded state during construction, and starts a watcher thread that
 * polls the ROM every 2 ms. Once the ROM reports a jump address, the watcher creates the UsbDevice
 * that plugs the loader into the fake bus, and a link drop unplugs it. mutex_ guards usb_ across
 * the watcher, the link-drop handler, plugged() and the destructor.
 */
#include "tests/sim/live_loader_sim.h"

#include <chrono>

namespace gvsim::device {
namespace {

constexpr u8 kSystemClass = 3;
constexpr u8 kWordsOption = 39;

}  // namespace

void LiveLoaderDevice::SetWords(const std::array<u32, 4>& words) {
  // Stored in reverse: words[3] becomes subindex 0 and words[0] subindex 3, each 4 bytes wide.
  for (u8 i = 0; i < 4; ++i) SetSubValue(kSystemClass, kWordsOption, 0, i, 4, words[3 - i]);
}

void LiveLoaderDevice::ChangeWordsAfter(u32 reads, const std::array<u32, 4>& words) {
  std::lock_guard guard(words_mutex_);
  // Reads are counted from this call on.
  reads_ = 0;
  change_after_ = reads;
  next_ = words;
}

std::vector<Bytes> LiveLoaderDevice::Answer(const Bytes& frame) {
  // A get of option 39: [address, length, class, option | 0x40, ...].
  if (frame.size() >= 4 && frame[2] == kSystemClass && frame[3] == (kWordsOption | 0x40)) {
    std::lock_guard guard(words_mutex_);
    // With change_after_ 2, the first two reads see the old words. The third read changes them
    // before the base Answer runs, so the third answer already carries the new words. reads_ keeps
    // rising afterwards, so the change fires once, and 0 turns it off.
    if (change_after_ != 0 && reads_++ == change_after_) SetWords(next_);
  }
  return LoaderDevice::Answer(frame);
}

LoaderDevice::Config LiveLoader::DefaultConfig() {
  LoaderDevice::Config config;
  config.serial = kDefaultLoaderSerial;
  return config;
}

LiveLoader::LiveLoader(const std::array<u32, 4>& words,
                       std::shared_ptr<usb::FakeUsbBackend> backend, const sdp::RomCore* rom,
                       LoaderDevice::Config config)
    : device_(std::make_shared<LiveLoaderDevice>(config)),
      backend_(std::move(backend)),
      rom_(rom),
      serial_(config.serial),
      model_(config.model) {
  SetWords(words);
  // Start the loader the way a host would, before anything is connected, and
  // drop the replies nobody asked for.
  const u8 a = device_->address();
  // Init, prepare and load are sent in that order, as a host would send them.
  device_->OnFrame(MakeFrame(a, {kUpgradeCommand, kUpgradeInit}));
  device_->OnFrame(MakeFrame(a, {kUpgradeCommand, kUpgradePrepare, 0, 0x10, 0, 0, 0}));
  device_->OnFrame(MakeFrame(a, {kUpgradeCommand, kUpgradeLoad}));
  std::vector<Bytes> dropped;
  // Dropped so the first real host read does not see replies to these frames.
  device_->TakeDue(&dropped);
  // A reboot leaves the bus (the link drops).
  device_->SetLinkDropHandler([this](u32) {
    std::lock_guard guard(mutex_);
    // Under mutex_, so it cannot race the watcher while usb_ is being created.
    if (usb_) usb_->Unplug();
  });
  watcher_ = std::thread([this] { Watch(); });
}

LiveLoader::~LiveLoader() {
  // Set before the join, so a watcher that is still polling leaves after at most one 2 ms sleep.
  stop_ = true;
  watcher_.join();
  // The handler is cleared before usb_ is reset, so a late drop cannot reach usb_ while the object
  // is being destroyed.
  device_->SetLinkDropHandler(nullptr);
  std::lock_guard guard(mutex_);
  usb_.reset();
}

void LiveLoader::SetWords(const std::array<u32, 4>& words) { device_->SetWords(words); }

bool LiveLoader::plugged() const {
  std::lock_guard guard(mutex_);
  return usb_ != nullptr;
}

void LiveLoader::Watch() {
  while (!stop_) {
    if (rom_->jumpAddress().has_value()) {
      std::lock_guard guard(mutex_);
      // Plugs in once and the thread ends; a later link drop does not plug it in again.
      usb_ = std::make_unique<UsbDevice>(device_, backend_, serial_, model_);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace gvsim::device
