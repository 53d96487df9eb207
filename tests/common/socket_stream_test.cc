// The TCP stream against the device simulator on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "gridvault/tStream.h"
#include "gridvault/tStreamTransports.h"
#include "tests/sim/device_sim.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/join_on_exit.h"
#include "tests/sim/stream_probe.h"
#include "tests/sim/wait_until.h"

namespace {

using Bytes = std::vector<u8>;
using gvsim::device::DeviceCore;
using gvsim::device::TcpDevice;

class SocketStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_shared<DeviceCore>(0x02);
    device_ = std::make_unique<TcpDevice>(core_);
    ASSERT_EQ(tErrNone, tStream_CreateSocket(TcpDevice::address(), device_->port(), &stream_));
    ASSERT_TRUE(core_->WaitFor([&] { return device_->connected(); }, 5000));
  }
  void TearDown() override {
    if (stream_ != nullptr) {
      EXPECT_EQ(tErrNone, tStream_Destroy(&stream_));
    }
  }

  // Reads `count` bytes one per read as a link does; stops at the first
  // answer other than tErrNone / tErrNotReady, or after a generous bound.
  Bytes ReadBytes(size_t count, tErr* last = nullptr) {
    tStream_SetReadTimeout(stream_, 100);
    return gvsim::readBytesOneByOne(stream_, count, last);
  }

  std::shared_ptr<DeviceCore> core_;
  std::unique_ptr<TcpDevice> device_;
  tStream* stream_ = nullptr;
};

TEST_F(SocketStreamTest, FramesTravelBare) {
  const Bytes frames = {0xAD, 0x00, 0x02, 0x02, 0x17, 0x05};
  ASSERT_EQ(tErrNone, tStream_Write(stream_, frames.data(), frames.size()));
  // The sync frame is answered with an empty packet, the other echoed.
  EXPECT_EQ((Bytes{0x02, 0x00, 0x02, 0x02, 0x17, 0x05}), ReadBytes(6));
  EXPECT_EQ(1u, core_->sync_frames());
  EXPECT_EQ(std::vector<Bytes>{(Bytes{0x02, 0x02, 0x17, 0x05})}, core_->received());
}

TEST_F(SocketStreamTest, SplitFramesArriveWhole) {
  device_->SetSplitFrames(true);
  core_->Send({0x02, 0x03, 0x01, 0x02, 0x03});
  EXPECT_EQ((Bytes{0x02, 0x03, 0x01, 0x02, 0x03}), ReadBytes(5));
}

TEST_F(SocketStreamTest, IdleReadAnswersAtOnceByDefault) {
  u8 byte = 0xEE;
  EXPECT_EQ(tErrNotReady, tStream_Read(stream_, &byte, 1));
  EXPECT_EQ(0xEE, byte);
}

TEST_F(SocketStreamTest, IdleBoundedReadUsesNoMeasurableCpu) {
  ASSERT_EQ(tErrNone, tStream_SetReadTimeout(stream_, 600));
  const long before = gvsim::threadCpuMicroseconds();
  u8 byte = 0;
  EXPECT_EQ(tErrNotReady, tStream_Read(stream_, &byte, 1));
  EXPECT_LT(gvsim::threadCpuMicroseconds() - before, 30000) << "an idle read must sleep, not spin";
}

TEST_F(SocketStreamTest, ZeroByteWriteSucceeds) {
  const u8 byte = 0;
  EXPECT_EQ(tErrNone, tStream_Write(stream_, &byte, 0));
}

TEST_F(SocketStreamTest, PeerCloseIsAnErrorEveryTime) {
  device_->CloseConnection();
  tErr last = tErrNone;
  EXPECT_TRUE(ReadBytes(1, &last).empty());
  EXPECT_EQ(tErrConnection, last);
  // Not reconnected, and never taken for an idle line.
  u8 byte = 0;
  EXPECT_EQ(tErrConnection, tStream_Read(stream_, &byte, 1));
  const Bytes frame = {0x02, 0x00};
  EXPECT_EQ(tErrConnection, tStream_Write(stream_, frame.data(), frame.size()));
  EXPECT_EQ(1u, device_->accepted());
}

TEST_F(SocketStreamTest, PeerResetIsReportedThenReconnectedByNextRead) {
  device_->ResetConnection();
  tErr last = tErrNone;
  EXPECT_TRUE(ReadBytes(1, &last).empty());
  EXPECT_EQ(tErrConnection, last);
  u8 byte = 0;
  EXPECT_EQ(tErrNotReady, tStream_Read(stream_, &byte, 1));  // connects anew
  ASSERT_TRUE(core_->WaitFor([&] { return device_->accepted() == 2; }, 5000));
  const Bytes frame = {0x02, 0x01, 0x42};
  ASSERT_EQ(tErrNone, tStream_Write(stream_, frame.data(), frame.size()));
  EXPECT_EQ(frame, ReadBytes(3));
}

TEST_F(SocketStreamTest, PeerResetIsReconnectedByNextWrite) {
  device_->ResetConnection();
  ASSERT_TRUE(core_->WaitFor([&] { return !device_->connected(); }, 5000));
  const Bytes frame = {0x02, 0x01, 0x43};
  // The first send may still be taken by the dead connection; within two
  // writes one must have found the reset and the next connected anew.
  tErr written = tStream_Write(stream_, frame.data(), frame.size());
  for (int i = 0; i < 3 && device_->accepted() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    written = tStream_Write(stream_, frame.data(), frame.size());
  }
  EXPECT_EQ(tErrNone, written);
  EXPECT_EQ(2u, device_->accepted());
  EXPECT_EQ(frame, ReadBytes(3));
}

TEST_F(SocketStreamTest, StalledPeerGetsWholeFramesOnlyAndAWriteGivesUpBusyWithNothingSent) {
  // Writes of 136 tagged 30-byte frames into a peer that stopped reading.
  // A write that meets its deadline before a byte went gives up (tErrBusy,
  // nothing sent); one that started goes on until the peer reads again. The
  // peer then holds exactly the frames of the writes that succeeded.
  core_->SetHandler([](const Bytes&) { return std::vector<Bytes>{}; });  // no echoes
  device_->SetReadPaused(true);
  std::vector<Bytes> accepted;
  std::atomic<bool> busy{false};
  std::atomic<bool> stop{false};  // no further writes once the peer reads again
  std::atomic<bool> writing{false};
  std::atomic<std::chrono::steady_clock::rep> write_began{0};
  std::thread writer([&] {
    for (u32 write = 0; write < 100000 && !busy.load() && !stop.load(); ++write) {
      Bytes buffer;
      std::vector<Bytes> frames;
      for (u32 i = 0; i < 136; ++i) {
        const u32 tag = write * 136 + i;
        Bytes frame(30, 0x5A);
        frame[0] = 0x02;
        frame[1] = 28;
        frame[2] = static_cast<u8>(tag >> 16);
        frame[3] = static_cast<u8>(tag >> 8);
        frame[4] = static_cast<u8>(tag);
        buffer.insert(buffer.end(), frame.begin(), frame.end());
        frames.push_back(frame);
      }
      write_began = std::chrono::steady_clock::now().time_since_epoch().count();
      writing = true;
      const tErr written = tStream_Write(stream_, buffer.data(), static_cast<u32>(buffer.size()));
      writing = false;
      if (written == tErrBusy) {
        busy = true;
      } else {
        ASSERT_EQ(tErrNone, written);
        accepted.insert(accepted.end(), frames.begin(), frames.end());
      }
    }
  });
  const gvsim::JoinOnExit join_writer(writer, [&] {
    stop = true;
    device_->SetReadPaused(false);
  });
  // Either a write gave up, or one has gone on well past the deadline.
  auto stuck = [&] {
    const auto began = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(write_began.load()));
    return writing.load() && std::chrono::steady_clock::now() - began > std::chrono::seconds(2);
  };
  ASSERT_TRUE(gvsim::WaitUntil([&] { return busy.load() || stuck(); }, std::chrono::seconds(120)));
  stop = true;
  device_->SetReadPaused(false);
  writer.join();
  ASSERT_TRUE(core_->WaitFor([&] { return core_->received().size() >= accepted.size(); }, 30000));
  const std::vector<Bytes> received = core_->received();
  EXPECT_EQ(received.size(), accepted.size());
  EXPECT_TRUE(received == accepted);
  EXPECT_EQ(0u, core_->refused_bytes());
}

TEST_F(SocketStreamTest, ReaderAndWriterSurviveResets) {
  // The inbound and the outbound thread of a link use the stream at once;
  // a reset reconnected by either never pulls the socket from under the other.
  ASSERT_EQ(tErrNone, tStream_SetReadTimeout(stream_, 50));
  std::atomic<bool> stop{false};
  std::atomic<u32> bytes_read{0};
  std::thread reader([&] {
    while (!stop) {
      u8 byte = 0;
      if (tStream_Read(stream_, &byte, 1) == tErrNone) ++bytes_read;
    }
  });
  const gvsim::JoinOnExit join_reader(reader, [&] { stop = true; });
  const Bytes frame = {0x02, 0x02, 0x00, 0x07};
  for (u32 round = 1; round <= 3; ++round) {
    // Writes until an echo came back over this round's connection.
    const u32 had = bytes_read.load();
    ASSERT_TRUE(core_->WaitFor(
        [&] {
          tStream_Write(stream_, frame.data(), frame.size());
          return bytes_read.load() > had && device_->accepted() == round;
        },
        5000))
        << "round " << round << " accepted " << device_->accepted() << " read " << bytes_read.load()
        << " connected " << device_->connected();
    device_->ResetConnection();
  }
  stop = true;
  reader.join();
  EXPECT_GE(device_->accepted(), 3u);
}

// The simulator's link-level behaviour, seen through the socket stream.
TEST_F(SocketStreamTest, SimulatorHeartbeatsAreCheckedForTheirAnswer) {
  core_->SetHeartbeat(30, 1);
  EXPECT_EQ((Bytes{0x02, 0x02, 0x00, 0x01}), ReadBytes(4));
  const Bytes answer = {0x02, 0x02, 0x00, 0x03};
  ASSERT_EQ(tErrNone, tStream_Write(stream_, answer.data(), answer.size()));
  ASSERT_TRUE(core_->WaitFor([&] { return core_->heartbeats().answered == 1; }, 5000));
  core_->SetHeartbeat(0);
  const Bytes wrong = {0x02, 0x02, 0x00, 0x02};  // answers an up heartbeat that never came
  ASSERT_EQ(tErrNone, tStream_Write(stream_, wrong.data(), wrong.size()));
  ASSERT_TRUE(core_->WaitFor([&] { return core_->heartbeats().wrong == 1; }, 5000));
  EXPECT_TRUE(core_->received().empty());
}

TEST_F(SocketStreamTest, SimulatorFaultsSilenceAndLateReply) {
  const Bytes sync = {0xAD, 0x00};
  core_->SetSilent(true);
  ASSERT_EQ(tErrNone, tStream_Write(stream_, sync.data(), sync.size()));
  ASSERT_TRUE(core_->WaitFor([&] { return core_->sync_frames() == 1; }, 5000));
  u8 byte = 0;
  EXPECT_EQ(tErrNotReady, tStream_Read(stream_, &byte, 1));
  core_->SetSilent(false);
  core_->SetReplyDelay(300);
  core_->SetHandler([](const Bytes& frame) {
    return std::vector<Bytes>{gvsim::device::MakeFrame(0x02, {0x55})};
  });
  const Bytes request = {0x02, 0x01, 0x17};
  ASSERT_EQ(tErrNone, tStream_Write(stream_, request.data(), request.size()));
  ASSERT_EQ(tErrNone, tStream_SetReadTimeout(stream_, 50));
  EXPECT_EQ(tErrNotReady, tStream_Read(stream_, &byte, 1));  // not yet
  EXPECT_EQ((Bytes{0x02, 0x01, 0x55}), ReadBytes(3));
}

TEST(SocketStreamCreateTest, NothingListeningGivesResource) {
  u16 port = 0;
  {
    auto core = std::make_shared<DeviceCore>();
    TcpDevice closed(core);
    port = closed.port();
  }
  tStream* stream = reinterpret_cast<tStream*>(0x1);
  EXPECT_EQ(tErrResource, tStream_CreateSocket(TcpDevice::address(), port, &stream));
  EXPECT_EQ(nullptr, stream);
}

TEST(SocketStreamCreateTest, NullOutPointerGivesResource) {
  EXPECT_EQ(tErrResource, tStream_CreateSocket(TcpDevice::address(), 1, nullptr));
}

}  // namespace
