// The whole update command over USB through the fake USB backend: discovery,
// connection, loader start with the device dropping off the bus and coming
// back under the default serial number, firmware and reboot.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/link_engine.h"
#include "tests/sim/bird_builder.h"
#include "tests/sim/device_sim_loader.h"
#include "tests/sim/device_sim_router.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/fake_usb.h"
#include "tests/sim/flasher_timing.h"
#include "tests/sim/loader_rig.h"
#include "tests/sim/netns.h"
#include "tests/sim/patched_image.h"
#include "tests/sim/recording_display.h"
#include "tests/sim/scoped_tmpfs.h"
#include "tests/sim/temp_dir.h"
#include "tool/flasher_entity.h"
#include "tool/flasher_store.h"
#include "tool/update_command.h"
#include "platform/tool_run_lock.h"
#include "tool/attributes_file.h"

namespace {

using gvsim::PatternImage;
using gvsim::RecordingDisplay;
using gvsim::TempDir;
using gvsim::device::LoaderDevice;
using gvsim::device::UsbDevice;
using gvsim::usb::ScopedFakeUsb;

constexpr u32 kSerial = 0x40F5849A;
constexpr u32 kFirmwareAddress = 0x4000;

// A loader device on the fake bus that leaves the bus when it drops its link
// and is plugged in again under the serial number it then answers to.
class UsbLoader {
 public:
  UsbLoader(const ScopedFakeUsb& usb, const LoaderDevice::Config& config)
      : backend_(usb.backend()), device(std::make_shared<LoaderDevice>(config)), model_(config.model) {
    front_ = std::make_unique<UsbDevice>(device, backend_, config.serial, model_);
    device->SetLinkDropHandler([this](u32 serial) {
      std::lock_guard guard(mutex_);
      front_.reset();
      if (gone_) return;
      front_ = std::make_unique<UsbDevice>(device, backend_, serial, model_);
      ++replugs_;
    });
  }
  // The device leaves the bus and stays away (also from a request hook):
  // the host hears nothing more from it.
  void Leave() {
    std::lock_guard guard(mutex_);
    gone_ = true;
    if (front_) front_->Unplug();
  }
  // Plugs the device in again under the serial number it answers to now.
  void Return() {
    std::lock_guard guard(mutex_);
    gone_ = false;
    front_.reset();
    front_ = std::make_unique<UsbDevice>(device, backend_, device->current_serial(), model_);
  }
  ~UsbLoader() {
    device->SetLinkDropHandler(nullptr);
    std::lock_guard guard(mutex_);
    front_.reset();
  }
  u32 replugs() const {
    std::lock_guard guard(mutex_);
    return replugs_;
  }

 private:
  std::shared_ptr<gvsim::usb::FakeUsbBackend> backend_;

 public:
  std::shared_ptr<LoaderDevice> device;

 private:
  const u8 model_;
  mutable std::mutex mutex_;
  std::unique_ptr<UsbDevice> front_;
  u32 replugs_ = 0;
  bool gone_ = false;
};

class UpdateUsbTest : public ::testing::Test {
 protected:
  UpdateUsbTest() {
    gvsim::bird::Firmware fw;
    fw.firmwareAddress = kFirmwareAddress;
    fw.firmwareImage = PatternImage(3000, 4);
    fw.serialAddress = kFirmwareAddress + 0x40;
    fw.descriptorAddress = kFirmwareAddress + 0x80;
    file_ = gvsim::bird::buildFile(gvsim::bird::firmwareBlocks(fw));
    birdPath_ = dir_.file("fw.bird");
    gvsim::bird::writeFile(birdPath_, file_);
    app_.display = &display_;
    app_.storageDir = dir_.file("store");
    app_.useUeiBytes = 1;
    // Test processes run side by side: the device lock's name is this one's.
    gv::platform::SetNameLockScopeForTest("test-" + std::to_string(::getpid()) + "/");
  }
  ~UpdateUsbTest() override { gv::platform::SetNameLockScopeForTest(""); }

  std::vector<u8> Expected() const { return gvsim::PatchedFirmwareImage(file_, kSerial); }

  std::string LatestTransfer() {
    FlasherStore store(app_.storageDir.c_str());
    StoreDeviceRecord record;
    if (!store.FindDevice(kSerial, &record)) return "";
    return record.attributes.getString(kAttrLatestTransfer, "");
  }

  gvsim::FastFlasherTiming timing_{1500, 30};
  TempDir dir_{"gv_update_usb_"};
  std::vector<u8> file_;
  std::string birdPath_;
  RecordingDisplay display_;
  FlasherApp app_;
};

TEST_F(UpdateUsbTest, LoaderStartsWhetherTheDeviceStaysOrComesBack) {
  struct Case {
    const char* name;
    LoaderDevice::LoadMode load;
    bool ueiData;
    u32 replugs;  // LOAD and REBOOT each replug a device that drops its link
  };
  const Case cases[] = {
      {"stays", LoaderDevice::LoadMode::kReply, false, 1},
      {"comes back under the default serial", LoaderDevice::LoadMode::kDrop, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedFakeUsb usb;
    LoaderDevice::Config config;
    config.serial = kSerial;
    config.loadMode = c.load;
    config.ueiData = c.ueiData;
    UsbLoader loader(usb, config);
    display_.calls.clear();
    EXPECT_TRUE(Update_Firmware(app_, kSerial, 0, birdPath_, 0, 0, false));
    EXPECT_EQ(loader.device->Flash(kFirmwareAddress, 3000), Expected());
    EXPECT_EQ(loader.device->reboots(), 1u);
    EXPECT_EQ(loader.device->uei_sets() > 0, c.ueiData);
    EXPECT_EQ(loader.replugs(), c.replugs);
    EXPECT_EQ(LatestTransfer(), birdPath_);
    EXPECT_TRUE(display_.errorLines().empty()) << display_.errorLines().front();
  }
}

// Under the default serial number a device is taken only when its model is
// the file's (the fake bus holds one device per serial number, so the rule
// that exactly one must answer is shown over TCP/IP); otherwise the update
// fails, saying the device did not come back and (as it never answered as a
// loader) that it may be in its loader, and records nothing.
TEST_F(UpdateUsbTest, DefaultSerialNeedsTheFilesModel) {
  ScopedFakeUsb usb;
  LoaderDevice::Config config;
  config.serial = kSerial;
  config.model = 17;  // "Tarn1"; the file is for "Tarn2"
  config.loadMode = LoaderDevice::LoadMode::kDrop;
  UsbLoader loader(usb, config);
  EXPECT_FALSE(Update_Firmware(app_, kSerial, 0, birdPath_, 0, 0, true));  // override: no check before
  EXPECT_EQ(loader.device->loads(), 1u);
  EXPECT_EQ(loader.device->writes(), 0u);
  EXPECT_EQ(LatestTransfer(), "");
  EXPECT_EQ(display_.errorLines(),
            (std::vector<std::string>{
                "Device 40F5849A did not come back after the loader start",
                "Device 40F5849A did not take the firmware; it may be in its loader: run the "
                "update (-U) again to finish it"}));
}


// A run that loses the device once its loader was started (the device hears
// nothing more from it, as after a killed run) leaves the device in its
// loader, which then answers on the bus under the default serial number only.
// The next run finds it through the record in the store entry, says so and
// finishes the update. (Runs in a network namespace: the look for the device
// over TCP/IP sends discovery requests.)
TEST_F(UpdateUsbTest, DeviceLeftInItsLoaderIsFoundByTheNextRun) {
  using namespace gvsim::device;
  gvsim::netns::Namespace net;
  ASSERT_TRUE(net.ok()) << net.error();
  // Link waits of the usual length: nothing here waits on them but a loaded
  // machine.
  gv::SetLinkTimeDivisor(1);
  struct Point {
    const char* name;
    u8 sub;  // the device leaves once this request was handled
    u32 nth;
  };
  constexpr u32 kWrites = (3000 + 511) / 512;
  const Point points[] = {
      {"right after LOAD", kUpgradeLoad, 1},
      {"half the firmware", kUpgradeWrite, kWrites / 2},
      {"after the last WRITE", kUpgradeWrite, kWrites},
  };
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    ScopedFakeUsb usb;
    LoaderDevice::Config config;
    config.serial = kSerial;
    config.loadMode = LoaderDevice::LoadMode::kDrop;
    UsbLoader loader(usb, config);
    std::filesystem::remove_all(app_.storageDir);
    loader.device->SetRequestHook([&](u8 sub, u32 nth) {
      if (sub == point.sub && nth == point.nth) loader.Leave();
    });
    bool first = true;
    ASSERT_TRUE(net.Run([&] { first = Update_Firmware(app_, kSerial, 0, birdPath_, 0, 0, false); }));
    loader.device->SetRequestHook(nullptr);
    EXPECT_FALSE(first);
    loader.Return();
    ASSERT_TRUE(loader.device->loader_running());
    EXPECT_EQ(loader.device->current_serial(), FlasherEntity::kDefaultSerial);
    {
      StoreDeviceRecord record;
      ASSERT_TRUE(FlasherStore(app_.storageDir.c_str()).FindDevice(kSerial, &record));
      EXPECT_EQ(record.attributes.getString(kAttrLoaderStarted, ""), "USB");
    }
    display_.calls.clear();
    bool second = false;
    ASSERT_TRUE(net.Run([&] { second = Update_Firmware(app_, kSerial, 0, birdPath_, 0, 0, false); }));
    EXPECT_TRUE(second) << ::testing::PrintToString(display_.errorLines());
    EXPECT_TRUE(display_.saw("Found device 40F5849A in its loader: it answers to the default serial "
                             "number BAFEEDCA (Tarn2 on USB); finishing its update"));
    EXPECT_EQ(loader.device->loads(), 1u);
    EXPECT_EQ(loader.device->reboots(), 1u);
    EXPECT_EQ(loader.device->current_serial(), kSerial);
    EXPECT_EQ(loader.device->Flash(kFirmwareAddress, 3000), Expected());
    EXPECT_EQ(LatestTransfer(), birdPath_);
    StoreDeviceRecord record;
    ASSERT_TRUE(FlasherStore(app_.storageDir.c_str()).FindDevice(kSerial, &record));
    EXPECT_EQ(record.attributes.getString(kAttrLoaderStarted, "-"), "");
  }
}

// A file that lacks the loader or the firmware is refused before the device
// hears anything, saying what the file is and which command takes it.
TEST_F(UpdateUsbTest, FileWithoutLoaderOrFirmwareIsRefusedBeforeTheDevice) {
  gvsim::bird::Firmware fw;
  fw.firmwareAddress = kFirmwareAddress;
  fw.serialAddress = kFirmwareAddress + 0x40;
  fw.descriptorAddress = kFirmwareAddress + 0x80;
  const std::vector<gvsim::bird::Block> all = gvsim::bird::firmwareBlocks(fw);
  struct Case {
    const char* name;
    u8 dropType;
    std::string says;
  };
  const Case cases[] = {
      {"no loader block", 0, "holds no loader block: it is a recovery file, written through the "
                             "chip's boot ROM with -U -t RECOVER -s PORT"},
      {"no firmware block", 1, "holds no firmware block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<gvsim::bird::Block> blocks;
    for (const auto& block : all) {
      if (block.type != c.dropType) blocks.push_back(block);
    }
    const std::string path = dir_.file(std::string(c.name) + ".bird");
    ASSERT_TRUE(gvsim::bird::writeFile(path, gvsim::bird::buildFile(blocks)));
    ScopedFakeUsb usb;
    LoaderDevice::Config config;
    config.serial = kSerial;
    UsbLoader loader(usb, config);
    display_.calls.clear();
    EXPECT_FALSE(Update_Firmware(app_, kSerial, 0, path, 0, 0, false));
    EXPECT_EQ(loader.device->received_count(), 0u);
    EXPECT_EQ(loader.device->sync_frames(), 0u);
    const std::vector<std::string> errors = display_.errorLines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(path + " holds no", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.says), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("nothing was sent to the device"), std::string::npos) << errors[0];
  }
}

// A module behind a router on USB: found by the router's bus scan, reached
// through the router's link, updated, and rebooted without waiting for a
// link that stays up.
TEST_F(UpdateUsbTest, ModuleBehindARouter) {
  ScopedFakeUsb usb;
  LoaderDevice::Config routerConfig;
  routerConfig.serial = 0x0000A000;
  auto router = std::make_shared<gvsim::device::RouterDevice>(routerConfig, 0x02);
  LoaderDevice::Config moduleConfig;
  moduleConfig.serial = kSerial;
  auto module = std::make_shared<gvsim::device::BusModule>(moduleConfig, 0x10);
  router->AddModule(0x10, module);
  UsbDevice front(router, usb.backend(), routerConfig.serial, routerConfig.model);
  EXPECT_TRUE(Update_Firmware(app_, kSerial, 0, birdPath_, 0, routerConfig.serial, false));
  EXPECT_EQ(module->Flash(kFirmwareAddress, 3000), Expected());
  EXPECT_EQ(module->reboots(), 1u);
  EXPECT_EQ(router->writes(), 0u);  // nothing went to the router itself
  EXPECT_EQ(LatestTransfer(), birdPath_);
}

TEST_F(UpdateUsbTest, ModuleNotBehindTheRouter) {
  ScopedFakeUsb usb;
  LoaderDevice::Config routerConfig;
  routerConfig.serial = 0x0000A000;
  auto router = std::make_shared<gvsim::device::RouterDevice>(routerConfig, 0x02);
  LoaderDevice::Config otherConfig;
  otherConfig.serial = 0x0000A010;
  router->AddModule(0x10, std::make_shared<gvsim::device::BusModule>(otherConfig, 0x10));
  UsbDevice front(router, usb.backend(), routerConfig.serial, routerConfig.model);
  EXPECT_FALSE(Update_Firmware(app_, kSerial, 0, birdPath_, 0, routerConfig.serial, false));
  EXPECT_EQ(display_.errorLines(),
            std::vector<std::string>{"Module address required for indirect firmware update, could "
                                     "not find serial number [0x40F5849A] on network"});
}

}  // namespace

namespace {

// The store is checked before the device is touched: a store that cannot
// take the record of the transfer stops the run with the reason, and the
// device hears nothing.
TEST_F(UpdateUsbTest, UnwritableStoreStopsBeforeTheDevice) {
  const std::string mount = dir_.file("small");
  for (const bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "read-only" : "full");
    gvsim::ScopedTmpfs fs(mount, 64 * 1024);
    ASSERT_TRUE(fs.ok());
    {
      FlasherStore store(mount.c_str());
      store.openDevice(kSerial);
    }
    if (readOnly) {
      ASSERT_TRUE(fs.makeReadOnly());
    } else {
      FILE* f = std::fopen((mount + "/filler").c_str(), "wb");
      ASSERT_NE(f, nullptr);
      const std::vector<char> chunk(4096, 'x');
      while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
      }
      std::fclose(f);
    }
    ScopedFakeUsb usb;
    LoaderDevice::Config config;
    config.serial = kSerial;
    UsbLoader loader(usb, config);
    app_.storageDir = mount;
    display_.calls.clear();
    EXPECT_FALSE(Update_Firmware(app_, kSerial, 0, birdPath_, 0, 0, false));
    EXPECT_EQ(loader.device->requests(gvsim::device::kUpgradeInit), 0u);
    const std::vector<std::string> errors = display_.errorLines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("The store of device 40F5849A cannot be written (")) << errors[0];
    EXPECT_NE(errors[0].find(readOnly ? "Read-only file system" : "No space left on device"),
              std::string::npos)
        << errors[0];
  }
}

// A run that finds the device's update lock held leaves the device alone.
TEST_F(UpdateUsbTest, SecondRunForOneDeviceStopsAtOnce) {
  ScopedFakeUsb usb;
  LoaderDevice::Config config;
  config.serial = kSerial;
  UsbLoader loader(usb, config);
  StoreDeviceRecord device = FlasherStore(app_.storageDir.c_str()).openDevice(kSerial);
  gv::platform::RunLock other;
  ASSERT_EQ(other.TryLock(joinPathList(device.path.c_str(), device.name.c_str(), kUpdateLockName,
                                       nullptr),
                          nullptr),
            tErrNone);
  EXPECT_FALSE(Update_Firmware(app_, kSerial, 0, birdPath_, 0, 0, false));
  EXPECT_EQ(loader.device->requests(gvsim::device::kUpgradeInit), 0u);
  EXPECT_EQ(display_.errorLines(),
            std::vector<std::string>{"Device 40F5849A is being updated by another run"});
  // Once the other run is over, the update goes through.
  other.Unlock();
  display_.calls.clear();
  EXPECT_TRUE(Update_Firmware(app_, kSerial, 0, birdPath_, 0, 0, false));
  EXPECT_EQ(loader.device->Flash(kFirmwareAddress, 3000), Expected());
}

}  // namespace
