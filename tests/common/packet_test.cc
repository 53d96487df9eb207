/*
 * Tests the fixed-size packet object: how it is created, copied, destroyed, assembled byte by byte
 * through tPacket_AddByte, reset and serialised, how its fields are read, and how UEI payloads are
 * classified, along with the gv byte-order helpers. A frame is an address byte, then a length byte
 * of at most 28, then that many data bytes, so a complete packet has a count of length + 2. The
 * calls refuse an object whose check field is not 0xBEEF, so several tests build foreign objects
 * by changing that field. PacketHolder destroys each created packet when it goes out of scope, and
 * most tests run a table of cases, each under SCOPED_TRACE.
 */
#include "gridvault/tPacket.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/coding.h"
#include "common/uei_bytes.h"

namespace {

// Owns a packet for the length of a test.
struct PacketHolder {
  // Takes ownership of p, which may be null when a creation case is expected to fail.
  explicit PacketHolder(tPacket* p) : packet(p) {}
  ~PacketHolder() {
    // Destroy is given the pointer's address so it can null it. The null check matters because
    // Destroy answers tErrParam for a null pointer (see PacketDestroy).
    if (packet != nullptr) tPacket_Destroy(&packet);
  }
  tPacket* packet;
};

// Feeds `bytes` one by one and returns each result.
std::vector<tErr> Feed(tPacket* packet, const std::vector<u8>& bytes) {
  // Results are kept in feed order, so the whole vector can be compared with an expected one in a
  // single EXPECT_EQ.
  std::vector<tErr> results;
  for (u8 b : bytes) results.push_back(tPacket_AddByte(packet, b));
  return results;
}

TEST(PacketCreate, EmptyPacketIsZeroedAndValid) {
  PacketHolder h(tPacket_Create());
  ASSERT_NE(h.packet, nullptr);
  EXPECT_TRUE(tVALIDPACKET(h.packet));
  // 0xBEEF is the check value the calls accept. Every other field and all 28 data bytes start at
  // zero.
  EXPECT_EQ(h.packet->check, 0xBEEF);
  EXPECT_EQ(h.packet->count, 0);
  EXPECT_EQ(h.packet->address, 0);
  EXPECT_EQ(h.packet->length, 0);
  for (u8 d : h.packet->data) EXPECT_EQ(d, 0);
  // A count of 0 is short of length + 2 = 2, so an empty packet is not complete.
  EXPECT_FALSE(tPacket_IsComplete(h.packet));
}

TEST(PacketCreate, WithDataLengths) {
  u8 data[40];
  // Distinct bytes 0xA0, 0xA1, ... make a copy from the wrong offset show up in memcmp. The array
  // holds 40 bytes, so any copy past the 28 data bytes would reach non-zero bytes.
  for (int i = 0; i < 40; ++i) data[i] = static_cast<u8>(0xA0 + i);
  struct Case {
    u8 length;
    bool null_data;
    bool created;
  };
  // Lengths 0 to 28 are accepted, while 29 and 255 are longer than the 28-byte data array. Null
  // data is refused even with length 0.
  const Case cases[] = {
      {0, false, true}, {1, false, true},  {27, false, true}, {28, false, true},
      {29, false, false}, {255, false, false}, {0, true, false}, {5, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << int(c.length) << " null " << c.null_data);
    PacketHolder h(tPacket_CreateWithData(0x12, c.length, c.null_data ? nullptr : data));
    // ASSERT stops the case before a null packet could be dereferenced. Failed cases have nothing
    // more to check and continue.
    ASSERT_EQ(h.packet != nullptr, c.created);
    if (!c.created) continue;
    EXPECT_TRUE(tVALIDPACKET(h.packet));
    EXPECT_EQ(h.packet->address, 0x12);
    EXPECT_EQ(h.packet->length, c.length);
    // The packet comes out already complete, e.g. length 28 gives count 30.
    EXPECT_EQ(h.packet->count, c.length + 2);
    EXPECT_TRUE(tPacket_IsComplete(h.packet));
    EXPECT_EQ(0, std::memcmp(h.packet->data, data, c.length));
    // The tail after length stays zero, so none of the source's extra bytes are copied.
    for (int i = c.length; i < 28; ++i) EXPECT_EQ(h.packet->data[i], 0) << i;
  }
}

TEST(PacketCopy, CopiesOnlyTheFrameAndMakesItComplete) {
  PacketHolder src(tPacket_Create());
  ASSERT_NE(src.packet, nullptr);
  src.packet->address = 0x20;
  src.packet->length = 3;
  src.packet->count = 9;  // whatever the source's count, the copy is complete
  for (int i = 0; i < 28; ++i) src.packet->data[i] = static_cast<u8>(i + 1);
  PacketHolder copy(tPacket_Copy(src.packet));
  ASSERT_NE(copy.packet, nullptr);
  EXPECT_EQ(copy.packet->address, 0x20);
  EXPECT_EQ(copy.packet->length, 3);
  // The count is rebuilt from the length, 3 + 2 = 5, and the source's count of 9 is ignored.
  EXPECT_EQ(copy.packet->count, 5);
  EXPECT_TRUE(tPacket_IsComplete(copy.packet));
  EXPECT_EQ(copy.packet->data[0], 1);
  EXPECT_EQ(copy.packet->data[2], 3);
  // Only the first length bytes are copied. The source's bytes 4 to 28 at indices 3 to 27 come out
  // as zero.
  for (int i = 3; i < 28; ++i) EXPECT_EQ(copy.packet->data[i], 0) << i;
}

TEST(PacketCopy, RefusesBadSources) {
  EXPECT_EQ(tPacket_Copy(nullptr), nullptr);
  // A check value one away from 0xBEEF is still refused. long_one has a valid check value but a
  // length that exceeds the data array.
  tPacket bad{};
  bad.check = 0xBEEE;
  bad.length = 1;
  EXPECT_EQ(tPacket_Copy(&bad), nullptr);
  tPacket long_one{};
  long_one.check = 0xBEEF;
  long_one.length = 29;
  EXPECT_EQ(tPacket_Copy(&long_one), nullptr);
}

TEST(PacketDestroy, NullsThePointerAndRefusesNull) {
  tPacket* p = tPacket_Create();
  ASSERT_NE(p, nullptr);
  // Destroy nulls the caller's pointer, so a second call sees null and answers tErrParam instead
  // of freeing the packet twice.
  EXPECT_EQ(tPacket_Destroy(&p), tErrNone);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(tPacket_Destroy(&p), tErrParam);
  EXPECT_EQ(tPacket_Destroy(nullptr), tErrParam);
}

// One scenario of tPacket_AddByte: the bytes fed into an empty packet, the
// result of each, and the state afterwards.
struct AddByteCase {
  // The name labels the scenario in SCOPED_TRACE. results holds one expected answer per byte in
  // bytes, and the remaining fields give the packet state after the last byte.
  const char* name;
  std::vector<u8> bytes;
  std::vector<tErr> results;
  u8 count;
  u8 address;
  u8 length;
  bool complete;
};

TEST(PacketAddByte, Scenarios) {
  // Address 0x10, length 28 and data 0 to 27 make a 30-byte frame, and all 30 bytes are accepted.
  std::vector<u8> full = {0x10, 28};
  std::vector<tErr> full_ok(30, tErrNone);
  for (int i = 0; i < 28; ++i) full.push_back(static_cast<u8>(i));
  std::vector<u8> overrun = full;
  // A 31st byte answers tErrOverrun, and the count reaches 31, so a frame that was complete is no
  // longer complete.
  overrun.push_back(0x55);
  std::vector<tErr> overrun_results = full_ok;
  overrun_results.push_back(tErrOverrun);
  // 30 refused bytes (zeros as the address) and the 31st: the count reaches
  // 31 whatever was refused before.
  std::vector<u8> zeros(31, 0);
  // Every byte is zero, so each is refused as an address. The count still advances, which makes
  // the 31st byte an overrun even though nothing was stored.
  std::vector<tErr> zero_results(30, tErrPacket);
  zero_results.push_back(tErrOverrun);

  // Points to note: a refused length still advances the count while length stays 0. A byte past
  // the frame is refused, and since the count moves on to 4, the packet is no longer complete.
  // When a zero address is refused, 0x05 lands as the address and 1 as the length, which gives
  // count 3 = 1 + 2 and yet the packet is not complete.
  const AddByteCase cases[] = {
      {"empty length-0 frame", {0x01, 0x00}, {tErrNone, tErrNone}, 2, 1, 0, true},
      {"zero address", {0x00}, {tErrPacket}, 1, 0, 0, false},
      {"address only", {0x07}, {tErrNone}, 1, 7, 0, false},
      {"length 29 refused, not stored", {0x07, 29}, {tErrNone, tErrPacket}, 2, 7, 0, false},
      {"length 255 refused", {0x07, 255}, {tErrNone, tErrPacket}, 2, 7, 0, false},
      {"length 28 taken", {0x07, 28}, {tErrNone, tErrNone}, 2, 7, 28, false},
      {"three data bytes",
       {0x02, 3, 0x11, 0x22, 0x33},
       {tErrNone, tErrNone, tErrNone, tErrNone, tErrNone},
       5, 2, 3, true},
      {"byte beyond the frame",
       {0x02, 1, 0x11, 0x22},
       {tErrNone, tErrNone, tErrNone, tErrPacket},
       4, 2, 1, false},
      {"zero address refused, then count matches length + 2: still not complete",
       {0x00, 0x05, 1},
       {tErrPacket, tErrNone, tErrNone},
       3, 5, 1, false},
      {"full 28-byte frame", full, full_ok, 30, 0x10, 28, true},
      {"31st byte overruns", overrun, overrun_results, 31, 0x10, 28, false},
      {"31st byte overruns after refusals", zeros, zero_results, 31, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketHolder h(tPacket_Create());
    ASSERT_NE(h.packet, nullptr);
    // The whole result vector is compared, so a wrong answer at any byte position fails the test.
    EXPECT_EQ(Feed(h.packet, c.bytes), c.results);
    EXPECT_EQ(h.packet->count, c.count);
    EXPECT_EQ(h.packet->address, c.address);
    EXPECT_EQ(h.packet->length, c.length);
    EXPECT_EQ(tPacket_IsComplete(h.packet), c.complete);
  }
}

TEST(PacketAddByte, StoresDataInOrder) {
  PacketHolder h(tPacket_Create());
  ASSERT_NE(h.packet, nullptr);
  // After address 0x02 and length 4, the four data bytes land in data[0] to data[3] in the order
  // they were fed.
  Feed(h.packet, {0x02, 4, 0xDE, 0xAD, 0xBE, 0xEF});
  ASSERT_TRUE(tPacket_IsComplete(h.packet));
  const u8 expected[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(0, std::memcmp(h.packet->data, expected, 4));
}

TEST(PacketAddByte, CountNeverWrapsAndNothingEscapesTheData) {
  // A packet embedded between guard bytes: no byte fed may touch them.
  struct Guarded {
    u8 before[16];
    tPacket packet;
    u8 after[16];
  } g;
  // 0xA5 fills the guards and the packet alike. Reset needs a valid check value, which is why
  // check is set first, and it then zeroes the packet's other fields.
  std::memset(&g, 0xA5, sizeof g);
  g.packet.check = 0xBEEF;
  ASSERT_EQ(tPacket_Reset(&g.packet), tErrNone);
  for (int i = 0; i < 1000; ++i) {
    const tErr r = tPacket_AddByte(&g.packet, 0x5A);
    // Only results from the 31st byte onward are asserted. Before that, 0x5A fed as a length is
    // 90, which exceeds 28, and the answers to those bytes are left unchecked.
    if (i >= 30) {
      EXPECT_EQ(r, tErrOverrun) << i;
    }
  }
  // The count stops at 255 rather than wrapping to 0, where the packet would start taking an
  // address again.
  EXPECT_EQ(g.packet.count, 255);
  EXPECT_FALSE(tPacket_IsComplete(&g.packet));
  for (u8 b : g.before) EXPECT_EQ(b, 0xA5);
  for (u8 b : g.after) EXPECT_EQ(b, 0xA5);
}

TEST(PacketAddByte, HandSetFieldsNeverLeadOutsideTheData) {
  // States no frame reaches (fields written directly): a byte that would land
  // before data[0] is refused, and nothing is written outside the packet.
  struct Case {
    u8 count, address, length;
    tErr first;
  };
  // A count of 0 or 1 with an address already set means the next byte would land before data[0],
  // so it is refused, and the hand-set address stays. Lengths 40 and 200 lie past the data array.
  // Count 2 with length 3 accepts the byte.
  const Case cases[] = {
      {0, 5, 3, tErrPacket}, {1, 5, 3, tErrPacket}, {5, 5, 40, tErrPacket}, {29, 5, 200, tErrPacket},
      {2, 5, 3, tErrNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.count) << "/" << int(c.length));
    struct Guarded {
      u8 before[8];
      tPacket packet;
      u8 after[8];
    } g;
    std::memset(&g, 0xA5, sizeof g);
    g.packet.check = 0xBEEF;
    // The result of Reset is not checked here because the fields are overwritten straight after.
    tPacket_Reset(&g.packet);
    g.packet.count = c.count;
    g.packet.address = c.address;
    g.packet.length = c.length;
    EXPECT_EQ(tPacket_AddByte(&g.packet, 0x77), c.first);
    EXPECT_EQ(g.packet.address, c.address);
    EXPECT_EQ(g.packet.length, c.length);
    // Another 40 bytes is more than enough to run past the end of data from any starting count.
    for (int i = 0; i < 40; ++i) tPacket_AddByte(&g.packet, 0x77);
    EXPECT_EQ(g.packet.address, c.address);
    for (u8 b : g.before) EXPECT_EQ(b, 0xA5);
    for (u8 b : g.after) EXPECT_EQ(b, 0xA5);
  }
}

TEST(PacketReset, ClearsEverythingButTheCheck) {
  PacketHolder h(tPacket_Create());
  ASSERT_NE(h.packet, nullptr);
  Feed(h.packet, {0x07, 29, 1, 2});  // a refused length: only a reset clears it
  ASSERT_FALSE(tPacket_IsComplete(h.packet));
  ASSERT_EQ(tPacket_Reset(h.packet), tErrNone);
  EXPECT_EQ(h.packet->check, 0xBEEF);
  EXPECT_EQ(h.packet->count, 0);
  EXPECT_EQ(h.packet->address, 0);
  EXPECT_EQ(h.packet->length, 0);
  for (u8 d : h.packet->data) EXPECT_EQ(d, 0);
  // After a reset the packet accepts a fresh frame and completes it.
  EXPECT_EQ(Feed(h.packet, {0x01, 0x00}), (std::vector<tErr>{tErrNone, tErrNone}));
  EXPECT_TRUE(tPacket_IsComplete(h.packet));
}

TEST(PacketCheckValue, EveryCallRefusesAForeignObject) {
  tPacket bad{};
  bad.check = 0xDEAD;
  bad.length = 3;
  bad.count = 5;
  u8 out = 0xEE;
  u8 buf[64];
  u32 written = 99;
  EXPECT_FALSE(tVALIDPACKET(&bad));
  EXPECT_FALSE(tVALIDPACKET(nullptr));
  EXPECT_EQ(tPacket_Reset(&bad), tErrParam);
  EXPECT_EQ(tPacket_Reset(nullptr), tErrParam);
  EXPECT_EQ(tPacket_AddByte(&bad, 1), tErrParam);
  EXPECT_EQ(tPacket_AddByte(nullptr, 1), tErrParam);
  // A refused AddByte leaves the foreign object's count at 5.
  EXPECT_EQ(bad.count, 5);
  EXPECT_FALSE(tPacket_IsComplete(&bad));
  EXPECT_FALSE(tPacket_IsComplete(nullptr));
  EXPECT_EQ(tPacket_GetBytes(&bad, buf, sizeof buf, &written), tErrParam);
  // A refused GetBytes never writes to written or buf.
  EXPECT_EQ(written, 99u);
  // The field getters answer tErrPacket rather than tErrParam, and they leave out untouched.
  EXPECT_EQ(tPacket_GetCmd(&bad, &out), tErrPacket);
  EXPECT_EQ(tPacket_GetOption(&bad, &out), tErrPacket);
  EXPECT_EQ(tPacket_GetIndex(&bad, &out), tErrPacket);
  EXPECT_EQ(out, 0xEE);
  // tUEI_isUEIPayload is the negation of tUEI_isNotUEIPayload, even for a foreign object or null,
  // so a true answer alone does not show that the packet is valid.
  EXPECT_TRUE(tUEI_isUEIPayload(&bad));
  EXPECT_FALSE(tUEI_isNotUEIPayload(&bad));
  EXPECT_EQ(tUEI_isStreamPacket(&bad), 0);
  EXPECT_FALSE(tUEI_getBytesFullPacket(&bad));
}

TEST(PacketGetBytes, SizesAndResults) {
  // The first four data bytes are 9, 8, 7, 6 and the rest are zero.
  const u8 data[28] = {9, 8, 7, 6};
  struct Case {
    u8 length;
    u32 size;
    tErr result;
  };
  // The bytes needed are length + 2, i.e. 2, 6 or 30 here. A buffer one byte short, or of size 0,
  // gives tErrOverrun, and a larger buffer is fine.
  const Case cases[] = {
      {0, 2, tErrNone},   {0, 1, tErrOverrun},  {0, 0, tErrOverrun}, {4, 6, tErrNone},
      {4, 5, tErrOverrun}, {4, 100, tErrNone}, {28, 30, tErrNone},   {28, 29, tErrOverrun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.length) << " into " << c.size);
    PacketHolder h(tPacket_CreateWithData(0x33, c.length, data));
    ASSERT_NE(h.packet, nullptr);
    std::array<u8, 100> buf;
    // 0xCC marks untouched bytes, which shows that only the frame is written and that a failed
    // call writes nothing.
    buf.fill(0xCC);
    u32 written = 1234;
    EXPECT_EQ(tPacket_GetBytes(h.packet, buf.data(), c.size, &written), c.result);
    if (c.result == tErrNone) {
      EXPECT_EQ(written, c.length + 2u);
      EXPECT_EQ(buf[0], 0x33);
      EXPECT_EQ(buf[1], c.length);
      EXPECT_EQ(0, std::memcmp(buf.data() + 2, h.packet->data, c.length));
      // The byte right after the address, length and data is still 0xCC, so exactly length + 2
      // bytes were written.
      EXPECT_EQ(buf[c.length + 2], 0xCC);
      // The written pointer is optional and may be null.
      EXPECT_EQ(tPacket_GetBytes(h.packet, buf.data(), c.size, nullptr), tErrNone);
    } else {
      EXPECT_EQ(written, 1234u);
      // On tErrOverrun no partial frame is written.
      for (u8 b : buf) EXPECT_EQ(b, 0xCC);
    }
  }
  PacketHolder h(tPacket_Create());
  // A null buffer is refused even when the stated size is large enough.
  EXPECT_EQ(tPacket_GetBytes(h.packet, nullptr, 30, nullptr), tErrParam);
  EXPECT_EQ(tPacket_GetBytes(nullptr, nullptr, 30, nullptr), tErrParam);
}

TEST(PacketFields, CommandOptionIndex) {
  // The high bits are set in the option and index bytes to show that the getters mask them off.
  const u8 data[3] = {0x12, 0xC5, 0xE3};
  struct Case {
    u8 length;
    tErr cmd, opt, idx;
  };
  // The command needs at least 1 data byte, the option at least 2 and the index at least 3. With a
  // shorter packet each getter answers tErrPacket.
  const Case cases[] = {
      {0, tErrPacket, tErrPacket, tErrPacket},
      {1, tErrNone, tErrPacket, tErrPacket},
      {2, tErrNone, tErrNone, tErrPacket},
      {3, tErrNone, tErrNone, tErrNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.length));
    PacketHolder h(tPacket_CreateWithData(1, c.length, data));
    ASSERT_NE(h.packet, nullptr);
    u8 cmd = 0, opt = 0, idx = 0;
    EXPECT_EQ(tPacket_GetCmd(h.packet, &cmd), c.cmd);
    EXPECT_EQ(tPacket_GetOption(h.packet, &opt), c.opt);
    EXPECT_EQ(tPacket_GetIndex(h.packet, &idx), c.idx);
    if (c.cmd == tErrNone) {
      EXPECT_EQ(cmd, 0x12);
    }
    if (c.opt == tErrNone) {
      EXPECT_EQ(opt, 5);  // 0xC5 masked to 6 bits
    }
    if (c.idx == tErrNone) {
      EXPECT_EQ(idx, 3);  // 0xE3 masked to 5 bits
    }
    // A null out-pointer is tested first.
    EXPECT_EQ(tPacket_GetCmd(h.packet, nullptr), tErrParam);
    EXPECT_EQ(tPacket_GetOption(h.packet, nullptr), tErrParam);
    EXPECT_EQ(tPacket_GetIndex(h.packet, nullptr), tErrParam);
  }
  // A null out-pointer is checked before a null packet is: with both null the answer is tErrParam,
  // and with only the packet null it is tErrPacket.
  EXPECT_EQ(tPacket_GetCmd(nullptr, nullptr), tErrParam);
  u8 v;
  EXPECT_EQ(tPacket_GetCmd(nullptr, &v), tErrPacket);
}

TEST(PacketUEI, PayloadClassification) {
  // These commands are the only ones classified as not UEI. Each of the 256 command values is
  // tried as the single data byte of a length-1 packet.
  const u8 non_uei[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
  for (int cmd = 0; cmd < 256; ++cmd) {
    const u8 data[1] = {static_cast<u8>(cmd)};
    PacketHolder h(tPacket_CreateWithData(1, 1, data));
    ASSERT_NE(h.packet, nullptr);
    bool expected = false;
    for (u8 n : non_uei) expected |= (n == cmd);
    EXPECT_EQ(tUEI_isNotUEIPayload(h.packet), expected) << cmd;
    EXPECT_EQ(tUEI_isUEIPayload(h.packet), !expected) << cmd;
  }
  EXPECT_FALSE(tUEI_isNotUEIPayload(nullptr));
  EXPECT_TRUE(tUEI_isUEIPayload(nullptr));
  // No data at all: no UEI payload, whatever stale byte sits in data[0].
  PacketHolder empty(tPacket_Create());
  empty.packet->data[0] = 18;
  EXPECT_TRUE(tUEI_isNotUEIPayload(empty.packet));
}

TEST(PacketUEI, StreamPacket) {
  struct Case {
    std::vector<u8> data;
    u8 expected;
  };
  // The cases show that a stream packet needs a UEI command in data[0], top two bits clear in
  // data[1], bit 6 set in data[2] and at least five data bytes. Command 73 fails because it is in
  // the non-UEI list.
  const Case cases[] = {
      {{18, 0x01, 0x41, 0, 0}, 1},
      {{18, 0x41, 0x41, 0, 0}, 0},        // a get
      {{18, 0x81, 0x41, 0, 0}, 0},        // a set
      {{18, 0x3F, 0x41, 0, 0}, 1},        // largest plain option
      {{18, 0x01, 0x01, 0, 0}, 0},        // bit 6 clear
      {{18, 0x01, 0xFF, 0, 0}, 1},
      {{18, 0x01, 0x41, 0}, 0},           // length 4
      {{73, 0x01, 0x41, 0, 0}, 0},        // non-UEI command
      {{18, 0x01, 0x41, 1, 2, 3, 4}, 1},
  };
  for (const auto& c : cases) {
    // The cast fits the vector's size into the u8 length parameter. No case is longer than 7
    // bytes.
    PacketHolder h(tPacket_CreateWithData(1, static_cast<u8>(c.data.size()), c.data.data()));
    ASSERT_NE(h.packet, nullptr);
    EXPECT_EQ(tUEI_isStreamPacket(h.packet), c.expected)
        << testing::PrintToString(c.data);
  }
  EXPECT_EQ(tUEI_isStreamPacket(nullptr), 0);
}

TEST(PacketUEI, ByteStringChunkFields) {
  struct Case {
    u8 length;
    u8 last;
    u8 cont, seq;
    bool full;
  };
  // The last data byte carries the continue flag in bit 7 and the sequence in its low 7 bits, e.g.
  // 0x83 gives continue 1 and sequence 3. The full flag holds for lengths 27 and 28, not for 26.
  const Case cases[] = {
      {0, 0xFF, 0, 0, false},  // no data: nothing before data[0] is read
      {1, 0x83, 1, 3, false},  {5, 0x83, 1, 3, false},   {5, 0x7F, 0, 127, false},
      {26, 0x80, 1, 0, false}, {27, 0x05, 0, 5, true},   {28, 0xFF, 1, 127, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.length));
    u8 data[28] = {};
    // Only the last data byte is set and the rest stay zero, so the flags can only come from that
    // byte.
    if (c.length > 0) data[c.length - 1] = c.last;
    PacketHolder h(tPacket_CreateWithData(1, c.length, data));
    ASSERT_NE(h.packet, nullptr);
    EXPECT_EQ(tUEI_getBytesContinue(h.packet), c.cont);
    EXPECT_EQ(tUEI_getBytesSequence(h.packet), c.seq);
    EXPECT_EQ(tUEI_getBytesFullPacket(h.packet), c.full);
  }
  EXPECT_EQ(tUEI_getBytesContinue(nullptr), 0);
  EXPECT_EQ(tUEI_getBytesSequence(nullptr), 0);
  EXPECT_FALSE(tUEI_getBytesFullPacket(nullptr));
  // A hand-set length beyond the data is not followed.
  tPacket odd{};
  odd.check = 0xBEEF;
  odd.length = 200;
  EXPECT_EQ(tUEI_getBytesContinue(&odd), 0);
  EXPECT_EQ(tUEI_getBytesSequence(&odd), 0);
}

TEST(PacketUEI, BigEndianIntegers) {
  // The reads are big-endian: bytes 12 34 56 78 give 0x12345678.
  const u8 bytes[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  EXPECT_EQ(tUEI_RetrieveInt(bytes), 0x12345678u);
  EXPECT_EQ(tUEI_RetrieveInt(bytes + 4), 0x9ABCDEF0u);
  EXPECT_EQ(tUEI_RetrieveShort(bytes), 0x1234);
  EXPECT_EQ(tUEI_RetrieveShort(bytes + 6), 0xDEF0);

  u8 out[6] = {};
  tUEI_StoreInt(out, 0xA1B2C3D4u);
  tUEI_StoreShort(out + 4, 0xE5F6);
  const u8 expected[6] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  EXPECT_EQ(0, std::memcmp(out, expected, 6));
  EXPECT_EQ(tUEI_RetrieveInt(out), 0xA1B2C3D4u);
}

TEST(PacketUEI, ModifyIntBufferConvertsInPlace) {
  // The first two 4-byte words are converted in place from big-endian to host order. The memcpy
  // reads them in host order, so 00 00 01 02 becomes 0x00000102. Bytes 8 to 12 are a third word
  // and a trailing byte that must stay as they are.
  u8 buffer[13] = {0x00, 0x00, 0x01, 0x02, 0xFF, 0xEE, 0xDD, 0xCC, 0x01, 0x02, 0x03, 0x04, 0x77};
  tUEI_ModifyIntBuffer(buffer, 0);
  EXPECT_EQ(buffer[3], 0x02);  // count 0 does nothing
  tUEI_ModifyIntBuffer(buffer, 2);
  u32 words[2];
  std::memcpy(words, buffer, 8);
  EXPECT_EQ(words[0], 0x00000102u);
  EXPECT_EQ(words[1], 0xFFEEDDCCu);
  EXPECT_EQ(buffer[8], 0x01);  // the third word is untouched
  EXPECT_EQ(buffer[12], 0x77);
  // A null buffer with a non-zero count is accepted. The test only requires that the call returns.
  tUEI_ModifyIntBuffer(nullptr, 3);
}

// The byte-order helpers every byte layout goes through.
TEST(PacketCoding, RawLoadsAndStores) {
  u8 b[8];
  // A little-endian store puts the low byte first (b[0] = 0x44), so reading the same bytes
  // big-endian gives the value with its bytes reversed.
  gv::StoreLE32(b, 0x11223344u);
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(gv::LoadLE32(b), 0x11223344u);
  EXPECT_EQ(gv::LoadBE32(b), 0x44332211u);
  gv::StoreBE16(b, 0xABCD);
  EXPECT_EQ(b[0], 0xAB);
  EXPECT_EQ(gv::LoadLE16(b), 0xCDAB);
  gv::StoreLE64(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(gv::LoadBE64(b), 0x0807060504030201ull);
  gv::StoreBE64(b, 0x0102030405060708ull);
  EXPECT_EQ(gv::LoadLE64(b), 0x0807060504030201ull);
}

TEST(PacketCoding, CheckedFormsStayInBounds) {
  struct Case {
    size_t offset;
    bool fits16, fits32;
  };
  // In a 6-byte buffer, 16-bit access fits at offsets up to 4 and 32-bit access at offsets up to
  // 2. The offsets near SIZE_MAX check that offset + width cannot wrap around and pass the bounds
  // check.
  const size_t huge = static_cast<size_t>(-1);
  const Case cases[] = {{0, true, true},    {2, true, true},    {3, true, false},
                        {4, true, false},   {5, false, false},  {6, false, false},
                        {huge, false, false}, {huge - 1, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::array<u8, 6> buf;
    buf.fill(0xEE);
    const auto before = buf;
    EXPECT_EQ(gv::StoreLE16(std::span<u8>(buf), c.offset, 0x0102), c.fits16);
    EXPECT_EQ(gv::StoreBE32(std::span<u8>(buf), c.offset, 0x01020304), c.fits32);
    // A store that does not fit leaves the buffer unchanged. Where fits16 is false, fits32 is
    // false too, so the whole array must still equal before.
    if (!c.fits16) {
      EXPECT_EQ(buf, before);
    }
    u16 v16 = 7;
    u32 v32 = 7;
    EXPECT_EQ(gv::LoadBE16(std::span<const u8>(buf), c.offset, &v16), c.fits16);
    EXPECT_EQ(gv::LoadLE32(std::span<const u8>(buf), c.offset, &v32), c.fits32);
    if (!c.fits32) {
      // A load that does not fit leaves its output at its prior value of 7.
      EXPECT_EQ(v32, 7u);
    }
  }
}

TEST(PacketCoding, ReaderAndWriterFailForGood) {
  // BE16 and LE32 fill 6 of the 7 bytes. The next BE16 needs 2 bytes with only 1 left, so it fails
  // without writing anything. The failure is sticky, so the U8 that would fit is refused too, and
  // the last byte stays 0.
  std::array<u8, 7> buf{};
  gv::ByteWriter w{std::span<u8>(buf)};
  w.BE16(0x0102);
  w.LE32(0x06050403);
  EXPECT_TRUE(w.ok());
  w.BE16(0xFFFF);  // one byte short: nothing written
  EXPECT_FALSE(w.ok());
  w.U8(0x99);  // would fit, but the writer has failed
  EXPECT_EQ(buf, (std::array<u8, 7>{1, 2, 3, 4, 5, 6, 0}));

  gv::ByteReader r{std::span<const u8>(buf)};
  // The reader consumes the same 6 bytes. BE32 with 1 byte remaining fails, returns 0 and does not
  // advance the position past 6. Every later read then returns 0 or an empty span.
  EXPECT_EQ(r.BE16(), 0x0102);
  EXPECT_EQ(r.LE32(), 0x06050403u);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(r.BE32(), 0u);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.position(), 6u);
  EXPECT_EQ(r.U8(), 0);  // sticky
  EXPECT_TRUE(r.Bytes(1).empty());
}

}  // namespace
