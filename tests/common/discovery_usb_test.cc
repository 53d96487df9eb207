// USB discovery through the installed USB backend (the fake one here), the
// enumeration's callback protocol, and the find functions.
#include <gtest/gtest.h>

#include <vector>

#include "gridvault/tDiscovery.h"
#include "gridvault/tStreamTransports.h"
#include "tests/sim/fake_usb.h"

namespace {

using gvsim::usb::ScopedFakeUsb;

// Collects every spec the enumeration hands to Record, in call order; the two limits decide the
// callback's answers, so a test can check how the enumeration counts and when it stops.
struct Seen {
  std::vector<linkSpec> specs;
  size_t count_first = SIZE_MAX;  // calls to count (SIZE_MAX: all)
  size_t stop_after = SIZE_MAX;   // calls after which to stop
};

// Callback for tDiscovery_EnumerateModules. It copies the spec, sets *counted while no more than
// count_first specs have been seen, and asks to go on while fewer than stop_after have been seen.
// With stop_after 3, the third call returns false. *counted must arrive false on every call.
bool Record(const linkSpec* spec, bool* counted, void* ref) {
  auto* seen = static_cast<Seen*>(ref);
  EXPECT_FALSE(*counted);
  seen->specs.push_back(*spec);
  *counted = seen->specs.size() <= seen->count_first;
  return seen->specs.size() < seen->stop_after;
}

TEST(DiscoveryUsbTest, ReportsEachDeviceOnceAsTheStreamReadsIt) {
  ScopedFakeUsb usb;
  usb->AddDevice(0x40F5849A, 0x13);
  usb->AddDevice(0x00000010, 0x0F);
  usb->AddDevice(0x000004D2, 0x16)->SetSerialText("RIZEV1234.A");  // decimal form
  usb->AddDevice(0x0BAD0BAD, 0x10)->SetSerialText("not a number");  // cannot be opened by serial
  Seen seen;
  // Four devices are added but three are reported, because the device whose serial text is not a
  // number is left out. The expected order below is ascending by serial number, not the order of
  // the AddDevice calls.
  EXPECT_EQ(3, tDiscovery_EnumerateModules(USB, Record, &seen, 0));
  ASSERT_EQ(3u, seen.specs.size());
  const u32 serials[] = {0x00000010, 0x000004D2, 0x40F5849A};
  const u32 models[] = {0x0F, 0x16, 0x13};
  for (size_t i = 0; i < 3; ++i) {
    const linkSpec& spec = seen.specs[i];
    EXPECT_EQ(static_cast<u32>(USB), spec.type);
    EXPECT_EQ(serials[i], spec.serial_num);
    EXPECT_EQ(models[i], spec.model);
    EXPECT_EQ(serials[i], spec.ip_address);  // the serial number again
    EXPECT_EQ(0u, spec.module);
    EXPECT_EQ(0u, spec.router);
    EXPECT_EQ(0u, spec.router_serial_num);
    // What discovery reports, the USB stream opens.
    tStream* stream = nullptr;
    EXPECT_EQ(tErrNone, tStream_CreateUSB(spec.serial_num, &stream)) << std::hex << spec.serial_num;
    tStream_Destroy(&stream);
  }
}

// 129 devices are added, one past the cap, so the cap of 128 shows both in the return value and in
// the number of callback calls.
TEST(DiscoveryUsbTest, AtMost128Devices) {
  ScopedFakeUsb usb;
  for (u32 serial = 1; serial <= 129; ++serial) usb->AddDevice(serial, 0x10);
  Seen seen;
  EXPECT_EQ(128, tDiscovery_EnumerateModules(USB, Record, &seen, 0));
  EXPECT_EQ(128u, seen.specs.size());
}

TEST(DiscoveryUsbTest, CountsOnlyWhatTheCallbackTookAndStopsWhenAsked) {
  ScopedFakeUsb usb;
  for (u32 serial = 1; serial <= 5; ++serial) usb->AddDevice(serial, 0x10);
  struct Case {
    size_t count_first;
    size_t stop_after;
    u8 count;
    size_t calls;
  };
  // Each row gives the callback's two limits, then the expected return value and number of calls.
  // Row {2, SIZE_MAX}: all five calls happen, but only the first two set *counted, so the return
  // is 2. Row {SIZE_MAX, 3}: the third call says stop, so three calls are made and three are
  // counted.
  const Case cases[] = {
      {SIZE_MAX, SIZE_MAX, 5, 5},
      {0, SIZE_MAX, 0, 5},  // a callback that counts nothing
      {2, SIZE_MAX, 2, 5},
      {SIZE_MAX, 1, 1, 1},  // stops at the first
      {SIZE_MAX, 3, 3, 3},
  };
  for (const Case& c : cases) {
    Seen seen;
    seen.count_first = c.count_first;
    seen.stop_after = c.stop_after;
    EXPECT_EQ(c.count, tDiscovery_EnumerateModules(USB, Record, &seen, 0));
    EXPECT_EQ(c.calls, seen.specs.size());
  }
}

TEST(DiscoveryUsbTest, OtherTypesEnumerateNothing) {
  ScopedFakeUsb usb;
  usb->AddDevice(1, 0x10);
  for (const int type : {0, 3, 8, 255}) {
    Seen seen;
    EXPECT_EQ(0, tDiscovery_EnumerateModules(static_cast<linkType>(type), Record, &seen, 0)) << type;
    EXPECT_TRUE(seen.specs.empty()) << type;
  }
  // A null callback enumerates nothing, even with a device present.
  EXPECT_EQ(0, tDiscovery_EnumerateModules(USB, nullptr, nullptr, 0));
}

TEST(DiscoveryUsbTest, FindFirstAndFindBySerial) {
  ScopedFakeUsb usb;
  EXPECT_EQ(nullptr, tDiscovery_FindFirstModule(USB, 0));
  // Serial 0 is added before the others, so FindFirst must pass over it and return the device with
  // serial 0x1234.
  usb->AddDevice(0, 0x0E);  // serial number 0 is never "first"
  usb->AddDevice(0x1234, 0x10);
  usb->AddDevice(0x40F5849A, 0x13);

  linkSpec* first = tDiscovery_FindFirstModule(USB, 0);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(static_cast<u32>(USB), first->type);
  EXPECT_EQ(0x1234u, first->serial_num);
  EXPECT_EQ(0x10u, first->model);
  // The spec returned by the find functions belongs to the caller, who frees it with
  // tLinkSpec_Destroy.
  tLinkSpec_Destroy(&first);

  linkSpec* found = tDiscovery_FindModule(USB, 0x40F5849A, 0);
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(0x40F5849Au, found->serial_num);
  EXPECT_EQ(0x13u, found->model);
  tLinkSpec_Destroy(&found);

  EXPECT_EQ(nullptr, tDiscovery_FindModule(USB, 0x99999999, 0));
  // The search is per link type: a serial present on USB is not found when asking for SERIAL.
  EXPECT_EQ(nullptr, tDiscovery_FindModule(SERIAL, 0x1234, 0));
}

}  // namespace
