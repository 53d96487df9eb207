#include "common/sharing_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gv::sharing::FeedResult;
using gv::sharing::Frame;
using gv::sharing::Request;
using gv::sharing::RequestAssembler;
using Bytes = std::vector<u8>;

// A byte-string chunk of a set: [3, 0x8B, 0x20, 24 values, sequence].
Bytes Chunk(u8 sequence, bool more, u8 fill = 0) {
  Bytes frame = {0x02, 28, 3, 0x8B, 0x20};
  for (int i = 0; i < 24; ++i) frame.push_back(fill);
  frame.push_back(static_cast<u8>(sequence | (more ? 0x80 : 0)));
  return frame;
}

Bytes LastChunk(u8 sequence) { return {0x02, 5, 3, 0x8B, 0x20, 0x11, sequence}; }

FeedResult Feed(RequestAssembler& a, const std::string& id, const Bytes& frame, u64 now,
                std::vector<Request>* out) {
  return a.Feed(id, frame.data(), frame.size(), now, out);
}

TEST(SharingFrames, ClientFramesMustBeExactlyOnePacket) {
  struct Case {
    Bytes bytes;
    bool ok;
  };
  Bytes full = {0x02, 28};
  full.resize(30, 0x01);
  Bytes tooLong = full;
  tooLong.push_back(0);
  const Case cases[] = {
      {{0x02, 0x00}, true},         // sync-style empty packet
      {{0x02, 0x01, 0x05}, true},
      {full, true},
      {{0x02}, false},              // shorter than a frame
      {{}, false},
      {tooLong, false},             // 31 bytes
      {{0x02, 0x05, 0x01}, false},  // claims more than it carries
      {{0x02, 0x01, 0x05, 0x06}, false},  // carries more than it claims
      {{0x02, 29, 0}, false},       // length above 28
  };
  for (const Case& c : cases) {
    Frame frame;
    EXPECT_EQ(gv::sharing::ParseClientFrame(c.bytes.data(), c.bytes.size(), &frame), c.ok)
        << "size " << c.bytes.size();
  }
}

TEST(SharingFrames, SetIsForwardedWholeAfterItsLastChunk) {
  RequestAssembler a;
  std::vector<Request> out;
  EXPECT_TRUE(Feed(a, "A", Chunk(0, true), 0, &out).pooled);
  EXPECT_TRUE(Feed(a, "A", Chunk(1, true), 1, &out).pooled);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(Feed(a, "A", LastChunk(2), 2, &out).pooled);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].identity, "A");
  EXPECT_EQ(out[0].packets.size(), 3u);
  EXPECT_TRUE(out[0].expectReply);
  EXPECT_EQ(a.pooled(), 0u);
}

TEST(SharingFrames, SetOfMoreThan128ChunksStaysWholeWhenItsSequenceWraps) {
  RequestAssembler a;
  std::vector<Request> out;
  for (u32 i = 0; i < 130; ++i) {
    EXPECT_TRUE(Feed(a, "A", Chunk(static_cast<u8>(i & 0x7F), true, static_cast<u8>(i)), i, &out)
                    .pooled)
        << i;
  }
  EXPECT_TRUE(Feed(a, "A", LastChunk(130 & 0x7F), 130, &out).pooled);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].packets.size(), 131u);
  EXPECT_EQ(out[0].packets[0].data[3], 0);  // the run begins with its own first chunk
  EXPECT_EQ(out[0].packets[128].data[3], 128);
}

TEST(SharingFrames, SetLongerThanAnyDeviceTakesIsDropped) {
  RequestAssembler a;
  std::vector<Request> out;
  const size_t cap = gv::sharing::kMaxSetChunks;
  for (size_t i = 0; i < cap; ++i) {
    ASSERT_TRUE(Feed(a, "A", Chunk(static_cast<u8>(i & 0x7F), true), 0, &out).pooled) << i;
  }
  EXPECT_TRUE(Feed(a, "A", Chunk(static_cast<u8>(cap & 0x7F), true), 0, &out).bad);
  EXPECT_EQ(a.pooled(), 0u);
  EXPECT_TRUE(out.empty());
  // The same client's next set starts afresh.
  Feed(a, "A", Chunk(0, true), 1, &out);
  Feed(a, "A", LastChunk(1), 1, &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packets.size(), 2u);
}

TEST(SharingFrames, InterleavedSetsOfTwoClientsStayApart) {
  RequestAssembler a;
  std::vector<Request> out;
  Feed(a, "A", Chunk(0, true, 0xA), 0, &out);
  Feed(a, "B", Chunk(0, true, 0xB), 0, &out);
  Feed(a, "B", LastChunk(1), 0, &out);
  Feed(a, "A", LastChunk(1), 0, &out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].identity, "B");
  EXPECT_EQ(out[0].packets[0].data[5], 0xB);
  EXPECT_EQ(out[1].identity, "A");
  EXPECT_EQ(out[1].packets[0].data[5], 0xA);
}

TEST(SharingFrames, AbandonedSetDoesNotHoldBackOtherRequests) {
  RequestAssembler a;
  std::vector<Request> out;
  Feed(a, "A", Chunk(0, true), 0, &out);
  Feed(a, "A", Chunk(1, true), 0, &out);
  // An ordinary request of the same client passes at once.
  const Bytes echo = {0x02, 3, 23, 1, 2};
  FeedResult r = Feed(a, "A", echo, 5, &out);
  EXPECT_FALSE(r.pooled);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packets[0].data[0], 23);
  // So does a UEI request whose last byte happens to look like a sequence.
  const Bytes get = {0x02, 3, 3, 0x48, 0x02};
  Feed(a, "A", get, 6, &out);
  EXPECT_EQ(out.size(), 2u);
  // A chunk out of sequence is no part of the set either: a continued chunk
  // alone belongs to nothing and is dropped.
  EXPECT_TRUE(Feed(a, "A", Chunk(5, true), 7, &out).bad);
  EXPECT_EQ(out.size(), 2u);
}

TEST(SharingFrames, NewFirstChunkReplacesAnAbandonedSet) {
  RequestAssembler a;
  std::vector<Request> out;
  Feed(a, "A", Chunk(0, true, 1), 0, &out);
  Feed(a, "A", Chunk(1, true, 1), 0, &out);
  Feed(a, "A", Chunk(0, true, 2), 10, &out);
  Feed(a, "A", LastChunk(1), 10, &out);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].packets.size(), 2u);
  EXPECT_EQ(out[0].packets[0].data[5], 2);
}

TEST(SharingFrames, SetExpiresByTime) {
  RequestAssembler a;
  std::vector<Request> out;
  Feed(a, "A", Chunk(0, true), 1000, &out);
  EXPECT_EQ(a.NextExpiry(), 1000u + gv::sharing::kPoolLifetimeMs);
  a.Expire(1000 + gv::sharing::kPoolLifetimeMs - 1);
  EXPECT_EQ(a.pooled(), 1u);
  a.Expire(1000 + gv::sharing::kPoolLifetimeMs);
  EXPECT_EQ(a.pooled(), 0u);
  EXPECT_EQ(a.NextExpiry(), 0u);
  // The last chunk of the expired set is then an ordinary request.
  Feed(a, "A", LastChunk(1), 5000, &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packets.size(), 1u);
}

TEST(SharingFrames, SpecialPackets) {
  RequestAssembler a;
  std::vector<Request> out;
  // Link-control frames from clients never reach the device, except the
  // sync frame (which the server answers).
  for (const Bytes& control : {Bytes{0xAF, 1, 1}, Bytes{0xAF, 2, 1, 2}, Bytes{0xAD, 1, 0},
                               Bytes{0x03, 1, 23}}) {
    EXPECT_TRUE(Feed(a, "A", control, 0, &out).blocked) << int(control[0]);
  }
  EXPECT_TRUE(out.empty());
  Feed(a, "A", {0xAD, 0}, 0, &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].expectReply);
  out.clear();
  // A continued chunk with no set open is dropped.
  Bytes orphan = {0x02, 28, 3, 0x8B, 0x20};
  orphan.resize(30, 0x55);
  orphan.back() = 0x85;
  EXPECT_TRUE(Feed(a, "A", orphan, 0, &out).bad);
  EXPECT_TRUE(out.empty());
  const FeedResult sub = Feed(a, "A", {0x02, 7, 0x5D, 0x81, 0, 0, 0, 0, 0}, 0, &out);
  EXPECT_TRUE(sub.subscribe);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].expectReply);
  EXPECT_FALSE(Feed(a, "A", {0x02, 7, 0x5D, 0x01, 0, 0, 0, 0, 0}, 0, &out).subscribe);
  EXPECT_TRUE(Feed(a, "A", {0x02}, 0, &out).bad);
}

TEST(SharingFrames, ReplyMatching) {
  auto packet = [](const Bytes& b) {
    tPacket p{};
    p.check = TPACKET_CHECK;
    p.address = b[0];
    p.length = b[1];
    for (size_t i = 2; i < b.size(); ++i) p.data[i - 2] = b[i];
    p.count = static_cast<u8>(b.size());
    return p;
  };
  auto frame = [](const Bytes& b) {
    Frame f;
    EXPECT_TRUE(gv::sharing::ParseClientFrame(b.data(), b.size(), &f));
    return f;
  };
  struct Case {
    Bytes request;
    Bytes reply;
    bool matches;
  };
  const Case cases[] = {
      {{0xAD, 0}, {0x02, 0}, true},             // sync frame: the module's echo
      {{0xAD, 0}, {0x02, 1, 23}, false},
      {{0x02, 3, 23, 1, 2}, {0x02, 4, 23, 1, 2, 9}, true},
      {{0x02, 3, 23, 1, 2}, {0x04, 4, 23, 1, 2, 9}, false},  // another module
      {{0x02, 3, 23, 1, 2}, {0x02, 1, 24}, false},           // another command
      {{0x02, 3, 3, 0x48, 0x20}, {0x02, 4, 3, 0x48, 0, 7}, true},
      {{0x02, 3, 3, 0x48, 0x20}, {0x02, 4, 3, 0x49, 0, 7}, false},  // another option
      {{0x02, 4, 3, 0x88, 0x20, 1}, {0x02, 3, 3, 0xC8, 0}, true},   // a set's reply
      {{0x02, 3, 23, 1, 2}, {0x02, 0}, false},
  };
  for (const Case& c : cases) {
    const tPacket reply = packet(c.reply);
    EXPECT_EQ(gv::sharing::IsReplyTo(frame(c.request), &reply), c.matches)
        << int(c.request[0]) << "/" << int(c.reply[0]);
  }
}

}  // namespace
