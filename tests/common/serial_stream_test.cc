/*
 * Tests the serial stream against a pseudo-terminal pair opened fresh for each test: argument
 * checks, refusal of non-terminals, the raw line settings and exclusive hold an open applies,
 * restoring the earlier settings on close, bounded and immediate reads, records, and peer loss.
 * The stream opens the slave by name while the test keeps its own slave fd, so tcgetattr and
 * TIOCGEXCL on that fd show what the stream did to the shared terminal. Tests that leave stream_
 * open rely on TearDown to destroy it. The close tests use OutputQueueScript, whose scope bounds
 * how long the scripted queue answers apply.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/serial_stream.h"
#include "gridvault/tStream.h"
#include "tests/sim/output_queue_script.h"
#include "tests/sim/stream_probe.h"

namespace {

// A pseudo-terminal: the stream opens the slave by name, the test plays the
// peer on the master and looks at the line settings through its own slave fd.
class SerialStreamTest : public ::testing::Test {
 protected:
  // openpty writes the slave's path into `name`, which the stream later opens. The cooked
  // 4800-baud state sets every flag the stream must clear, at a speed none of the tests' rates
  // use, so a restore that fails is visible.
  void SetUp() override {
    char name[256] = {};
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    name_ = name;
    // A known, cooked starting point that the stream must give back.
    termios t;
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    t.c_lflag |= ICANON | ECHO;
    t.c_iflag |= IXON | ICRNL;
    t.c_cflag &= ~CSIZE;
    t.c_cflag |= CS8;
    cfsetispeed(&t, B4800);
    cfsetospeed(&t, B4800);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
  }
  // The stream goes first, so its close can restore settings while the terminal still exists;
  // master_ is -1 when a test has already closed it.
  void TearDown() override {
    if (stream_) tStream_Destroy(&stream_);
    if (master_ >= 0) close(master_);
    close(slave_);
  }

  termios Settings() const {
    termios t;
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return t;
  }

  // TIOCGEXCL reports exclusive mode for the terminal itself, so the slave fd sees a hold taken
  // through the stream's own descriptor.
  bool Exclusive() const {
    int on = 0;
    EXPECT_EQ(ioctl(slave_, TIOCGEXCL, &on), 0);
    return on != 0;
  }

  // Reads `count` bytes from the master, waiting up to a second for each.
  std::vector<u8> FromMaster(size_t count) {
    // Each read asks for no more than is still missing, so later bytes stay in the master. A
    // timeout or end of file returns a shorter vector rather than failing here.
    std::vector<u8> got;
    while (got.size() < count) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) break;
      u8 buf[512];
      ssize_t n = read(master_, buf, std::min(sizeof buf, count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string name_;
  tStream* stream_ = nullptr;
};

// Fields map to tStream_CreateSerial's arguments in order; parity is always passed as 0.
struct OpenCase {
  const char* name;
  bool null_port;
  u32 baud_index;
  u32 seven;
  u32 two;
  tErr result;
};

// Each bad call must fail with its own code and leave the out-pointer null. A seven or two value
// of 2 is refused as a mode, not a range.
TEST_F(SerialStreamTest, ArgumentsAreChecked) {
  const OpenCase cases[] = {
      {"null port", true, 0, 0, 0, tErrParam},
      {"baud index 8", false, 8, 0, 0, tErrRange},
      {"seven data bits 2", false, 2, 2, 0, tErrMode},
      {"two stop bits 2", false, 2, 0, 2, tErrMode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tStream* s = nullptr;
    EXPECT_EQ(tStream_CreateSerial(c.null_port ? nullptr : name_.c_str(), c.baud_index, 0, c.seven,
                                   c.two, &s),
              c.result);
    EXPECT_EQ(s, nullptr);
  }
  // A null out-pointer is refused even with a good port; Exclusive then shows that no failed call
  // left the port held.
  EXPECT_EQ(tStream_CreateSerial(name_.c_str(), 2, 0, 0, 0, nullptr), tErrParam);
  EXPECT_FALSE(Exclusive());  // nothing stayed open
}

// The file still holding its 4 bytes shows the refused open neither truncated nor wrote to it.
TEST_F(SerialStreamTest, PlainFilesAndMissingPortsAreRefused) {
  char pattern[] = "/tmp/gv_serial_XXXXXX";
  int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "keep", 4), 4);
  close(fd);
  tStream* s = nullptr;
  EXPECT_EQ(tStream_CreateSerial(pattern, 2, 0, 0, 0, &s), tErrIO);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(std::filesystem::file_size(pattern), 4u);
  unlink(pattern);
  EXPECT_EQ(tStream_CreateSerial("/dev/gv-no-such-port", 2, 0, 0, 0, &s), tErrIO);
}

// All 256 byte values test raw mode: with ICRNL a CR would arrive as NL, and with IXON the start
// and stop characters would be consumed. Index 2 gives B9600 and index 6 gives B115200, as the
// table states.
TEST_F(SerialStreamTest, BytesGoBothWaysAtTwoRates) {
  const struct {
    u32 index;
    speed_t speed;
  } rates[] = {{2, B9600}, {6, B115200}};
  std::vector<u8> pattern(256);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<u8>(i);
  for (const auto& rate : rates) {
    SCOPED_TRACE(rate.index);
    ASSERT_EQ(tStream_CreateSerial(name_.c_str(), rate.index, 0, 0, 0, &stream_), tErrNone);
    const termios t = Settings();
    EXPECT_EQ(cfgetospeed(&t), rate.speed);
    EXPECT_EQ(cfgetispeed(&t), rate.speed);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CLOCAL | CREAD), CS8 | CLOCAL | CREAD);
    EXPECT_TRUE(Exclusive());

    // Out through the stream, every byte value unchanged.
    ASSERT_EQ(tStream_Write(stream_, pattern.data(), static_cast<u32>(pattern.size())), tErrNone);
    EXPECT_EQ(FromMaster(pattern.size()), pattern);

    // In through the stream, waiting for each byte.
    ASSERT_EQ(write(master_, pattern.data(), pattern.size()), static_cast<ssize_t>(pattern.size()));
    // Without a timeout, a byte still on its way through the terminal would be answered with
    // tErrNotReady.
    ASSERT_EQ(tStream_SetReadTimeout(stream_, 1000), tErrNone);
    std::vector<u8> got(pattern.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(tStream_Read(stream_, &got[i], 1), tErrNone);
    EXPECT_EQ(got, pattern);
    // Destroy must also lift the exclusive hold, so the next rate can reopen the port.
    EXPECT_EQ(tStream_Destroy(&stream_), tErrNone);
    EXPECT_FALSE(Exclusive());
  }
}

// Monotonic, so clock changes cannot distort the elapsed times measured.
double WallMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Compares the flags, both speeds and every control character.
bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b) && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Index 7 opens at B230400 and a nonzero two sets CSTOPB; after close every compared field must
// equal what was there before the open.
TEST_F(SerialStreamTest, LineSettingsApplyAndAreRestoredOnClose) {
  const termios before = Settings();
  ASSERT_EQ(tStream_CreateSerial(name_.c_str(), 7, 0, 0, 1, &stream_), tErrNone);
  const termios t = Settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B230400));
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8 | CSTOPB));
  EXPECT_FALSE(SameSettings(before, t));
  EXPECT_EQ(tStream_Destroy(&stream_), tErrNone);
  EXPECT_TRUE(SameSettings(before, Settings()));
  EXPECT_FALSE(Exclusive());
}

// A pseudo-terminal forces 8 data bits and clears the parity enable bit
// whatever it is asked, while tcsetattr reports success: the open must see
// that in the settings read back, fail, and leave the port as it found it.
TEST_F(SerialStreamTest, SettingsTheDriverDidNotTakeFailTheOpen) {
  // All cases use index 6, which the terminal accepts, so only parity and data bits can make the
  // open fail.
  const struct {
    const char* name;
    u8 parity;
    u32 seven;
  } cases[] = {{"odd parity", 1, 0}, {"seven data bits", 0, 1}, {"both", 1, 1}};
  const termios before = Settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tStream* s = nullptr;
    EXPECT_EQ(tStream_CreateSerial(name_.c_str(), 6, c.parity, c.seven, 0, &s), tErrIO);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(SameSettings(before, Settings()));
    EXPECT_FALSE(Exclusive());
  }
  // Nothing stayed held: a setting the port takes opens it.
  ASSERT_EQ(tStream_CreateSerial(name_.c_str(), 6, 0, 0, 0, &stream_), tErrNone);
}

// TIOCEXCL does not stop root: a second open of a port that a stream holds
// must fail on the lock, before it touches the port, so the first stream
// keeps its hold and its speed and can go on.
TEST_F(SerialStreamTest, SecondOpenOfAnOpenPortFailsAndTheFirstKeepsItsHold) {
  // The second open asks for index 2 (9600); the speed staying at B115200 proves it failed before
  // applying any setting. The destroy only runs if the open wrongly succeeded.
  ASSERT_EQ(tStream_CreateSerial(name_.c_str(), 6, 0, 0, 0, &stream_), tErrNone);
  const struct {
    const char* name;
    tErr (*open)(const char*, u32, u8, u32, u32, tStream**);
  } openers[] = {{"plain", tStream_CreateSerial}, {"packetized", tStream_CreateSerial_Packetized}};
  for (const auto& opener : openers) {
    SCOPED_TRACE(opener.name);
    tStream* second = nullptr;
    EXPECT_EQ(opener.open(name_.c_str(), 2, 0, 0, 0, &second), tErrIO);
    EXPECT_EQ(second, nullptr);
    if (second) tStream_Destroy(&second);
    const termios t = Settings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_TRUE(Exclusive());
  }
  // The first stream still writes after both refusals.
  ASSERT_EQ(tStream_Write(stream_, reinterpret_cast<const u8*>("ok"), 2), tErrNone);
  EXPECT_EQ(FromMaster(2), (std::vector<u8>{'o', 'k'}));
  // Once the first is gone the port can be opened again.
  ASSERT_EQ(tStream_Destroy(&stream_), tErrNone);
  EXPECT_FALSE(Exclusive());
  ASSERT_EQ(tStream_CreateSerial(name_.c_str(), 2, 0, 0, 0, &stream_), tErrNone);
}

// An exclusive hold that was there before the stream opened is not the
// stream's to lift.
TEST_F(SerialStreamTest, CloseLeavesAnExclusiveHoldItDidNotTake) {
  // On Linux a port in exclusive mode refuses other opens with EBUSY unless the caller is root, so
  // without root the stream could not open here at all.
  if (geteuid() != 0) GTEST_SKIP() << "only root opens a port held with TIOCEXCL";
  ASSERT_EQ(ioctl(slave_, TIOCEXCL), 0);
  ASSERT_EQ(tStream_CreateSerial(name_.c_str(), 6, 0, 0, 0, &stream_), tErrNone);
  EXPECT_EQ(tStream_Destroy(&stream_), tErrNone);
  EXPECT_TRUE(Exclusive());
  // The test removes the hold it set itself.
  ASSERT_EQ(ioctl(slave_, TIOCNXCL), 0);
}

using gvsim::OutputQueueScript;

TEST_F(SerialStreamTest, CloseWaitsForQueuedOutputBeforeRestoring) {
  const termios before = Settings();
  ASSERT_EQ(tStream_CreateSerial(name_.c_str(), 6, 0, 0, 0, &stream_), tErrNone);
  {
    // Scripted queue counts fall to 0 over four answers; at least four recorded speeds, all
    // B115200, show close kept asking and changed no setting until the queue was empty.
    OutputQueueScript queue({256, 128, 64, 0});
    EXPECT_EQ(tStream_Destroy(&stream_), tErrNone);
    // Asked until it was empty, and the port kept its own speed meanwhile.
    ASSERT_GE(OutputQueueScript::speeds().size(), 4u);
    for (speed_t s : OutputQueueScript::speeds()) EXPECT_EQ(s, static_cast<speed_t>(B115200));
  }
  EXPECT_TRUE(SameSettings(before, Settings()));
}

TEST_F(SerialStreamTest, CloseOfAStalledLineEndsWithinItsBound) {
  const termios before = Settings();
  ASSERT_EQ(tStream_CreateSerial(name_.c_str(), 6, 0, 0, 0, &stream_), tErrNone);
  {
    // One count that never falls; close must still return within 5 s, having polled at least twice
    // before it gave up.
    OutputQueueScript queue({256});  // a line that never drains
    const double start = WallMs();
    EXPECT_EQ(tStream_Destroy(&stream_), tErrNone);
    EXPECT_LT(WallMs() - start, 5000.0);
    EXPECT_GE(OutputQueueScript::speeds().size(), 2u);  // it did wait
  }
  EXPECT_TRUE(SameSettings(before, Settings()));
  EXPECT_FALSE(Exclusive());
}

// With no read timeout set, the read returns at once and leaves b untouched. Polling the slave
// first makes sure "xy" has reached the terminal before the stream reads.
TEST_F(SerialStreamTest, ImmediateReadAnswersNotReadyThenDelivers) {
  ASSERT_EQ(tStream_CreateSerial(name_.c_str(), 6, 0, 0, 0, &stream_), tErrNone);
  u8 b = '#';
  EXPECT_EQ(tStream_Read(stream_, &b, 1), tErrNotReady);
  EXPECT_EQ(b, '#');
  ASSERT_EQ(write(master_, "xy", 2), 2);
  pollfd p{slave_, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);  // the bytes reached the port
  u8 two[2];
  ASSERT_EQ(tStream_Read(stream_, two, 2), tErrNone);
  EXPECT_EQ(two[0], 'x');
  EXPECT_EQ(two[1], 'y');
  EXPECT_EQ(tStream_Read(stream_, &b, 1), tErrNotReady);
}

// With only 3 of 4 bytes there, the read answers not-ready and writes nothing into the buffer, yet
// keeps the bytes: the later read returns all four in order.
TEST_F(SerialStreamTest, ShortReadIsHandedBackUntilTheRestArrives) {
  ASSERT_EQ(tStream_CreateSerial(name_.c_str(), 6, 0, 0, 0, &stream_), tErrNone);
  ASSERT_EQ(write(master_, "abc", 3), 3);
  pollfd p{slave_, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  u8 four[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(tStream_Read(stream_, four, 4), tErrNotReady);
  EXPECT_EQ(std::string(four, four + 4), "####");
  ASSERT_EQ(write(master_, "d", 1), 1);
  ASSERT_EQ(tStream_SetReadTimeout(stream_, 1000), tErrNone);
  ASSERT_EQ(tStream_Read(stream_, four, 4), tErrNone);
  EXPECT_EQ(std::string(four, four + 4), "abcd");
}

// length starts at 99 so the test can see a not-ready answer reset it to 0.
TEST_F(SerialStreamTest, RecordArrivingInPiecesIsReadWhole) {
  ASSERT_EQ(tStream_CreateSerial(name_.c_str(), 6, 0, 0, 0, &stream_), tErrNone);
  const u8 crlf[] = {'\r', '\n'};
  u8 buf[16];
  u32 length = 99;
  ASSERT_EQ(write(master_, "OK\r", 3), 3);
  pollfd p{slave_, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  // "OK\r" holds only part of the two-byte terminator, so no record is complete yet.
  EXPECT_EQ(tStream_ReadRecord(stream_, buf, &length, sizeof buf, crlf, 2), tErrNotReady);
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(write(master_, "\nnext\r\n", 7), 7);
  ASSERT_EQ(tStream_SetReadTimeout(stream_, 1000), tErrNone);
  // Records come back without their terminator, one per call, from bytes that arrived split across
  // writes.
  ASSERT_EQ(tStream_ReadRecord(stream_, buf, &length, sizeof buf, crlf, 2), tErrNone);
  EXPECT_EQ(std::string(buf, buf + length), "OK");
  ASSERT_EQ(tStream_ReadRecord(stream_, buf, &length, sizeof buf, crlf, 2), tErrNone);
  EXPECT_EQ(std::string(buf, buf + length), "next");
  // Out the other way: a C-string record reaches the peer with its terminator.
  ASSERT_EQ(tStream_WriteCStringRecord(stream_, "?", "\r\n"), tErrNone);
  // The peer receives the string, then "\r\n", then a zero byte.
  EXPECT_EQ(FromMaster(4), (std::vector<u8>{'?', '\r', '\n', 0}));
}

// CPU time of the calling thread only, in milliseconds.
double ThreadCpuMs() { return gvsim::threadCpuMicroseconds() / 1e3; }

// A 500 ms read with no data must last about that long (450 ms leaves room for timer slack) yet
// use under 10 ms of CPU; a busy loop would use nearly all of it. The measured figure is recorded
// as a test property.
TEST_F(SerialStreamTest, IdleBoundedReadSleepsInsteadOfSpinning) {
  ASSERT_EQ(tStream_CreateSerial(name_.c_str(), 6, 0, 0, 0, &stream_), tErrNone);
  ASSERT_EQ(tStream_SetReadTimeout(stream_, 500), tErrNone);
  const double cpu0 = ThreadCpuMs(), wall0 = WallMs();
  u8 b;
  EXPECT_EQ(tStream_Read(stream_, &b, 1), tErrNotReady);
  const double cpu = ThreadCpuMs() - cpu0, wall = WallMs() - wall0;
  EXPECT_GE(wall, 450.0) << "the read did not wait";
  EXPECT_LT(cpu, 10.0) << "an idle wait used CPU";
  RecordProperty("idle_wait_cpu_us", static_cast<int>(cpu * 1000));
}

TEST_F(SerialStreamTest, PeerGoneIsAnIOErrorNotNotReady) {
  // Run once with an immediate read and once with a 200 ms wait; the second pass opens a new
  // terminal because the first closed its master.
  for (u32 wait : {0u, 200u}) {
    SCOPED_TRACE(wait);
    if (master_ < 0) {
      char name[256] = {};
      close(slave_);
      ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
      name_ = name;
    }
    ASSERT_EQ(tStream_CreateSerial(name_.c_str(), 2, 0, 0, 0, &stream_), tErrNone);
    ASSERT_EQ(tStream_SetReadTimeout(stream_, wait), tErrNone);
    // Once the master is closed the slave has no peer, so both read and write must report tErrIO
    // rather than looking idle.
    close(master_);
    master_ = -1;
    u8 b;
    EXPECT_EQ(tStream_Read(stream_, &b, 1), tErrIO);
    EXPECT_EQ(tStream_Write(stream_, &b, 1), tErrIO);
    tStream_Destroy(&stream_);
  }
}

// The internal procedures must answer tErrIO for a context gvSerial_Open did not make, and for
// null, instead of using it.
TEST_F(SerialStreamTest, InternalProceduresRefuseForeignContexts) {
  alignas(16) unsigned char junk[64] = {};
  u8 b = 0;
  EXPECT_EQ(gvSerial_Get(&b, junk), tErrIO);
  EXPECT_EQ(gvSerial_Put(&b, junk), tErrIO);
  EXPECT_EQ(gvSerial_Write(&b, 1, nullptr), tErrIO);
  EXPECT_EQ(gvSerial_SetReadWait(10, junk), tErrIO);
  EXPECT_EQ(gvSerial_Delete(junk), tErrIO);
  void* ref = nullptr;
  // A context from gvSerial_Open works with the same procedures directly, and a null out-pointer
  // is refused with tErrParam.
  ASSERT_EQ(gvSerial_Open(name_.c_str(), 3, 0, 0, 0, &ref), tErrNone);
  ASSERT_EQ(gvSerial_Put(reinterpret_cast<const u8*>("k"), ref), tErrNone);
  EXPECT_EQ(FromMaster(1), std::vector<u8>{'k'});
  EXPECT_EQ(gvSerial_Delete(ref), tErrNone);
  EXPECT_EQ(gvSerial_Open(name_.c_str(), 3, 0, 0, 0, nullptr), tErrParam);
}

}  // namespace
