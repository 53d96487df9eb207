#include "tool/attributes_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/sim/debug_log_capture.h"
#include "tests/sim/file_size_limit.h"
#include "tests/sim/temp_dir.h"
#include "tool/debug_log.h"

namespace {

// Collects the settings files' debug log.
class AttributesLogCapture : public gvsim::DebugLogCapture {
 public:
  AttributesLogCapture() : DebugLogCapture(DEBUG_Attributes) {}
};

class AttributesFileTest : public ::testing::Test {
 protected:
  // Names in the directory (left-over temporary files show up here).
  size_t entries() const { return gvsim::countEntries(dir_.path()); }

  gvsim::TempDir dir_{"gv_attr_"};
};

bool isTimeText(const std::string& t) {
  // "Tue Dec  8 09:12:46 2026"
  return t.size() == 24 && t[3] == ' ' && t[7] == ' ' && t[10] == ' ' && t[13] == ':' &&
         t[16] == ':' && t[19] == ' ';
}

}  // namespace

TEST(AttributesTimeTest, CtimeLayout) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::time_t when = 1796720000;
  EXPECT_EQ(settingsTimeText(when), std::string(std::ctime(&when)).substr(0, 24));
  EXPECT_EQ(settingsTimeText(0), "Thu Jan  1 00:00:00 1970");
  EXPECT_TRUE(isTimeText(settingsTimeText()));
  unsetenv("TZ");
  tzset();
}

// A clock that moves one second at every reading: two readings for what
// should be one moment show up as different texts.
std::time_t tickingClock() {
  static std::time_t now = 1796720000;
  return now++;
}

TEST_F(AttributesFileTest, MissingFileIsCreatedWithTwoTimes) {
  AttributesLogCapture log;
  setSettingsClockForTest(tickingClock);
  AttributesFile a(dir_.file(".settings").c_str());
  setSettingsClockForTest(nullptr);
  EXPECT_FALSE(a.dirty());
  EXPECT_EQ(a.fileName(), dir_.file(".settings"));
  ASSERT_EQ(a.attributes().size(), 2u);
  const std::string created = a.getString("CREATED_TIME", nullptr);
  EXPECT_TRUE(isTimeText(created)) << created;
  EXPECT_EQ(a.getString("UPDATED_TIME", nullptr), created);
  EXPECT_EQ(dir_.read(".settings"), "CREATED_TIME=" + created + "\nUPDATED_TIME=" + created + "\n");
  EXPECT_NE(log.text().find("Attibutes: Error - cannot open attributes file: '" + dir_.file(".settings") + "' ("),
            std::string::npos);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AttributesFileTest, MissingDirectoryKeepsTimesInMemory) {
  AttributesLogCapture log;
  const std::string name = dir_.file("nodir/.settings");
  AttributesFile a(name.c_str());
  EXPECT_EQ(a.attributes().size(), 2u);
  EXPECT_FALSE(a.dirty());
  EXPECT_NE(log.text().find("Attibutes: Error - cannot open attributes file: '" + name), std::string::npos);
  EXPECT_NE(log.text().find("Attibutes: Error - cannot open attributes file for writting: '" + name),
            std::string::npos);
  EXPECT_NE(log.text().find("Warning: settings not saved to '" + name), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("nodir")));
}

TEST_F(AttributesFileTest, LineParsingTable) {
  struct Case {
    const char* what;
    std::string line;
    std::string key;  // empty with `absent` when nothing is stored
    std::string value;
    bool absent = false;
  };
  const std::vector<Case> cases = {
      {"blanks around key and value", "  KEY =  some value  \n", "KEY", "some value"},
      {"value holding '='", "a=b=c\n", "a", "b=c"},
      {"empty key", "=v\n", "", "v"},
      {"comment", "# x=1\n", "# x", "", true},
      {"not a comment after a blank", " # x=1\n", "# x", "1"},
      {"line of two characters", "=\n", "", "", true},
      {"two characters without line end", "=b", "", "", true},
      {"one character and LF", "a\n", "", "", true},
      {"last line ab without line end", "ab", "", "", true},
      {"empty value", "a=\n", "a", ""},
      {"CR LF", "K=V\r\n", "K", "V"},
      {"tab, vertical tab, form feed", "\tK\v=\fV\t\n", "K", "V"},
      {"no '=' is skipped", "lonely\n", "lonely", "", true},
      {"last line without line end", "last=one", "last", "one"},
  };
  for (const Case& c : cases) {
    dir_.write("s", c.line);
    AttributesFile a(dir_.file("s").c_str());
    auto it = a.attributes().find(c.key);
    if (c.absent) {
      EXPECT_TRUE(a.attributes().empty()) << c.what;
    } else {
      ASSERT_NE(it, a.attributes().end()) << c.what;
      EXPECT_EQ(it->second, c.value) << c.what;
      EXPECT_EQ(a.attributes().size(), 1u) << c.what;
    }
    EXPECT_FALSE(a.dirty()) << c.what;
  }
}

TEST_F(AttributesFileTest, RoundTripInByteOrderAndDuplicates) {
  dir_.write("s", "LATEST_DOWNLOAD=1.bird\nCREATED_TIME=x\nLATEST_DOWNLOAD=1234.bird\nLAST_DOWNLOAD_DATE=d\n=v\n");
  AttributesFile a(dir_.file("s").c_str());
  EXPECT_EQ(a.getString("LATEST_DOWNLOAD", ""), "1234.bird");
  ASSERT_EQ(a.save(nullptr), tErrNone);
  EXPECT_EQ(dir_.read("s"), "=v\nCREATED_TIME=x\nLAST_DOWNLOAD_DATE=d\nLATEST_DOWNLOAD=1234.bird\n");
  AttributesFile b(dir_.file("s").c_str());
  EXPECT_EQ(b.attributes(), a.attributes());
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AttributesFileTest, LongLinesLoad) {
  const std::string longValue(10000, 'x');
  const std::string edge(2047 - 2, 'y');  // "k=" + 2045 characters fill the read buffer exactly
  dir_.write("s", "A=" + longValue + "\nk=" + edge + "\nB=2\nC=" + longValue + "\r\n");
  AttributesFile a(dir_.file("s").c_str());
  EXPECT_EQ(a.getString("A", ""), longValue);
  EXPECT_EQ(a.getString("k", ""), edge);
  EXPECT_EQ(a.getString("B", ""), "2");
  EXPECT_EQ(a.getString("C", ""), longValue);
  ASSERT_TRUE(a.set("D", longValue));
  ASSERT_EQ(a.save(nullptr), tErrNone);
  AttributesFile b(dir_.file("s").c_str());
  EXPECT_EQ(b.getString("D", ""), longValue);
  EXPECT_EQ(b.getString("A", ""), longValue);

  // A last line without a line end that is a whole multiple of the read
  // sizes is still a line.
  for (size_t size : {size_t{2047}, size_t{4094}, size_t{4096}, size_t{8192}}) {
    dir_.write("t", "B=1\nE=" + std::string(size - 2, 'e'));
    AttributesFile t(dir_.file("t").c_str());
    EXPECT_EQ(t.getString("E", "lost").size(), size - 2) << size;
  }
}

TEST_F(AttributesFileTest, ReadErrorKeepsFileAsItIs) {
  // Reading this file fails at once (nothing is mapped at address 0).
  if (!std::filesystem::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem";
  AttributesLogCapture log;
  AttributesFile a;
  ASSERT_EQ(a.load("/proc/self/mem"), tErrRead);
  EXPECT_TRUE(a.attributes().empty());
  EXPECT_TRUE(a.set("K", "v"));
  EXPECT_EQ(a.save(nullptr), tErrPermission);
  EXPECT_NE(log.text().find("reading settings file '/proc/self/mem'"), std::string::npos)
      << log.text();
}

TEST(AttributesTextTest, TextRoundTrip) {
  AttributesFile a;
  a.loadText("b=2\n# c=3\n a = 1 \r\nno equals\nz=last");
  EXPECT_EQ(a.text(), "a=1\nb=2\nz=last\n");
  EXPECT_FALSE(a.dirty());
  EXPECT_TRUE(a.fileName().empty());
  AttributesFile b;
  b.loadText(a.text());
  EXPECT_EQ(b.attributes(), a.attributes());
}

TEST_F(AttributesFileTest, DirtyAndUpdatedTime) {
  dir_.write("s", "K=1\n");
  AttributesFile a(dir_.file("s").c_str());
  EXPECT_TRUE(a.set("K", "1"));
  EXPECT_FALSE(a.dirty());
  ASSERT_EQ(a.save(nullptr), tErrNone);
  EXPECT_EQ(dir_.read("s"), "K=1\n");  // rewritten, UPDATED_TIME not renewed
  EXPECT_TRUE(a.set("K", std::string("2")));
  EXPECT_TRUE(a.dirty());
  ASSERT_EQ(a.save(nullptr), tErrNone);
  EXPECT_FALSE(a.dirty());
  EXPECT_TRUE(isTimeText(a.getString("UPDATED_TIME", "")));
  EXPECT_EQ(dir_.read("s"), "K=2\nUPDATED_TIME=" + a.getString("UPDATED_TIME", "") + "\n");
}

TEST_F(AttributesFileTest, SetRefusesWhatCannotBeReadBack) {
  dir_.write("s", "K=1\n");
  AttributesFile a(dir_.file("s").c_str());
  EXPECT_FALSE(a.set("K", "line\nINJECTED=1"));
  EXPECT_FALSE(a.set("K", "cr\r"));
  EXPECT_FALSE(a.set("K=", "v"));
  EXPECT_FALSE(a.set("K\n", "v"));
  EXPECT_FALSE(a.set(nullptr, "v"));
  EXPECT_FALSE(a.set("K", static_cast<const char*>(nullptr)));
  EXPECT_FALSE(a.set("K", std::string("a\0b", 3)));
  EXPECT_FALSE(a.dirty());
  EXPECT_EQ(a.getString("K", ""), "1");
  EXPECT_TRUE(a.set("", "empty key is fine"));
}

TEST_F(AttributesFileTest, GetIntTable) {
  struct Case {
    const char* stored;
    int expected;
  };
  const std::vector<Case> cases = {
      {"1234.bird", 1234}, {"  42", 42},          {"-7x", -7},           {"+9", 9},
      {"abc", 0},          {"", -1},              {"2147483647", 2147483647},
      {"2147483648", -1},  {"-2147483648", INT32_MIN}, {"-2147483649", -1},
      {"99999999999999999999999.bird", -1},
  };
  for (const Case& c : cases) {
    dir_.write("s", std::string("N=") + c.stored + "\n");
    AttributesFile a(dir_.file("s").c_str());
    EXPECT_EQ(a.getInt("N", -1), c.expected) << c.stored;
  }
}

TEST_F(AttributesFileTest, GetIntInsertsGetStringDoesNot) {
  dir_.write("s", "E=\n");
  AttributesFile a(dir_.file("s").c_str());
  EXPECT_EQ(a.getString("E", "default"), "");
  EXPECT_EQ(a.getString("missing", nullptr), "");
  EXPECT_EQ(a.getString("missing", "d"), "d");
  EXPECT_EQ(a.attributes().size(), 1u);
  EXPECT_EQ(a.getInt("LATEST_DOWNLOAD", 0), 0);
  EXPECT_FALSE(a.dirty());
  ASSERT_EQ(a.save(nullptr), tErrNone);
  EXPECT_EQ(dir_.read("s"), "E=\nLATEST_DOWNLOAD=\n");
}

TEST_F(AttributesFileTest, FailingSaveLeavesOldFile) {
  dir_.write("s", "K=old\n");
  AttributesFile a(dir_.file("s").c_str());
  ASSERT_TRUE(a.set("K", "new"));
  // The parent of the target is a regular file: nothing can be created there.
  AttributesLogCapture log;
  resetDebugMaskForTest(0);  // the warning is shown whatever the mask
  std::string cause;
  EXPECT_NE(a.save(dir_.file("s/inner").c_str(), &cause), tErrNone);
  EXPECT_EQ(cause, "Not a directory");
  EXPECT_TRUE(a.dirty());
  EXPECT_NE(log.text().find("Warning: settings not saved to '" + dir_.file("s/inner") + "'"), std::string::npos);
  EXPECT_EQ(dir_.read("s"), "K=old\n");
  // A target that is a directory: the rename fails, the temporary file goes.
  std::filesystem::create_directory(dir_.file("d"));
  std::filesystem::create_directory(dir_.file("d/x"));
  EXPECT_NE(a.save(dir_.file("d").c_str()), tErrNone);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("d")));
  EXPECT_EQ(entries(), 2u);
  EXPECT_EQ(dir_.read("s"), "K=old\n");

  // Writing past RLIMIT_FSIZE fails even for root: the target keeps its text.
  ASSERT_TRUE(a.set("K", std::string(64 * 1024, 'z')));
  tErr rc = tErrNone;
  {
    gvsim::ScopedFileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    rc = a.save(dir_.file("s").c_str(), &cause);
  }
  EXPECT_EQ(rc, tErrWrite);
  EXPECT_EQ(cause, "File too large");
  EXPECT_TRUE(a.dirty());
  EXPECT_EQ(dir_.read("s"), "K=old\n");
  EXPECT_EQ(entries(), 2u);
}

TEST_F(AttributesFileTest, UnreadableFileIsLeftAlone) {
  // A directory where the settings file should be: it exists, it cannot be
  // read, and the object must never write over it.
  std::filesystem::create_directory(dir_.file("s"));
  AttributesLogCapture log;
  AttributesFile a(dir_.file("s").c_str());
  EXPECT_TRUE(a.attributes().empty());
  EXPECT_TRUE(a.set("K", "v"));
  std::string cause;
  EXPECT_NE(a.save(nullptr, &cause), tErrNone);
  EXPECT_EQ(cause, "'" + dir_.file("s") + "' exists but could not be read (not a regular file)");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("s")));
  EXPECT_NE(log.text().find("exists but cannot be read"), std::string::npos);
  // Saving under another name is allowed.
  EXPECT_EQ(a.save(dir_.file("t").c_str()), tErrNone);
  EXPECT_EQ(dir_.read("t").substr(0, 4), "K=v\n");
}

TEST_F(AttributesFileTest, DefaultNameInWorkingDirectory) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  AttributesFile a;
  AttributesLogCapture log;
  EXPECT_EQ(a.save(nullptr), tErrNone);
  EXPECT_EQ(a.fileName(), ".settings");
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::exists(dir_.file(".settings")));
  EXPECT_NE(log.text().find("Attibutes: no filename given for attributes, using default:[.settings]\n"),
            std::string::npos);
}

TEST_F(AttributesFileTest, CopyIsIndependent) {
  dir_.write("s", "K=1\n");
  AttributesFile a(dir_.file("s").c_str());
  AttributesFile b = a;
  ASSERT_TRUE(b.set("K", "2"));
  EXPECT_EQ(a.getString("K", ""), "1");
  EXPECT_FALSE(a.dirty());
  EXPECT_TRUE(b.dirty());
  EXPECT_EQ(b.fileName(), a.fileName());
}

namespace {

// Another run's settings, written when the hook fires.
std::string g_appearingText;
void fileAppears(const char* fileName) { gvsim::writeWholeFile(fileName, g_appearingText); }

}  // namespace

// Another run creates the file between this run's failed open and its first
// save: the failed open's own errno says the file was missing, so this run
// creates it, and its save keeps what the other run wrote.
TEST_F(AttributesFileTest, FileAppearingAfterTheFailedOpenKeepsBothKeys) {
  const std::string name = dir_.file(".settings");
  g_appearingText = "CREATED_TIME=Mon Jan  5 10:00:00 2026\nLATEST_DOWNLOAD=1234.bird\n";
  setSettingsOpenFailedHookForTest(fileAppears);
  AttributesFile a(name.c_str());
  setSettingsOpenFailedHookForTest(nullptr);
  EXPECT_EQ(a.getString(kAttrLatestDownload, "lost"), "1234.bird");
  EXPECT_EQ(a.getString(kAttrCreatedTime, ""), "Mon Jan  5 10:00:00 2026");

  ASSERT_TRUE(a.set(kAttrLatestTransfer, "1234.bird"));
  ASSERT_EQ(a.save(), tErrNone);
  AttributesFile b(name.c_str());
  EXPECT_EQ(b.getString(kAttrLatestDownload, "lost"), "1234.bird");
  EXPECT_EQ(b.getString(kAttrLatestTransfer, "lost"), "1234.bird");
  EXPECT_EQ(b.getString(kAttrCreatedTime, ""), "Mon Jan  5 10:00:00 2026");
  EXPECT_TRUE(isTimeText(b.getString(kAttrUpdatedTime, ""))) << dir_.read(".settings");
  EXPECT_EQ(entries(), 1u);
}

// Two runs load the same file, each sets its own key and saves: the second
// save keeps the first one's key, and a key both changed has the last value.
TEST_F(AttributesFileTest, SavesMergeWhatOtherRunsSaved) {
  dir_.write("s", "CREATED_TIME=c\nK=0\nSHARED=0\n");
  AttributesFile get(dir_.file("s").c_str());
  AttributesFile update(dir_.file("s").c_str());
  ASSERT_TRUE(get.set(kAttrLatestDownload, "12.bird"));
  ASSERT_TRUE(get.set("SHARED", "get"));
  ASSERT_EQ(get.save(), tErrNone);
  ASSERT_TRUE(update.set(kAttrLatestTransfer, "11.bird"));
  ASSERT_TRUE(update.set("SHARED", "update"));
  ASSERT_EQ(update.save(), tErrNone);

  AttributesFile after(dir_.file("s").c_str());
  EXPECT_EQ(after.getString(kAttrLatestDownload, "lost"), "12.bird");
  EXPECT_EQ(after.getString(kAttrLatestTransfer, "lost"), "11.bird");
  EXPECT_EQ(after.getString("SHARED", "lost"), "update");
  EXPECT_EQ(after.getString("K", "lost"), "0");
  EXPECT_EQ(after.getString(kAttrCreatedTime, "lost"), "c");
  // The saving object now holds what it wrote, the other run's key included.
  EXPECT_EQ(update.getString(kAttrLatestDownload, "lost"), "12.bird");
  EXPECT_FALSE(update.dirty());
  // A later save of the first object does not take back what the second set.
  ASSERT_EQ(get.save(), tErrNone);
  AttributesFile last(dir_.file("s").c_str());
  EXPECT_EQ(last.getString("SHARED", "lost"), "update");
  EXPECT_EQ(last.getString(kAttrLatestTransfer, "lost"), "11.bird");
}

// Many processes save one file at once, each its own key, over and over: the
// lock on the directory makes every re-read and rename one step, so no key
// is ever lost.
TEST_F(AttributesFileTest, ConcurrentProcessesKeepEveryKey) {
  const std::string name = dir_.file(".settings");
  constexpr int kProcesses = 8;
  constexpr int kRounds = 20;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int round = 1; round <= kRounds; ++round) {
        AttributesFile f(name.c_str());
        ok = ok && f.set(("KEY_" + std::to_string(p)).c_str(), std::to_string(round)) &&
             f.save() == tErrNone;
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  AttributesFile after(name.c_str());
  for (int p = 0; p < kProcesses; ++p) {
    EXPECT_EQ(after.getString(("KEY_" + std::to_string(p)).c_str(), "lost"),
              std::to_string(kRounds))
        << p;
  }
  EXPECT_EQ(entries(), 1u);
}
