// COBS and CRC-8 of the serial wire frames.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cobs.h"
#include "common/crc8.h"

namespace {

using Bytes = std::vector<u8>;

// Sizes the output to the encoder's upper bound, then trims it to the count CobsEncode returns, so
// results shorter than the bound compare without leftover bytes.
Bytes Encode(const Bytes& in) {
  Bytes out(gv::CobsMaxEncodedSize(in.size()));
  const size_t size = gv::CobsEncode(in.data(), in.size(), out.data(), out.size());
  out.resize(size);
  return out;
}

// Gives the decoder one byte more than the encoded input as room, filled with 0xEE. On success the
// vector is trimmed to the reported size; on failure it keeps the filler.
bool Decode(const Bytes& in, Bytes* out) {
  out->assign(in.size() + 1, 0xEE);
  size_t size = 0;
  if (!gv::CobsDecode(in.data(), in.size(), out->data(), out->size(), &size)) return false;
  out->resize(size);
  return true;
}

// Both ends are inclusive: Range(1, 254) yields the 254 bytes 1 through 254.
Bytes Range(unsigned first, unsigned last) {
  Bytes bytes;
  for (unsigned v = first; v <= last; ++v) bytes.push_back(static_cast<u8>(v));
  return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Crc8 over the nine ASCII digits must give 0xA1, and over no input must give 0x00.
TEST(CobsCrc8Test, KnownVectors) {
  const std::string check = "123456789";
  EXPECT_EQ(0xA1, gv::Crc8(reinterpret_cast<const u8*>(check.data()), check.size()));
  EXPECT_EQ(0x00, gv::Crc8(nullptr, 0));
  struct Case {
    Bytes frame;
    u8 crc;
  };
  // The packet frames of the serial wire format and their CRC bytes.
  const Case cases[] = {
      {{0x04, 0x01, 0x03}, 0xB8},
      {{0xAD, 0x00}, 0x67},
      {{0x06, 0x02, 0x00, 0x01}, 0x18},
  };
  // Each frame's CRC must match the byte the wire format appends after it.
  for (const Case& c : cases) EXPECT_EQ(c.crc, gv::Crc8(c.frame.data(), c.frame.size()));
}

// Cuts fall at 0, 37, 74, 111, 148 and 185. Crc8Update, seeded with the CRC of the head, must
// reach the CRC of the whole input; the cut at 0 seeds it with the empty CRC.
TEST(CobsCrc8Test, UpdateContinuesOverSplitInput) {
  const Bytes data = Range(1, 200);
  for (size_t cut = 0; cut <= data.size(); cut += 37) {
    const u8 head = gv::Crc8(data.data(), cut);
    EXPECT_EQ(gv::Crc8(data.data(), data.size()),
              gv::Crc8Update(head, data.data() + cut, data.size() - cut));
  }
}

// In {0x11, 0x22, 0x00, 0x33} the code 0x03 covers two data bytes and the zero after them, and
// 0x02 covers the lone 0x33. A code of 0xFF marks 254 non-zero bytes with no zero implied after
// them.
TEST(CobsCodecTest, PublishedVectors) {
  struct Case {
    Bytes plain;
    Bytes encoded;
  };
  const Case cases[] = {
      {{}, {0x01}},
      {{0x00}, {0x01, 0x01}},
      {{0x00, 0x00}, {0x01, 0x01, 0x01}},
      {{0x00, 0x11, 0x00}, {0x01, 0x02, 0x11, 0x01}},
      {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
      {{0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44}},
      {{0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
      // Wire frames: packet frame + CRC-8.
      {{0x04, 0x01, 0x03, 0xB8}, {0x05, 0x04, 0x01, 0x03, 0xB8}},
      {{0xAD, 0x00, 0x67}, {0x02, 0xAD, 0x02, 0x67}},
      {{0x06, 0x02, 0x00, 0x01, 0x18}, {0x03, 0x06, 0x02, 0x03, 0x01, 0x18}},
      // Full 254-byte blocks, closed by a final block as the published encoder does.
      {Range(1, 254), Concat({{0xFF}, Range(1, 254), {0x01}})},
      {Concat({{0x00}, Range(1, 254)}), Concat({{0x01, 0xFF}, Range(1, 254), {0x01}})},
      {Range(1, 255), Concat({{0xFF}, Range(1, 254), {0x02, 0xFF}})},
      {Concat({Range(2, 255), {0x00}}), Concat({{0xFF}, Range(2, 255), {0x01, 0x01}})},
      {Concat({Range(3, 255), {0x00, 0x01}}), Concat({{0xFE}, Range(3, 255), {0x02, 0x01}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.encoded, Encode(c.plain)) << "plain size " << c.plain.size();
    Bytes decoded;
    ASSERT_TRUE(Decode(c.encoded, &decoded)) << "plain size " << c.plain.size();
    EXPECT_EQ(c.plain, decoded);
  }
}

// 0xFF followed by exactly 254 bytes, with no 0x01 block after it, must decode to the same 254
// bytes.
TEST(CobsCodecTest, DecodesFullBlockWithoutClosingBlock) {
  // Encoders that leave out the empty block after a full one are read alike.
  Bytes decoded;
  ASSERT_TRUE(Decode(Concat({{0xFF}, Range(1, 254)}), &decoded));
  EXPECT_EQ(Range(1, 254), decoded);
}

// Runs cross the 254-byte block size twice, at 254 and 508. Values 1 + i % 255 stay in 1..255, so
// the plain run itself holds no zero.
TEST(CobsCodecTest, EveryRunLengthRoundTrips) {
  // A run of every length from 0 to 600 non-zero bytes, between zeros and at
  // either end: covers every code byte value and block boundary.
  for (size_t run = 0; run <= 600; ++run) {
    Bytes plain;
    for (size_t i = 0; i < run; ++i) plain.push_back(static_cast<u8>(1 + i % 255));
    for (const Bytes& input : {plain, Concat({{0}, plain, {0}}), Concat({plain, {0}, plain})}) {
      const Bytes encoded = Encode(input);
      ASSERT_FALSE(encoded.empty());
      EXPECT_LE(encoded.size(), gv::CobsMaxEncodedSize(input.size()));
      // The encoded form may hold no zero byte, which is what lets a zero delimit frames on the
      // wire.
      for (u8 byte : encoded) ASSERT_NE(0, byte) << "run " << run;
      Bytes decoded;
      ASSERT_TRUE(Decode(encoded, &decoded)) << "run " << run;
      ASSERT_EQ(input, decoded) << "run " << run;
    }
  }
}

// Bytes(40, 0) needs 41 encoded bytes, one 0x01 per zero plus a final one. Every capacity below
// the needed size must make the encoder return 0, and the eight 0xEE guard bytes past the capacity
// must stay untouched.
TEST(CobsCodecTest, EncoderNeverWritesPastCapacity) {
  for (const Bytes& input : {Bytes{0x11, 0x22, 0x00, 0x33}, Range(1, 254), Bytes(40, 0)}) {
    const size_t needed = Encode(input).size();
    for (size_t capacity = 0; capacity <= needed; ++capacity) {
      Bytes out(capacity + 8, 0xEE);
      const size_t size = gv::CobsEncode(input.data(), input.size(), out.data(), capacity);
      EXPECT_EQ(capacity == needed ? needed : 0u, size) << "capacity " << capacity;
      for (size_t i = capacity; i < out.size(); ++i) ASSERT_EQ(0xEE, out[i]) << "capacity " << capacity;
    }
  }
}

TEST(CobsCodecTest, RefusesMalformedInput) {
  struct Case {
    const char* what;
    Bytes encoded;
  };
  const Case cases[] = {
      {"empty", {}},
      {"zero code byte", {0x00}},
      {"zero code byte after a block", {0x02, 0x11, 0x00}},
      {"zero inside a block", {0x04, 0x11, 0x00, 0x22}},
      {"block past the end", {0x03, 0x11}},
      {"full block past the end", Concat({{0xFF}, Range(1, 200)})},
      {"second block past the end", {0x02, 0x11, 0x05, 0x22}},
  };
  for (const Case& c : cases) {
    Bytes decoded;
    EXPECT_FALSE(Decode(c.encoded, &decoded)) << c.what;
  }
}

// The six plain bytes encode to seven. Capacities 0 to 5 must fail without writing past the
// capacity, and exactly 6 must succeed.
TEST(CobsCodecTest, DecoderNeverWritesPastCapacity) {
  const Bytes encoded = Encode({0x11, 0x22, 0x00, 0x33, 0x00, 0x00});
  for (size_t capacity = 0; capacity < 6; ++capacity) {
    Bytes out(capacity + 8, 0xEE);
    size_t size = 0;
    EXPECT_FALSE(gv::CobsDecode(encoded.data(), encoded.size(), out.data(), capacity, &size));
    for (size_t i = capacity; i < out.size(); ++i) ASSERT_EQ(0xEE, out[i]);
  }
  Bytes out(6);
  size_t size = 0;
  EXPECT_TRUE(gv::CobsDecode(encoded.data(), encoded.size(), out.data(), out.size(), &size));
  EXPECT_EQ(6u, size);
}

// Source and destination are the same buffer here, and the decoded bytes must still come out
// intact.
TEST(CobsCodecTest, DecodesInPlace) {
  Bytes buffer = Encode({0x06, 0x02, 0x00, 0x01, 0x18});
  size_t size = 0;
  ASSERT_TRUE(gv::CobsDecode(buffer.data(), buffer.size(), buffer.data(), buffer.size(), &size));
  buffer.resize(size);
  EXPECT_EQ((Bytes{0x06, 0x02, 0x00, 0x01, 0x18}), buffer);
}

}  // namespace
