#include "tool/bird_reply.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/sim/update_server.h"

namespace {

using Status = BirdReplyDecoder::Status;

struct Outcome {
  Status status;
  std::vector<u8> file;
  std::string first;
};

// Feeds `reply` in pieces of `piece` bytes, into a buffer or (with
// `streamed`) through a consumer, and returns what came out.
Outcome decode(const std::string& reply, size_t piece, bool streamed, size_t max = 1 << 20) {
  std::vector<u8> got;
  BirdReplyDecoder decoder(max, streamed ? BirdReplyDecoder::Consumer(
                                               [&](const u8* d, size_t n) {
                                                 got.insert(got.end(), d, d + n);
                                                 return true;
                                               })
                                         : BirdReplyDecoder::Consumer());
  decoder.expectBodySize(reply.size());
  for (size_t i = 0; i < reply.size(); i += piece)
    if (!decoder.feed(reply.data() + i, std::min(piece, reply.size() - i))) break;
  Outcome out{decoder.finish(), {}, decoder.firstLine()};
  out.file = streamed ? got : decoder.file();
  if (streamed) {
    EXPECT_EQ(decoder.emitted(), got.size());
  }
  return out;
}

std::vector<u8> bytes(const std::string& text) { return std::vector<u8>(text.begin(), text.end()); }

}  // namespace

// The reply rules of every request hold for the firmware reply whatever the
// pieces the body arrives in: lines cut at LF, empty lines vanish, one CR
// ending the data line is dropped, "=" padding, anything else refused.
TEST(BirdReplyDecoderTest, RepliesInEveryPieceSize) {
  const struct {
    const char* what;
    std::string reply;
    Status status;
    std::vector<u8> file;
  } cases[] = {
      {"plain", "ok\nTWFu\n", Status::kOk, bytes("Man")},
      {"no final LF", "ok\nTWFuTWE=", Status::kOk, bytes("ManMa")},
      {"two pads", "ok\nTQ==\n", Status::kOk, bytes("M")},
      {"pad inside counts as zero bits", "ok\nTW=uTWFu\n", Status::kOk,
       {'M', 0x60, 0x2E, 'M', 'a', 'n'}},
      {"empty lines vanish", "\n\nok anything\n\n\r\nTWFu\nrest\n", Status::kOk, bytes("Man")},
      {"CR LF line ends", "ok\r\nTWFu\r\n", Status::kOk, bytes("Man")},
      {"CR at the very end", "ok\nTWFu\r", Status::kOk, bytes("Man")},
      {"no data line", "ok\n", Status::kOk, {}},
      {"two CRs", "ok\nTWFu\r\r\n", Status::kBadBase64, {}},
      {"CR inside", "ok\nTW\rFu\n", Status::kBadBase64, {}},
      {"outside the alphabet", "ok\nTW@u\n", Status::kBadBase64, {}},
      {"blank inside", "ok\nTW u\n", Status::kBadBase64, {}},
      {"length not a multiple of 4", "ok\nTWF\n", Status::kBadBase64, {}},
      {"capital OK", "OK\nTWFu\n", Status::kNotOk, {}},
      {"CR before ok", "\rok\nTWFu\n", Status::kNotOk, {}},
      {"no", "no such build\n", Status::kNotOk, {}},
      {"empty body", "", Status::kNoReply, {}},
      {"only line ends", "\n\r\n\n", Status::kNoReply, {}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{4096}}) {
      for (bool streamed : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + " piece " + std::to_string(piece) +
                     (streamed ? " streamed" : ""));
        Outcome out = decode(c.reply, piece, streamed);
        EXPECT_EQ(out.status, c.status);
        if (c.status == Status::kOk) {
          EXPECT_EQ(out.file, c.file);
        }
      }
    }
  }
  EXPECT_EQ(decode("no such build\n", 3, false).first, "no such build");
}

// A large file decodes exactly, in arbitrary pieces, buffered or streamed.
TEST(BirdReplyDecoderTest, LargeFileRoundTrips) {
  std::mt19937 random(3);
  std::vector<u8> file(300001);
  for (u8& b : file) b = static_cast<u8>(random());
  const std::string reply = "ok\r\n" + gvsim::server::UpdateServer::base64(file) + "\r\nmore\n";
  for (size_t piece : {size_t{7}, size_t{16384}, reply.size()}) {
    for (bool streamed : {false, true}) {
      Outcome out = decode(reply, piece, streamed);
      ASSERT_EQ(out.status, Status::kOk);
      EXPECT_EQ(out.file, file);
    }
  }
}

// The size limit holds exactly: a file of the limit passes, one byte more is
// refused as soon as it is known, however the text is padded.
TEST(BirdReplyDecoderTest, SizeLimit) {
  for (size_t size : {size_t{299}, size_t{300}, size_t{301}}) {
    const std::vector<u8> file(size, 0xA5);
    const std::string reply = "ok\n" + gvsim::server::UpdateServer::base64(file) + "\n";
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (streamed ? " streamed" : ""));
      EXPECT_EQ(decode(reply, 64, streamed, 300).status,
                size <= 300 ? Status::kOk : Status::kTooLarge);
      EXPECT_EQ(decode(reply, 64, streamed, size).status, Status::kOk);
    }
  }
}

// A consumer that refuses a piece ends the reply.
TEST(BirdReplyDecoderTest, ConsumerCanStop) {
  const std::string reply = "ok\n" + gvsim::server::UpdateServer::base64(std::vector<u8>(1000, 1)) + "\n";
  size_t calls = 0;
  BirdReplyDecoder decoder(1 << 20, [&](const u8*, size_t) { return ++calls < 2; });
  bool more = true;
  for (size_t i = 0; i < reply.size() && more; i += 100) more = decoder.feed(reply.data() + i, 100);
  EXPECT_FALSE(more);
  EXPECT_EQ(decoder.finish(), Status::kStopped);
  EXPECT_EQ(calls, 2u);
}
