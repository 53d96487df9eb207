/*
 * Tests the generic stream layer over a scripted in-memory transport and over file transports.
 * Script plays queued bytes and failures to the stream's get procedure and records what reaches
 * put or write; each static procedure casts `ref` back to its Script. StreamTest builds one stream
 * over `script_` per test. The tests then check how short reads hand bytes back to a ring, which
 * transport procedure a write picks, how record and C-string framing ends, and how destroy, read
 * timeouts and flushing between two streams behave.
 */
#include "gridvault/tStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "common/stream_internal.h"
#include "tests/sim/temp_dir.h"

namespace {

// An in-memory transport that plays a script: each item is a byte or a
// failure that get answers in turn. An empty script answers `idle`.
struct Script {
  // One scripted answer: a byte when `is_byte` is set, otherwise `err` is what Get returns.
  struct Item {
    bool is_byte;
    u8 byte;
    tErr err;
  };
  std::deque<Item> items;
  // Get's answer once `items` is exhausted; tests set tErrEOF here to model the end of a source.
  tErr idle = tErrNotReady;
  // Bytes reached through Put or Write, in order; `puts` and `writes` count calls so a test can
  // see which path the stream chose.
  std::vector<u8> sent;
  int puts = 0;
  int writes = 0;
  int deletes = 0;
  tErr put_result = tErrNone;
  int put_fail_after = -1;  // puts that succeed before put_result is answered
  tErr delete_result = tErrNone;
  // Last timeout handed to Wait; it keeps its initial value until Wait is called.
  u32 wait_ms = 12345;

  // Queues each character as its own byte item, so "abc" answers three gets: 'a', 'b', 'c'.
  void Bytes(const std::string& text) {
    for (char c : text) items.push_back({true, static_cast<u8>(c), tErrNone});
  }
  void Fail(tErr err) { items.push_back({false, 0, err}); }

  // Pops one item per call; a failure item returns its error and leaves `*byte` untouched.
  static tErr Get(u8* byte, void* ref) {
    auto* s = static_cast<Script*>(ref);
    if (s->items.empty()) return s->idle;
    Item item = s->items.front();
    s->items.pop_front();
    if (!item.is_byte) return item.err;
    *byte = item.byte;
    return tErrNone;
  }
  static tErr Put(const u8* byte, void* ref) {
    auto* s = static_cast<Script*>(ref);
    // Once `puts` reaches a non-negative `put_fail_after`, every later put answers `put_result`
    // and records nothing: with 2, bytes 1 and 2 are sent and the third put fails.
    if (s->put_fail_after >= 0 && s->puts >= s->put_fail_after) return s->put_result;
    ++s->puts;
    s->sent.push_back(*byte);
    return tErrNone;
  }
  // Takes the whole buffer in one call, unlike Put's byte-at-a-time path.
  static tErr Write(const u8* buffer, u32 count, void* ref) {
    auto* s = static_cast<Script*>(ref);
    ++s->writes;
    s->sent.insert(s->sent.end(), buffer, buffer + count);
    return tErrNone;
  }
  static tErr Delete(void* ref) {
    auto* s = static_cast<Script*>(ref);
    ++s->deletes;
    return s->delete_result;
  }
  // Only records the timeout, so a test can read the value the stream passed down.
  static tErr Wait(u32 ms, void* ref) {
    static_cast<Script*>(ref)->wait_ms = ms;
    return tErrNone;
  }
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Delete is supplied here, so destroying the stream reaches Script::Delete.
    stream_ = tStream_Create(Script::Get, Script::Put, Script::Write, Script::Delete, &script_);
    ASSERT_NE(stream_, nullptr);
  }
  void TearDown() override {
    if (stream_) tStream_Destroy(&stream_);
  }

  // The buffer is prefilled with '#', and the string is read up to the first zero, so the result
  // only makes sense if ReadCString terminated what it wrote.
  std::string ReadC(u32 size, tErr expected) {
    std::vector<char> buf(size, '#');
    EXPECT_EQ(tStream_ReadCString(stream_, buf.data(), size), expected);
    return std::string(buf.data());
  }

  Script script_;
  tStream* stream_ = nullptr;
};

TEST_F(StreamTest, ShortReadHandsTheBytesBack) {
  script_.Bytes("abc");
  u8 buf[4] = {'#', '#', '#', '#'};
  // Only 3 of 4 bytes are available, so the read answers tErrNotReady, leaves `buf` as it was and
  // keeps "abc" for the next read, which completes with 'd'.
  EXPECT_EQ(tStream_Read(stream_, buf, 4), tErrNotReady);
  EXPECT_EQ(std::string(buf, buf + 4), "####");
  EXPECT_EQ(gvStream_PushBackCount(stream_), 3u);
  script_.Bytes("d");
  EXPECT_EQ(tStream_Read(stream_, buf, 4), tErrNone);
  EXPECT_EQ(std::string(buf, buf + 4), "abcd");
  EXPECT_EQ(gvStream_PushBackCount(stream_), 0u);
}

TEST_F(StreamTest, HandingBack600BytesGrowsTheRingAndKeepsOrder) {
  // 601 distinct patterned bytes, of which 600 are scripted, so the first read falls one short and
  // must hand all 600 back in order.
  std::vector<u8> bytes(601);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 7 + 3);
  for (size_t i = 0; i < 600; ++i) script_.items.push_back({true, bytes[i], tErrNone});
  std::vector<u8> buf(601);
  EXPECT_EQ(gvStream_PushBackCapacity(stream_), 0u);  // none until first needed
  EXPECT_EQ(tStream_Read(stream_, buf.data(), 601), tErrNotReady);
  EXPECT_EQ(gvStream_PushBackCapacity(stream_), 1024u);
  EXPECT_EQ(gvStream_PushBackCount(stream_), 600u);
  script_.items.push_back({true, bytes[600], tErrNone});
  ASSERT_EQ(tStream_Read(stream_, buf.data(), 601), tErrNone);
  EXPECT_EQ(buf, bytes);
}

TEST_F(StreamTest, WaitingBytesComeFirstAcrossReads) {
  script_.Bytes("xy");
  u8 buf[3];
  // A later one-byte read takes 'x' from the ring before asking the transport.
  EXPECT_EQ(tStream_Read(stream_, buf, 3), tErrNotReady);  // x, y back in the ring
  u8 one = 0;
  ASSERT_EQ(tStream_Read(stream_, &one, 1), tErrNone);
  EXPECT_EQ(one, 'x');
  script_.Bytes("z");
  // 'y' comes from the ring and 'z' from the transport, in that order.
  ASSERT_EQ(tStream_Read(stream_, buf, 2), tErrNone);
  EXPECT_EQ(std::string(buf, buf + 2), "yz");
}

TEST_F(StreamTest, EndOfSourceDeliversThePartAndOtherFailuresDropIt) {
  script_.Bytes("xy");
  script_.Fail(tErrEOF);
  u8 buf[4] = {'#', '#', '#', '#'};
  // tErrEOF still delivers the part already read ("xy##"), whereas tErrIO below drops "pq"
  // entirely and empties the ring, leaving 'r' for the next read.
  EXPECT_EQ(tStream_Read(stream_, buf, 4), tErrEOF);
  EXPECT_EQ(std::string(buf, buf + 4), "xy##");

  script_.Bytes("pq");
  script_.Fail(tErrIO);
  script_.Bytes("r");
  std::fill(buf, buf + 4, '#');
  EXPECT_EQ(tStream_Read(stream_, buf, 4), tErrIO);
  EXPECT_EQ(std::string(buf, buf + 4), "####");
  EXPECT_EQ(gvStream_PushBackCount(stream_), 0u);
  ASSERT_EQ(tStream_Read(stream_, buf, 1), tErrNone);
  EXPECT_EQ(buf[0], 'r');
}

// One row of WriteChoosesPutOrWrite: which transport procedures the stream gets, how many bytes to
// write, and the expected result and call counts.
struct WriteCase {
  const char* name;
  bool put;
  bool write;
  u32 count;
  tErr result;
  int puts;
  int writes;
};

TEST_F(StreamTest, WriteChoosesPutOrWrite) {
  const WriteCase cases[] = {
      {"one byte with both uses put", true, true, 1, tErrNone, 1, 0},
      {"two bytes with both use write once", true, true, 2, tErrNone, 0, 1},
      {"put only sends byte by byte", true, false, 3, tErrNone, 3, 0},
      {"write only sends one byte with write", false, true, 1, tErrNone, 0, 1},
      {"nothing to send with", false, false, 2, tErrMode, 0, 0},
      {"zero bytes", true, true, 0, tErrNone, 0, 0},
  };
  const u8 data[] = {1, 2, 3};
  // Each case uses its own Script and stream without a delete procedure, so cases cannot see each
  // other's counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    tStream* s = tStream_Create(Script::Get, c.put ? Script::Put : nullptr,
                                c.write ? Script::Write : nullptr, nullptr, &script);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tStream_Write(s, data, c.count), c.result);
    EXPECT_EQ(script.puts, c.puts);
    EXPECT_EQ(script.writes, c.writes);
    if (c.result == tErrNone) {
      EXPECT_EQ(script.sent, std::vector<u8>(data, data + c.count));
    }
    // A null buffer with a nonzero count is refused whatever the transport offers.
    EXPECT_EQ(tStream_Write(s, nullptr, 1), tErrParam);
    tStream_Destroy(&s);
  }
}

TEST_F(StreamTest, PutFailureStopsTheWrite) {
  // A stream with only a put procedure; the read below fails with tErrMode for want of a get.
  tStream* s = tStream_Create(nullptr, Script::Put, nullptr, nullptr, &script_);
  script_.put_fail_after = 2;
  script_.put_result = tErrIO;
  const u8 data[] = {1, 2, 3, 4};
  // The write stops at the first failing put and returns its error; bytes 1 and 2 were already
  // sent.
  EXPECT_EQ(tStream_Write(s, data, 4), tErrIO);
  EXPECT_EQ(script_.sent, (std::vector<u8>{1, 2}));
  u8 b;
  EXPECT_EQ(tStream_Read(s, &b, 1), tErrMode);  // no get
  tStream_Destroy(&s);
}

TEST_F(StreamTest, DestroyReleasesTheTransportOnce) {
  script_.delete_result = tErrIO;
  // Destroy returns the delete procedure's own result, here tErrIO, yet still clears the pointer
  // and calls delete exactly once; a second destroy answers tErrParam.
  EXPECT_EQ(tStream_Destroy(&stream_), tErrIO);
  EXPECT_EQ(stream_, nullptr);
  EXPECT_EQ(script_.deletes, 1);
  EXPECT_EQ(tStream_Destroy(&stream_), tErrParam);
  EXPECT_EQ(tStream_Destroy(nullptr), tErrParam);
  EXPECT_EQ(script_.deletes, 1);

  // Zeroed memory that tStream_Create never made is refused with tErrParam by every entry point,
  // and Destroy still clears the caller's pointer.
  alignas(16) unsigned char junk[128] = {};
  tStream* bad = reinterpret_cast<tStream*>(junk);
  u8 b = 0;
  EXPECT_EQ(tStream_Read(bad, &b, 1), tErrParam);
  EXPECT_EQ(tStream_Write(bad, &b, 1), tErrParam);
  EXPECT_EQ(tStream_ReadCString(bad, reinterpret_cast<char*>(junk), 8), tErrParam);
  EXPECT_EQ(tStream_SetReadTimeout(bad, 10), tErrParam);
  EXPECT_EQ(tStream_Destroy(&bad), tErrParam);
  EXPECT_EQ(bad, nullptr);
}

TEST_F(StreamTest, ReadTimeoutGoesToTheTransportCapped) {
  // Without a wait procedure there is nothing to pass a timeout to, hence tErrMode; with one, 250
  // passes through and 60000 arrives capped at 1000.
  EXPECT_EQ(tStream_SetReadTimeout(stream_, 100), tErrMode);  // no wait procedure yet
  ASSERT_EQ(tStream_SetWaitProc(stream_, Script::Wait), tErrNone);
  EXPECT_EQ(tStream_SetReadTimeout(stream_, 250), tErrNone);
  EXPECT_EQ(script_.wait_ms, 250u);
  EXPECT_EQ(tStream_SetReadTimeout(stream_, 60000), tErrNone);
  EXPECT_EQ(script_.wait_ms, 1000u);
}

TEST_F(StreamTest, ReadCStringSplitsAtZeroBytes) {
  script_.items.clear();
  // Each zero byte ends one string and is consumed, so the next read starts at 'd'.
  for (u8 b : std::vector<u8>{'a', 'b', 'c', 0, 'd', 'e', 0}) script_.items.push_back({true, b, tErrNone});
  EXPECT_EQ(ReadC(8, tErrNone), "abc");
  EXPECT_EQ(ReadC(8, tErrNone), "de");
}

TEST_F(StreamTest, ReadRecordEndsAtTheWholeTerminator) {
  // The lone '\r' stays part of the record; only the whole "\r\n" ends it and is not stored, and
  // "next" stays in the stream.
  script_.Bytes("a\rb\r\nnext");
  const u8 crlf[] = {'\r', '\n'};
  u8 buf[16];
  u32 length = 0;
  ASSERT_EQ(tStream_ReadRecord(stream_, buf, &length, sizeof buf, crlf, 2), tErrNone);
  EXPECT_EQ(std::string(buf, buf + length), "a\rb");
}

// At the end of the source the unterminated "xy" is returned with tErrNone; the following call
// gets tErrEOF with length 0.
TEST_F(StreamTest, ReadRecordAtTheEndOfTheSource) {
  script_.Bytes("xy");
  script_.idle = tErrEOF;
  const u8 nl = '\n';
  u8 buf[16];
  u32 length = 99;
  ASSERT_EQ(tStream_ReadRecord(stream_, buf, &length, sizeof buf, &nl, 1), tErrNone);
  EXPECT_EQ(std::string(buf, buf + length), "xy");
  EXPECT_EQ(tStream_ReadRecord(stream_, buf, &length, sizeof buf, &nl, 1), tErrEOF);
  EXPECT_EQ(length, 0u);
}

TEST_F(StreamTest, IncompleteRecordIsReadWholeLater) {
  script_.Bytes("ab\r");
  const u8 crlf[] = {'\r', '\n'};
  u8 buf[16];
  u32 length = 99;
  // Without the full terminator, tErrNotReady returns length 0 and pushes back all three bytes,
  // including the half terminator '\r', so the later read yields "ab\rc".
  EXPECT_EQ(tStream_ReadRecord(stream_, buf, &length, sizeof buf, crlf, 2), tErrNotReady);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(gvStream_PushBackCount(stream_), 3u);
  script_.Bytes("c\r\n");
  ASSERT_EQ(tStream_ReadRecord(stream_, buf, &length, sizeof buf, crlf, 2), tErrNone);
  EXPECT_EQ(std::string(buf, buf + length), "ab\rc");
}

// With size 3 an overrun fills exactly 3 bytes and leaves buf[3] alone; "abcdefg" comes out as
// "abc", "def", then "g" once the newline is met.
TEST_F(StreamTest, RecordLongerThanTheBufferIsAnOverrun) {
  script_.Bytes("abcdefg\nxyz\n");
  const u8 nl = '\n';
  u8 buf[4] = {'#', '#', '#', '#'};
  u32 length = 0;
  EXPECT_EQ(tStream_ReadRecord(stream_, buf, &length, 3, &nl, 1), tErrOverrun);
  EXPECT_EQ(std::string(buf, buf + length), "abc");
  EXPECT_EQ(buf[3], '#');
  // The rest of the long record stays in the stream.
  EXPECT_EQ(tStream_ReadRecord(stream_, buf, &length, 3, &nl, 1), tErrOverrun);
  EXPECT_EQ(std::string(buf, buf + length), "def");
  EXPECT_EQ(tStream_ReadRecord(stream_, buf, &length, 3, &nl, 1), tErrNone);
  EXPECT_EQ(std::string(buf, buf + length), "g");
  // A record of exactly `size` bytes fits.
  EXPECT_EQ(tStream_ReadRecord(stream_, buf, &length, 3, &nl, 1), tErrNone);
  EXPECT_EQ(std::string(buf, buf + length), "xyz");
}

TEST_F(StreamTest, ReadCStringCutIsTerminated) {
  script_.Bytes("abcdef");
  script_.items.push_back({true, 0, tErrNone});
  // A size of 4 leaves room for 3 characters plus the zero, so the cut gives "abc" with
  // tErrOverrun and "def" follows on the next read.
  EXPECT_EQ(ReadC(4, tErrOverrun), "abc");
  EXPECT_EQ(ReadC(4, tErrNone), "def");
}

TEST_F(StreamTest, CStringRecordsRoundTrip) {
  ASSERT_EQ(tStream_WriteCStringRecord(stream_, "hi", "\r\n"), tErrNone);
  ASSERT_EQ(tStream_WriteCString(stream_, "yo"), tErrNone);
  const std::string sent(script_.sent.begin(), script_.sent.end());
  // WriteCStringRecord sends the text, the terminator and a zero byte; WriteCString sends the text
  // and a zero byte.
  EXPECT_EQ(sent, std::string("hi\r\n\0yo\0", 8));
  for (u8 b : script_.sent) script_.items.push_back({true, b, tErrNone});
  char buf[16];
  ASSERT_EQ(tStream_ReadCStringRecord(stream_, buf, sizeof buf, "\r\n"), tErrNone);
  EXPECT_STREQ(buf, "hi");
  // The terminator's 0 byte opens the next record.
  ASSERT_EQ(tStream_ReadCString(stream_, buf, sizeof buf), tErrNone);
  EXPECT_STREQ(buf, "");
  ASSERT_EQ(tStream_ReadCString(stream_, buf, sizeof buf), tErrNone);
  EXPECT_STREQ(buf, "yo");
}

TEST_F(StreamTest, RecordArgumentsAreChecked) {
  const u8 nl = '\n';
  u8 buf[8];
  u32 length;
  // Rejected: an empty terminator, a zero size, null buffers; ReadCString needs a size of at least
  // 2 and leaves `c` untouched when refused.
  EXPECT_EQ(tStream_ReadRecord(stream_, buf, &length, sizeof buf, &nl, 0), tErrParam);
  EXPECT_EQ(tStream_ReadRecord(stream_, buf, &length, 0, &nl, 1), tErrParam);
  EXPECT_EQ(tStream_ReadRecord(stream_, nullptr, &length, 8, &nl, 1), tErrParam);
  EXPECT_EQ(tStream_ReadRecord(stream_, buf, &length, 8, nullptr, 1), tErrParam);
  char c = '#';
  EXPECT_EQ(tStream_ReadCString(stream_, &c, 1), tErrParam);
  EXPECT_EQ(tStream_ReadCString(stream_, &c, 0), tErrParam);
  EXPECT_EQ(c, '#');
  EXPECT_EQ(tStream_ReadCStringRecord(stream_, reinterpret_cast<char*>(buf), 8, ""), tErrParam);
  EXPECT_EQ(tStream_WriteRecord(stream_, buf, 1, &nl, 0), tErrParam);
  EXPECT_EQ(tStream_WriteRecord(stream_, nullptr, 1, &nl, 1), tErrParam);
  EXPECT_EQ(tStream_WriteCString(stream_, nullptr), tErrParam);
}

TEST_F(StreamTest, FlushEndsAtTheSourcesEndOrFailure) {
  Script out;
  tStream* sink = tStream_Create(nullptr, Script::Put, nullptr, nullptr, &out);
  script_.Bytes("abc");
  script_.Fail(tErrEOF);
  // Flush copies from `stream_` into `sink` until the source stops: tErrEOF counts as success, an
  // idle source gives tErrNotReady, and a destination without get cannot serve as a source.
  EXPECT_EQ(tStream_Flush(stream_, sink), tErrNone);
  EXPECT_EQ(std::string(out.sent.begin(), out.sent.end()), "abc");
  script_.Bytes("d");  // then idle: not ready
  EXPECT_EQ(tStream_Flush(stream_, sink), tErrNotReady);
  EXPECT_EQ(tStream_Flush(sink, stream_), tErrMode);  // the sink has no get
  tStream_Destroy(&sink);
}

class StreamTestFiles : public ::testing::Test {
 protected:
  // A fresh temporary directory for each test.
  gvsim::TempDir dir_{"gv_stream_"};
};

TEST_F(StreamTestFiles, FlushCopiesAFileWhole) {
  // Small: every byte goes through its own synchronous one-byte write.
  std::string bytes(256, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  // All 256 byte values, including zero, in a shuffled order that the fixed seed makes the same on
  // every run.
  std::shuffle(bytes.begin(), bytes.end(), std::mt19937(7));
  const std::string src = dir_.file("src"), dst = dir_.file("dst");
  dir_.write("src", bytes);
  tStream* in = nullptr;
  tStream* out = nullptr;
  ASSERT_EQ(tStream_CreateFileInput(src.c_str(), &in), tErrNone);
  ASSERT_EQ(tStream_CreateFileOutput(dst.c_str(), &out), tErrNone);
  EXPECT_EQ(tStream_Flush(in, out), tErrNone);
  // Both streams are destroyed before `dst` is read back.
  EXPECT_EQ(tStream_Destroy(&in), tErrNone);
  EXPECT_EQ(tStream_Destroy(&out), tErrNone);
  EXPECT_EQ(dir_.read("dst"), bytes);
}

TEST_F(StreamTestFiles, FileStreamsHaveOneDirection) {
  const std::string path = dir_.file("f");
  tStream* out = nullptr;
  ASSERT_EQ(tStream_CreateFileOutput(path.c_str(), &out), tErrNone);
  EXPECT_EQ(tStream_WriteCStringRecord(out, "line", "\n"), tErrNone);
  u8 b;
  // A file output stream refuses reads with tErrMode, and below the input stream refuses writes
  // the same way.
  EXPECT_EQ(tStream_Read(out, &b, 1), tErrMode);
  tStream_Destroy(&out);

  tStream* in = nullptr;
  ASSERT_EQ(tStream_CreateFileInput(path.c_str(), &in), tErrNone);
  EXPECT_EQ(tStream_Write(in, &b, 1), tErrMode);
  char buf[16];
  EXPECT_EQ(tStream_ReadCStringRecord(in, buf, sizeof buf, "\n"), tErrNone);
  EXPECT_STREQ(buf, "line");
  EXPECT_EQ(tStream_ReadCString(in, buf, sizeof buf), tErrNone);  // the terminator's 0 byte
  // After the record and the terminator's zero byte the file is exhausted, so the next string read
  // answers tErrEOF.
  EXPECT_EQ(tStream_ReadCString(in, buf, sizeof buf), tErrEOF);
  tStream_Destroy(&in);
}

// A failed create sets `*s` to nullptr; a null path, a null out pointer and a path inside a
// missing directory are all refused with tErrResource.
TEST_F(StreamTestFiles, CreateRefusesWhatItCannotOpen) {
  tStream* s = reinterpret_cast<tStream*>(1);
  EXPECT_EQ(tStream_CreateFileInput(dir_.file("missing").c_str(), &s), tErrResource);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(tStream_CreateFileInput(nullptr, &s), tErrResource);
  EXPECT_EQ(tStream_CreateFileInput(dir_.path().c_str(), nullptr), tErrResource);
  EXPECT_EQ(tStream_CreateFileOutput(dir_.file("no/such/dir").c_str(), &s), tErrResource);
}

}  // namespace
