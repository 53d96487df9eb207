/*
 * Exercises the tFile wrapper and the platform write under it. The tests cover the three open
 * modes, plain and line reads with buffer limits, seeks kept inside the file, existence checks and
 * deletion. They also check the codes returned for foreign handles, wrong modes, a full disk,
 * FIFOs and over-long Printf text. Each test works in a fresh temporary directory held by the
 * FileTest fixture: it prepares files with dir_.write and checks their contents with dir_.read.
 * One FIFO test drives gv::platform::WriteFile directly, to show that a write cut short by a
 * signal is carried on to the end.
 */
#include "gridvault/tFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gridvault/tStream.h"
#include "platform/fs.h"
#include "tests/sim/file_size_limit.h"
#include "tests/sim/temp_dir.h"

namespace {

// Gives each test its own temporary directory with the gv_file_ prefix; file() builds a path
// inside it, and path() returns the directory itself.
class FileTest : public ::testing::Test {
 protected:
  gvsim::TempDir dir_{"gv_file_"};
};

TEST_F(FileTest, WritesAndReadsBack) {
  tFile* out = tFile_Open(dir_.file("f").c_str(), tFileModeWrite);
  ASSERT_NE(out, nullptr);
  u32 written = 0;
  EXPECT_EQ(tFile_Write(out, "hello ", 6, &written), tErrNone);
  EXPECT_EQ(written, 6u);
  // Printf writes after the bytes already written, so the file holds both texts in call order.
  EXPECT_EQ(tFile_Printf(out, "%d-%s\n", 42, "x"), tErrNone);
  EXPECT_EQ(tFile_Close(&out), tErrNone);
  // Close also sets the caller's pointer to null.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(dir_.read("f"), "hello 42-x\n");

  tFile* in = tFile_Open(dir_.file("f").c_str(), tFileModeRead);
  ASSERT_NE(in, nullptr);
  char buf[64];
  u32 got = 0;
  EXPECT_EQ(tFile_Read(in, buf, sizeof buf, &got), tErrNone);
  EXPECT_EQ(std::string(buf, got), "hello 42-x\n");
  // Once the file is read out, a further read returns tErrEOF and sets got to 0.
  EXPECT_EQ(tFile_Read(in, buf, sizeof buf, &got), tErrEOF);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(tFile_Read(in, buf, 0, &got), tErrNone);  // nothing asked, nothing missing
  EXPECT_EQ(tFile_Close(&in), tErrNone);
}

TEST_F(FileTest, WriteModeTruncatesAndAppendModeAddsAtTheEnd) {
  dir_.write("f", "old contents");
  tFile* f = tFile_Open(dir_.file("f").c_str(), tFileModeWrite);
  ASSERT_NE(f, nullptr);
  // A null written pointer is accepted.
  EXPECT_EQ(tFile_Write(f, "abc", 3, nullptr), tErrNone);
  tFile_Close(&f);
  f = tFile_Open(dir_.file("f").c_str(), tFileModeAppend);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(tFile_Write(f, "def", 3, nullptr), tErrNone);
  // Append mode reads too.
  ASSERT_EQ(tFile_Seek(f, 0, 0), tErrNone);
  char buf[16];
  u32 got = 0;
  EXPECT_EQ(tFile_Read(f, buf, sizeof buf, &got), tErrNone);
  EXPECT_EQ(std::string(buf, got), "abcdef");
  tFile_Close(&f);
  // Append creates a missing file.
  f = tFile_Open(dir_.file("new").c_str(), tFileModeAppend);
  ASSERT_NE(f, nullptr);
  tFile_Close(&f);
  EXPECT_TRUE(tFile_Exists(dir_.file("new").c_str()));
}

TEST_F(FileTest, OpenRefusesWhatItCannotOpen) {
  dir_.write("f", "x");
  const std::string too_long(5000, 'a');
  struct Case {
    std::string name;
    const char* path;
    u32 mode;
  } cases[] = {
      {"null name", nullptr, tFileModeRead},
      {"missing file", "/nonexistent/gv/file", tFileModeRead},
      {"unknown mode", nullptr, 3},
      {"directory", nullptr, tFileModeRead},
      {"name too long", too_long.c_str(), tFileModeWrite},
      {"character device for reading", "/dev/zero", tFileModeRead},
      {"character device for writing", "/dev/full", tFileModeWrite},
      {"character device for appending", "/dev/null", tFileModeAppend},
  };
  // The paths of the unknown-mode and directory cases depend on the fixture, so they are filled in
  // after the table is built. The file exists, so only mode 3 can make the first of these fail.
  const std::string file = dir_.file("f");
  cases[2].path = file.c_str();
  cases[3].path = dir_.path().c_str();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tFile_Open(c.path, c.mode), nullptr);
  }
}

// A read-only file refuses writes and Printf, and a write-only file refuses reads, line reads and
// SetUnbuffered, each time with tErrMode.
TEST_F(FileTest, ModesGuardReadingAndWriting) {
  dir_.write("f", "abc\n");
  tFile* r = tFile_Open(dir_.file("f").c_str(), tFileModeRead);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(tFile_Write(r, "x", 1, nullptr), tErrMode);
  EXPECT_EQ(tFile_Printf(r, "x"), tErrMode);
  tFile_Close(&r);
  tFile* w = tFile_Open(dir_.file("g").c_str(), tFileModeWrite);
  ASSERT_NE(w, nullptr);
  char buf[8];
  u32 length = 99;
  EXPECT_EQ(tFile_Read(w, buf, sizeof buf, nullptr), tErrMode);
  EXPECT_EQ(tFile_ReadLine(w, buf, sizeof buf, &length), tErrMode);
  // The refused ReadLine still sets length to 0, overwriting the 99.
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(tFile_SetUnbuffered(w), tErrMode);
  tFile_Close(&w);
}

TEST_F(FileTest, ForeignOrClosedObjectsAreRefused) {
  // Zeroed memory that tFile_Open never handed out; every call must turn it away with tErrParam.
  alignas(16) unsigned char junk[64] = {};
  tFile* bad = reinterpret_cast<tFile*>(junk);
  char buf[8];
  u32 n = 0;
  EXPECT_EQ(tFile_Read(bad, buf, 1, &n), tErrParam);
  EXPECT_EQ(tFile_ReadLine(bad, buf, sizeof buf, &n), tErrParam);
  EXPECT_EQ(tFile_Write(bad, buf, 1, &n), tErrParam);
  EXPECT_EQ(tFile_Printf(bad, "x"), tErrParam);
  EXPECT_EQ(tFile_Seek(bad, 0, 0), tErrParam);
  EXPECT_EQ(tFile_GetPosition(bad, &n), tErrParam);
  EXPECT_EQ(tFile_GetSize(bad, &n), tErrParam);
  EXPECT_EQ(tFile_Close(&bad), tErrParam);
  tFile* none = nullptr;
  // Close refuses both a null handle and a null pointer to a handle.
  EXPECT_EQ(tFile_Close(&none), tErrParam);
  EXPECT_EQ(tFile_Close(nullptr), tErrParam);

  tFile* f = tFile_Open(dir_.file("f").c_str(), tFileModeWrite);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(tFile_Read(f, nullptr, 1, nullptr), tErrParam);  // null buffer first
  EXPECT_EQ(tFile_Write(f, nullptr, 1, nullptr), tErrParam);
  tFile_Close(&f);
}

// One ReadLine call: the size passed, the expected terminated text, the expected length, and the
// expected result.
struct ReadLineStep {
  u32 size;
  std::string text;
  u32 length;
  tErr result;
};

// A file's contents and the ReadLine calls made on it in order, each call starting where the
// previous one stopped.
struct ReadLineCase {
  const char* name;
  std::string contents;
  std::vector<ReadLineStep> steps;
};

TEST_F(FileTest, ReadLineSplitsLines) {
  // With a size of 4 there is room for three bytes plus the terminator, so "abcdef\n" comes back
  // as "abc", "def", then "\n", with tErrOverrun until the line feed is read. A one-byte buffer
  // holds only the terminator, so it takes nothing, and the next call with room gets the whole
  // line. A carriage return stays in the text.
  const ReadLineCase cases[] = {
      {"crlf line then last line without line feed",
       "ab\r\ncd",
       {{2048, "ab\r\n", 4, tErrNone}, {2048, "cd", 2, tErrNone}, {2048, "", 0, tErrEOF}}},
      {"line longer than the buffer continues on the next call",
       "abcdef\n",
       {{4, "abc", 3, tErrOverrun}, {4, "def", 3, tErrOverrun}, {4, "\n", 1, tErrNone},
        {4, "", 0, tErrEOF}}},
      {"line that fits exactly",
       "abc\nxy\n",
       {{5, "abc\n", 4, tErrNone}, {5, "xy\n", 3, tErrNone}, {5, "", 0, tErrEOF}}},
      {"one-byte buffer consumes nothing",
       "ab\n",
       {{1, "", 0, tErrOverrun}, {1, "", 0, tErrOverrun}, {16, "ab\n", 3, tErrNone},
        {1, "", 0, tErrEOF}}},
      {"empty file", "", {{16, "", 0, tErrEOF}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("lines", c.contents);
    tFile* f = tFile_Open(dir_.file("lines").c_str(), tFileModeRead);
    ASSERT_NE(f, nullptr);
    for (const auto& step : c.steps) {
      // Four spare '#' bytes past the size let the check after the call catch any byte written
      // beyond size.
      std::vector<char> buf(step.size + 4, '#');
      // 77 is a marker: every step expects ReadLine to overwrite length.
      u32 length = 77;
      EXPECT_EQ(tFile_ReadLine(f, buf.data(), step.size, &length), step.result);
      EXPECT_EQ(length, step.length);
      EXPECT_STREQ(buf.data(), step.text.c_str());
      EXPECT_EQ(buf[step.size], '#') << "wrote past the buffer";
    }
    tFile_Close(&f);
  }
}

TEST_F(FileTest, ReadLineWithNoRoomWritesNothing) {
  dir_.write("f", "abc\n");
  tFile* f = tFile_Open(dir_.file("f").c_str(), tFileModeRead);
  ASSERT_NE(f, nullptr);
  char sentinel = '#';
  u32 length = 5;
  // A size of 0 gives tErrParam, leaves the byte untouched, and still sets length to 0.
  EXPECT_EQ(tFile_ReadLine(f, &sentinel, 0, &length), tErrParam);
  EXPECT_EQ(sentinel, '#');
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(tFile_ReadLine(f, nullptr, 8, &length), tErrParam);
  tFile_Close(&f);
}

TEST_F(FileTest, SeekStaysInsideTheFile) {
  dir_.write("f", "0123456789");
  tFile* f = tFile_Open(dir_.file("f").c_str(), tFileModeRead);
  ASSERT_NE(f, nullptr);
  u32 size = 0, pos = 0;
  EXPECT_EQ(tFile_GetSize(f, &size), tErrNone);
  EXPECT_EQ(size, 10u);
  // Seeking exactly to the end, offset 10, is allowed; offset 11 is tErrRange.
  EXPECT_EQ(tFile_Seek(f, 10, 0), tErrNone);
  EXPECT_EQ(tFile_Seek(f, 11, 0), tErrRange);
  EXPECT_EQ(tFile_GetPosition(f, &pos), tErrNone);
  EXPECT_EQ(pos, 10u);  // a refused seek does not move
  // Offsets are u32, so 0xFFFFFFFF from origin 2 works as -1 from the end and lands on the last
  // byte. In the same way, static_cast<u32>(-6) from position 5 would reach -1 and is refused.
  EXPECT_EQ(tFile_Seek(f, 0xFFFFFFFFu, 2), tErrNone);  // one back from the end
  char c = 0;
  EXPECT_EQ(tFile_Read(f, &c, 1, nullptr), tErrNone);
  EXPECT_EQ(c, '9');
  EXPECT_EQ(tFile_Seek(f, 3, 0), tErrNone);
  EXPECT_EQ(tFile_Seek(f, 2, 1), tErrNone);
  EXPECT_EQ(tFile_GetPosition(f, &pos), tErrNone);
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(tFile_Seek(f, static_cast<u32>(-6), 1), tErrRange);  // before the start
  EXPECT_EQ(tFile_Seek(f, 4, 9), tErrNone);                      // unknown origin is the start
  EXPECT_EQ(tFile_GetPosition(f, &pos), tErrNone);
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(tFile_GetPosition(f, nullptr), tErrParam);
  tFile_Close(&f);
}

TEST_F(FileTest, ExistsAndDelete) {
  dir_.write("f", "x");
  EXPECT_TRUE(tFile_Exists(dir_.file("f").c_str()));
  // A directory does not count as an existing file.
  EXPECT_FALSE(tFile_Exists(dir_.path().c_str()));
  EXPECT_FALSE(tFile_Exists(dir_.file("missing").c_str()));
  EXPECT_FALSE(tFile_Exists(nullptr));
  EXPECT_EQ(tFile_Delete(dir_.file("f").c_str()), tErrNone);
  EXPECT_FALSE(tFile_Exists(dir_.file("f").c_str()));
  EXPECT_EQ(tFile_Delete(dir_.file("f").c_str()), tErrNotFound);
  EXPECT_EQ(tFile_Delete(nullptr), tErrParam);
  // Deleting a directory gives tErrIO, which differs from the tErrNotFound of a missing file.
  EXPECT_EQ(tFile_Delete(dir_.path().c_str()), tErrIO);
}

TEST_F(FileTest, FullDiskIsAWriteError) {
  tFile* f = tFile_Open(dir_.file("full").c_str(), tFileModeWrite);
  ASSERT_NE(f, nullptr);
  {
    // While in scope, the file size limit is 2 bytes, so the 3-byte write stores "ab" and then
    // fails. The block ends before Close, so the limit is lifted before the file is closed.
    gvsim::ScopedFileSizeLimit limit(2);
    ASSERT_TRUE(limit.ok());
    u32 written = 99;
    EXPECT_EQ(tFile_Write(f, "abc", 3, &written), tErrWrite);
    EXPECT_EQ(written, 2u);  // what fitted, then the failure
    // Printf reports the same failure as tErrWrite.
    EXPECT_EQ(tFile_Printf(f, "%s", "abc"), tErrWrite);
  }
  tFile_Close(&f);
  // Only the two bytes that fitted reach the file.
  EXPECT_EQ(dir_.read("full"), "ab");
}

// True when tFile_Open hands out a file (closed again at once).
bool Opens(const std::string& path, u32 mode) {
  tFile* f = tFile_Open(path.c_str(), mode);
  if (f == nullptr) return false;
  tFile_Close(&f);
  return true;
}

// True when the file stream maker makes a stream (destroyed again at once);
// a refusal must be tErrResource.
bool StreamOpens(tErr (*make)(const char*, tStream**), const std::string& path) {
  tStream* s = nullptr;
  const tErr err = make(path.c_str(), &s);
  // Whatever was made is destroyed whatever the result, so no FIFO end stays open into the next
  // case.
  if (s != nullptr) tStream_Destroy(&s);
  EXPECT_TRUE(err == tErrNone || err == tErrResource) << err;
  return err == tErrNone;
}

// Opening a FIFO would wait for its other end (for ever when there is none),
// and a line read could not move back over what it read past the line: every
// way of opening a file refuses one, at once.
TEST_F(FileTest, FifoIsRefusedAtOnce) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<bool()> opens;  // true when something was opened
  } cases[] = {
      {"read", [&] { return Opens(fifo, tFileModeRead); }},
      {"write", [&] { return Opens(fifo, tFileModeWrite); }},
      {"append", [&] { return Opens(fifo, tFileModeAppend); }},
      {"input stream", [&] { return StreamOpens(tStream_CreateFileInput, fifo); }},
      {"output stream", [&] { return StreamOpens(tStream_CreateFileOutput, fifo); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each open runs on a thread of its own, so a blocking open shows up through the 2-second wait
    // instead of hanging the test.
    auto opened = std::async(std::launch::async, c.opens);
    if (opened.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ADD_FAILURE() << "the open blocked";
      // Give the blocked open its other end so the test can go on.
      for (int flags : {O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK}) {
        // Non-blocking opens of both ends. The read-side open succeeds at once, and the write-side
        // open succeeds only when a reader is present; either one gives a blocked opener the end
        // it waits for.
        const int other = open(fifo.c_str(), flags);
        if (other >= 0) close(other);
      }
    }
    // get() waits for the thread, which returns once its open has its other end.
    EXPECT_FALSE(opened.get());
  }
}

// Empty handler: it lets SIGUSR1 interrupt a blocked write without ending the process.
void Interrupted(int) {}

TEST_F(FileTest, ShortWritesAreContinued) {
  // A write into a full pipe that a signal interrupts returns the bytes it
  // wrote so far; the platform write under tFile_Write must go on with the
  // rest. (tFile_Open itself refuses a FIFO, so the test opens it.)
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct sigaction quiet = {}, old = {};
  quiet.sa_handler = Interrupted;  // no SA_RESTART: the write comes back short
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);

  // 1 MiB of patterned bytes, far more than the pipe holds, so the writer blocks again and again,
  // and any lost or repeated chunk shows in the final comparison.
  std::string bytes(1 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 977);
  // The reader thread sends its signals to this thread, the one that calls WriteFile.
  const pthread_t writer = pthread_self();
  std::atomic<bool> writing{true};
  std::string got;
  int interrupts = 0;
  std::thread reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY);
    if (fd < 0) return;
    // F_GETPIPE_SZ gives the pipe's capacity, which tells when the pipe is full and the writer
    // must be blocked.
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    std::vector<char> piece(16384);
    // Each time the pipe is full the writer is blocked inside its write:
    // interrupt it, then make room.
    while (interrupts < 6) {
      int queued = 0;
      // Polls FIONREAD every millisecond, for up to about 2 seconds, until the pipe holds capacity
      // bytes; a failing ioctl or a finished writer ends the wait early.
      for (int waited = 0; waited < 2000 && writing; ++waited) {
        if (ioctl(fd, FIONREAD, &queued) != 0 || queued >= capacity) break;
        const timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
      }
      // If the pipe never filled, or the writer is done, the reader stops interrupting and only
      // drains.
      if (!writing || queued < capacity) break;
      // The signal arrives while the write is blocked on a full pipe, so the write comes back
      // short. The read that follows makes room for WriteFile to go on.
      pthread_kill(writer, SIGUSR1);
      ++interrupts;
      const ssize_t n = read(fd, piece.data(), piece.size());
      if (n <= 0) break;
      got.append(piece.data(), static_cast<size_t>(n));
    }
    // Reads until end of file, which comes when the writer closes its end.
    for (ssize_t n; (n = read(fd, piece.data(), piece.size())) > 0;) got.append(piece.data(), n);
    close(fd);
  });
  // Opening for writing blocks until the reader thread has opened its end.
  const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  u32 written = 0;
  if (fd >= 0) {
    EXPECT_EQ(gv::platform::WriteFile(fd, bytes.data(), static_cast<u32>(bytes.size()), &written),
              tErrNone);
    close(fd);
  }
  // Set only after WriteFile has returned, so the reader's wait loop can end.
  writing = false;
  reader.join();
  // written must cover the whole megabyte, not just the bytes of the first short write.
  EXPECT_EQ(written, bytes.size());
  sigaction(SIGUSR1, &old, nullptr);
  // At least one interrupt must have happened, or no short write was exercised.
  EXPECT_GT(interrupts, 0);
  EXPECT_TRUE(got == bytes) << "received " << got.size() << " of " << bytes.size() << " bytes";
}

TEST_F(FileTest, PrintfRefusesTextsLongerThanItsLimit) {
  tFile* f = tFile_Open(dir_.file("p").c_str(), tFileModeWrite);
  ASSERT_NE(f, nullptr);
  // 65535 characters are accepted and 65536 are refused with tErrIO. The refused call writes
  // nothing, so the file holds only the first text.
  const std::string fits(65535, 'a');
  const std::string too_long(65536, 'b');
  EXPECT_EQ(tFile_Printf(f, "%s", fits.c_str()), tErrNone);
  EXPECT_EQ(tFile_Printf(f, "%s", too_long.c_str()), tErrIO);
  tFile_Close(&f);
  EXPECT_EQ(dir_.read("p"), fits);
}

// Four threads each Printf 40 lines into a file of their own, with bodies of 1500, 2200, 2900 and
// 3600 bytes. Each file must hold exactly its own lines, whole and in order.
TEST_F(FileTest, PrintfFromSeveralThreadsKeepsEachText) {
  constexpr int kThreads = 4;
  constexpr int kLines = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      tFile* f = tFile_Open(dir_.file("t" + std::to_string(t)).c_str(), tFileModeWrite);
      // An ASSERT inside the lambda returns from the lambda only, not from the test.
      ASSERT_NE(f, nullptr);
      const std::string body(1500 + t * 700, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) EXPECT_EQ(tFile_Printf(f, "%d:%s\n", t, body.c_str()), tErrNone);
      tFile_Close(&f);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    std::string expected;
    const std::string body(1500 + t * 700, static_cast<char>('a' + t));
    for (int i = 0; i < kLines; ++i) expected += std::to_string(t) + ":" + body + "\n";
    EXPECT_EQ(dir_.read("t" + std::to_string(t)), expected) << "thread " << t;
  }
}

}  // namespace
