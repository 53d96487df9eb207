// The USB stream through the fake USB backend (and the device simulator behind
// it), plus the production backend's answers on a machine without the device.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gridvault/tStream.h"
#include "gridvault/tStreamTransports.h"
#include "platform/usb_backend.h"
#include "tests/sim/device_sim.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/fake_usb.h"
#include "tests/sim/stream_probe.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/wait_until.h"

namespace {

using Bytes = std::vector<u8>;
using gvsim::usb::FakeUsbDevice;
using gvsim::usb::ScopedFakeUsb;

// Runs the USB-backed tStream against an in-process fake backend installed by ScopedFakeUsb. It
// checks how reads are served from buffered IN transfers, how writes are cut into OUT transfers
// and retried within a time budget, and how open, transfer and unplug failures map to tErr codes.
// The fixture's Plug registers a device whose OUT bytes collect in out_. The handler and out()
// both lock mutex_, so bytes added on a writer thread are read consistently. Later tests drive the
// device simulator through the same fake, and the system backend's enumeration, serial parsing and
// kernel-device opening, with pseudo-terminals standing in for the device file.
constexpr u32 kSerial = 0x40F5849A;

// A fake device whose OUT bytes the test collects.
class UsbStreamTest : public ::testing::Test {
 protected:
  // The OUT handler is installed before the stream is opened, so no written byte is missed. The
  // ASSERTs here end only Plug, not the calling test.
  void Plug(u32 in_packet, u32 out_packet) {
    device_ = fake_->AddDevice(kSerial, 0x10, in_packet, out_packet);
    device_->SetOutHandler([this](const u8* data, size_t size) {
      std::lock_guard guard(mutex_);
      out_.insert(out_.end(), data, data + size);
    });
    ASSERT_EQ(tErrNone, tStream_CreateUSB(kSerial, &stream_));
    ASSERT_EQ(tErrNone, tStream_SetReadTimeout(stream_, 100));
  }
  // stream_ is still null when a test never opened a stream, and only the fixture's stream is
  // destroyed here. Tests that open their own streams destroy them themselves.
  void TearDown() override {
    if (stream_ != nullptr) {
      EXPECT_EQ(tErrNone, tStream_Destroy(&stream_));
    }
  }
  // Returns a copy taken under the lock, so the test compares it without holding mutex_ while a
  // writer may still append.
  Bytes out() {
    std::lock_guard guard(mutex_);
    return out_;
  }

  ScopedFakeUsb fake_;
  std::shared_ptr<FakeUsbDevice> device_;
  tStream* stream_ = nullptr;
  std::mutex mutex_;
  Bytes out_;
};

// The seven queued bytes arrive in one IN transfer, and seven 1-byte reads drain the stream's
// buffer without a new transfer. The eighth read finds the buffer empty and starts transfer two.
// That transfer finds nothing within the 100 ms wait and gives tErrNotReady.
TEST_F(UsbStreamTest, OneInTransferServesManyReads) {
  Plug(64, 64);
  device_->QueueIn({1, 2, 3, 4, 5, 6, 7});
  for (u8 expected = 1; expected <= 7; ++expected) {
    u8 byte = 0;
    ASSERT_EQ(tErrNone, tStream_Read(stream_, &byte, 1));
    EXPECT_EQ(expected, byte);
  }
  EXPECT_EQ(1u, device_->in_transfers());
  u8 byte = 0;
  EXPECT_EQ(tErrNotReady, tStream_Read(stream_, &byte, 1));
  EXPECT_EQ(2u, device_->in_transfers());
}

// With a 512-byte OUT packet, each transfer is capped at 511 bytes. So 1000 bytes go as 511 + 489,
// 4096 as eight 511s (4088) plus 8, and 512 as 511 + 1. With a 64-byte packet, full packets are
// used: 130 goes as 64 + 64 + 2.
TEST_F(UsbStreamTest, WritesGoInChunksThatNeverFillA512BytePacket) {
  struct Case {
    u32 out_packet;
    u32 count;
    std::vector<u32> transfers;
  };
  const Case cases[] = {
      {512, 1000, {511, 489}},
      {512, 4096, {511, 511, 511, 511, 511, 511, 511, 511, 8}},
      {512, 512, {511, 1}},
      {64, 130, {64, 64, 2}},
      {64, 2, {2}},
  };
  // Pre-incremented, so the cases use serials 0x101 upward, each a fresh device distinct from
  // kSerial.
  u32 serial = 0x100;
  for (const Case& c : cases) {
    auto device = fake_->AddDevice(++serial, 0x10, 64, c.out_packet);
    tStream* stream = nullptr;
    ASSERT_EQ(tErrNone, tStream_CreateUSB(serial, &stream));
    const Bytes data(c.count, 0x5A);
    EXPECT_EQ(tErrNone, tStream_Write(stream, data.data(), c.count));
    EXPECT_EQ(c.transfers, device->out_transfers()) << c.count << " bytes, packet " << c.out_packet;
    tStream_Destroy(&stream);
  }
}

// The device takes at most 100 bytes per transfer. out_transfers records each requested size: 300,
// then the 200 left, then the last 100. out() equal to data shows no byte was sent twice.
TEST_F(UsbStreamTest, PartlyWrittenChunkIsContinuedNotRepeated) {
  Plug(64, 512);
  device_->SetWriteLimit(100);
  Bytes data(300);
  // Each byte holds its index, so a repeated or skipped range would show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i);
  EXPECT_EQ(tErrNone, tStream_Write(stream_, data.data(), data.size()));
  EXPECT_EQ((std::vector<u32>{300, 200, 100}), device_->out_transfers());
  EXPECT_EQ(data, out());
}

TEST_F(UsbStreamTest, WriteThatStallsAfterItsFirstChunkIsFinishedNotCut) {
  // The device takes the first 511-byte chunk and then nothing for longer
  // than the write's second: the write goes on (a frame across the chunk
  // border is never left cut) and ends whole once the device reads again.
  Plug(64, 512);
  // exchange returns false only the first time, so only the first OUT transfer turns on the stall.
  std::atomic<bool> stalled{false};
  device_->SetOutHandler([this, &stalled](const u8* data, size_t size) {
    {
      std::lock_guard guard(mutex_);
      out_.insert(out_.end(), data, data + size);
    }
    if (!stalled.exchange(true)) device_->SetWriteStall(true);
  });
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7);
  // tErrUnknown marks "not returned yet", because the write's own result replaces it.
  std::atomic<tErr> written{tErrUnknown};
  std::thread writer([&] { written = tStream_Write(stream_, data.data(), data.size()); });
  // Stalled transfers past the write's second (each waits 400 ms).
  const bool pastDeadline = gvsim::WaitUntil(
      [&] { return device_->out_transfers().size() >= 5; }, std::chrono::seconds(30));
  // The first transfer plus four stalled ones of 400 ms each take about 1.6 s. Reading written
  // before the stall is lifted shows whether the write had already given up.
  const tErr during = written.load();
  // The stall is lifted before join, so the writer can finish the remaining bytes and return.
  device_->SetWriteStall(false);
  writer.join();
  EXPECT_TRUE(pastDeadline);
  EXPECT_EQ(tErrUnknown, during);  // still writing after its second
  EXPECT_EQ(tErrNone, written.load());
  EXPECT_EQ(data, out());
}

// SetWriteTimeouts(12) makes the first 12 transfers time out at once, and the 13th delivers the
// frame. The second write therefore starts its transfers at index 13. Summing from there gives the
// time granted to that write, which must stay within one second.
TEST_F(UsbStreamTest, WriteCountsTimeNotTries) {
  Plug(64, 64);
  const Bytes frame = {0x02, 0x01, 0x07};
  // Transfers that time out at once cost no time: the write goes on.
  device_->SetWriteTimeouts(12);
  EXPECT_EQ(tErrNone, tStream_Write(stream_, frame.data(), frame.size()));
  EXPECT_EQ(frame, out());
  // A device that takes nothing: each transfer waits its time-out, and the
  // whole write ends within a second, not ten transfer times.
  device_->SetWriteStall(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tErrWrite, tStream_Write(stream_, frame.data(), frame.size()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(1800));
  u32 given = 0;
  const std::vector<u32> timeouts = device_->out_timeouts();
  for (size_t i = 13; i < timeouts.size(); ++i) given += timeouts[i];
  EXPECT_LE(given, 1000u);
  device_->SetWriteStall(false);
}

// The read's transfer completes while it is being cancelled. The two bytes from that completion
// must still reach the caller.
TEST_F(UsbStreamTest, BytesOfATransferCompletedDuringCancelAreKept) {
  Plug(64, 64);
  device_->QueueIn({0x02, 0x00});
  device_->SetCompleteDuringCancel(true);
  u8 pair[2] = {};
  EXPECT_EQ(tErrNone, tStream_Read(stream_, pair, 2));
  EXPECT_EQ(0x02, pair[0]);
  EXPECT_EQ(0x00, pair[1]);
}

// The second read checks that an unplugged device keeps answering tErrIO rather than turning into
// tErrNotReady.
TEST_F(UsbStreamTest, DeviceGoneIsAnErrorForReadsAndWrites) {
  Plug(64, 64);
  device_->Unplug();
  u8 byte = 0;
  EXPECT_EQ(tErrIO, tStream_Read(stream_, &byte, 1));
  EXPECT_EQ(tErrIO, tStream_Read(stream_, &byte, 1));
  const Bytes frame = {0x02, 0x00};
  EXPECT_EQ(tErrIO, tStream_Write(stream_, frame.data(), frame.size()));
}

// One failed transfer is reported by the call that hit it, and the next call works. out() holding
// the frame once shows the failed write delivered nothing.
TEST_F(UsbStreamTest, PassingFaultIsReportedOnceThenTransfersGoOn) {
  Plug(64, 64);
  device_->FailNextTransfers(1);
  u8 byte = 0;
  EXPECT_EQ(tErrIO, tStream_Read(stream_, &byte, 1));
  device_->QueueIn({0x02, 0x00});
  EXPECT_EQ(tErrNone, tStream_Read(stream_, &byte, 1));
  EXPECT_EQ(0x02, byte);
  const Bytes frame = {0x02, 0x01, 0x09};
  device_->FailNextTransfers(1);
  EXPECT_EQ(tErrIO, tStream_Write(stream_, frame.data(), frame.size()));
  EXPECT_EQ(tErrNone, tStream_Write(stream_, frame.data(), frame.size()));
  EXPECT_EQ(frame, out());
}

// Plug is not used, so the first case sees the stream's default read wait. Wait requests above one
// second are capped: 60000 gives 1000. Zero is passed through as zero.
TEST_F(UsbStreamTest, EveryTransferIsBounded) {
  device_ = fake_->AddDevice(kSerial, 0x10, 64, 64);
  ASSERT_EQ(tErrNone, tStream_CreateUSB(kSerial, &stream_));
  struct Case {
    bool set;
    u32 asked;
    u32 used;
  };
  // The read wait starts at one second; asking for more gives one second.
  const Case cases[] = {{false, 0, 1000}, {true, 100, 100}, {true, 0, 0}, {true, 60000, 1000}};
  for (const Case& c : cases) {
    if (c.set) {
      ASSERT_EQ(tErrNone, tStream_SetReadTimeout(stream_, c.asked));
    }
    device_->QueueIn({0x02});
    u8 byte = 0;
    ASSERT_EQ(tErrNone, tStream_Read(stream_, &byte, 1));
    EXPECT_EQ(c.used, device_->last_in_timeout()) << "asked " << c.asked;
  }
  // Three timeouts and then success: 200 bytes in 64-byte packets make 64 + 64 + 64 + 8, so four
  // transfers. With the three that timed out, that gives the seven checked below, each with the
  // same nonzero wait.
  device_->SetWriteTimeouts(3);
  const Bytes data(200, 0x5A);
  ASSERT_EQ(tErrNone, tStream_Write(stream_, data.data(), data.size()));
  const std::vector<u32> timeouts = device_->out_timeouts();
  ASSERT_EQ(7u, timeouts.size());
  for (const u32 timeout : timeouts) {
    EXPECT_GT(timeout, 0u);
    EXPECT_EQ(timeouts[0], timeout);
  }
}

// A 600 ms wait with nothing queued must cost under 30 ms of this thread's CPU, so the read blocks
// rather than polls.
TEST_F(UsbStreamTest, IdleBoundedReadUsesNoMeasurableCpu) {
  Plug(64, 64);
  ASSERT_EQ(tErrNone, tStream_SetReadTimeout(stream_, 600));
  const long before = gvsim::threadCpuMicroseconds();
  u8 byte = 0;
  EXPECT_EQ(tErrNotReady, tStream_Read(stream_, &byte, 1));
  EXPECT_LT(gvsim::threadCpuMicroseconds() - before, 30000);
}

// stream starts non-null to show that a failed create writes nullptr. The codes tell apart absent,
// busy and setup-failed devices, a null out-pointer, and a removed device.
TEST(UsbStreamCreateTest, OpenFailuresAreToldApart) {
  ScopedFakeUsb fake;
  tStream* stream = reinterpret_cast<tStream*>(0x1);
  EXPECT_EQ(tErrNotFound, tStream_CreateUSB(kSerial, &stream));
  EXPECT_EQ(nullptr, stream);
  auto device = fake->AddDevice(kSerial, 0x10);
  device->SetBusy(true);
  EXPECT_EQ(tErrBusy, tStream_CreateUSB(kSerial, &stream));
  device->SetBusy(false);
  device->SetSetupFails(true);
  EXPECT_EQ(tErrInitialization, tStream_CreateUSB(kSerial, &stream));
  device->SetSetupFails(false);
  EXPECT_EQ(tErrParam, tStream_CreateUSB(kSerial, nullptr));
  fake->RemoveDevice(kSerial);
  EXPECT_EQ(tErrNotFound, tStream_CreateUSB(kSerial, &stream));
}

// The simulator answers on the same fake backend. route_frames counts the route frame that reached
// its core, and the reply is read one byte per call.
TEST(UsbStreamSimulatorTest, FramesTravelBareToTheSimulator) {
  ScopedFakeUsb fake;
  auto core = std::make_shared<gvsim::device::DeviceCore>(0x04);
  gvsim::device::UsbDevice device(core, fake.backend(), kSerial, 0x10, 64, 512);
  tStream* stream = nullptr;
  ASSERT_EQ(tErrNone, tStream_CreateUSB(kSerial, &stream));
  ASSERT_EQ(tErrNone, tStream_SetReadTimeout(stream, 100));
  // Sync, route and an ordinary frame in one pooled write.
  const Bytes frames = {0xAD, 0x00, 0xAF, 0x01, 0x01, 0x04, 0x02, 0x17, 0x01};
  ASSERT_EQ(tErrNone, tStream_Write(stream, frames.data(), frames.size()));
  EXPECT_EQ((Bytes{0x04, 0x00, 0x04, 0x02, 0x17, 0x01}), gvsim::readBytesOneByOne(stream, 6));
  EXPECT_EQ(1u, core->route_frames());
  // Unplugging the simulated device turns the next read into tErrIO.
  device.Unplug();
  u8 byte = 0;
  EXPECT_EQ(tErrIO, tStream_Read(stream, &byte, 1));
  tStream_Destroy(&stream);
}

// Enumerate succeeds even with no devices. Opening a serial that is absent gives tErrNotFound and
// leaves the connection null, both directly and through tStream_CreateUSB.
TEST(UsbStreamSystemBackendTest, AbsentDeviceIsNotFound) {
  // This machine may have no USB bus at all; that too is "not found".
  auto backend = gv::MakeSystemUsbBackend();
  std::vector<gv::UsbDeviceInfo> devices;
  EXPECT_EQ(tErrNone, backend->Enumerate(&devices));
  std::unique_ptr<gv::UsbConnection> connection;
  EXPECT_EQ(tErrNotFound, backend->Open(0xFEEDF00D, &connection));
  EXPECT_EQ(nullptr, connection);
  tStream* stream = nullptr;
  EXPECT_EQ(tErrNotFound, tStream_CreateUSB(0xFEEDF00D, &stream));
}

// Plain form: one to eight hex digits in either case. Empty input, nine digits, a 0x prefix,
// spaces and non-hex letters fail. Prefixed decimal form: the prefix, digits and suffix must all
// be present, and the prefix must be upper case. The value must fit 32 bits: 4294967295 passes,
// 4294967296 fails. Eleven digits fail even when the value is 1.
TEST(UsbStreamSystemBackendTest, SerialStringsAreSerialNumbers) {
  struct Case {
    const char* text;
    bool ok;
    u32 serial;
  };
  const Case cases[] = {
      {"40F5849A", true, 0x40F5849A}, {"40f5849a", true, 0x40F5849A}, {"00000000", true, 0},
      {"1", true, 1},                 {"FFFFFFFF", true, 0xFFFFFFFF}, {"", false, 0},
      {"123456789", false, 0},        {"0x1234", false, 0},           {"12 34", false, 0},
      {"XYZ", false, 0},              {"40F5849G", false, 0},
      // The decimal form some devices carry.
      {"RIZEV1234.A", true, 1234},    {"RIZEV4294967295.A", true, 0xFFFFFFFF},
      {"RIZEV4294967296.A", false, 0}, {"RIZEV.A", false, 0},          {"RIZEV12x4.A", false, 0},
      {"rizev1234.A", false, 0},      {"RIZEV1234", false, 0},        {"RIZEV00000000001.A", false, 0},
  };
  for (const Case& c : cases) {
    // A sentinel shows that a failed parse leaves the output untouched and a successful one
    // overwrites it.
    u32 serial = 0xEEEEEEEE;
    EXPECT_EQ(c.ok, gv::ParseUsbSerial(c.text, &serial)) << '"' << c.text << '"';
    EXPECT_EQ(c.ok ? c.serial : 0xEEEEEEEE, serial) << '"' << c.text << '"';
  }
}

// The kernel device is tried first: opened when it is there, "busy" when it is
// held, and any other failure to open it falls back to the USB library.
TEST(UsbStreamSystemBackendTest, KernelDeviceFirstThenLibrary) {
  // The temporary directory acts as the device directory, with files named by an eight-hex-digit
  // serial. present links to a pseudo-terminal, and broken is a directory that open rejects. Its
  // serial then falls back to the library, which does not have it.
  const gvsim::TempDir dir("gv-usb-kernel.");
  int master = -1;
  int slave = -1;
  char tty[128] = {};
  ASSERT_EQ(0, openpty(&master, &slave, tty, nullptr, nullptr));
  const std::string present = dir.file("gridvault.0000C0DE");
  const std::string broken = dir.file("gridvault.0000BAD0");
  ASSERT_EQ(0, symlink(tty, present.c_str()));
  ASSERT_EQ(0, mkdir(broken.c_str(), 0700));  // cannot be opened for reading and writing

  auto backend = gv::MakeSystemUsbBackend(dir.path());
  std::unique_ptr<gv::UsbConnection> first;
  std::unique_ptr<gv::UsbConnection> second;
  EXPECT_EQ(tErrNone, backend->Open(0xC0DE, &first));
  EXPECT_EQ(tErrBusy, backend->Open(0xC0DE, &second));
  EXPECT_EQ(tErrNotFound, backend->Open(0xBAD0, &second));
  EXPECT_EQ(tErrNotFound, backend->Open(0xFEEDF00D, &second));
  EXPECT_EQ(nullptr, second);

  // The connection is released before the pseudo-terminal's ends are closed under it.
  first.reset();
  close(master);
  close(slave);
}

TEST(UsbStreamKernelDeviceTest, DeviceFileIsReadWrittenAndExclusive) {
  // A pseudo-terminal stands in for the driver's character device.
  int master = -1;
  int slave = -1;
  char name[128] = {};
  ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr));
  // Raw mode turns off echo and input processing, so bytes cross the pseudo-terminal unchanged.
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);

  std::unique_ptr<gv::UsbConnection> connection;
  ASSERT_EQ(tErrNone, gv::OpenUsbKernelDevice(name, &connection));
  std::unique_ptr<gv::UsbConnection> second;
  EXPECT_EQ(tErrBusy, gv::OpenUsbKernelDevice(name, &second));

  const Bytes frame = {0x02, 0x01, 0x33};
  u32 sent = 0;
  EXPECT_EQ(tErrNone, connection->BulkWrite(frame.data(), 3, &sent, 1000));
  EXPECT_EQ(3u, sent);
  u8 line[8] = {};
  ASSERT_EQ(3, read(master, line, sizeof line));
  EXPECT_EQ(frame, Bytes(line, line + 3));

  u8 in[512];
  u32 received = 0;
  // Nothing has been written on the master yet, so a 50 ms read ends with tErrNotReady.
  EXPECT_EQ(tErrNotReady, connection->BulkRead(in, sizeof in, &received, 50));
  ASSERT_EQ(2, write(master, "\x04\x00", 2));
  EXPECT_EQ(tErrNone, connection->BulkRead(in, sizeof in, &received, 1000));
  EXPECT_EQ(2u, received);

  // The line going away is the device going away.
  close(master);
  // Closing the master hangs up the line, and the connection reports that as tErrIO.
  EXPECT_EQ(tErrIO, connection->BulkRead(in, sizeof in, &received, 1000));
  close(slave);
  // A device path that does not exist is reported as tErrNotFound.
  EXPECT_EQ(tErrNotFound, gv::OpenUsbKernelDevice("/dev/gridvault.FEEDF00D", &second));
}

}  // namespace
