/*
 * Checks the version API. It covers the build's own version and its shared string, field-by-field
 * ordering, and packing into a 32-bit word in two layouts told apart by tVersion_IsLegacyFormat.
 * It also covers formatting into bounded buffers, the feature list and lookup, and the millisecond
 * tick and sleep calls.
 */
#include "gridvault/tTime.h"
#include "gridvault/tVersion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Comparing the two pointers checks the same buffer is returned each time, not just equal text.
TEST(VersionSdk, OwnVersion) {
  EXPECT_EQ(tVersion_GetMajor(), 2);
  EXPECT_EQ(tVersion_GetMinor(), 12);
  EXPECT_EQ(tVersion_GetPatch(), 5u);
  EXPECT_STREQ(tVersion_GetString(), "2.12.5");
  EXPECT_EQ(tVersion_GetString(), tVersion_GetString());  // one static buffer
}

// Eight threads read the string at once, and each must see the whole text.
TEST(VersionSdk, GetStringFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<const char*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = tVersion_GetString(); });
  for (auto& t : threads) t.join();
  for (const char* s : seen) EXPECT_STREQ(s, "2.12.5");
}

// The cases compare against the build's own 2.12.5. 2.12.5 passes and 2.12.6 fails, while
// 1.255.255 passes because the major decides first.
TEST(VersionSdk, IsAtLeast) {
  struct Case {
    u8 major, minor, patch;
    bool expected;
  };
  const Case cases[] = {
      {0, 0, 0, true},   {1, 255, 255, true}, {2, 11, 255, true}, {2, 12, 0, true},
      {2, 12, 5, true},  {2, 12, 6, false},   {2, 13, 0, false},  {3, 0, 0, false},
      {255, 0, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tVersion_IsAtLeast(c.major, c.minor, c.patch), c.expected)
        << int(c.major) << "." << int(c.minor) << "." << int(c.patch);
}

// a is at least b: the major decides, the minor only on equal majors, the patch last, and equal
// versions count.
TEST(VersionCompare, FieldByFieldFromTheMajor) {
  struct Case {
    u8 a[3], b[3];
    bool expected;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, true},   {{1, 2, 3}, {1, 3, 0}, false}, {{1, 3, 0}, {1, 2, 3}, true},
      {{2, 0, 0}, {1, 255, 255}, true}, {{1, 255, 255}, {2, 0, 0}, false},
      {{1, 2, 4}, {1, 2, 3}, true},   {{1, 2, 2}, {1, 2, 3}, false}, {{0, 0, 0}, {0, 0, 0}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tVersion_IsAtLeastCompare(c.a[0], c.a[1], c.a[2], c.b[0], c.b[1], c.b[2]), c.expected)
        << int(c.a[0]) << "." << int(c.a[1]) << "." << int(c.a[2]) << " vs " << int(c.b[0]) << "."
        << int(c.b[1]) << "." << int(c.b[2]);
}

// 2.14.9 packs to 0x2E000009: major 2 in the top nibble, minor 14 in the next, patch in the low 24
// bits. 2.15.0 packs to 0x2F020F00: a 0x2F top byte, then one byte each for major, minor and
// patch. From 2.15 on, and for 3.1.2 and 255.255.255, the second layout is used.
TEST(VersionPack, PacksAndParsesBack) {
  struct Case {
    u8 major, minor, patch;
    u32 word;
    bool legacy;
  };
  const Case cases[] = {
      {2, 14, 9, 0x2E000009u, true},     {2, 15, 0, 0x2F020F00u, false},
      {3, 1, 2, 0x2F030102u, false},     {0, 0, 0, 0x00000000u, true},
      {1, 10, 16, 0x1A000010u, true},    {2, 12, 255, 0x2C0000FFu, true},
      {255, 255, 255, 0x2FFFFFFFu, false}, {2, 255, 1, 0x2F02FF01u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor) << "." << int(c.patch));
    const u32 word = tVersion_Pack(c.major, c.minor, c.patch);
    EXPECT_EQ(word, c.word) << std::hex << word;
    EXPECT_EQ(tVersion_IsLegacyFormat(word), c.legacy);
    EXPECT_EQ(tVersion_ParseMajor(word), c.major);
    EXPECT_EQ(tVersion_ParseMinor(word), c.minor);
    EXPECT_EQ(tVersion_ParsePatch(word), c.patch);
  }
  // A legacy major 0 or 1 keeps only the low 4 bits of the minor.
  EXPECT_EQ(tVersion_Pack(1, 0x1A, 0), 0x1A000000u);
}

// Legacy words give the patch 24 bits, so 0x2EFFFFFF reads as 2.14.16777215. 0x2F, 0x30 and 0xFF
// top bytes are not legacy, and their major, minor and patch come from the low three bytes.
// tVersion_ParseString returns the length written.
TEST(VersionParse, Words) {
  struct Case {
    u32 word;
    bool legacy;
    u8 major, minor;
    u32 patch;
    const char* text;
  };
  const Case cases[] = {
      {0x2F020F00u, false, 2, 15, 0, "2.15.0"},
      {0x1A000010u, true, 1, 10, 16, "1.10.16"},
      {0x2EFFFFFFu, true, 2, 14, 0xFFFFFF, "2.14.16777215"},  // legacy patch: 24 bits
      {0x1F123456u, true, 1, 15, 0x123456, "1.15.1193046"},
      {0x2F000000u, false, 0, 0, 0, "0.0.0"},
      {0x30010203u, false, 1, 2, 3, "1.2.3"},  // top nibble 3: current format
      {0xFFFFFFFFu, false, 255, 255, 255, "255.255.255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    EXPECT_EQ(tVersion_IsLegacyFormat(c.word), c.legacy);
    EXPECT_EQ(tVersion_ParseMajor(c.word), c.major);
    EXPECT_EQ(tVersion_ParseMinor(c.word), c.minor);
    EXPECT_EQ(tVersion_ParsePatch(c.word), c.patch);
    // 32 bytes hold the longest text here, "2.14.16777215", which is 13 characters.
    char buf[32];
    EXPECT_EQ(tVersion_ParseString(c.word, buf, sizeof buf), static_cast<int>(std::strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
  }
}

// The return value counts the characters actually written, not the full length, so size 6 gives 5.
// The '#' fill checks that nothing past size is touched. A size of zero or less writes nothing and
// returns 0, and so does a null buffer.
TEST(VersionParse, StringIntoSmallBuffers) {
  // "2.15.0" is 6 characters; a buffer of `size` keeps size - 1 of them.
  struct Case {
    int size;
    int written;
    const char* text;
  };
  const Case cases[] = {{7, 6, "2.15.0"}, {6, 5, "2.15."}, {2, 1, "2"}, {1, 0, ""}, {100, 6, "2.15.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    char buf[128];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(tVersion_ParseString(0x2F020F00u, buf, c.size), c.written);
    EXPECT_STREQ(buf, c.text);
    for (int i = c.size; i < static_cast<int>(sizeof buf); ++i) ASSERT_EQ(buf[i], '#') << i;
  }
  char untouched = '#';
  EXPECT_EQ(tVersion_ParseString(0x2F020F00u, &untouched, 0), 0);
  EXPECT_EQ(tVersion_ParseString(0x2F020F00u, &untouched, -5), 0);
  EXPECT_EQ(untouched, '#');
  EXPECT_EQ(tVersion_ParseString(0x2F020F00u, nullptr, 10), 0);
}

// The list is freed and the pointer set to null. Destroying it again, or passing nullptr, is
// accepted. tVersion_HasFeature matches only the exact, case-sensitive short name, not the
// description.
TEST(VersionFeatures, ListAndLookup) {
  char* list = tVersion_GetFeatureList();
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list, "VERSION - Version Query API");
  tVersion_DestroyFeatureList(&list);
  EXPECT_EQ(list, nullptr);
  tVersion_DestroyFeatureList(&list);
  tVersion_DestroyFeatureList(nullptr);

  EXPECT_TRUE(tVersion_HasFeature("VERSION"));
  for (const char* name : {"version", "VERSION ", "VERSIO", "", "Version Query API"})
    EXPECT_FALSE(tVersion_HasFeature(name)) << name;
  EXPECT_FALSE(tVersion_HasFeature(nullptr));
}

TEST(TimeTicks, MonotonicAcrossASleep) {
  // The tick difference across a sleep is at least the sleep (the clock is
  // monotonic and the sleep is not cut short); no upper bound is asserted.
  const u32 before = tTime_GetMSTicks();
  EXPECT_EQ(tTime_MSSleep(20), tErrNone);
  const u32 after = tTime_GetMSTicks();
  // Subtracting in u32 still gives the elapsed time if the tick counter wrapped between the two
  // reads.
  EXPECT_GE(static_cast<u32>(after - before), 19u);  // millisecond truncation at both ends
  // A zero-length sleep also succeeds.
  EXPECT_EQ(tTime_MSSleep(0), tErrNone);
}

}  // namespace
