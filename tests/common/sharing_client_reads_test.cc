// Callers that read a client link's connection themselves: the read gate and
// the wakes of the client stream, and waiting callers of a client link that
// read their answers from the server on their own threads.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/client_stream.h"
#include "common/link_engine.h"
#include "common/stream_internal.h"
#include "common/zmq_support.h"
#include "gridvault/tLink.h"
#include "gridvault/tLinkSpec.h"
#include "gridvault/tStreamTransports.h"
#include "tests/common/client_stream_rig.h"
#include "tests/sim/device_sim.h"
#include "tests/sim/device_sim_sharing.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/wait_until.h"

namespace {

using Bytes = std::vector<u8>;
using Clock = std::chrono::steady_clock;
using gvsim::WaitUntil;

// A wait that a wake ends returns long before this; one that missed its
// wake runs out its whole time.
constexpr u32 kLongWaitMs = 20000;
constexpr auto kWokenWithin = std::chrono::milliseconds(kLongWaitMs / 2);

// The client stream against a bare ROUTER that names the device at once.
class SharingClientStreamGate : public gvtest::ClientStreamRig {
 protected:
  void SetUp() override {
    StartRig(10000);
    if (HasFatalFailure()) return;
    // The client's first message asks which device the server serves.
    ASSERT_EQ(Receive(), Bytes{});
    // The stream can be read by callers (asked before anything came, so the
    // look leaves no wake behind).
    ASSERT_EQ(gvStream_Control(stream_, gvStreamGateReads, 1), tErrNone);
    SendName(gv::DeviceName(SHARED_TCPIP, 0x5EED));
    if (HasFatalFailure()) return;
    // The name is taken before the tests begin.
    ASSERT_EQ(gvStream_Control(stream_, gvStreamSetReadWait, 0), tErrNone);
    ASSERT_TRUE(WaitUntil(
        [&] {
          u8 byte = 0;
          return tStream_Read(stream_, &byte, 1) == tErrNotReady &&
                 gv::ClientStreamDevice(stream_) != 0;
        },
        Bound()));
  }
  static std::chrono::milliseconds Bound() { return std::chrono::milliseconds(30000); }
};

TEST_F(SharingClientStreamGate, AWakeEndsTheNextWaitOfTheReaderThreadAndOfTheCallerThatReads) {
  // One wake while a caller reads (the gate closed) ends both the reader
  // thread's wait and the caller's read, whichever of them waits first: each
  // has its own, so neither takes the other's.
  struct Order {
    const char* name;
    bool readerFirst;
  };
  for (const Order order : {Order{"reader thread first", true}, Order{"caller first", false}}) {
    SCOPED_TRACE(order.name);
    ASSERT_EQ(gvStream_Control(stream_, gvStreamGateReads, 0), tErrNone);
    ASSERT_EQ(gvStream_Control(stream_, gvStreamWakeRead, 0), tErrNone);
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = Clock::now();
      if ((turn == 0) == order.readerFirst) {
        EXPECT_EQ(gvStream_Control(stream_, gvStreamAwaitReadable, kLongWaitMs), tErrNotReady);
      } else {
        ASSERT_EQ(gvStream_Control(stream_, gvStreamSetReadWait, kLongWaitMs), tErrNone);
        u8 byte = 0;
        EXPECT_EQ(tStream_Read(stream_, &byte, 1), tErrNotReady);
      }
      EXPECT_LT(Clock::now() - start, kWokenWithin) << "turn " << turn;
    }
    ASSERT_EQ(gvStream_Control(stream_, gvStreamGateReads, 1), tErrNone);
  }
}

TEST_F(SharingClientStreamGate, FramesACallerLeftWaitingWakeTheReaderThreadWhenReadingIsGivenBack) {
  // A caller reads (the gate closed) while the reader thread waits. The
  // caller takes one frame and stops there, so the socket gives no notice of
  // the next frame that comes: giving reading back wakes the reader thread
  // for it all the same.
  ASSERT_EQ(gvStream_Control(stream_, gvStreamGateReads, 0), tErrNone);
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    gvStream_Control(stream_, gvStreamAwaitReadable, gvStreamWaitForever);
    readerDone = true;
  });
  SendToClient({0x02, 0x01, 0x11});
  ASSERT_EQ(gvStream_Control(stream_, gvStreamSetReadWait, 10000), tErrNone);
  u8 first[3] = {};
  ASSERT_EQ(tStream_Read(stream_, first, sizeof first), tErrNone);
  EXPECT_EQ(Bytes(first, first + 3), (Bytes{0x02, 0x01, 0x11}));
  EXPECT_EQ(gvStream_Control(stream_, gvStreamHasBuffered, 0), tErrNotReady);
  SendToClient({0x02, 0x01, 0x22});
  EXPECT_FALSE(readerDone.load());  // frames do not end its wait while the gate is closed
  ASSERT_EQ(gvStream_Control(stream_, gvStreamGateReads, 1), tErrNone);
  const bool woken = WaitUntil([&] { return readerDone.load(); }, Bound());
  if (!woken) gvStream_Control(stream_, gvStreamStopReads, 1);  // ends the wait for the join
  reader.join();
  ASSERT_TRUE(woken);
  // Woken (by its wake or by the gate), the reader thread reads the frame.
  u8 second[3] = {};
  ASSERT_EQ(tStream_Read(stream_, second, sizeof second), tErrNone);
  EXPECT_EQ(Bytes(second, second + 3), (Bytes{0x02, 0x01, 0x22}));
}

// ---- Client links of a server of a simulated device.

constexpr u8 kDevice = 0x02;

// The threads that read the answers of a link (an SDK filter sees each
// frame on the thread that read it).
struct Readers {
  std::mutex mutex;
  std::vector<std::pair<gvsim::device::EchoKey, std::thread::id>> seen;
  static u8 Record(const tPacket* p, void* ref) {
    if (p->length != 5 || p->data[0] != gvsim::device::kEchoCommand) return 0;
    auto* readers = static_cast<Readers*>(ref);
    const gvsim::device::EchoKey tag{p->address, p->data[1],
                                     static_cast<u16>(p->data[2] << 8 | p->data[3])};
    std::lock_guard<std::mutex> lock(readers->mutex);
    readers->seen.emplace_back(tag, std::this_thread::get_id());
    return 0;
  }
};

class SharingCallerReads : public ::testing::Test {
 protected:
  void SetUp() override {
    gv::SetLinkTimeDivisor(1);
    model_ = std::make_unique<gvsim::device::SharingModel>(kDevice, 0x21);
    core_ = std::make_shared<gvsim::device::DeviceCore>(kDevice);
    core_->SetHandler(model_->Handler());
    device_ = std::make_unique<gvsim::device::TcpDevice>(core_);
    tLinkRef deviceLink =
        tLink_CreateTCPIP(0x5EED, gvsim::device::TcpDevice::address(), device_->port());
    ASSERT_NE(deviceLink, 0u);
    u16 port = 0;
    u32 iface = 0;
    server_ = tLink_CreateServer(deviceLink, &port, &iface, 1);
    ASSERT_NE(server_, 0u);
    client_ = tLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
    ASSERT_NE(client_, 0u);
    ASSERT_EQ(gv::LinkAddSdkFilter(client_, Readers::Record, &readers_, &token_), tErrNone);
  }
  void TearDown() override {
    if (client_ != 0) tLink_Destroy(&client_);
    if (server_ != 0) tLink_Destroy(&server_);
    device_.reset();
  }
  // One echo request and its answer, awaited up to `waitMs`.
  bool RoundTrip(u8 client, u16 sequence, u32 waitMs) {
    return gvsim::device::KeyedEchoRoundTrip(client_, {kDevice, client, sequence}, waitMs);
  }

  std::unique_ptr<gvsim::device::SharingModel> model_;
  std::shared_ptr<gvsim::device::DeviceCore> core_;
  std::unique_ptr<gvsim::device::TcpDevice> device_;
  tLinkRef server_ = 0;
  tLinkRef client_ = 0;
  Readers readers_;
  u32 token_ = 0;
};

TEST_F(SharingCallerReads, AWaitingCallerReadsItsAnswerFromTheServerItself) {
  // The reader thread may read an answer that comes before its caller
  // waits; of many round trips, the waiting caller reads nearly all itself.
  constexpr u16 kRounds = 1000;
  for (u16 n = 0; n < kRounds; ++n) ASSERT_TRUE(RoundTrip(1, n, 10000)) << "round trip " << n;
  std::lock_guard<std::mutex> lock(readers_.mutex);
  ASSERT_EQ(readers_.seen.size(), kRounds);  // each answer read once
  u32 byCaller = 0;
  for (const auto& [tag, reader] : readers_.seen) {
    if (reader == std::this_thread::get_id()) ++byCaller;
  }
  EXPECT_GT(byCaller, kRounds / 2u);
  EXPECT_EQ(tLink_GetPacket(client_), nullptr);  // nothing left over
}

TEST_F(SharingCallerReads, CallersOfOneClientLinkEachGetTheirAnswerInTime) {
  // Four threads put and await on one client link: reading passes between
  // them and the reader thread, and each one's put uses the connection while
  // another reads it. No answer waits out its caller's deadline.
  constexpr int kThreads = 4;
  constexpr u16 kRounds = 300;
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (u16 n = 0; n < kRounds; ++n) {
        if (!RoundTrip(static_cast<u8>(t + 1), n, 5000)) {
          ++lost;
          break;  // the first loss tells enough
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(lost.load(), 0);
  std::lock_guard<std::mutex> lock(readers_.mutex);
  EXPECT_EQ(readers_.seen.size(), static_cast<size_t>(kThreads) * kRounds);  // each read once
}

}  // namespace
