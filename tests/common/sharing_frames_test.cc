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

// A set of 20,000 chunks (480,000 bytes) is held whole and forwarded as one.
TEST(SharingFrames, LongSetIsForwardedWhole) {
  RequestAssembler a;
  std::vector<Request> out;
  constexpr size_t kChunks = 20000;
  for (size_t i = 0; i + 1 < kChunks; ++i) {
    ASSERT_TRUE(Feed(a, "A", Chunk(static_cast<u8>(i & 0x7F), true), i / 100, &out).pooled) << i;
  }
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(a.chunks(), kChunks - 1);
  const FeedResult last = Feed(a, "A", LastChunk((kChunks - 1) & 0x7F), kChunks / 100, &out);
  EXPECT_TRUE(last.pooled);
  EXPECT_FALSE(last.refused);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packets.size(), kChunks);
  EXPECT_EQ(a.chunks(), 0u);
}

// A set past the server's bounds is refused whole: none of it is forwarded,
// not even the chunks after the bound (whose sequence wraps to 0 again), and
// its last chunk brings its sender an error answer.
TEST(SharingFrames, SetPastTheBoundsIsRefusedWhole) {
  struct Case {
    const char* name;
    size_t others;  // clients holding a set of kMaxSetChunks - 1 chunks first
    size_t chunks;  // chunks of the set before its last
    u8 code;
  };
  const size_t perSet = gv::sharing::kMaxSetChunks;
  const size_t fill = gv::sharing::kMaxPooledChunks / (perSet - 1) + 1;
  const Case cases[] = {
      {"longer than one set may be", 0, perSet + 300, tErrSize},
      {"the pool is full", fill, 10, tErrResource},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestAssembler a;
    std::vector<Request> out;
    for (size_t other = 0; other < c.others; ++other) {
      const std::string id = "O" + std::to_string(other);
      for (size_t i = 0; i + 1 < perSet; ++i) Feed(a, id, Chunk(static_cast<u8>(i & 0x7F), true), 0, &out);
    }
    EXPECT_LE(a.chunks(), gv::sharing::kMaxPooledChunks);
    for (size_t i = 0; i < c.chunks; ++i) {
      const FeedResult r = Feed(a, "A", Chunk(static_cast<u8>(i & 0x7F), true), 1, &out);
      ASSERT_TRUE(r.pooled && !r.bad && !r.refused) << i;
    }
    const FeedResult last = Feed(a, "A", LastChunk(c.chunks & 0x7F), 1, &out);
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(last.refused);
    EXPECT_EQ(last.refusal.Bytes(), (Bytes{0x02, 4, 3, 0xCB, 0x80, c.code}));
    // The same client's next set is taken again once there is room.
    for (size_t other = 0; other < c.others; ++other) a.Drop("O" + std::to_string(other));
    EXPECT_EQ(a.chunks(), 0u);
    Feed(a, "A", Chunk(0, true), 2, &out);
    EXPECT_FALSE(Feed(a, "A", LastChunk(1), 2, &out).refused);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].packets.size(), 2u);
  }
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
  // Only a route command is dropped; other frames to the route address go on
  // and expect no answer, other odd addresses are ordinary requests.
  struct Case {
    Bytes frame;
    bool blocked;
    bool expectReply;
  };
  const Case cases[] = {
      {{0xAF, 1, 1}, true, false},
      {{0xAF, 2, 1, 2}, false, false},
      {{0xAF, 0}, false, false},
      {{0xAD, 1, 0}, false, true},
      {{0x03, 1, 23}, false, true},
      {{0xAD, 0}, false, true},
  };
  for (const Case& c : cases) {
    out.clear();
    EXPECT_EQ(Feed(a, "A", c.frame, 0, &out).blocked, c.blocked) << int(c.frame[0]) << "/" << int(c.frame[1]);
    ASSERT_EQ(out.size(), c.blocked ? 0u : 1u);
    if (!c.blocked) {
      EXPECT_EQ(out[0].expectReply, c.expectReply);
      EXPECT_EQ(out[0].packets[0].Bytes(), c.frame);
    }
  }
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
  // A stream enable and disable name their stream by address and key bytes;
  // a disable is its own request, the last one out.
  EXPECT_EQ(Feed(a, "A", {0x04, 7, 0x5D, 0x81, 0x20, 4, 18, 1, 2}, 0, &out).streamKey,
            0x040412'0102u);
  out.clear();
  const FeedResult unsub = Feed(a, "A", {0x04, 7, 0x5D, 0x82, 0x20, 4, 18, 1, 2}, 0, &out);
  EXPECT_TRUE(unsub.unsubscribe);
  EXPECT_FALSE(unsub.subscribe);
  EXPECT_EQ(unsub.streamKey, 0x040412'0102u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(gv::sharing::StreamSetAnswer(out[0].packets[0]).Bytes(),
            (std::vector<u8>{0x04, 3, 0x5D, 0xC2, 0}));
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
      {{0x02, 1, 3}, {0x02, 4, 3, 0x48, 0, 7}, true},  // one byte: any option answers
      {{0x02, 1, 3}, {0x02, 1, 3}, true},
  };
  for (const Case& c : cases) {
    const tPacket reply = packet(c.reply);
    EXPECT_EQ(gv::sharing::IsReplyTo(frame(c.request), &reply), c.matches)
        << int(c.request[0]) << "/" << int(c.reply[0]);
  }
  // Two requests that one packet could answer overlap, whatever their shape:
  // only one of them waits for its answer at a time.
  const Bytes shapes[] = {
      {0xAD, 0},          {0x02, 0},          {0x02, 1, 3},        {0x02, 2, 3, 0x48},
      {0x02, 3, 3, 0x48, 0x20}, {0x02, 3, 3, 0x49, 0x20}, {0x02, 3, 3, 0x88, 0x20},
      {0x02, 1, 23},      {0x02, 3, 23, 1, 2}, {0x02, 3, 23, 2, 2}, {0x04, 1, 3},
      {0x02, 2, 5, 0x48},
  };
  const Bytes replies[] = {
      {0x02, 0}, {0x04, 0}, {0x02, 1, 3}, {0x02, 4, 3, 0x48, 0, 7}, {0x02, 3, 3, 0xC8, 0},
      {0x02, 4, 3, 0x49, 0, 1}, {0x02, 4, 23, 1, 2, 9}, {0x02, 2, 23, 2}, {0x04, 2, 3, 0x48},
      {0x02, 3, 5, 0x48, 1}, {0x02, 1, 5},
  };
  for (const Bytes& x : shapes) {
    for (const Bytes& y : shapes) {
      const gv::sharing::ReplyMatch mx = gv::sharing::MatchOf(frame(x));
      const gv::sharing::ReplyMatch my = gv::sharing::MatchOf(frame(y));
      EXPECT_EQ(gv::sharing::Overlaps(mx, my), gv::sharing::Overlaps(my, mx));
      bool shared = false;
      for (const Bytes& r : replies) {
        const tPacket p = packet(r);
        shared = shared || (gv::sharing::IsReplyTo(mx, &p) && gv::sharing::IsReplyTo(my, &p));
      }
      if (shared) {
        EXPECT_TRUE(gv::sharing::Overlaps(mx, my))
            << "requests " << int(x[1]) << ":" << int(x.size() > 2 ? x[2] : 0) << " and "
            << int(y[1]) << ":" << int(y.size() > 2 ? y[2] : 0) << " share an answer";
      }
    }
  }
  EXPECT_TRUE(gv::sharing::Overlaps(gv::sharing::MatchOf(frame({0x02, 1, 3})),
                                    gv::sharing::MatchOf(frame({0x02, 3, 3, 0x48, 0x20}))));
  EXPECT_FALSE(gv::sharing::Overlaps(gv::sharing::MatchOf(frame({0x02, 3, 3, 0x49, 0x20})),
                                     gv::sharing::MatchOf(frame({0x02, 3, 3, 0x48, 0x20}))));
}

}  // namespace
