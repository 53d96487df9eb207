#include "tool/bird_reply.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr size_t kFirstLineKept = 200;

// Character classes of the decoder: 0-63 the base64 value, then the marks.
constexpr u8 kPad = 0x40;
constexpr u8 kCr = 0x80;
constexpr u8 kLf = 0x81;
constexpr u8 kOther = 0xFF;

constexpr std::array<u8, 256> makeTable() {
  std::array<u8, 256> t{};
  for (auto& v : t) v = kOther;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<u8>(i);
    t['a' + i] = static_cast<u8>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<u8>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  t['='] = kPad;
  t['\r'] = kCr;
  t['\n'] = kLf;
  return t;
}

constexpr std::array<u8, 256> kTable = makeTable();

// Four tables that place a character's 6 bits where they land in the three
// output bytes stored little-endian in a u32 (byte 0 first), so one group of
// four characters decodes with four loads and three ORs; a character outside
// the alphabet (or "=", CR, LF) sets bit 24, which the bulk loop tests.
constexpr u32 kNotPlain = 0x01000000;
static_assert(std::endian::native == std::endian::little, "the bulk decoder stores little-endian");

constexpr std::array<u32, 256> makePlaced(int position) {
  std::array<u32, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const u32 v = kTable[c];
    if (v > 63) {
      t[c] = kNotPlain;
      continue;
    }
    switch (position) {
      case 0:  // bits 23-18 of the group: byte 0, bits 7-2
        t[c] = v << 2;
        break;
      case 1:  // bits 17-12: byte 0 bits 1-0, byte 1 bits 7-4
        t[c] = (v >> 4) | ((v & 0x0F) << 12);
        break;
      case 2:  // bits 11-6: byte 1 bits 3-0, byte 2 bits 7-6
        t[c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
        break;
      default:  // bits 5-0: byte 2 bits 5-0
        t[c] = v << 16;
        break;
    }
  }
  return t;
}

constexpr std::array<u32, 256> kPlaced0 = makePlaced(0);
constexpr std::array<u32, 256> kPlaced1 = makePlaced(1);
constexpr std::array<u32, 256> kPlaced2 = makePlaced(2);
constexpr std::array<u32, 256> kPlaced3 = makePlaced(3);

}  // namespace

BirdReplyDecoder::BirdReplyDecoder(size_t maxFileBytes, Consumer consume)
    : max_(maxFileBytes), consume_(std::move(consume)) {}

bool BirdReplyDecoder::emit(bool last) {
  if (!consume_) return true;
  // The last group's bytes wait until the end: padding may drop some of them.
  const size_t keep = last ? 0 : std::min<size_t>(used_, 3);
  const size_t n = used_ - keep;
  if (n == 0) return true;
  if (!consume_(out_.data(), n)) return fail(Status::kStopped);
  emitted_ += n;
  std::memmove(out_.data(), out_.data() + n, keep);
  used_ = keep;
  return true;
}

void BirdReplyDecoder::expectBodySize(u64 bodyBytes) {
  if (consume_) return;  // the pieces go on as they come: no whole file is held
  // One spare byte: the bulk loop stores 4 bytes for every 3 it keeps.
  const u64 decoded = bodyBytes / 4 * 3 + 4;
  if (decoded <= max_ + 4 && decoded > out_.size()) out_.resize(static_cast<size_t>(decoded));
}

void BirdReplyDecoder::makeRoom(size_t bytes) {
  if (out_.size() - used_ >= bytes) return;
  out_.resize(std::max(used_ + bytes, std::max<size_t>(out_.size() * 2, 64 * 1024)));
}

bool BirdReplyDecoder::fail(Status status) {
  if (!failed_) {
    failed_ = true;
    status_ = status;
  }
  return false;
}

void BirdReplyDecoder::storeQuad() {
  u32 bits = 0;
  for (int i = 0; i < 4; ++i) bits = (bits << 6) | (quad_[i] == kPad ? 0u : quad_[i]);
  makeRoom(3);
  out_[used_++] = static_cast<u8>(bits >> 16);
  out_[used_++] = static_cast<u8>(bits >> 8);
  out_[used_++] = static_cast<u8>(bits);
  lastPadding_ = (quad_[3] == kPad) + (quad_[2] == kPad);
  quadFill_ = 0;
}

bool BirdReplyDecoder::payloadChar(unsigned char c) {
  const u8 v = kTable[c];
  if (v == kLf) {
    if (!lineHasText_) {
      pendingCr_ = 0;  // an empty line (or CRs only) vanishes
      return true;
    }
    return endPayloadLine();
  }
  if (v == kCr) {
    ++pendingCr_;
    return true;
  }
  // A CR that is not the one ending the line is part of the text.
  if (pendingCr_ > 0 || v == kOther) return fail(Status::kBadBase64);
  lineHasText_ = true;
  quad_[quadFill_++] = v;
  ++chars_;
  if (quadFill_ == 4) {
    if (emitted_ + used_ + 3 > max_ + 2) return fail(Status::kTooLarge);
    storeQuad();
  }
  return true;
}

bool BirdReplyDecoder::endPayloadLine() {
  if (pendingCr_ > 1) return fail(Status::kBadBase64);
  pendingCr_ = 0;
  line_ = 2;
  return true;
}

bool BirdReplyDecoder::feedPayload(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n && line_ == 1) {
    // Whole groups of plain alphabet characters, the bulk of the text.
    if (quadFill_ == 0 && pendingCr_ == 0 && n - i >= 4) {
      size_t groups = (n - i) / 4;
      const size_t room = max_ + 2 - (emitted_ + used_);  // never more than max_ + 2 decoded
      if (groups > room / 3 + 1) groups = room / 3 + 1;
      makeRoom(groups * 3 + 1);
      u8* o = out_.data() + used_;
      const unsigned char* q = p + i;
      size_t done = 0;
      for (; done < groups; ++done, q += 4, o += 3) {
        const u32 x = kPlaced0[q[0]] | kPlaced1[q[1]] | kPlaced2[q[2]] | kPlaced3[q[3]];
        if (x & kNotPlain) break;
        std::memcpy(o, &x, 4);  // little-endian: bytes 0-2 are the output
      }
      if (done > 0) {
        i += done * 4;
        used_ += done * 3;
        lineHasText_ = true;
        chars_ += done * 4;
        lastPadding_ = 0;
        if (emitted_ + used_ > max_ + 2) return fail(Status::kTooLarge);
        if (done == groups) continue;
      }
    }
    if (!payloadChar(p[i++])) return false;
  }
  return true;
}

bool BirdReplyDecoder::feed(const char* data, size_t size) {
  if (failed_) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  while (i < size) {
    if (line_ == 0) {
      const unsigned char c = p[i++];
      if (c == '\n') {
        if (!lineHasText_) {
          first_.clear();  // an empty line (or CRs only) vanishes
          continue;
        }
        if (first_.compare(0, 2, "ok") != 0) return fail(Status::kNotOk);
        line_ = 1;
        lineHasText_ = false;
        pendingCr_ = 0;
        continue;
      }
      if (c != '\r') lineHasText_ = true;
      if (first_.size() < kFirstLineKept) first_.push_back(static_cast<char>(c));
    } else if (line_ == 1) {
      // Consumes the chunk, or stops after the LF that ends line 2 (the
      // rest is not used).
      return feedPayload(p + i, size - i) && emit(false);
    } else {
      return true;  // lines after the payload are not used
    }
  }
  return true;
}

BirdReplyDecoder::Status BirdReplyDecoder::finish() {
  if (failed_) return status_;
  if (line_ == 0) {
    if (!lineHasText_) return Status::kNoReply;
    if (first_.compare(0, 2, "ok") != 0) {
      fail(Status::kNotOk);
      return status_;
    }
    out_.clear();
    used_ = 0;
    return Status::kOk;
  }
  if (line_ == 1 && lineHasText_ && !endPayloadLine()) return status_;
  if (chars_ % 4 != 0) {
    fail(Status::kBadBase64);
    return status_;
  }
  if (chars_ > 0) used_ -= static_cast<size_t>(lastPadding_);
  if (emitted_ + used_ > max_) {
    fail(Status::kTooLarge);
    return status_;
  }
  if (!emit(true)) return status_;
  out_.resize(used_);
  return Status::kOk;
}
