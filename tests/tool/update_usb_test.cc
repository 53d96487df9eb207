// The whole update command over USB through the fake USB backend: discovery,
// connection, loader start with the device dropping off the bus and coming
// back (under its own or the default serial number), firmware and reboot.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/bird_builder.h"
#include "tests/sim/device_sim_loader.h"
#include "tests/sim/device_sim_router.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/fake_usb.h"
#include "tests/sim/flasher_timing.h"
#include "tests/sim/loader_rig.h"
#include "tests/sim/patched_image.h"
#include "tests/sim/recording_display.h"
#include "tests/sim/scoped_tmpfs.h"
#include "tests/sim/temp_dir.h"
#include "tool/flasher_entity.h"
#include "tool/flasher_store.h"
#include "tool/update_command.h"
#include "platform/tool_run_lock.h"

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
      front_ = std::make_unique<UsbDevice>(device, backend_, serial, model_);
      ++replugs_;
    });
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
  }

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
      {"comes back under its serial", LoaderDevice::LoadMode::kDrop, true, 2},
      {"comes back under the default serial", LoaderDevice::LoadMode::kDropAsDefault, false, 2},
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
  config.loadMode = LoaderDevice::LoadMode::kDropAsDefault;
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
