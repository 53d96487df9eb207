// The packetized serial framing: over a scripted inner transport (exact line
// bytes), then over a pseudo-terminal to the device simulator.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/packetized_serial.h"
#include "gridvault/tStream.h"
#include "tests/sim/device_sim.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/stream_probe.h"

namespace {

using Bytes = std::vector<u8>;

// An inner transport whose line the test writes and reads directly.
struct ScriptedLine {
  // Get serves bytes from incoming. Each Write call adds one entry to writes, which the tests
  // below show is one wire frame. Put appends single bytes to puts.
  std::deque<u8> incoming;
  tErr when_empty = tErrNotReady;  // what get answers once `incoming` ran out
  std::optional<u8> endless;       // when set, get answers this byte for ever
  std::vector<Bytes> writes;
  Bytes puts;
  std::deque<tErr> write_results;  // answers of the next writes (tErrNone when empty)
  bool deleted = false;
  tErr delete_result = tErrNone;
  std::vector<u32> waits;

  void Feed(const Bytes& bytes) { incoming.insert(incoming.end(), bytes.begin(), bytes.end()); }

  // An endless byte takes precedence over incoming. Once incoming is empty, when_empty is
  // returned, which is tErrNotReady by default and the stream passes it on as no data.
  static tErr Get(u8* byte, void* ref) {
    auto* line = static_cast<ScriptedLine*>(ref);
    if (line->endless) {
      *byte = *line->endless;
      return tErrNone;
    }
    if (line->incoming.empty()) return line->when_empty;
    *byte = line->incoming.front();
    line->incoming.pop_front();
    return tErrNone;
  }
  static tErr Put(const u8* byte, void* ref) {
    static_cast<ScriptedLine*>(ref)->puts.push_back(*byte);
    return tErrNone;
  }
  // The buffer is recorded before the scripted result is looked up, so even a failed write shows
  // up in writes. FragmentOfACutFrameNeverReachesTheDevice relies on this to get the wire bytes of
  // the cut frame.
  static tErr Write(const u8* buffer, u32 count, void* ref) {
    auto* line = static_cast<ScriptedLine*>(ref);
    line->writes.emplace_back(buffer, buffer + count);
    if (line->write_results.empty()) return tErrNone;
    const tErr result = line->write_results.front();
    line->write_results.pop_front();
    return result;
  }
  // Returning delete_result lets a test check that tStream_Destroy passes the inner Delete's
  // answer on.
  static tErr Delete(void* ref) {
    auto* line = static_cast<ScriptedLine*>(ref);
    line->deleted = true;
    return line->delete_result;
  }
  // Each read timeout given to the stream is recorded here (see ReadTimeoutReachesInnerTransport).
  static tErr Wait(u32 milliseconds, void* ref) {
    static_cast<ScriptedLine*>(ref)->waits.push_back(milliseconds);
    return tErrNone;
  }
};

class PacketizedSerialFramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callbacks are passed as get, put, write, delete, then the reference handed back to each
    // of them, then the wait callback and the out-pointer.
    ASSERT_EQ(tErrNone, gv::_createPacketizedStream(ScriptedLine::Get, ScriptedLine::Put,
                                                    ScriptedLine::Write, ScriptedLine::Delete,
                                                    &line_, ScriptedLine::Wait, &stream_));
  }
  void TearDown() override {
    // Some tests destroy stream_ themselves, and Destroy nulls it, so the null check prevents a
    // second destroy.
    if (stream_ != nullptr) tStream_Destroy(&stream_);
  }

  // Reads bytes one at a time until the stream answers something else than
  // tErrNone; returns the bytes, the final answer in *last.
  Bytes ReadAvailable(tErr* last) {
    // Reads one byte at a time, as a link does. When the line is drained, the loop ends on
    // tErrNotReady with the frame bytes collected so far.
    Bytes bytes;
    for (;;) {
      u8 byte = 0;
      const tErr error = tStream_Read(stream_, &byte, 1);
      if (error != tErrNone) {
        *last = error;
        return bytes;
      }
      bytes.push_back(byte);
    }
  }

  ScriptedLine line_;
  tStream* stream_ = nullptr;
};

struct WireExample {
  Bytes frame;
  Bytes line;
};

// Each example pairs a frame (address, length, data) with the exact bytes it takes on the line.
// The line form ends in a 0x00 delimiter.
const WireExample kExamples[] = {
    {{0x04, 0x01, 0x03}, {0x05, 0x04, 0x01, 0x03, 0xB8, 0x00}},
    {{0xAD, 0x00}, {0x02, 0xAD, 0x02, 0x67, 0x00}},
    {{0x06, 0x02, 0x00, 0x01}, {0x03, 0x06, 0x02, 0x03, 0x01, 0x18, 0x00}},
};

TEST_F(PacketizedSerialFramingTest, DecodesWireExamples) {
  for (const WireExample& example : kExamples) {
    // All the examples go through one stream in turn, and each must drain to tErrNotReady, so no
    // state from one frame carries into the next.
    line_.Feed(example.line);
    tErr last = tErrNone;
    EXPECT_EQ(example.frame, ReadAvailable(&last));
    EXPECT_EQ(tErrNotReady, last);
  }
}

TEST_F(PacketizedSerialFramingTest, EncodesWireExamples) {
  for (const WireExample& example : kExamples) {
    // writes is cleared so that writes[0] is this example's wire frame.
    line_.writes.clear();
    ASSERT_EQ(tErrNone, tStream_Write(stream_, example.frame.data(), example.frame.size()));
    ASSERT_EQ(1u, line_.writes.size());
    EXPECT_EQ(example.line, line_.writes[0]);
  }
}

TEST_F(PacketizedSerialFramingTest, DropsDamagedFramesAndKeepsReading) {
  const Bytes good = {0x02, 0xAD, 0x02, 0x67, 0x00};
  struct Case {
    const char* what;
    Bytes line;
  };
  // 40 non-zero bytes and then a delimiter are more than the 33 bytes of the largest wire frame.
  Bytes overlong(40, 0x11);
  overlong.push_back(0x00);
  const Case cases[] = {
      {"CRC changed", {0x02, 0xAD, 0x02, 0x68, 0x00}},
      {"length byte does not match", {0x02, 0xAD, 0x03, 0x01, 0x67, 0x00}},
      {"shorter than three bytes", {0x02, 0xAD, 0x01, 0x00}},
      {"COBS block past the end", {0x05, 0x04, 0x01, 0x00}},
      {"longer than any wire frame", overlong},
  };
  for (const Case& c : cases) {
    // The drop counter is shared by the whole process, so each case compares against a snapshot
    // taken just before it.
    const u64 dropped = gv::PacketizedDroppedFrames();
    line_.Feed(c.line);
    line_.Feed(good);
    tErr last = tErrNone;
    // The damaged frame yields nothing; the read goes on to the good one.
    EXPECT_EQ((Bytes{0xAD, 0x00}), ReadAvailable(&last)) << c.what;
    EXPECT_EQ(tErrNotReady, last) << c.what;
    EXPECT_EQ(dropped + 1, gv::PacketizedDroppedFrames()) << c.what;
  }
}

TEST_F(PacketizedSerialFramingTest, LoneDelimitersAreIgnored) {
  const u64 dropped = gv::PacketizedDroppedFrames();
  // Empty frames between delimiters are skipped and not counted as dropped.
  line_.Feed({0x00, 0x00, 0x02, 0xAD, 0x02, 0x67, 0x00, 0x00});
  tErr last = tErrNone;
  EXPECT_EQ((Bytes{0xAD, 0x00}), ReadAvailable(&last));
  EXPECT_EQ(tErrNotReady, last);
  EXPECT_EQ(dropped, gv::PacketizedDroppedFrames());
}

TEST_F(PacketizedSerialFramingTest, LargestPacketTravelsWholeBothWays) {
  Bytes frame = {0x02, 28};
  for (u8 i = 0; i < 28; ++i) frame.push_back(static_cast<u8>(i * 9));  // zeros included
  ASSERT_EQ(tErrNone, tStream_Write(stream_, frame.data(), frame.size()));
  ASSERT_EQ(1u, line_.writes.size());
  const Bytes& wire = line_.writes[0];
  // The largest frame of 30 bytes goes on the line as 33 bytes, with a zero only at the end. This
  // is the wire length the overlong case above exceeds.
  ASSERT_EQ(33u, wire.size());
  EXPECT_EQ(0x00, wire.back());
  for (size_t i = 0; i + 1 < wire.size(); ++i) EXPECT_NE(0x00, wire[i]);
  line_.Feed(wire);
  tErr last = tErrNone;
  EXPECT_EQ(frame, ReadAvailable(&last));
}

TEST_F(PacketizedSerialFramingTest, TwoFramesInOneWriteGoAsTwoWireFrames) {
  // The write is split at frame boundaries using each frame's length byte: 04 01 03 is a 1-byte
  // frame for address 4, and AD 00 is a frame with no data.
  const Bytes frames = {0x04, 0x01, 0x03, 0xAD, 0x00};
  ASSERT_EQ(tErrNone, tStream_Write(stream_, frames.data(), frames.size()));
  ASSERT_EQ(2u, line_.writes.size());
  EXPECT_EQ(kExamples[0].line, line_.writes[0]);
  EXPECT_EQ(kExamples[1].line, line_.writes[1]);
}

TEST_F(PacketizedSerialFramingTest, LineJoinedMidFrameLosesOnlyThatFrame) {
  const u64 dropped = gv::PacketizedDroppedFrames();
  line_.Feed({0x01, 0x03, 0xB8, 0x00});  // the tail of 05 04 01 03 B8 00
  line_.Feed(kExamples[2].line);
  tErr last = tErrNone;
  EXPECT_EQ(kExamples[2].frame, ReadAvailable(&last));
  // EXPECT_LE allows the tail either to be counted as one dropped frame or not to be counted.
  EXPECT_LE(gv::PacketizedDroppedFrames(), dropped + 1);
}

TEST_F(PacketizedSerialFramingTest, FrameSplitAcrossReadsIsKept) {
  line_.Feed({0x03, 0x06, 0x02});
  u8 byte = 0xEE;
  // An unfinished frame makes the read answer tErrNotReady and leaves byte untouched. The partial
  // frame is kept for the next read.
  EXPECT_EQ(tErrNotReady, tStream_Read(stream_, &byte, 1));
  EXPECT_EQ(0xEE, byte);
  line_.Feed({0x03, 0x01, 0x18, 0x00});
  tErr last = tErrNone;
  EXPECT_EQ(kExamples[2].frame, ReadAvailable(&last));
}

TEST_F(PacketizedSerialFramingTest, EndlessBytesWithoutFrameStillEndTheRead) {
  // A line that never falls silent and never finishes a frame must not hold
  // the reader: the read ends (tErrNotReady) so a stop is seen.
  const u64 dropped = gv::PacketizedDroppedFrames();
  line_.endless = 0x11;
  u8 byte = 0;
  // The read has to give up on its own while bytes keep coming. The leading 0x00 fed next closes
  // the junk as one dropped frame, and then the good frame is delivered.
  EXPECT_EQ(tErrNotReady, tStream_Read(stream_, &byte, 1));
  line_.endless.reset();
  line_.Feed({0x00, 0x02, 0xAD, 0x02, 0x67, 0x00});
  tErr last = tErrNone;
  EXPECT_EQ((Bytes{0xAD, 0x00}), ReadAvailable(&last));
  EXPECT_EQ(dropped + 1, gv::PacketizedDroppedFrames());
}

TEST_F(PacketizedSerialFramingTest, InnerFailureIsPassedOn) {
  // A line that is gone must not look idle to the link.
  line_.when_empty = tErrIO;
  u8 byte = 0;
  EXPECT_EQ(tErrIO, tStream_Read(stream_, &byte, 1));
}

TEST_F(PacketizedSerialFramingTest, MalformedOutgoingBytesSendNothing) {
  const Bytes bad_address = {0x00, 0x01, 0x05};
  // A zero address and a length of 29 are refused as they are by tPacket_AddByte, and nothing
  // reaches the line. The stream is still usable afterwards, as the valid write shows.
  EXPECT_EQ(tErrPacket, tStream_Write(stream_, bad_address.data(), bad_address.size()));
  const Bytes bad_length = {0x04, 29, 0x01, 0x02};
  EXPECT_EQ(tErrPacket, tStream_Write(stream_, bad_length.data(), bad_length.size()));
  EXPECT_TRUE(line_.writes.empty());
  ASSERT_EQ(tErrNone, tStream_Write(stream_, kExamples[0].frame.data(), 3));
  ASSERT_EQ(1u, line_.writes.size());
  EXPECT_EQ(kExamples[0].line, line_.writes[0]);
}

TEST_F(PacketizedSerialFramingTest, FailedFrameEndsTheWrite) {
  // A line that failed or stalled on one frame would only stall again on
  // the next: the write ends at once with the first failure.
  for (tErr failure : {tErrIO, tErrTimeout}) {
    line_.writes.clear();
    // Only the first write fails, and the second frame is never attempted, so writes holds one
    // entry.
    line_.write_results = {failure};
    const Bytes frames = {0x04, 0x01, 0x03, 0xAD, 0x00};
    EXPECT_EQ(failure, tStream_Write(stream_, frames.data(), frames.size()));
    EXPECT_EQ(1u, line_.writes.size());
  }
}

TEST_F(PacketizedSerialFramingTest, FragmentOfACutFrameNeverReachesTheDevice) {
  // A write that failed may have put any part of its wire frame on the line,
  // all of it but the delimiter included. The next frame must reach the
  // device alone: the fragment is not delivered, nor joined to that frame.
  const Bytes cut = {0x04, 0x03, 0x11, 0x22, 0x33};
  const Bytes next = {0x04, 0x02, 0x44, 0x55};
  line_.write_results = {tErrTimeout};
  ASSERT_EQ(tErrTimeout, tStream_Write(stream_, cut.data(), cut.size()));
  ASSERT_EQ(tErrNone, tStream_Write(stream_, next.data(), next.size()));
  ASSERT_EQ(2u, line_.writes.size());
  const Bytes cutWire = line_.writes[0];
  // Each prefix of the cut wire frame, from empty up to all but its final byte, is followed by the
  // next wire frame on a fresh decoder's line. The decoder has to deliver exactly next.
  for (size_t went = 0; went < cutWire.size(); ++went) {
    SCOPED_TRACE(went);
    // The device's side of the line: a decoder of the same framing.
    ScriptedLine device;
    device.Feed(Bytes(cutWire.begin(), cutWire.begin() + went));
    device.Feed(line_.writes[1]);
    tStream* decoder = nullptr;
    ASSERT_EQ(tErrNone, gv::_createPacketizedStream(ScriptedLine::Get, ScriptedLine::Put,
                                                    ScriptedLine::Write, ScriptedLine::Delete,
                                                    &device, nullptr, &decoder));
    Bytes delivered;
    for (;;) {
      u8 byte = 0;
      if (tStream_Read(decoder, &byte, 1) != tErrNone) break;
      delivered.push_back(byte);
    }
    EXPECT_EQ(next, delivered);
    tStream_Destroy(&decoder);
  }
}

TEST_F(PacketizedSerialFramingTest, ReadTimeoutReachesInnerTransport) {
  EXPECT_EQ(tErrNone, tStream_SetReadTimeout(stream_, 250));
  // SetReadTimeout calls the inner wait callback exactly once, with the same milliseconds value.
  EXPECT_EQ(std::vector<u32>{250}, line_.waits);
}

TEST_F(PacketizedSerialFramingTest, DestroyDeletesInnerTransport) {
  line_.delete_result = tErrIO;
  // Destroy returns the inner Delete's error, but still deletes the inner transport and nulls
  // stream_.
  EXPECT_EQ(tErrIO, tStream_Destroy(&stream_));
  EXPECT_TRUE(line_.deleted);
  EXPECT_EQ(nullptr, stream_);
}

TEST(PacketizedSerialCreateTest, RefusesNullOutPointer) {
  ScriptedLine line;
  // With a null out-pointer, creation fails before it takes the inner transport, which is why it
  // is never deleted.
  EXPECT_EQ(tErrParam, gv::_createPacketizedStream(ScriptedLine::Get, ScriptedLine::Put,
                                                   ScriptedLine::Write, ScriptedLine::Delete,
                                                   &line, nullptr, nullptr));
  EXPECT_FALSE(line.deleted);
}

TEST(PacketizedSerialCreateTest, OpenErrorsComeFromThePort) {
  // stream starts non-null so the test can show that a failed creation stores nullptr.
  tStream* stream = reinterpret_cast<tStream*>(0x1);
  EXPECT_EQ(tErrParam, tStream_CreateSerial_Packetized(nullptr, 6, 0, 0, 0, &stream));
  EXPECT_EQ(nullptr, stream);
  // An open failure on the port comes back as tErrIO. A null out-pointer is refused with tErrParam
  // even for a path that exists.
  EXPECT_EQ(tErrIO, tStream_CreateSerial_Packetized("/nonexistent/tty", 6, 0, 0, 0, &stream));
  EXPECT_EQ(tErrParam, tStream_CreateSerial_Packetized("/dev/null", 6, 0, 0, 0, nullptr));
}

// ---- over a pseudo-terminal, with the device simulator at the other end

class PacketizedSerialPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sync reply {0x02, 0x00} in SyncFrameIsAnswered carries the same 0x02 given to DeviceCore
    // here.
    core_ = std::make_shared<gvsim::device::DeviceCore>(0x02);
    device_ = std::make_unique<gvsim::device::SerialDevice>(core_);
    ASSERT_EQ(tErrNone,
              tStream_CreateSerial_Packetized(device_->path().c_str(), 7, 0, 0, 0, &stream_));
    // The 200 ms timeout bounds each read, so a missing answer ends a test rather than blocking
    // it.
    ASSERT_EQ(tErrNone, tStream_SetReadTimeout(stream_, 200));
  }
  void TearDown() override {
    if (stream_ != nullptr) tStream_Destroy(&stream_);
  }

  // Reads `count` bytes as a link does, one per read, giving up after a
  // generous bound. Returns what came; *last gets the final answer.
  Bytes ReadBytes(size_t count, tErr* last = nullptr) { return gvsim::readBytesOneByOne(stream_, count, last); }

  std::shared_ptr<gvsim::device::DeviceCore> core_;
  std::unique_ptr<gvsim::device::SerialDevice> device_;
  tStream* stream_ = nullptr;
};

TEST_F(PacketizedSerialPtyTest, SyncFrameIsAnswered) {
  const Bytes sync = {0xAD, 0x00};
  ASSERT_EQ(tErrNone, tStream_Write(stream_, sync.data(), sync.size()));
  EXPECT_EQ((Bytes{0x02, 0x00}), ReadBytes(2));
  EXPECT_EQ(1u, core_->sync_frames());
  EXPECT_EQ(0u, device_->bad_frames());
}

TEST_F(PacketizedSerialPtyTest, FramesEchoBothWays) {
  // Two frames for address 2: one has length 3 and data 00 01 02, the other has length 1 and data
  // 00. The device records each on its own and echoes both back.
  const Bytes frames = {0x02, 0x03, 0x00, 0x01, 0x02, 0x02, 0x01, 0x00};
  ASSERT_EQ(tErrNone, tStream_Write(stream_, frames.data(), frames.size()));
  EXPECT_EQ(frames, ReadBytes(frames.size()));
  EXPECT_EQ((std::vector<Bytes>{{0x02, 0x03, 0x00, 0x01, 0x02}, {0x02, 0x01, 0x00}}),
            core_->received());
}

TEST_F(PacketizedSerialPtyTest, CorruptedFrameIsDroppedAndNextDelivered) {
  const u64 dropped = gv::PacketizedDroppedFrames();
  // The CRC of the next single frame the device sends is damaged, so the first Send is dropped and
  // the second is delivered.
  device_->CorruptNextCrc(1);
  core_->Send({0x02, 0x01, 0x11});
  core_->Send({0x02, 0x01, 0x22});
  EXPECT_EQ((Bytes{0x02, 0x01, 0x22}), ReadBytes(3));
  EXPECT_EQ(dropped + 1, gv::PacketizedDroppedFrames());
}

TEST_F(PacketizedSerialPtyTest, FrameSplitAcrossWritesArrivesWhole) {
  // Each wire frame reaches the pty in more than one write, and the reader has to join the pieces
  // back into a whole frame.
  device_->SetSplitFrames(true);
  core_->Send({0x02, 0x04, 0x00, 0x10, 0x20, 0x30});
  EXPECT_EQ((Bytes{0x02, 0x04, 0x00, 0x10, 0x20, 0x30}), ReadBytes(6));
}

TEST_F(PacketizedSerialPtyTest, HangupIsAnErrorNotIdle) {
  // After a hangup the read must fail with an error, not report tErrNotReady as if the line were
  // idle.
  device_->Hangup();
  tErr last = tErrNone;
  EXPECT_TRUE(ReadBytes(1, &last).empty());
  EXPECT_NE(tErrNotReady, last);
  EXPECT_NE(tErrNone, last);
}

TEST_F(PacketizedSerialPtyTest, IdleBoundedReadUsesNoMeasurableCpu) {
  ASSERT_EQ(tErrNone, tStream_SetReadTimeout(stream_, 600));
  const long before = gvsim::threadCpuMicroseconds();
  u8 byte = 0;
  EXPECT_EQ(tErrNotReady, tStream_Read(stream_, &byte, 1));
  // A 30 ms bound on thread CPU time for a 600 ms idle read shows that the read blocks instead of
  // polling.
  EXPECT_LT(gvsim::threadCpuMicroseconds() - before, 30000) << "an idle read of 600 ms must sleep, not spin";
}

}  // namespace
