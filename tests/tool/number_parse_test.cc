/*
 * Table-driven checks of the u32 text parser, where each row gives input, base, flag bits,
 * expected status, value and, for Invalid rows only, the index of the first rejected character.
 * The detailed result must match the row, and the optional-returning form must hold the value
 * exactly when the status is Ok. Separate tests cover a NUL inside the text and the inclusive
 * bounds of the range form.
 */
#include "tool/number_parse.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* text;
  NumberBase base;
  unsigned flags;
  NumberParseStatus status;
  u32 value;
  size_t errorPos;  // checked for Invalid only
};

constexpr auto D = NumberBase::Decimal;
constexpr auto H = NumberBase::Hex;
constexpr auto A = NumberBase::Auto;
constexpr auto OK = NumberParseStatus::Ok;
constexpr auto EMPTY = NumberParseStatus::Empty;
constexpr auto BAD = NumberParseStatus::Invalid;
constexpr auto OVER = NumberParseStatus::Overflow;

// The rows pin the edge rules: no sign or surrounding space, leading zeros allowed, and 4294967295
// or FFFFFFFF as the largest values. A trailing CR is accepted only with its flag and only once. A
// hex prefix needs its flag or Auto base, and a prefix with no digits is Empty rather than
// Invalid.
const Case kCases[] = {
    {"0", D, 0, OK, 0, 0},
    {"42", D, 0, OK, 42, 0},
    {"0042", D, 0, OK, 42, 0},
    {"4294967295", D, 0, OK, 4294967295u, 0},
    {"4294967296", D, 0, OVER, 0, 0},
    {"99999999999999999999", D, 0, OVER, 0, 0},
    {"", D, 0, EMPTY, 0, 0},
    {"-1", D, 0, BAD, 0, 0},
    {"+1", D, 0, BAD, 0, 0},
    {" 1", D, 0, BAD, 0, 0},
    {"1 ", D, 0, BAD, 0, 1},
    {"12z", D, 0, BAD, 0, 2},
    {"1a", D, 0, BAD, 0, 1},
    {"0x10", D, 0, BAD, 0, 1},
    {"123\r", D, 0, BAD, 0, 3},
    {"123\r", D, NUMBER_ALLOW_TRAILING_CR, OK, 123, 0},
    {"\r", D, NUMBER_ALLOW_TRAILING_CR, EMPTY, 0, 0},
    {"1\r\r", D, NUMBER_ALLOW_TRAILING_CR, BAD, 0, 1},
    {"40F5849A", H, 0, OK, 0x40F5849Au, 0},
    {"40f5849a", H, 0, OK, 0x40F5849Au, 0},
    {"FFFFFFFF", H, 0, OK, 0xFFFFFFFFu, 0},
    {"100000000", H, 0, OVER, 0, 0},
    {"000000001", H, 0, OK, 1, 0},
    {"40F5849G", H, 0, BAD, 0, 7},
    {"0x40", H, 0, BAD, 0, 1},
    {"0x40", H, NUMBER_ALLOW_HEX_PREFIX, OK, 0x40, 0},
    {"0X40", H, NUMBER_ALLOW_HEX_PREFIX, OK, 0x40, 0},
    {"0x", H, NUMBER_ALLOW_HEX_PREFIX, EMPTY, 0, 0},
    {"0x10", A, 0, OK, 0x10, 0},
    {"10", A, 0, OK, 10, 0},
    {"0X1f", A, 0, OK, 0x1F, 0},
    {"1f", A, 0, BAD, 0, 1},
    {"0x1g", A, 0, BAD, 0, 3},
    {"0x", A, 0, EMPTY, 0, 0},
    {"0x100000000", A, 0, OVER, 0, 0},
    // A bad character after an overflow is reported as the bad character.
    {"99999999999z", D, 0, BAD, 0, 11},
};

TEST(NumberParseTest, TableOfCases) {
  for (const Case& c : kCases) {
    // The trace names the failing row's text, since one loop runs every case.
    SCOPED_TRACE(std::string("text=[") + c.text + "]");
    NumberParseResult r = parseU32Detailed(c.text, c.base, c.flags);
    EXPECT_EQ(r.status, c.status);
    if (c.status == OK) {
      EXPECT_EQ(r.value, c.value);
      // The optional form must agree with the detailed one, value included, so the two can't drift
      // apart.
      EXPECT_EQ(parseU32(c.text, c.base, c.flags), std::optional<u32>(c.value));
    } else {
      EXPECT_EQ(parseU32(c.text, c.base, c.flags), std::nullopt);
    }
    // errorPos is only compared here, so non-Invalid rows carry 0 as filler.
    if (c.status == BAD) {
      EXPECT_EQ(r.errorPos, c.errorPos);
    }
  }
}

TEST(NumberParseTest, EmbeddedNulIsNotADigit) {
  // The view has length 4, so the NUL at index 2 is inside the text and must reject the parse
  // rather than end it as "12".
  EXPECT_EQ(parseU32(std::string_view("12\0" "3", 4), D), std::nullopt);
}

// Both ends, 2400 and 230400, are accepted, and one past either end is rejected. Text that does
// not parse also gives nullopt.
TEST(NumberParseTest, RangeBoundsAreInclusive) {
  EXPECT_EQ(parseU32InRange("2400", D, 2400, 230400), std::optional<u32>(2400));
  EXPECT_EQ(parseU32InRange("230400", D, 2400, 230400), std::optional<u32>(230400));
  EXPECT_EQ(parseU32InRange("2399", D, 2400, 230400), std::nullopt);
  EXPECT_EQ(parseU32InRange("230401", D, 2400, 230400), std::nullopt);
  EXPECT_EQ(parseU32InRange("x", D, 0, 10), std::nullopt);
}

}  // namespace
