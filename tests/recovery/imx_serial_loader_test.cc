// The serial download client: report layouts by table, status parsing, then
// both transports against the simulated ROM (fake HID backend in process,
// pseudo-terminal for the serial form), faults included.
#include "tool/recovery/imx_serial_loader.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gridvault/tStream.h"
#include "platform/hid_backend.h"
#include "tests/sim/fake_hid.h"
#include "tests/sim/output_queue_script.h"
#include "tests/sim/sdp_rom_sim.h"
#include "tool/recovery/sdp_loader.h"
#include "tool/recovery/sdp_wire.h"

namespace {

using Bytes = std::vector<u8>;

Bytes Image(size_t size, u32 seed) {
  Bytes image(size);
  std::mt19937 random(seed);
  for (u8& b : image) b = static_cast<u8>(random());
  return image;
}

// ---- report layouts

struct CommandCase {
  u16 command;
  u32 address;
  u32 count;
  Bytes expected;
};

TEST(SdpWireTest, CommandReports) {
  const CommandCase cases[] = {
      {sdp::kErrorStatus, 0, 0, {0x01, 0x05, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {sdp::kWriteFile, 0x20000000, 3000,
       {0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x0B, 0xB8, 0, 0, 0, 0, 0}},
      {sdp::kWriteFile, 0x00907000, 0x00010000,
       {0x01, 0x04, 0x04, 0x00, 0x90, 0x70, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0}},
      {sdp::kJumpAddress, 0x20000400, 0,
       {0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0}},
  };
  for (const CommandCase& c : cases) {
    EXPECT_EQ(sdp::BuildCommand(c.command, c.address, c.count), c.expected) << c.command;
  }
}

struct StatusCase {
  size_t size;
  u32 index;
  bool ok;
  u32 status;  // with byte i of the reply = i
};

using StatusParser = bool (*)(const Bytes& reply, u32 index, u32* status);

void ExpectStatusCases(StatusParser parse, std::initializer_list<StatusCase> cases) {
  for (const StatusCase& c : cases) {
    Bytes reply(c.size);
    for (size_t i = 0; i < c.size; ++i) reply[i] = static_cast<u8>(i);
    u32 status = 0;
    EXPECT_EQ(parse(reply, c.index, &status), c.ok) << c.size << " " << c.index;
    EXPECT_EQ(status, c.status) << c.size << " " << c.index;
  }
}

TEST(SdpParseStatusTest, HidNeedsExactlySeventyBytes) {
  ExpectStatusCases(sdp::ParseHidStatus, {
      {70, 0, true, 0x09080706}, {69, 0, false, 0}, {71, 0, false, 0},
      {70, 15, true, 0x18171615}, {70, 16, false, 0}, {0, 0, false, 0},
  });
}

TEST(SdpParseStatusTest, SerialNeedsTheModeWordAndTheStatusWord) {
  ExpectStatusCases(sdp::ParseSerialStatus, {
      {8, 0, true, 0x07060504}, {7, 0, false, 0},  {4, 0, false, 0},  {100, 0, true, 0x07060504},
      {12, 1, true, 0x08070605}, {11, 1, false, 0}, {100, 16, false, 0},
  });
}

TEST(SdpParseStatusTest, StatusIsOredIn) {
  const Bytes reply = {0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00};
  u32 status = 0x10;
  ASSERT_TRUE(sdp::ParseSerialStatus(reply, 0, &status));
  EXPECT_EQ(status, 0x11u);
}

// A transport that records what is written and answers from a script.
class ScriptedLoader final : public SDPLoader_Interface {
 public:
  bool open() override { return openResult; }
  int write(const Bytes& report) override {
    writes.push_back(report);
    if (dataWritesFail && report[0] == sdp::kReportData) return -1;
    return static_cast<int>(report.size());
  }
  int read(Bytes& reply, u32 timeoutMs) override {
    if (replies.empty()) return 0;
    const Bytes next = replies.front();
    replies.pop_front();
    reply.insert(reply.end(), next.begin(), next.end());
    return static_cast<int>(next.size());
  }
  bool parseStatus(const Bytes& reply, u32 index, u32* status) override {
    return sdp::ParseSerialStatus(reply, index, status);
  }

  bool openResult = true;
  bool dataWritesFail = false;
  std::vector<Bytes> writes;
  std::deque<Bytes> replies;
};

const Bytes kAck = {0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0};
const Bytes kDone = {0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88};

TEST(SdpWireTest, DataReportsOfA3000ByteImage) {
  auto* scripted = new ScriptedLoader;
  // ERROR_STATUS reply; nothing during the three data reports; the completion.
  scripted->replies = {kAck, {}, {}, {}, kDone};
  IMXSerialLoader loader;
  ASSERT_TRUE(loader.setLoader(scripted));
  const Bytes image = Image(3000, 1);
  EXPECT_EQ(loader.writeImage(image, 0x20000000), IMXSerialLoader::kWriteOk);
  ASSERT_EQ(scripted->writes.size(), 5u);
  EXPECT_EQ(scripted->writes[0], sdp::BuildCommand(sdp::kErrorStatus, 0, 0));
  EXPECT_EQ(scripted->writes[1],
            (Bytes{0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x0B, 0xB8, 0, 0, 0, 0, 0}));
  const size_t sizes[] = {1025, 1025, 953};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const Bytes& report = scripted->writes[2 + i];
    ASSERT_EQ(report.size(), sizes[i]) << i;
    EXPECT_EQ(report[0], 2) << i;
    EXPECT_TRUE(std::equal(report.begin() + 1, report.end(), image.begin() + at)) << i;
    at += report.size() - 1;
  }
}

TEST(SdpLoaderTest, SetLoaderTakesOnlyTheFirst) {
  IMXSerialLoader loader;
  EXPECT_FALSE(loader.setLoader(nullptr));
  auto* first = new ScriptedLoader;
  ScriptedLoader second;
  EXPECT_TRUE(loader.setLoader(first));
  EXPECT_FALSE(loader.setLoader(&second));  // the caller keeps it
  first->openResult = false;
  EXPECT_EQ(loader.open(), tErrIO);
  first->openResult = true;
  EXPECT_EQ(loader.open(), tErrNone);
}

TEST(SdpLoaderTest, NoLoaderIsAnError) {
  IMXSerialLoader loader;
  EXPECT_EQ(loader.open(), tErrMemory);
  EXPECT_FALSE(loader.errorStatus());
  EXPECT_EQ(loader.writeImage(Bytes(16), 0x20000000), IMXSerialLoader::kWriteNoAck);
}

TEST(SdpLoaderTest, ReplyOfTheWrongCompletionFails) {
  auto* scripted = new ScriptedLoader;
  scripted->replies = {kAck, {}, {0x56, 0x78, 0x78, 0x56, 0x12, 0x8A, 0x8A, 0x12}};
  IMXSerialLoader loader;
  loader.setLoader(scripted);
  EXPECT_EQ(loader.writeImage(Bytes(1024), 0x20000000), IMXSerialLoader::kWriteNotComplete);
}

// A port that takes nothing more (its give-up wait passed) ends the transfer
// at the first data report instead of paying that wait for every report left.
TEST(SdpLoaderTest, DataReportThatDoesNotGoOutEndsTheTransfer) {
  auto* scripted = new ScriptedLoader;
  scripted->replies = {kAck, {}, {}, {}, kDone};
  scripted->dataWritesFail = true;
  IMXSerialLoader loader;
  ASSERT_TRUE(loader.setLoader(scripted));
  EXPECT_EQ(loader.writeImage(Image(8192, 14), 0x20000000), IMXSerialLoader::kWriteNotComplete);
  ASSERT_EQ(scripted->writes.size(), 3u);  // ERROR_STATUS, WRITE_FILE, one data report
  EXPECT_EQ(scripted->writes[2][0], sdp::kReportData);
}

// ---- HID transport against the simulated ROM

class SdpHidTest : public ::testing::Test {
 protected:
  static constexpr u16 kVid = 0x1FC9;
  static constexpr u16 kPid = 0x0130;
  void SetUp() override { gv::platform::SetHidBackendForTesting(&backend_); }
  void TearDown() override { gv::platform::SetHidBackendForTesting(nullptr); }

  // An IMXSerialLoader over a fresh HID transport, opened.
  void Open(IMXSerialLoader* loader) {
    ASSERT_TRUE(loader->setLoader(new HID_SDPLoader(kVid, kPid)));
    ASSERT_EQ(loader->open(), tErrNone);
  }

  std::vector<Bytes> WrittenWithId(u8 id) const {
    std::vector<Bytes> out;
    for (const Bytes& r : backend_.written()) {
      if (!r.empty() && r[0] == id) out.push_back(r);
    }
    return out;
  }

  gvsim::sdp::RomCore rom_;
  gvsim::sdp::FakeHidBackend backend_{&rom_, kVid, kPid};
};

TEST_F(SdpHidTest, WritesA64KiBImageIntoRamAndJumps) {
  const Bytes image = Image(64 * 1024, 2);
  {
    IMXSerialLoader loader;
    Open(&loader);
    ASSERT_EQ(loader.writeImage(image, 0x20000000), IMXSerialLoader::kWriteOk);
    loader.jumpToAddress(0x20000400);
  }
  const Bytes ram = rom_.ram();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), ram.begin()));
  EXPECT_EQ(rom_.jumpAddress(), std::optional<u32>(0x20000400));
  EXPECT_EQ(WrittenWithId(2).size(), 64u);
  EXPECT_EQ(backend_.initCount(), backend_.exitCount());
}

TEST_F(SdpHidTest, ShortDataReportIsPaddedToFullLength) {
  const Bytes image = Image(3000, 3);
  {
    IMXSerialLoader loader;
    Open(&loader);
    ASSERT_EQ(loader.writeImage(image, 0x20000000), IMXSerialLoader::kWriteOk);
  }
  const std::vector<Bytes> data = WrittenWithId(2);
  ASSERT_EQ(data.size(), 3u);
  for (const Bytes& report : data) EXPECT_EQ(report.size(), 1025u);
  EXPECT_TRUE(std::equal(image.begin() + 2048, image.end(), data[2].begin() + 1));
  EXPECT_TRUE(std::all_of(data[2].begin() + 1 + 952, data[2].end(), [](u8 b) { return b == 0; }));
  for (const Bytes& report : WrittenWithId(1)) EXPECT_EQ(report.size(), 17u);
  const Bytes ram = rom_.ram();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), ram.begin()));
  EXPECT_EQ(ram[3000], 0);  // the padding went nowhere
}

TEST_F(SdpHidTest, SilentRomGetsFiveErrorStatusTries) {
  rom_.setSilent(true);
  IMXSerialLoader loader;
  Open(&loader);
  EXPECT_EQ(loader.writeImage(Image(4096, 4), 0x20000000), IMXSerialLoader::kWriteNoAck);
  EXPECT_EQ(WrittenWithId(1).size(), 5u);
  EXPECT_TRUE(WrittenWithId(2).empty());
}

TEST_F(SdpHidTest, ReplyDuringDataPhaseAborts) {
  rom_.setEarlyReply(true);
  IMXSerialLoader loader;
  Open(&loader);
  EXPECT_EQ(loader.writeImage(Image(4096, 5), 0x20000000), IMXSerialLoader::kWriteEarlyReply);
  EXPECT_EQ(WrittenWithId(2).size(), 1u);
}

TEST_F(SdpHidTest, WrongCompletionWordFails) {
  rom_.setCompletion(0x12345678);
  IMXSerialLoader loader;
  Open(&loader);
  EXPECT_EQ(loader.writeImage(Image(4096, 6), 0x20000000), IMXSerialLoader::kWriteNotComplete);
}

TEST_F(SdpHidTest, WriteOutsideRamFails) {
  IMXSerialLoader loader;
  Open(&loader);
  EXPECT_EQ(loader.writeImage(Image(4096, 7), 0x10000000), IMXSerialLoader::kWriteNotComplete);
}

TEST_F(SdpHidTest, AbsentDeviceFailsToOpen) {
  backend_.setPresent(false);
  {
    IMXSerialLoader loader;
    ASSERT_TRUE(loader.setLoader(new HID_SDPLoader(kVid, kPid)));
    EXPECT_EQ(loader.open(), tErrIO);
    EXPECT_EQ(loader.writeImage(Image(16, 8), 0x20000000), IMXSerialLoader::kWriteNoAck);
  }
  EXPECT_EQ(backend_.initCount(), backend_.exitCount());
}

TEST_F(SdpHidTest, OtherIdsAreNotOpened) {
  IMXSerialLoader loader;
  ASSERT_TRUE(loader.setLoader(new HID_SDPLoader(kVid, 0x0131)));
  EXPECT_EQ(loader.open(), tErrIO);
}

// Which of two boot ROMs would be written would depend on the enumeration
// order: the open refuses, says why, and opens neither.
TEST_F(SdpHidTest, SeveralBootRomsAreRefusedWithAMessage) {
  backend_.setDeviceCount(2);
  IMXSerialLoader loader;
  ASSERT_TRUE(loader.setLoader(new HID_SDPLoader(kVid, kPid)));
  testing::internal::CaptureStderr();
  EXPECT_EQ(loader.open(), tErrIO);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("More than one boot ROM device 1FC9:0130 is attached (2 found)"),
            std::string::npos)
      << err;
  EXPECT_TRUE(backend_.opened().empty());
  EXPECT_EQ(loader.writeImage(Image(16, 16), 0x20000000), IMXSerialLoader::kWriteNoAck);
  EXPECT_TRUE(backend_.written().empty());
}

TEST_F(SdpHidTest, TheOneBootRomPresentIsOpened) {
  IMXSerialLoader loader;
  ASSERT_NO_FATAL_FAILURE(Open(&loader));
  EXPECT_EQ(backend_.opened(), std::vector<std::string>{"fake-hid-0"});
}

// Input reports left from an earlier exchange (a late reply to a retried
// ERROR_STATUS) are dropped when the next command goes out, so the reply read
// after it is that command's own.
TEST_F(SdpHidTest, CommandDropsInputLeftFromAnEarlierExchange) {
  HID_SDPLoader hid(kVid, kPid);
  ASSERT_TRUE(hid.open());
  Bytes staleMode(5, 0), staleStatus(65, 0);
  staleMode[0] = sdp::kReportHabMode;
  staleStatus[0] = sdp::kReportStatus;
  staleStatus[1] = 0x11;  // a status word that is not this command's
  backend_.injectInputReport(staleMode);
  backend_.injectInputReport(staleStatus);
  ASSERT_EQ(hid.write(sdp::BuildCommand(sdp::kErrorStatus, 0, 0)), 17);
  Bytes reply;
  EXPECT_EQ(hid.read(reply, 100), static_cast<int>(sdp::kHidReplySize));
  u32 status = 0;
  ASSERT_TRUE(hid.parseStatus(reply, 0, &status));
  EXPECT_EQ(status, gvsim::sdp::kNoError);
  // A data report keeps what arrived: only commands start an exchange.
  backend_.injectInputReport(staleMode);
  ASSERT_GT(hid.write(sdp::BuildDataReport(Image(4, 17).data(), 4)), 0);
  reply.clear();
  EXPECT_EQ(hid.read(reply, 0), 5);
}

// ---- serial transport against the simulated ROM on a pseudo-terminal

class SdpSerialTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rom_.start()); }

  // An IMXSerialLoader over a fresh serial transport to the ROM, opened;
  // `port` (when given) gets the transport.
  void Open(IMXSerialLoader* loader, Serial_SDPLoader** port = nullptr) {
    auto* serial = new Serial_SDPLoader(rom_.path().c_str());
    if (port != nullptr) *port = serial;
    ASSERT_TRUE(loader->setLoader(serial));
    ASSERT_EQ(loader->open(), tErrNone);
  }

  gvsim::sdp::SerialRom rom_;
};

TEST_F(SdpSerialTest, WritesA64KiBImageIntoRamAndJumps) {
  const Bytes image = Image(64 * 1024, 9);
  IMXSerialLoader loader;
  Serial_SDPLoader* port = nullptr;
  ASSERT_NO_FATAL_FAILURE(Open(&loader, &port));
  // The simulator answers at once: no need to give each byte the line's wait.
  port->setWaitsForTesting(10, Serial_SDPLoader::kStallMs, false);
  ASSERT_EQ(loader.writeImage(image, 0x20000000), IMXSerialLoader::kWriteOk);
  loader.jumpToAddress(0x20000400);
  const Bytes ram = rom_.core().ram();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), ram.begin()));
  EXPECT_EQ(rom_.core().jumpAddress(), std::optional<u32>(0x20000400));
}

TEST_F(SdpSerialTest, CommandGoesOutWithoutItsReportId) {
  Serial_SDPLoader port(rom_.path().c_str());
  ASSERT_TRUE(port.open());
  const Bytes command = sdp::BuildCommand(sdp::kErrorStatus, 0, 0);
  EXPECT_EQ(port.write(command), 16);
  Bytes reply;
  EXPECT_EQ(port.read(reply, 100), 8);
  EXPECT_EQ(rom_.received(), std::string(reinterpret_cast<const char*>(command.data()) + 1, 16));
  u32 status = 0;
  EXPECT_TRUE(port.parseStatus(reply, 0, &status));
  EXPECT_EQ(status, gvsim::sdp::kNoError);
  EXPECT_EQ(port.write(Bytes{1}), 0);  // a report of the id alone sends nothing
}

TEST_F(SdpSerialTest, SilentRomGetsFiveErrorStatusTries) {
  rom_.core().setSilent(true);
  IMXSerialLoader loader;
  ASSERT_NO_FATAL_FAILURE(Open(&loader));
  EXPECT_EQ(loader.writeImage(Image(2048, 10), 0x20000000), IMXSerialLoader::kWriteNoAck);
  EXPECT_EQ(rom_.core().errorStatusCount(), 0);
  EXPECT_EQ(rom_.core().commands().size(), 5u);
}

// The check before each data report only looks at what has arrived, so the
// ROM's line is paced: the image outgrows the terminal's buffers, and the
// reply to the first chunk is there long before the writes get through.
TEST(SdpSerialPacedTest, ReplyDuringDataPhaseAborts) {
  gvsim::sdp::RomConfig config;
  config.baud = 115200;
  gvsim::sdp::SerialRom rom(config);
  ASSERT_TRUE(rom.start());
  rom.core().setEarlyReply(true);
  IMXSerialLoader loader;
  ASSERT_TRUE(loader.setLoader(new Serial_SDPLoader(rom.path().c_str())));
  ASSERT_EQ(loader.open(), tErrNone);
  EXPECT_EQ(loader.writeImage(Image(64 * 1024, 11), 0x20000000), IMXSerialLoader::kWriteEarlyReply);
}

TEST_F(SdpSerialTest, WrongCompletionWordFails) {
  rom_.core().setCompletion(0x128A8A12);
  IMXSerialLoader loader;
  ASSERT_NO_FATAL_FAILURE(Open(&loader));
  EXPECT_EQ(loader.writeImage(Image(2048, 12), 0x20000000), IMXSerialLoader::kWriteNotComplete);
}

// Root passes TIOCEXCL: a port that one transport holds is refused to a
// second one (and to the SDK's serial stream, which takes the same lock),
// and the first goes on.
TEST_F(SdpSerialTest, SecondOpenOfAHeldPortIsRefused) {
  Serial_SDPLoader first(rom_.path().c_str());
  ASSERT_TRUE(first.open());
  first.setWaitsForTesting(10, Serial_SDPLoader::kStallMs, false);
  {
    Serial_SDPLoader second(rom_.path().c_str());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(second.open());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unable to open Serial Port: " + rom_.path() + "\n");
    tStream* stream = nullptr;
    EXPECT_EQ(tStream_CreateSerial(rom_.path().c_str(), 6, 0, 0, 0, &stream), tErrIO);
    if (stream != nullptr) tStream_Destroy(&stream);
  }
  ASSERT_EQ(first.write(sdp::BuildCommand(sdp::kErrorStatus, 0, 0)), 16);
  Bytes reply;
  EXPECT_EQ(first.read(reply, 100), 8);
}

TEST_F(SdpSerialTest, PortIsFreeAgainOnceClosed) {
  {
    Serial_SDPLoader first(rom_.path().c_str());
    ASSERT_TRUE(first.open());
  }
  Serial_SDPLoader again(rom_.path().c_str());
  EXPECT_TRUE(again.open());
}

TEST(SdpSerialOpenTest, PathThatIsNoTerminalIsRefused) {
  for (const char* path : {"/dev/null", "/nonexistent/ttyX"}) {
    Serial_SDPLoader port(path);
    testing::internal::CaptureStdout();
    const bool opened = port.open();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(opened) << path;
    EXPECT_EQ(out, std::string("Unable to open Serial Port: ") + path + "\n");
    EXPECT_EQ(port.write(sdp::BuildCommand(sdp::kErrorStatus, 0, 0)), -1);
  }
}

// The serial transport on a bare pseudo-terminal whose master side the test
// plays as the ROM.
class SdpSerialPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256] = {};
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(master_, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(master_, TCSANOW, &raw), 0);
    name_ = name;
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  // Writes the bytes and waits (bounded) until the client side can read them.
  void RomSends(const Bytes& bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    pollfd p{slave_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
  }
  // Reads what the client sent (it is all there once write returned).
  Bytes RomReceives(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(master_, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

// A reply left from an earlier exchange (a late answer to a retried
// ERROR_STATUS) is dropped when the next command goes out, so it is not taken
// for that command's answer.
TEST_F(SdpSerialPtyTest, CommandDropsInputLeftFromAnEarlierExchange) {
  Serial_SDPLoader port(name_.c_str());
  ASSERT_TRUE(port.open());
  port.setWaitsForTesting(10, Serial_SDPLoader::kStallMs, false);
  const Bytes stale = {0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0};
  RomSends(stale);
  const Bytes command = sdp::BuildCommand(sdp::kWriteFile, 0x20000000, 4);
  ASSERT_EQ(port.write(command), 16);
  EXPECT_EQ(RomReceives(16), Bytes(command.begin() + 1, command.end()));
  Bytes reply;
  EXPECT_EQ(port.read(reply, 0), 0);  // nothing from the ROM since the command
  const Bytes data = sdp::BuildDataReport(Image(4, 15).data(), 4);
  RomSends({0x01, 0x02, 0x03, 0x04});  // a data report keeps what arrived
  ASSERT_EQ(port.write(data), 4);
  EXPECT_EQ(port.read(reply, 0), 4);
}

// The check for an early reply before each data report only looks: with a
// long byte wait, a byte that comes while it would have waited is not taken.
TEST_F(SdpSerialPtyTest, ReadWithoutTimeOutOnlyLooks) {
  Serial_SDPLoader port(name_.c_str());
  ASSERT_TRUE(port.open());
  port.setWaitsForTesting(3000, Serial_SDPLoader::kStallMs, false);
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const u8 b = 0x56;
    EXPECT_EQ(::write(master_, &b, 1), 1);
  });
  Bytes reply;
  EXPECT_EQ(port.read(reply, 0), 0);
  late.join();
  port.setWaitsForTesting(10, Serial_SDPLoader::kStallMs, false);
  EXPECT_EQ(port.read(reply, 100), 1);  // it was there all along afterwards
}

// The last command must leave at the port's speed: the close waits for the
// output queue (played by a script) before it puts the former settings back.
TEST_F(SdpSerialPtyTest, CloseWaitsForQueuedOutputBeforeRestoring) {
  termios before{};
  ASSERT_EQ(tcgetattr(slave_, &before), 0);
  auto port = std::make_unique<Serial_SDPLoader>(name_.c_str());
  ASSERT_TRUE(port->open());
  ASSERT_EQ(port->write(sdp::BuildCommand(sdp::kJumpAddress, 0x20000400, 0)), 16);
  {
    gvsim::OutputQueueScript queue({48, 16, 0});
    port.reset();
    ASSERT_GE(gvsim::OutputQueueScript::speeds().size(), 3u);
    for (speed_t s : gvsim::OutputQueueScript::speeds()) EXPECT_EQ(s, static_cast<speed_t>(B115200));
  }
  termios after{};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

// A reply is whole with the security-mode word and one status word; bytes
// after them stay for the next read.
TEST_F(SdpSerialPtyTest, ReadEndsWithAWholeReply) {
  Serial_SDPLoader port(name_.c_str());
  ASSERT_TRUE(port.open());
  port.setWaitsForTesting(10, Serial_SDPLoader::kStallMs, false);
  RomSends({0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88, 0xAA, 0xBB, 0xCC, 0xDD});
  Bytes reply;
  EXPECT_EQ(port.read(reply, 100), 8);
  u32 status = 0;
  ASSERT_TRUE(port.parseStatus(reply, 0, &status));
  EXPECT_EQ(status, 0x88888888u);
  Bytes rest;
  EXPECT_EQ(port.read(rest, 0), 4);
  EXPECT_EQ(rest, (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
}

// A bare pseudo-terminal nobody reads: writes stop making progress once the
// buffers are full, and a hung-up line fails writes at once.
TEST(SdpSerialStallTest, WriteThatMakesNoProgressEnds) {
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  Serial_SDPLoader port(name);
  ASSERT_TRUE(port.open());
  port.setWaitsForTesting(Serial_SDPLoader::kByteWaitMs, 20, true);
  const Bytes report = sdp::BuildDataReport(Image(1024, 13).data(), 1024);
  int result = 1024;
  for (int i = 0; i < 1000 && result == 1024; ++i) result = port.write(report);
  EXPECT_LT(result, 1024);  // the stalled write gave up
  close(master);
  EXPECT_EQ(port.write(report), -1);  // hung up
  close(slave);
}

}  // namespace
