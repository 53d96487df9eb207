// The ISP client: its pure wire helpers by table, then the client against the
// simulated boot ROM on a pseudo-terminal (unpaced), faults included.
#include "tool/recovery/nxp_serial_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "tests/sim/lpc_isp_sim.h"

namespace {

using gvsim::lpc::IspSim;

// ---- pure helpers

struct BaudCase {
  u32 requested;
  u32 index;
};

TEST(NxpIspBaudTest, RequestedRateSelectsTableIndex) {
  const BaudCase cases[] = {
      {0, 0},      {300, 0},    {2400, 0},   {2401, 1},   {4800, 1},      {9600, 2},
      {10000, 3},  {19200, 3},  {38400, 4},  {57600, 5},  {115200, 6},    {115201, 7},
      {230400, 7}, {230401, 2}, {250000, 2}, {1000000, 2}, {0xFFFFFFFF, 2},
  };
  for (const BaudCase& c : cases) {
    EXPECT_EQ(NXPSerialLoader::BaudIndex(c.requested), c.index) << c.requested;
  }
  const u32 table[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(NXPSerialLoader::BaudRate(i), table[i]);
}

TEST(NxpIspCopyTest, CopyLengthRoundsUpToACopySize) {
  const std::pair<u32, u32> cases[] = {{0, 256},     {1, 256},     {256, 256},   {257, 512},
                                       {512, 512},   {513, 1024},  {1024, 1024}, {1025, 4096},
                                       {4096, 4096}, {4097, 4097}, {5000, 5000}};
  for (const auto& [n, expected] : cases) EXPECT_EQ(NXPSerialLoader::CopyLength(n), expected) << n;
}

TEST(NxpIspCopyTest, CopyArgumentsNeedAlignedFlashAndACopySize) {
  struct Case {
    u32 flash;
    u32 count;
    bool valid;
  };
  const Case cases[] = {
      {0x0000, 256, true},  {0x1000, 4096, true}, {0x1100, 512, true},   {0x7FF00, 1024, true},
      {0x1080, 256, false}, {0x1001, 256, false}, {0x1000, 2048, false}, {0x1000, 0, false},
      {0x1000, 128, false}, {0x1000, 4097, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NXPSerialLoader::CopyArgsValid(c.flash, c.count), c.valid) << c.flash << " " << c.count;
  }
}

TEST(NxpIspSectorTest, SectorBoundaries) {
  const std::pair<u32, u32> cases[] = {
      {0x00000000, 0},  {0x00000FFF, 0},  {0x00001000, 1},  {0x0000F000, 15},
      {0x0000FFFF, 15}, {0x00010000, 16}, {0x00017FFF, 16}, {0x00018000, 17},
      {0x00078000, 29}, {0x0007FFFF, 29}, {0x00080000, 30}, {0xFFFFFFFF, 30},
  };
  for (const auto& [address, sector] : cases) {
    EXPECT_EQ(NXPSerialLoader::SectorOf(address), sector) << std::hex << address;
  }
}

TEST(NxpIspErrorNameTest, ReturnCodeNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "CMD_SUCCESS"},
      {"19", "CODE_READ_PROTECTION_ENABLED"},
      {"19\r\n", "CODE_READ_PROTECTION_ENABLED"},
      {"9", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
      {"20", "Unknown error"},
      {"42", "Unknown error"},
      {"-1", "Unknown error"},
      {"", "CMD_SUCCESS"},
  };
  for (const auto& [text, name] : cases) EXPECT_STREQ(NXPSerialLoader::ErrorName(text), name) << text;
}

TEST(NxpIspReturnCodeTest, WholeNumberZeroOnly) {
  struct Case {
    const char* line;
    bool echo;
    bool ok;
  };
  const Case cases[] = {
      {"0\r\n", false, true}, {"0\r\n", true, true},    {"19\r\n", false, false},
      {"10\r\n", true, false}, {"00\r\n", false, true}, {"", false, false},
      {"0x\r\n", false, false}, {"\r\n", true, false},  {"OK\r\n", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NXPSerialLoader::ReturnCodeIsSuccess(c.line, static_cast<u32>(strlen(c.line)), c.echo),
              c.ok)
        << c.line << " echo " << c.echo;
  }
}

TEST(NxpIspEncodeTest, UULines) {
  const u8 cat[] = {'C', 'a', 't'};
  EXPECT_EQ(NXPSerialLoader::EncodeLine(cat, 3), "#0V%T");
  const u8 zeros[4] = {0, 0, 0, 0};
  EXPECT_EQ(NXPSerialLoader::EncodeLine(zeros, 4), "$````````");  // 0 is a grave accent
  std::vector<u8> ramp(45);
  for (u8 i = 0; i < 45; ++i) ramp[i] = i;
  EXPECT_EQ(NXPSerialLoader::EncodeLine(ramp.data(), 45),
            "M``$\"`P0%!@<(\"0H+#`T.#Q`1$A,4%187&!D:&QP='A\\@(2(C)\"4F)R@I*BLL");
  EXPECT_EQ(NXPSerialLoader::ispChecksum(ramp.data(), 45), 990u);
}

// ---- against the simulated ROM

class NxpIspSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start());
    NXPSerialLoader::Timings fast;
    fast.echoMs = 300;
    fast.replyMs = 1000;
    fast.wordMs = 300;
    fast.checksumMs = 500;
    fast.responseMs = 300;
    loader_.setTimings(fast);
    ASSERT_EQ(loader_.Open(sim_.path().c_str(), 115200), tErrNone);
  }

  // Synchronises and switches echo off, as a flash write does.
  void SyncEchoOff() {
    ASSERT_EQ(loader_.ispSync(), tErrNone);
    ASSERT_EQ(loader_.SetEcho(0), tErrNone);
    ASSERT_FALSE(sim_.echo());
  }

  static std::vector<u8> Image(size_t size, u32 seed) {
    std::vector<u8> image(size);
    std::mt19937 random(seed);
    for (u8& b : image) b = static_cast<u8>(random());
    return image;
  }

  // The flash write of a whole image: unlock, prepare and erase the sectors,
  // then per 4 KiB chunk: write to RAM, prepare its sector, copy.
  tErr FlashImage(const std::vector<u8>& image) {
    constexpr u32 kRam = 0x10001000;
    const u32 last = NXPSerialLoader::SectorOf(static_cast<u32>(image.size()) - 1);
    if (tErr e = loader_.Unlock()) return e;
    if (tErr e = loader_.Prepare(0, last)) return e;
    if (tErr e = loader_.Erase(0, last)) return e;
    for (u32 at = 0; at < image.size(); at += 4096) {
      if (tErr e = loader_.Write(kRam, 4096, image.data() + at)) return e;
      const u32 sector = NXPSerialLoader::SectorOf(at);
      if (tErr e = loader_.Prepare(sector, sector)) return e;
      if (tErr e = loader_.Copy(at, kRam, 4096)) return e;
    }
    return tErrNone;
  }

  IspSim sim_;
  NXPSerialLoader loader_;
};

TEST_F(NxpIspSimTest, SyncReachesCommandMode) {
  EXPECT_EQ(loader_.ispSync(), tErrNone);
  EXPECT_TRUE(sim_.synchronized());
  EXPECT_EQ(loader_.baud(), 115200u);
  const std::string wire = sim_.received();
  EXPECT_EQ(wire, "?Synchronized\r\n14746\r\n");
}

TEST_F(NxpIspSimTest, FlashWriteOf64KiBImageLandsInFlash) {
  SyncEchoOff();
  sim_.setFlash(0x10000, std::vector<u8>(16, 0x5A));  // beyond the image: left alone
  const std::vector<u8> image = Image(64 * 1024, 1);
  ASSERT_EQ(FlashImage(image), tErrNone);
  const std::vector<u8> flash = sim_.flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_EQ(flash[0x10000], 0x5A);
  EXPECT_EQ(sim_.eraseCount(), 1);
}

TEST_F(NxpIspSimTest, FlashWriteWithEchoOnLandsInFlash) {
  ASSERT_EQ(loader_.ispSync(), tErrNone);
  ASSERT_TRUE(sim_.echo());
  const std::vector<u8> image = Image(8 * 1024, 2);
  ASSERT_EQ(FlashImage(image), tErrNone);
  const std::vector<u8> flash = sim_.flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

TEST_F(NxpIspSimTest, PrepareAllSectorsWithEchoReadsTheCodeAfterTheEcho) {
  ASSERT_EQ(loader_.ispSync(), tErrNone);
  ASSERT_EQ(loader_.echo(), 1);
  EXPECT_EQ(loader_.Prepare(0, 29), tErrNone);
  // The next command still pairs with its own reply.
  EXPECT_EQ(loader_.Prepare(0, 29), tErrNone);
  EXPECT_EQ(loader_.Prepare(0, 30), tErrParam);  // INVALID_SECTOR
}

TEST_F(NxpIspSimTest, PartUidReadsFourWords) {
  SyncEchoOff();
  ASSERT_EQ(loader_.ReadPartUID(), tErrNone);
  const u32 expected[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(loader_.partUid()[i], expected[i]) << i;
}

TEST_F(NxpIspSimTest, PartUidWithEchoOn) {
  ASSERT_EQ(loader_.ispSync(), tErrNone);
  ASSERT_EQ(loader_.ReadPartUID(), tErrNone);
  EXPECT_EQ(loader_.partUid()[3], 0xDDEEFF00u);
}

TEST_F(NxpIspSimTest, PartUidRefusedIsAnError) {
  SyncEchoOff();
  sim_.failCommand('N', 19);
  EXPECT_EQ(loader_.ReadPartUID(), tErrIO);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(loader_.partUid()[i], 0u);
}

// The identification needs return code 0 and four numeric lines; anything
// else is an error and leaves partUid as it was.
TEST_F(NxpIspSimTest, PartUidReplyTable) {
  SyncEchoOff();
  struct Case {
    const char* reply;
    tErr result;
  };
  const Case cases[] = {
      {"0\r\n1\r\n2\r\n3\r\n4\r\n", tErrNone},
      {"0\r\n0x10\r\n2\r\n3\r\n4\r\n", tErrNone},
      {"0\r\n1\r\n2\r\n", tErrIO},                     // two words missing
      {"0\r\n1\r\nx\r\n3\r\n4\r\n", tErrIO},             // not a number
      {"0\r\n1\r\n\r\n3\r\n4\r\n", tErrIO},              // an empty line
      {"0\r\n1\r\n4294967296\r\n3\r\n4\r\n", tErrIO},    // beyond 32 bits
      {"10\r\n", tErrIO},                                  // return code 10, not 0
  };
  const u32 firstWords[] = {1, 16};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const u32 before = loader_.partUid()[0];
    sim_.replyCommand('N', c.reply);
    EXPECT_EQ(loader_.ReadPartUID(), c.result) << c.reply;
    EXPECT_EQ(loader_.partUid()[0], i < 2 ? firstWords[i] : before) << c.reply;
    // The next command pairs with its own reply (what a short reply left
    // unread has been waited out).
    sim_.clearFaults();
    EXPECT_EQ(loader_.Unlock(), tErrNone) << c.reply;
  }
}

// A reply longer than the buffer is cut at max - 1 bytes and terminated.
TEST_F(NxpIspSimTest, GetLineStaysInsideItsBuffer) {
  sim_.setBabble(true);
  char buf[8];
  memset(buf, 'x', sizeof buf);
  u32 n = 99;
  loader_.GetLine(buf, sizeof buf, &n, 300);
  EXPECT_EQ(n, sizeof buf - 1);
  EXPECT_EQ(buf[n], 0);
}

TEST_F(NxpIspSimTest, PartUidFromASilentChipIsAnError) {
  SyncEchoOff();
  sim_.setSilent(true);
  EXPECT_EQ(loader_.ReadPartUID(), tErrIO);
}

// What Write puts on the wire for a given count (data byte i is i mod 256):
// the length character of each UU line and each checksum line, in order.
struct WriteCase {
  u32 count;
  tErr result;
  std::string lengthChars;
  std::vector<u32> checksums;
};

TEST_F(NxpIspSimTest, WriteLinesAndChecksumsOnTheWire) {
  SyncEchoOff();
  const std::string twenty(20, 'M');
  const WriteCase cases[] = {
      {48, tErrNone, "M#", {1128}},                   // 45 + 3 bytes, one checksum
      {46, tErrParam, "", {}},                        // not a multiple of 4: nothing sent
      {900, tErrNone, twenty, {106566}},              // 20 full lines, one checksum
      {904, tErrNone, twenty + "$", {106566, 534}},   // a 21st line of 4 bytes, two checksums
  };
  for (const WriteCase& c : cases) {
    sim_.clearReceived();
    std::vector<u8> data(c.count);
    for (u32 i = 0; i < c.count; ++i) data[i] = static_cast<u8>(i);
    EXPECT_EQ(loader_.Write(0x10001000, c.count, data.data()), c.result) << c.count;
    const std::string wire = sim_.received();
    if (c.result != tErrNone) {
      EXPECT_EQ(wire, "") << c.count;
      continue;
    }
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < wire.size()) {
      const size_t end = wire.find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      lines.push_back(wire.substr(at, end - at));
      at = end + 2;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "W 268439552 " + std::to_string(c.count));
    std::string lengthChars;
    std::vector<u32> checksums;
    for (size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].find_first_not_of("0123456789") == std::string::npos) {
        checksums.push_back(static_cast<u32>(std::stoul(lines[i])));
      } else {
        lengthChars += lines[i][0];
      }
    }
    EXPECT_EQ(lengthChars, c.lengthChars) << c.count;
    EXPECT_EQ(checksums, c.checksums) << c.count;
    const std::vector<u8> ram = sim_.ram();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), ram.begin() + 0x1000)) << c.count;
  }
}

TEST_F(NxpIspSimTest, WriteOf48BytesByteForByte) {
  SyncEchoOff();
  sim_.clearReceived();
  std::vector<u8> data(48);
  for (u8 i = 0; i < 48; ++i) data[i] = i;
  ASSERT_EQ(loader_.Write(0x10001000, 48, data.data()), tErrNone);
  EXPECT_EQ(sim_.received(),
            "W 268439552 48\r\n"
            "M``$\"`P0%!@<(\"0H+#`T.#Q`1$A,4%187&!D:&QP='A\\@(2(C)\"4F)R@I*BLL\r\n"
            "#+2XO\r\n"
            "1128\r\n");
}

TEST_F(NxpIspSimTest, TwoResendsAreRetransmitted) {
  SyncEchoOff();
  sim_.setResends(2);
  const std::vector<u8> data = Image(900, 3);
  ASSERT_EQ(loader_.Write(0x10001000, 900, data.data()), tErrNone);
  EXPECT_EQ(sim_.checksumCount(), 3);
  const std::vector<u8> ram = sim_.ram();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), ram.begin() + 0x1000));
}

TEST_F(NxpIspSimTest, ThirdResendEndsWriteWithTimeout) {
  SyncEchoOff();
  sim_.setResends(3);
  const std::vector<u8> data = Image(900, 4);
  EXPECT_EQ(loader_.Write(0x10001000, 900, data.data()), tErrTimeout);
  EXPECT_EQ(sim_.checksumCount(), 3);  // the first sending and two retransmissions
}

TEST_F(NxpIspSimTest, SilentChipRefusesWrite) {
  SyncEchoOff();
  const std::vector<u8> data = Image(900, 5);
  sim_.setSilent(true);
  EXPECT_EQ(loader_.Write(0x10001000, 900, data.data()), tErrParam);
}

TEST_F(NxpIspSimTest, OtherChecksumRepliesEndWriteWithIOError) {
  SyncEchoOff();
  const std::vector<u8> data = Image(904, 8);
  int checksums = 0;
  for (const char* reply : {"", "BAD\r\n", "OK", "0\r\n"}) {
    sim_.setChecksumReply(std::string(reply));
    EXPECT_EQ(loader_.Write(0x10001000, 904, data.data()), tErrIO) << reply;
    EXPECT_EQ(sim_.checksumCount(), ++checksums) << reply;  // no second block was sent
  }
}

TEST_F(NxpIspSimTest, SilentChipFailsSync) {
  sim_.setSilent(true);
  EXPECT_EQ(loader_.ispSync(), tErrNotReady);
}

TEST_F(NxpIspSimTest, BabblingChipFailsSyncAndCommands) {
  sim_.setBabble(true);
  EXPECT_EQ(loader_.ispSync(), tErrIO);
  EXPECT_EQ(loader_.Unlock(), tErrParam);
}

struct FaultCase {
  char letter;
  int code;
  bool erased;  // whether the erase was reached
};

// A refused step ends the flash write there: nothing is erased that the
// sequence did not reach, and flash keeps its old contents.
TEST_F(NxpIspSimTest, RefusedStepLeavesFlashAlone) {
  SyncEchoOff();
  const std::vector<u8> old = Image(64 * 1024, 6);
  const FaultCase cases[] = {{'U', 16, false}, {'P', 19, false}, {'E', 9, false}, {'W', 14, true},
                             {'C', 9, true}};
  for (const FaultCase& c : cases) {
    sim_.clearFaults();
    sim_.setFlash(0, old);
    const int erasesBefore = sim_.eraseCount();
    sim_.failCommand(c.letter, c.code);
    const tErr err = FlashImage(Image(64 * 1024, 7));
    EXPECT_EQ(err, tErrParam) << c.letter;
    EXPECT_EQ(sim_.eraseCount() - erasesBefore, c.erased ? 1 : 0) << c.letter;
    const std::vector<u8> flash = sim_.flash();
    if (!c.erased) {
      EXPECT_TRUE(std::equal(old.begin(), old.end(), flash.begin())) << c.letter;
    }
  }
}

TEST_F(NxpIspSimTest, SlowEraseIsWaitedFor) {
  SyncEchoOff();
  sim_.setEraseDelayMs(400);  // longer than a hundred 1 ms tries
  ASSERT_EQ(loader_.Unlock(), tErrNone);
  ASSERT_EQ(loader_.Prepare(0, 29), tErrNone);
  EXPECT_EQ(loader_.Erase(0, 29), tErrNone);
  EXPECT_EQ(sim_.eraseCount(), 1);
  // And the next command pairs with its own reply.
  EXPECT_EQ(loader_.Prepare(0, 0), tErrNone);
}

TEST_F(NxpIspSimTest, CopyWithBadArgumentsSendsNothing) {
  SyncEchoOff();
  sim_.clearReceived();
  EXPECT_EQ(loader_.Copy(0x1080, 0x10001000, 256), tErrParam);
  EXPECT_EQ(loader_.Copy(0x1000, 0x10001000, 2048), tErrParam);
  EXPECT_EQ(loader_.Prepare(3, 2), tErrParam);
  EXPECT_EQ(loader_.Erase(3, 2), tErrParam);
  EXPECT_EQ(sim_.received(), "");
}

TEST_F(NxpIspSimTest, GoToAddressStartsInThumbMode) {
  SyncEchoOff();
  ASSERT_EQ(loader_.Unlock(), tErrNone);
  sim_.clearReceived();
  EXPECT_EQ(loader_.GoToAddress(0), tErrNone);
  // No reply is read: wait (bounded) until the ROM has taken the line.
  for (int i = 0; i < 200 && !sim_.goAddress(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sim_.goAddress(), std::optional<u32>(0));
  EXPECT_EQ(sim_.received(), "G 0 T\r\n");
}

// Without echo the data lines of a block are queued at once and reach the ROM
// at the line's pace: the wait for the checksum reply must cover that, here
// 20 lines and a checksum (about 1270 characters, 330 ms at 38400 baud) with a
// reply allowance of only 200 ms beyond it.
TEST(NxpIspPacedTest, ChecksumReplyIsWaitedForBeyondTheLineTime) {
  gvsim::lpc::IspSimConfig config;
  config.baud = 38400;
  IspSim sim(config);
  ASSERT_TRUE(sim.start());
  NXPSerialLoader loader;
  NXPSerialLoader::Timings timings;
  timings.checksumMs = 200;
  loader.setTimings(timings);
  ASSERT_EQ(loader.Open(sim.path().c_str(), 38400), tErrNone);
  ASSERT_EQ(loader.ispSync(), tErrNone);
  ASSERT_EQ(loader.SetEcho(0), tErrNone);
  std::vector<u8> data(900);
  for (u32 i = 0; i < 900; ++i) data[i] = static_cast<u8>(i * 7);
  ASSERT_EQ(loader.Write(0x10001000, 900, data.data()), tErrNone);
  EXPECT_EQ(sim.checksumCount(), 1);
  const std::vector<u8> ram = sim.ram();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), ram.begin() + 0x1000));
}

TEST(NxpIspOpenTest, NonTerminalPathIsRefused) {
  NXPSerialLoader loader;
  EXPECT_NE(loader.Open("/dev/null", 115200), tErrNone);
  EXPECT_FALSE(loader.isOpen());
  EXPECT_NE(loader.Open("/nonexistent/tty", 115200), tErrNone);
  // Commands on a closed loader fail without a crash.
  EXPECT_NE(loader.ispSync(), tErrNone);
  EXPECT_EQ(loader.Close(), tErrNone);
}

}  // namespace
