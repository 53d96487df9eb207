/*
 * Tests FlasherStore, which keeps one directory per device under a root; each is named by eight
 * uppercase hex digits and holds a .settings file plus build files named number.bird. The tests
 * cover path joining and name checks, creating and finding device directories, listing their
 * entries, and saving and loading bird files. A failed or killed save must leave either the old
 * file or the whole new one, with no partial file under any name. Cleanup of old temporaries when
 * the store opens, and the bounded wait on a directory lock held by another process, are covered
 * too.
 */
#include "tool/flasher_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/sim/bird_builder.h"
#include "tests/sim/debug_log_capture.h"
#include "tests/sim/dir_lock_holder.h"
#include "tests/sim/file_size_limit.h"
#include "tests/sim/recording_display.h"
#include "tests/sim/temp_dir.h"
#include "tool/attributes_file.h"
#include "tool/debug_log.h"

namespace fs = std::filesystem;
namespace bird = gvsim::bird;

namespace {

// Collects the debug log of the store and its settings files.
class StoreLogCapture : public gvsim::DebugLogCapture {
 public:
  // Collects both the flasher and the attributes debug channels, so the store's own messages and
  // those of its settings files land in one capture.
  StoreLogCapture() : DebugLogCapture(DEBUG_Flasher | DEBUG_Attributes) {}
};

class FlasherStoreTest : public ::testing::Test {
 protected:
  gvsim::TempDir base_{"gv_store_"};
  // The store root is a child of the temporary directory that does not exist yet, so constructing
  // a store has to create it.
  const std::string root_ = base_.file("flasher");
};

}  // namespace

// The argument list ends with nullptr; parts are joined with single slashes and nothing is
// collapsed. A trailing slash therefore gives "//", an empty part gives an empty segment, and an
// empty first part gives a leading slash.
TEST(FlasherStoreJoinTest, Table) {
  EXPECT_EQ(joinPathList("a", nullptr), "a");
  EXPECT_EQ(joinPathList("a", "b", nullptr), "a/b");
  EXPECT_EQ(joinPathList("/x/a/", "b", nullptr), "/x/a//b");
  EXPECT_EQ(joinPathList("a", "", "b", nullptr), "a//b");
  EXPECT_EQ(joinPathList("", "b", ".settings", nullptr), "/b/.settings");
}

// Build files are the decimal build number plus ".bird"; device directories are eight uppercase
// hex digits, zero-padded.
TEST(FlasherStoreNamesTest, BuildFileNames) {
  EXPECT_EQ(buildFileName(1234), "1234.bird");
  EXPECT_EQ(buildFileName(0), "0.bird");
  EXPECT_EQ(deviceDirectoryName(0xABC), "00000ABC");
  EXPECT_EQ(deviceDirectoryName(0x0012ABCD), "0012ABCD");
  // 4294967295 is the largest u32 and is accepted; eleven digits are refused.
  for (const char* good : {"1234.bird", "0.bird", "4294967295.bird"}) EXPECT_TRUE(isBuildFileName(good)) << good;
  // Names that could leave the device directory, change the case of the suffix, carry extra text
  // or a space, or lack the number are all refused.
  for (const char* bad : {"", ".bird", "x.bird", "12.BIRD", "../1.bird", "1/2.bird", "12345678901.bird",
                          "1234.bird.tmp", ".settings", "1234", " 1.bird"})
    EXPECT_FALSE(isBuildFileName(bad)) << bad;
}

// Construction creates missing directories, nested ones included, logs whether it created or found
// the root, and throws runtime_error when the root is a file or cannot be made.
TEST_F(FlasherStoreTest, RootCreatedExistingOrFile) {
  StoreLogCapture log;
  const std::string nested = root_ + "/a/b";
  FlasherStore created(nested.c_str());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_NE(log.text().find("FlasherStore: Created directory [" + nested + "].\n"), std::string::npos);
  FlasherStore again(nested.c_str());
  EXPECT_NE(log.text().find("FlasherStore: [" + nested + "] already exists.\n"), std::string::npos);

  const std::string file = base_.file("plain");
  // A plain file, used below both as the root and as a parent of the root.
  gvsim::writeWholeFile(file, "x");
  try {
    FlasherStore bad(file.c_str());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "FlasherStore: " + file + " exists and is a file");
  }
  try {
    FlasherStore bad((file + "/below").c_str());
    FAIL();
  } catch (const std::runtime_error& e) {
    // The message carries the system's error text for the failed create.
    EXPECT_EQ(std::string(e.what()), "FlasherStore: Could not create directory " + file +
                                        "/below error 3: Not a directory");
  }
}

// createStore turns the constructor's exception into a null result and one error line naming the
// caller's label, and it shows nothing on success.
TEST_F(FlasherStoreTest, CreateStoreReportsFailure) {
  gvsim::RecordingDisplay display;
  EXPECT_NE(createStore(&display, root_, "Get_BuildListLocal"), nullptr);
  EXPECT_TRUE(display.calls.empty());
  const std::string file = base_.file("plain");
  gvsim::writeWholeFile(file, "x");
  EXPECT_EQ(createStore(&display, file, "Get_BuildListLocal"), nullptr);
  ASSERT_EQ(display.lines(gvsim::RecordingDisplay::Kind::Error).size(), 1u);
  EXPECT_EQ(display.lines(gvsim::RecordingDisplay::Kind::Error)[0],
            "Failed to Create FlasherStore in: Get_BuildListLocal - Exception: FlasherStore: " + file +
                " exists and is a file");
}

// openDevice makes the device directory and its .settings on the first call; the record holds the
// root as path and the directory as name.
TEST_F(FlasherStoreTest, OpenDeviceCreatesOnceAndFinds) {
  FlasherStore store(root_.c_str());
  StoreDeviceRecord r = store.openDevice(0x0012ABCD);
  EXPECT_EQ(r.path, root_);
  EXPECT_EQ(r.name, "0012ABCD");
  EXPECT_EQ(r.isDirectory, 1);
  const std::string settings = root_ + "/0012ABCD/.settings";
  const std::string first = gvsim::readWholeFile(settings);
  // rfind at position 0 tests that the file starts with CREATED_TIME.
  EXPECT_EQ(first.rfind("CREATED_TIME=", 0), 0u);
  EXPECT_NE(first.find("\nUPDATED_TIME="), std::string::npos);
  EXPECT_EQ(r.attributes.fileName(), settings);

  // A second open rewrites nothing and leaves only .settings in the directory.
  StoreDeviceRecord again = store.openDevice(0x0012ABCD);
  EXPECT_EQ(gvsim::readWholeFile(settings), first);
  EXPECT_EQ(again.attributes.attributes(), r.attributes.attributes());
  EXPECT_EQ(gvsim::countEntries(root_ + "/0012ABCD"), 1u);

  StoreDeviceRecord found;
  ASSERT_TRUE(store.FindDevice(0x0012ABCD, &found));
  EXPECT_EQ(found.path, root_);
  EXPECT_EQ(found.name, "0012ABCD");
  EXPECT_EQ(found.isDirectory, 1);
  EXPECT_EQ(found.attributes.getString("CREATED_TIME", nullptr), r.attributes.getString("CREATED_TIME", nullptr));

  EXPECT_EQ(store.openDevice(0xABC).name, "00000ABC");
  // Names given as strings are checked: a parent reference, a slash or an empty name throws.
  EXPECT_THROW(store.openDevice(".."), std::runtime_error);
  EXPECT_THROW(store.openDevice("a/b"), std::runtime_error);
  EXPECT_THROW(store.openDevice(""), std::runtime_error);
}

// Only a directory named exactly as deviceDirectoryName gives matches; lowercase hex, a longer
// name containing it, a plain file and a suffixed file are all skipped.
TEST_F(FlasherStoreTest, FindDeviceMatchesExactDirectoryOnly) {
  FlasherStore store(root_.c_str());
  fs::create_directory(root_ + "/00000abc");
  fs::create_directory(root_ + "/X0012ABCDY");
  gvsim::writeWholeFile(root_ + "/0012ABCD", "a file, not a device");
  gvsim::writeWholeFile(root_ + "/0012ABCD.txt", "");
  StoreLogCapture log;
  StoreDeviceRecord record;
  record.name = "untouched";
  EXPECT_FALSE(store.FindDevice(0xABC, &record));
  EXPECT_FALSE(store.FindDevice(0x0012ABCD, &record));
  // A failed find leaves the record's name as it was.
  EXPECT_EQ(record.name, "untouched");
  EXPECT_EQ(record.isDirectory, 2);
  EXPECT_NE(log.text().find("FlasherStore: FindDevice Not Found 0012ABCD.\n"), std::string::npos);
  // The log shows the lookup examining the non-matching entries.
  EXPECT_NE(log.text().find("_find_item([" + root_ + "/X0012ABCDY], 1, "), std::string::npos);
  // Directories that do not match are not given a settings file.
  EXPECT_FALSE(fs::exists(root_ + "/00000abc/.settings"));
  EXPECT_FALSE(fs::exists(root_ + "/X0012ABCDY/.settings"));

  fs::create_directory(root_ + "/00000ABC");
  // The nullptr overload only reports whether the device exists.
  EXPECT_TRUE(store.FindDevice(0xABC, static_cast<StoreDeviceRecord*>(nullptr)));
  EXPECT_TRUE(store.FindDevice(0xABC, &record));
  EXPECT_EQ(record.name, "00000ABC");
  // Finding a device directory that has no settings creates its .settings.
  EXPECT_TRUE(fs::exists(root_ + "/00000ABC/.settings"));
  EXPECT_NE(log.text().find("FlasherStore: FindDevice Found 00000ABC.\n"), std::string::npos);
}

// The vector overload appends one record per visible entry of the device directory, keeping what
// the vector already held; dot files such as .settings and .hidden are left out.
TEST_F(FlasherStoreTest, FindDeviceItemsListsVisibleEntries) {
  FlasherStore store(root_.c_str());
  StoreDeviceRecord device = store.openDevice(0x0012ABCD);
  const std::string dir = root_ + "/0012ABCD";
  gvsim::writeWholeFile(dir + "/1234.bird", "x");
  gvsim::writeWholeFile(dir + "/.hidden", "");
  gvsim::writeWholeFile(dir + "/55.bird", "y");

  std::vector<StoreDeviceRecord> items;
  StoreDeviceRecord keep;
  keep.name = "kept";
  items.push_back(keep);
  EXPECT_TRUE(store.FindDevice(0x0012ABCD, &items));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "kept");
  EXPECT_EQ(items[1].name, "1234.bird");
  EXPECT_EQ(items[2].name, "55.bird");
  for (size_t i = 1; i < items.size(); ++i) {
    EXPECT_EQ(items[i].path, dir);
    // Listed entries are files, with the device directory as path and no attributes loaded.
    EXPECT_EQ(items[i].isDirectory, 0);
    EXPECT_TRUE(items[i].attributes.attributes().empty());
  }
  EXPECT_EQ(gvsim::countEntries(dir), 4u);  // nothing created while listing

  std::vector<StoreDeviceRecord> none;
  // An unknown device still returns true and appends nothing.
  EXPECT_TRUE(store.FindDevice(0x11111111, &none));
  EXPECT_TRUE(none.empty());
}

// saveFile writes only names that isBuildFileName accepts, and getBird loads the named file
// through BirdFile.
TEST_F(FlasherStoreTest, SaveFileAndGetBird) {
  FlasherStore store(root_.c_str());
  StoreDeviceRecord device = store.openDevice(0x0012ABCD);
  const std::string dir = root_ + "/0012ABCD";
  const std::vector<u8> file = bird::buildFile(bird::firmwareBlocks({}));

  // Null data is refused with tErrNotFound before any file is made.
  EXPECT_EQ(device.saveFile("1234.bird", nullptr, 10), tErrNotFound);
  EXPECT_FALSE(fs::exists(dir + "/1234.bird"));
  ASSERT_EQ(device.saveFile("1234.bird", file.data(), static_cast<u32>(file.size())), tErrNone);
  EXPECT_EQ(gvsim::readWholeFile(dir + "/1234.bird"), std::string(file.begin(), file.end()));
  BirdFile loaded = device.getBird("1234.bird");
  EXPECT_EQ(loaded.path(), dir + "/1234.bird");
  EXPECT_EQ(loaded.descriptorString(), "1.0.0");
  // Only .settings and the saved file are in the directory, so no temporary remains.
  EXPECT_EQ(gvsim::countEntries(dir), 2u);

  // Names that escape the directory, are not build names, or reach below a build name are refused
  // with tErrParam by saveFile and throw from getBird.
  for (const char* bad : {"../escape.bird", "x.bird", ".settings", "1234.bird/x"}) {
    EXPECT_EQ(device.saveFile(bad, file.data(), static_cast<u32>(file.size())), tErrParam) << bad;
    EXPECT_THROW(device.getBird(bad), std::runtime_error) << bad;
  }
  EXPECT_FALSE(fs::exists(root_ + "/escape.bird"));
  StoreDeviceRecord unfilled;
  // A default-constructed record has no directory, so it can neither save nor load.
  EXPECT_EQ(unfilled.saveFile("1.bird", file.data(), 4), tErrParam);
  EXPECT_THROW(unfilled.getBird("1234.bird"), std::runtime_error);

  // A file that does not load says why.
  const std::pair<const char*, const char*> unloadable[] = {
      {"9.bird", "no bird header"},
      {"8.bird", "the body cannot be inflated (zlib error -3)"},
      {"6.bird", "no bird header"},
      {"7.bird", "the file does not exist"},
  };
  gvsim::writeWholeFile(dir + "/9.bird", "not a bird file");
  // The explicit length of 13 keeps the whole string; in the next line it also keeps the embedded
  // zero byte, which would otherwise end the literal.
  gvsim::writeWholeFile(dir + "/8.bird", std::string("bird\x01\x01garbage", 13));
  gvsim::writeWholeFile(dir + "/6.bird", std::string("bird\x00\x01garbage", 13));
  // getBird throws BirdLoadError, whose reason says why the file did not load; the missing-file
  // case is included.
  for (const auto& [name, reason] : unloadable) {
    try {
      device.getBird(name);
      ADD_FAILURE() << name;
    } catch (const BirdLoadError& e) {
      EXPECT_EQ(e.reason(), reason) << name;
    }
  }
}

// A save that fails during its write must keep the old contents and leave no temporary behind.
TEST_F(FlasherStoreTest, FailingSaveKeepsOldFile) {
  FlasherStore store(root_.c_str());
  StoreDeviceRecord device = store.openDevice(0x0012ABCD);
  const std::string dir = root_ + "/0012ABCD";
  gvsim::writeWholeFile(dir + "/1.bird", "old contents");
  const std::vector<u8> big(64 * 1024, 0x5A);

  // Writing past RLIMIT_FSIZE fails even for root.
  tErr rc = tErrNone;
  {
    // The limit lasts for this block only; ok() is false if it could not be set.
    gvsim::ScopedFileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    rc = device.saveFile("1.bird", big.data(), static_cast<u32>(big.size()));
  }

  EXPECT_EQ(rc, tErrWrite);
  EXPECT_EQ(gvsim::readWholeFile(dir + "/1.bird"), "old contents");
  EXPECT_EQ(gvsim::countEntries(dir), 2u);  // .settings and 1.bird: no temporary file left

  // A target that is a directory cannot be replaced.
  fs::create_directories(dir + "/2.bird/x");
  // Replacing a directory that is not empty fails, and the directory and its contents stay.
  EXPECT_NE(device.saveFile("2.bird", big.data(), 10), tErrNone);
  EXPECT_TRUE(fs::is_directory(dir + "/2.bird"));
  // .settings, 1.bird and the 2.bird directory.
  EXPECT_EQ(gvsim::countEntries(dir), 3u);
}

// A save killed in the middle of its write (SIGXFSZ at the file-size limit
// ends the process as any kill would) leaves the old file and nothing else:
// no partial file under any name, hidden ones included.
TEST_F(FlasherStoreTest, InterruptedSaveLeavesNoPartialFile) {
  FlasherStore store(root_.c_str());
  StoreDeviceRecord device = store.openDevice(0x0012ABCD);
  const std::string dir = root_ + "/0012ABCD";
  gvsim::writeWholeFile(dir + "/1.bird", "old contents");
  const std::vector<u8> big(1 << 20, 0x5A);

  // Runs once over an existing file and once for a new name; both must leave the same two entries.
  for (const char* name : {"1.bird", "2.bird"}) {
    SCOPED_TRACE(name);
    // The save runs in a child process, so the signal can kill it without ending the test.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Restores the default action for SIGXFSZ, so crossing the limit kills the child instead of
      // just failing the write.
      signal(SIGXFSZ, SIG_DFL);
      struct rlimit small {};
      getrlimit(RLIMIT_FSIZE, &small);
      // A 64 KiB limit against a 1 MiB write, so the save is cut off partway.
      small.rlim_cur = 64 * 1024;
      setrlimit(RLIMIT_FSIZE, &small);
      device.saveFile(name, big.data(), static_cast<u32>(big.size()));
      // _exit skips the test framework's exit handlers in the child; reaching it means the save
      // finished without the signal, which the WIFSIGNALED check then rejects.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    std::vector<std::string> names;
    // Lists hidden names as well, so a leftover temporary of any name would show up.
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".settings", "1.bird"}));
    EXPECT_EQ(gvsim::readWholeFile(dir + "/1.bird"), "old contents");
  }
}

// Temporaries left by saves interrupted before this store wrote through
// unnamed files (megabytes each) go when the store opens, once they are old
// enough not to belong to a save still running; nothing else goes.
TEST_F(FlasherStoreTest, StaleTemporariesGoWhenTheStoreOpens) {
  // The directory and its files are made before any store exists; constructing the store is what
  // triggers the cleanup.
  const std::string dir = root_ + "/0012ABCD";
  fs::create_directories(dir);
  // Stale names are a dot, the target name, ".tmp" and sixteen hex digits, back-dated two hours.
  const std::vector<std::string> stale = {".1234.bird.tmp0123456789abcdef", ".settings.tmpfedcba9876543210"};
  // The young copy keeps its fresh time; the short suffix and .hidden are back-dated too, to show
  // that age alone does not remove a file.
  const std::vector<std::string> kept = {".1235.bird.tmp0123456789abcdef",  // young
                                         ".1234.bird.tmp0123",              // not the pattern
                                         ".hidden", "1234.bird", ".settings"};
  for (const auto& name : stale) gvsim::writeWholeFile(dir + "/" + name, "partial");
  for (const auto& name : kept) gvsim::writeWholeFile(dir + "/" + name, "x");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& name : stale) fs::last_write_time(dir + "/" + name, old);
  fs::last_write_time(dir + "/.1234.bird.tmp0123", old);
  fs::last_write_time(dir + "/.hidden", old);

  FlasherStore store(root_.c_str());
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
}

// A hidden copy that a save killed between its link and its rename left
// behind goes with the next successful save of that name, however young;
// copies of other names stay.
TEST_F(FlasherStoreTest, SuccessfulSaveRemovesOlderHiddenCopiesOfItsName) {
  FlasherStore store(root_.c_str());
  StoreDeviceRecord device = store.openDevice(0x0012ABCDu);
  // The device directory, built from the record's own path and name.
  const std::string dir = device.path + "/" + device.name;
  const std::vector<std::string> leftOver = {".1234.bird.tmp0123456789abcdef",
                                             ".1234.bird.tmpfedcba9876543210"};
  const std::vector<std::string> kept = {".1235.bird.tmp0123456789abcdef", ".1234.bird.tmp0123",
                                         ".x1234.bird.tmp0123456789abcdef"};
  for (const auto& name : leftOver) gvsim::writeWholeFile(dir + "/" + name, "whole copy");
  for (const auto& name : kept) gvsim::writeWholeFile(dir + "/" + name, "x");
  // Back-dated only two seconds; the save removes these however young they are.
  const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(2);
  for (const auto& name : leftOver) fs::last_write_time(dir + "/" + name, before);
  // The first pass creates 1234.bird and the second replaces it, so both ways of finishing a save
  // are checked.
  for (const bool existing : {false, true}) {  // linked directly, then renamed over the old file
    SCOPED_TRACE(existing ? "over an existing file" : "new file");
    const std::vector<u8> data = {1, 2, 3};
    ASSERT_EQ(device.saveFile("1234.bird", data.data(), static_cast<u32>(data.size())), tErrNone);
    for (const auto& name : leftOver) EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
    // Re-created and back-dated again for the second pass.
    for (const auto& name : leftOver) gvsim::writeWholeFile(dir + "/" + name, "whole copy");
    for (const auto& name : leftOver) fs::last_write_time(dir + "/" + name, before);
  }
}

// The optional cause string receives the system's error text; "File too large" is the usual text
// for EFBIG, the error a write past RLIMIT_FSIZE gets.
TEST_F(FlasherStoreTest, FailedSaveSaysWhy) {
  FlasherStore store(root_.c_str());
  StoreDeviceRecord device = store.openDevice(0x0012ABCD);
  const std::vector<u8> big(64 * 1024, 0x5A);
  std::string cause;
  {
    gvsim::ScopedFileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(device.saveFile("1.bird", big.data(), static_cast<u32>(big.size()), &cause), tErrWrite);
  }
  EXPECT_EQ(cause, "File too large");
  // Without the limit, the same save succeeds and the whole 64 KiB lands.
  EXPECT_EQ(device.saveFile("1.bird", big.data(), static_cast<u32>(big.size()), &cause), tErrNone);
  EXPECT_EQ(gvsim::readWholeFile(root_ + "/0012ABCD/1.bird").size(), big.size());
}

// Copying a record copies its settings: a change to the copy does not show in the original, and
// saving the copy writes the device's .settings, which a later find reads.
TEST_F(FlasherStoreTest, RecordsCopyWithSettings) {
  FlasherStore store(root_.c_str());
  StoreDeviceRecord a = store.openDevice(0x1);
  StoreDeviceRecord b = a;
  ASSERT_TRUE(b.attributes.set("LATEST_DOWNLOAD", "5.bird"));
  EXPECT_EQ(a.attributes.getString("LATEST_DOWNLOAD", "none"), "none");
  ASSERT_EQ(b.attributes.save(nullptr), tErrNone);
  StoreDeviceRecord c;
  ASSERT_TRUE(store.FindDevice(0x1, &c));
  // getInt reads the leading number of "5.bird".
  EXPECT_EQ(c.attributes.getInt("LATEST_DOWNLOAD", 0), 5);
}

// Another process holding the directory's lock makes the first load (which
// creates the settings file) and a save wait a bounded time, then fail with
// the directory named; nothing is written meanwhile, and once the lock is
// free both work again.
TEST_F(FlasherStoreTest, LockHeldByAnotherProcessEndsTheWaitAndNamesTheDirectory) {
  // Shortens the lock wait to 200 ms for this test and sets it back to 0 afterwards, also when an
  // assertion ends the test early.
  struct WaitHook {
    WaitHook() { setSettingsLockWaitForTest(200); }
    ~WaitHook() { setSettingsLockWaitForTest(0); }
  } hook;
  FlasherStore store(root_.c_str());
  const std::string dir = root_ + "/0012ABCD";
  ASSERT_TRUE(fs::create_directory(dir));
  {
    // Another process holds the directory's lock for the length of this block.
    gvsim::DirLockHolder other(dir);
    ASSERT_TRUE(other.held());
    try {
      // The first open has to create .settings, so it waits for the lock and then throws with the
      // directory named.
      store.openDevice(0x0012ABCD);
      ADD_FAILURE() << "the first load did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("the directory " + dir + " is locked by another process"),
                std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(fs::exists(dir + "/.settings"));
  }
  // With the lock released, the open works.
  StoreDeviceRecord device = store.openDevice(0x0012ABCD);
  const std::string before = gvsim::readWholeFile(dir + "/.settings");
  ASSERT_TRUE(device.attributes.set(kAttrLatestDownload, "7.bird"));
  {
    gvsim::DirLockHolder other(dir);
    ASSERT_TRUE(other.held());
    std::string cause;
    // The save gives tErrTimeout and a cause naming the directory and the 0.2 s waited, and the
    // file keeps its earlier contents.
    EXPECT_EQ(device.attributes.save(nullptr, &cause), tErrTimeout);
    EXPECT_NE(cause.find("the directory " + dir + " is locked by another process (waited 0.2 s)"),
              std::string::npos)
        << cause;
    EXPECT_EQ(gvsim::readWholeFile(dir + "/.settings"), before);
  }
  // After release, the same record saves, and a new store reads the value back.
  EXPECT_EQ(device.attributes.save(nullptr), tErrNone);
  EXPECT_EQ(FlasherStore(root_.c_str()).openDevice(0x0012ABCD).attributes.getString(
                kAttrLatestDownload, ""),
            "7.bird");
}
