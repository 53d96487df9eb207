#include "tool/bird_reply.h"

#include <array>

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

}  // namespace

BirdReplyDecoder::BirdReplyDecoder(size_t maxFileBytes) : max_(maxFileBytes) {}

void BirdReplyDecoder::expectBodySize(u64 bodyBytes) {
  const u64 decoded = bodyBytes / 4 * 3 + 3;
  if (decoded <= max_ + 3) out_.reserve(static_cast<size_t>(decoded));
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
  out_.push_back(static_cast<u8>(bits >> 16));
  out_.push_back(static_cast<u8>(bits >> 8));
  out_.push_back(static_cast<u8>(bits));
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
    if (out_.size() + 3 > max_ + 2) return fail(Status::kTooLarge);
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
      const size_t room = max_ + 2 - out_.size();  // out_.size() <= max_ + 2 always
      if (groups > room / 3 + 1) groups = room / 3 + 1;
      const size_t start = out_.size();
      out_.resize(start + groups * 3);
      u8* o = out_.data() + start;
      size_t done = 0;
      for (; done < groups; ++done, i += 4) {
        const u8 a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]],
                 d = kTable[p[i + 3]];
        if ((a | b | c | d) & 0xC0) break;
        const u32 bits = (u32{a} << 18) | (u32{b} << 12) | (u32{c} << 6) | d;
        o[0] = static_cast<u8>(bits >> 16);
        o[1] = static_cast<u8>(bits >> 8);
        o[2] = static_cast<u8>(bits);
        o += 3;
      }
      out_.resize(start + done * 3);
      if (done > 0) {
        lineHasText_ = true;
        chars_ += done * 4;
        lastPadding_ = 0;
        if (out_.size() > max_ + 2) return fail(Status::kTooLarge);
      }
      if (done == groups && i + 4 <= n && done > 0) continue;
    }
    if (i < n && !payloadChar(p[i++])) return false;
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
      return feedPayload(p + i, size - i);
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
    return Status::kOk;
  }
  if (line_ == 1 && lineHasText_ && !endPayloadLine()) return status_;
  if (chars_ % 4 != 0) {
    fail(Status::kBadBase64);
    return status_;
  }
  if (chars_ > 0) out_.resize(out_.size() - static_cast<size_t>(lastPadding_));
  if (out_.size() > max_) {
    fail(Status::kTooLarge);
    return status_;
  }
  return Status::kOk;
}
