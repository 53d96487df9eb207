// The client stream against a bare ROUTER standing in for a sharing server.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/client_stream.h"
#include "common/stream_internal.h"
#include "common/zmq_support.h"
#include "gridvault/tLinkSpec.h"
#include "gridvault/tStreamTransports.h"
#include "tests/common/client_stream_rig.h"

namespace {

using Bytes = std::vector<u8>;

const u64 kDeviceA = gv::DeviceName(SHARED_TCPIP, 0x40F5849A);
const u64 kDeviceB = gv::DeviceName(SHARED_TCPIP, 0x1234);

// Reads until the stream reports something other than "nothing yet", within
// a generous bound; the result.
tErr ReadUntilReported(tStream* stream, u8* byte) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  tErr err = tErrNotReady;
  while (err == tErrNotReady && std::chrono::steady_clock::now() < limit) {
    err = tStream_Read(stream, byte, 1);
  }
  return err;
}

class SharingClientStream : public gvtest::ClientStreamRig {
 protected:
  void SetUp() override {
    StartRig(5000);
    if (HasFatalFailure()) return;
    // Reads wait generously for what the tests send (a loaded machine may be slow).
    ASSERT_EQ(gvStream_Control(stream_, gvStreamSetReadWait, 10000), tErrNone);
    // The client's first message asks which device the server serves.
    ASSERT_EQ(Receive(), Bytes{});
    SendName(kDeviceA);
  }
};

TEST_F(SharingClientStream, WriteOfSeveralPacketsLeavesAsOneFramePerPacket) {
  const u8 two[] = {0x02, 0x01, 0x17, 0x02, 0x02, 0x03, 0x04};
  ASSERT_EQ(tStream_Write(stream_, two, sizeof two), tErrNone);
  EXPECT_EQ(Receive(), (Bytes{0x02, 0x01, 0x17}));
  EXPECT_EQ(Receive(), (Bytes{0x02, 0x02, 0x03, 0x04}));
  const u8 six[] = {0x02, 0x04, 1, 2, 3, 4};
  ASSERT_EQ(tStream_Write(stream_, six, sizeof six), tErrNone);
  EXPECT_EQ(Receive(), Bytes(six, six + 6));
  zframe_destroy(&id_);
}

TEST_F(SharingClientStream, WriteThatIsNoWholePacketIsRefused) {
  const u8 cut[] = {0x02, 0x05, 1, 2};
  EXPECT_EQ(tStream_Write(stream_, cut, sizeof cut), tErrPacket);
  const u8 tooLong[] = {0x02, 29, 0};
  EXPECT_EQ(tStream_Write(stream_, tooLong, sizeof tooLong), tErrPacket);
  const u8 one = 0x02;
  EXPECT_EQ(tStream_Write(stream_, &one, 1), tErrUnimplemented);  // single bytes are never sent
}

// A program whose reading stalls (a long callback on the link's reader
// thread) while the server keeps sending: more frames come than the client's
// queue would hold, and the stall outlasts the connection's heartbeat
// time-out. Once reading goes on, every frame is there, in order, on the same
// connection.
TEST_F(SharingClientStream, FramesSentWhileReadingStallsAreAllReadAfterIt) {
  constexpr int kFrames = 3000;
  zsock_set_sndhwm(router_, 0);
  for (int i = 0; i < kFrames; ++i) {
    SendToClient({0x02, 0x01, static_cast<u8>(i >> 8), static_cast<u8>(i)});
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the stall
  for (int i = 0; i < kFrames; ++i) {
    u8 frame[4] = {};
    ASSERT_EQ(tStream_Read(stream_, frame, sizeof frame), tErrNone) << "frame " << i;
    ASSERT_EQ(Bytes(frame, frame + 4),
              (Bytes{0x02, 0x01, static_cast<u8>(i >> 8), static_cast<u8>(i)}))
        << "frame " << i;
  }
  const u8 hello[] = {0x02, 0x00};
  ASSERT_EQ(tStream_Write(stream_, hello, sizeof hello), tErrNone);
  EXPECT_EQ(Receive(), Bytes(hello, hello + 2));
  zframe_destroy(&id_);
}

TEST_F(SharingClientStream, FramesAreReadByteByByteAndAnEmptyFrameSaysTheDeviceIsGone) {
  const u8 hello[] = {0x02, 0x00};
  ASSERT_EQ(tStream_Write(stream_, hello, sizeof hello), tErrNone);
  Receive();
  Bytes batch(60);
  for (size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<u8>(i + 1);
  SendToClient(batch);
  SendToClient({});
  SendToClient({0x7E});
  Bytes got(60);
  ASSERT_EQ(tStream_Read(stream_, got.data(), 60), tErrNone);
  EXPECT_EQ(got, batch);
  // The server's empty frame: the device is gone, once; then bytes again.
  u8 byte = 0;
  EXPECT_EQ(tStream_Read(stream_, &byte, 1), tErrConnection);
  ASSERT_EQ(tStream_Read(stream_, &byte, 1), tErrNone);
  EXPECT_EQ(byte, 0x7E);
  zframe_destroy(&id_);
}

TEST_F(SharingClientStream, ReadWithNothingArrivingIsNotReadyAfterItsWait) {
  ASSERT_EQ(tStream_SetReadTimeout(stream_, 200), tErrNone);
  u8 byte = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tStream_Read(stream_, &byte, 1), tErrNotReady);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  ASSERT_EQ(tStream_SetReadTimeout(stream_, 0), tErrNone);
  EXPECT_EQ(tStream_Read(stream_, &byte, 1), tErrNotReady);
}

TEST_F(SharingClientStream, StopEndsAReadThatWaitsWithoutLimitAtOnce) {
  ASSERT_EQ(gvStream_Control(stream_, gvStreamSetReadWait, gvStreamWaitForever), tErrNone);
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gvStream_Control(stream_, gvStreamStopReads, 1);
  });
  u8 byte = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tStream_Read(stream_, &byte, 1), tErrNotReady);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  stopper.join();
  EXPECT_EQ(tStream_Read(stream_, &byte, 1), tErrNotReady);  // stays stopped
  // Writes are refused while stopped, and go out again once the stop is taken back.
  ASSERT_EQ(gvStream_Control(stream_, gvStreamStopWrites, 1), tErrNone);
  const u8 frame[] = {0x02, 0x00};
  EXPECT_EQ(tStream_Write(stream_, frame, sizeof frame), tErrCancel);
  ASSERT_EQ(gvStream_Control(stream_, gvStreamStopWrites, 0), tErrNone);
  ASSERT_EQ(gvStream_Control(stream_, gvStreamStopReads, 0), tErrNone);
  EXPECT_EQ(tStream_Write(stream_, frame, sizeof frame), tErrNone);
  EXPECT_EQ(Receive(), Bytes(frame, frame + 2));
  // A wake ends one wait only.
  ASSERT_EQ(gvStream_Control(stream_, gvStreamWakeRead, 0), tErrNone);
  EXPECT_EQ(tStream_Read(stream_, &byte, 1), tErrNotReady);
  SendToClient({0x42});
  EXPECT_EQ(tStream_Read(stream_, &byte, 1), tErrNone);
  EXPECT_EQ(byte, 0x42);
  zframe_destroy(&id_);
}

// Nothing is sent before a server named its device; a server that never
// does is reported as not reached.
TEST(SharingClientStreamNoServer, CreationSucceedsReadsTimeOutThenTheServerIsReportedMissing) {
  EXPECT_EQ(tStream_CreateClient(htonl(INADDR_LOOPBACK), 1, nullptr), tErrParam);
  tStream* stream = nullptr;
  ASSERT_EQ(tStream_CreateClient(htonl(INADDR_LOOPBACK), 1, &stream), tErrNone);
  ASSERT_EQ(tStream_SetReadTimeout(stream, 1000), tErrNone);
  u8 byte = 0;
  EXPECT_EQ(tStream_Read(stream, &byte, 1), tErrNotReady);
  const u8 frame[] = {0x02, 0x00};
  EXPECT_EQ(tStream_Write(stream, frame, sizeof frame), tErrBusy);
  EXPECT_EQ(ReadUntilReported(stream, &byte), tErrConnection);
  EXPECT_EQ(tStream_Write(stream, frame, sizeof frame), tErrConnection);
  EXPECT_EQ(tStream_Destroy(&stream), tErrNone);
}

// The stream is one connection to one device's server: whatever ends it, or
// finds another device, is reported and stays so; nothing more is sent.
TEST_F(SharingClientStream, AConnectionThatEndsOrReachesAnotherDeviceIsReported) {
  enum class Case { kServerEnds, kAnotherServerTakesThePort, kPacketBeforeTheName,
                    kAnotherDeviceThanExpected };
  for (Case which : {Case::kServerEnds, Case::kAnotherServerTakesThePort,
                     Case::kPacketBeforeTheName, Case::kAnotherDeviceThanExpected}) {
    SCOPED_TRACE(static_cast<int>(which));
    if (stream_ == nullptr) SetUp();
    const u8 frame[] = {0x02, 0x01, 0x17};
    ASSERT_EQ(tStream_Write(stream_, frame, sizeof frame), tErrNone);
    EXPECT_EQ(Receive(), Bytes(frame, frame + sizeof frame));
    u8 byte = 0;
    switch (which) {
      case Case::kServerEnds:
        zsock_destroy(&router_);
        break;
      case Case::kAnotherServerTakesThePort: {
        zsock_destroy(&router_);
        router_ = zsock_new(ZMQ_ROUTER);
        zsock_set_linger(router_, 0);
        zsock_set_rcvtimeo(router_, 300);
        // The old socket closes in the background: its port is free soon.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (zsock_bind(router_, "tcp://127.0.0.1:%d", port_) != port_ &&
               std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        break;
      }
      case Case::kPacketBeforeTheName: {
        tStream_Destroy(&stream_);
        ASSERT_EQ(tStream_CreateClient(htonl(INADDR_LOOPBACK), static_cast<u16>(port_), &stream_),
                  tErrNone);
        ASSERT_EQ(Receive(), Bytes{});
        SendToClient({0x02, 0x01, 0x33});
        break;
      }
      case Case::kAnotherDeviceThanExpected: {
        const u64 expected = gv::ClientStreamDevice(stream_);
        EXPECT_EQ(expected, kDeviceA);
        tStream_Destroy(&stream_);
        ASSERT_EQ(tStream_CreateClient(htonl(INADDR_LOOPBACK), static_cast<u16>(port_), &stream_),
                  tErrNone);
        gv::ClientStreamExpectDevice(stream_, expected);
        ASSERT_EQ(Receive(), Bytes{});
        SendName(kDeviceB);
        SendToClient({0x02, 0x01, 0x33});
        break;
      }
    }
    EXPECT_EQ(ReadUntilReported(stream_, &byte), tErrConnection);
    EXPECT_EQ(tStream_Read(stream_, &byte, 1), tErrConnection);  // it stays so
    EXPECT_EQ(tStream_Write(stream_, frame, sizeof frame), tErrConnection);
    if (router_ != nullptr && which != Case::kServerEnds) {
      // Whoever holds the port now got nothing more from this stream.
      zsock_set_rcvtimeo(router_, 300);
      for (zmsg_t* msg = zmsg_recv(router_); msg != nullptr; msg = zmsg_recv(router_)) {
        zframe_t* id = zmsg_pop(msg);
        zframe_t* content = zmsg_pop(msg);
        EXPECT_EQ(zframe_size(content), 0u) << "a request reached the server";
        zframe_destroy(&id);
        zframe_destroy(&content);
        zmsg_destroy(&msg);
      }
    }
    TearDown();
  }
}

}  // namespace
