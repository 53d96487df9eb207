// One strict parser for the unsigned 32-bit numbers the tool reads from its
// command line, the update server's replies and settings files. No sign, no
// white space, no silent truncation: a text either is a whole number that fits
// in 32 bits or is rejected.
#ifndef GRIDVAULT_TOOL_NUMBER_PARSE_H
#define GRIDVAULT_TOOL_NUMBER_PARSE_H

#include <cstddef>
#include <optional>
#include <string_view>

#include "gridvault/gv_defs.h"

// Which digits a text holds.
enum class NumberBase {
  Decimal,  // 0-9
  Hex,      // 0-9 a-f A-F (a "0x"/"0X" prefix only with NUMBER_ALLOW_HEX_PREFIX)
  Auto,     // hexadecimal after a "0x"/"0X" prefix, decimal otherwise
};

// Flags of parseU32.
enum : unsigned {
  NUMBER_ALLOW_TRAILING_CR = 1u,  // one "\r" at the very end is ignored (server lines)
  NUMBER_ALLOW_HEX_PREFIX = 2u,   // NumberBase::Hex accepts an optional "0x"/"0X"
};

enum class NumberParseStatus {
  Ok,
  Empty,     // no digits (also a bare "0x")
  Invalid,   // a character that is not a digit of the base
  Overflow,  // the value does not fit in 32 bits
};

struct NumberParseResult {
  NumberParseStatus status = NumberParseStatus::Empty;
  u32 value = 0;         // valid only when status is Ok
  size_t errorPos = 0;   // for Invalid: index of the first character not parsed
};

// Parses all of `text`; returns the status, the value and where parsing stopped.
// Pure; callable from any thread.
NumberParseResult parseU32Detailed(std::string_view text, NumberBase base, unsigned flags = 0);

// Returns the value when all of `text` is a number of `base` that fits in 32
// bits, else nullopt. Pure; callable from any thread.
std::optional<u32> parseU32(std::string_view text, NumberBase base, unsigned flags = 0);

// As parseU32, and the value must also lie in [min, max].
std::optional<u32> parseU32InRange(std::string_view text, NumberBase base, u32 min, u32 max,
                                   unsigned flags = 0);

#endif
