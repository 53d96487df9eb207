/*
 * Parses unsigned 32-bit numbers from text without sign or spaces. parseU32Detailed returns a
 * status with the position of the first fault, and the wrappers reduce that to an optional value
 * or an inclusive range check. Auto takes hex after a "0x" or "0X" prefix and decimal otherwise,
 * Hex skips a prefix only when the flags allow one, and any other base is decimal. Digits
 * accumulate in 64 bits, so going past 0xFFFFFFFF is caught at the digit that does it.
 */
#include "tool/number_parse.h"

namespace {

// Returns the digit's value in `radix`, or -1 when it is not a digit of it.
int digitValue(char c, unsigned radix) {
  // Letters a-f map to 10-15 and are then checked against the radix, so 'a' gives -1 in decimal
  // and 'F' gives 15 in hex.
  int v;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  } else {
    return -1;
  }
  return v < static_cast<int>(radix) ? v : -1;
}

bool hasHexPrefix(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

}  // namespace

NumberParseResult parseU32Detailed(std::string_view text, NumberBase base, unsigned flags) {
  NumberParseResult result;
  // At most one trailing carriage return is dropped.
  if ((flags & NUMBER_ALLOW_TRAILING_CR) && !text.empty() && text.back() == '\r') {
    text.remove_suffix(1);
  }
  unsigned radix = 10;
  size_t pos = 0;
  if (base == NumberBase::Auto) {
    if (hasHexPrefix(text)) {
      radix = 16;
      pos = 2;
    }
  } else if (base == NumberBase::Hex) {
    radix = 16;
    if ((flags & NUMBER_ALLOW_HEX_PREFIX) && hasHexPrefix(text)) pos = 2;
  }
  // Empty text, or a bare prefix like "0x" under Auto (pos 2 equals size 2), gives Empty.
  if (pos == text.size()) {
    result.status = NumberParseStatus::Empty;
    result.errorPos = pos;
    return result;
  }
  u64 value = 0;
  for (; pos < text.size(); ++pos) {
    int d = digitValue(text[pos], radix);
    if (d < 0) {
      result.status = NumberParseStatus::Invalid;
      result.errorPos = pos;
      return result;
    }
    // Before the check the value is at most 0xFFFFFFFF*16+15, so the u64 never wraps.
    value = value * radix + static_cast<u64>(d);
    if (value > 0xFFFFFFFFull) {
      // Keep scanning so that a later bad character is reported as such.
      for (size_t rest = pos + 1; rest < text.size(); ++rest) {
        if (digitValue(text[rest], radix) < 0) {
          result.status = NumberParseStatus::Invalid;
          result.errorPos = rest;
          return result;
        }
      }
      result.status = NumberParseStatus::Overflow;
      result.errorPos = text.size();
      return result;
    }
  }
  result.status = NumberParseStatus::Ok;
  result.value = static_cast<u32>(value);
  result.errorPos = text.size();
  return result;
}

std::optional<u32> parseU32(std::string_view text, NumberBase base, unsigned flags) {
  NumberParseResult r = parseU32Detailed(text, base, flags);
  if (r.status != NumberParseStatus::Ok) return std::nullopt;
  return r.value;
}

std::optional<u32> parseU32InRange(std::string_view text, NumberBase base, u32 min, u32 max,
                                   unsigned flags) {
  std::optional<u32> v = parseU32(text, base, flags);
  // Both bounds are inclusive.
  if (!v || *v < min || *v > max) return std::nullopt;
  return v;
}
