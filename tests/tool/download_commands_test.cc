/*
 * Tests the firmware download command and the build-list helpers against a simulated update
 * server, a recording display and a temporary store. Each fixture test starts a plain-HTTP server,
 * registers builds 1234 and 1200 for one serial, and points the app's URL, storage directory and
 * display at the test's own objects. Checks read back what a get leaves behind: the stored .bird
 * bytes, the keys in the device's .settings file, the exact server queries and the display's info,
 * error and activity calls. The failure tables reset the server, display and storage directory
 * before each case, so one case's faults or files cannot reach the next.
 */
#include "tool/download_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/sim/bird_builder.h"
#include "tests/sim/debug_log_capture.h"
#include "tests/sim/dir_lock_holder.h"
#include "tests/sim/recording_display.h"
#include "tests/sim/scoped_tmpfs.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/update_server.h"
#include "tool/attributes_file.h"
#include "tool/bird_file.h"
#include "tool/debug_log.h"
#include "tool/server_client.h"

namespace {

namespace fs = std::filesystem;
using gvsim::RecordingDisplay;
using gvsim::server::Fault;
using gvsim::server::UpdateServer;

// The serial shows up as eight zero-padded hex digits, "00001A2B", both in the device directory
// name and in the sn= query parameter.
constexpr u32 kSerial = 0x1A2B;

// A missing file leaves the stream failed, so both iterators compare equal at once and the result
// is an empty vector rather than an exception.
std::vector<u8> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DownloadCommandsTest : public ::testing::Test {
 protected:
  // The URL that start returns becomes the app's server URL; build 1234 is made current with "v2",
  // which later shows up as fw=v2 in the bird query.
  void SetUp() override {
    app_.serverUrl = server_.start(false);
    app_.storageDir = dir_.file("store");
    app_.display = &display_;
    server_.set_builds(kSerial, {{"1234", "2.1.0"}, {"1200", "2.0.9"}});
    server_.set_current(kSerial, "1234", "v2");
  }
  // Tests that restart the server over TLS or stop it still end up stopped here.
  void TearDown() override { server_.stop(); }

  // This mirrors the store layout the checks rely on: storage directory, then the serial as eight
  // hex digits.
  std::string deviceDir() const { return app_.storageDir + "/00001A2B"; }
  std::string setting(const char* key) {
    std::string path = deviceDir() + "/.settings";
    if (!fs::exists(path)) return "<none>";
    AttributesFile file(path.c_str());
    return file.getString(key, "<none>");
  }
  // Only regular files ending in .bird count, so a directory named 1234.bird is not listed; the
  // error_code overload keeps a missing directory from throwing and yields an empty list.
  std::vector<std::string> birdFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    if (!fs::is_directory(deviceDir(), ec)) return names;
    for (const auto& entry : fs::directory_iterator(deviceDir()))
      if (entry.is_regular_file() && entry.path().extension() == ".bird")
        names.push_back(entry.path().filename());
    return names;
  }

  UpdateServer server_;
  RecordingDisplay display_;
  FlasherApp app_;
  gvsim::TempDir dir_{"gv-download-test-"};
};

// With an empty build text the get takes the server's current build, 1234, and goes through hello,
// query, build list and bird in that order; each expected query string lists its parameters
// alphabetically and ends with "&".
TEST_F(DownloadCommandsTest, LatestBuildIsStoredAndRecorded) {
  EXPECT_EQ(Download_Firmware(app_, kSerial, "", false, false), 1234u);
  EXPECT_EQ(readBytes(deviceDir() + "/1234.bird"), UpdateServer::default_bird(kSerial, "2.1.0"));
  EXPECT_EQ(setting("LATEST_DOWNLOAD"), "1234.bird");
  // Only the length of the date is checked, so the test does not depend on the clock.
  EXPECT_EQ(setting("LAST_DOWNLOAD_DATE").size(), 24u);
  EXPECT_EQ(server_.queries(), (std::vector<std::string>{
                                   "op=hi&rv=2&",
                                   "op=qu&sn=00001A2B&",
                                   "op=builds&sn=00001A2B&",
                                   "bld=1234&fw=v2&no_cal=false&op=bird&sn=00001A2B&",
                               }));
  // The four info lines follow the get's order: retrieve, validate with the server, confirm, save.
  EXPECT_EQ(display_.infoLines(),
            (std::vector<std::string>{"Retrieving build 1234", "Validating build 1234 with server",
                                      "Build 1234 is valid",
                                      "Saved 1234.bird in " + deviceDir()}));
  EXPECT_TRUE(display_.errorLines().empty());
  // The activity indicator runs while the worker downloads and is switched off after.
  std::vector<RecordingDisplay::Call> activity;
  for (const auto& call : display_.calls)
    if (call.kind == RecordingDisplay::Kind::Activity) activity.push_back(call);
  // At least one on-call and one off-call are needed before front and back can be compared.
  ASSERT_GE(activity.size(), 2u);
  EXPECT_TRUE(activity.front().flag);
  EXPECT_EQ(activity.front().text, "Downloading");
  EXPECT_FALSE(activity.back().flag);
}

// The given build 1200 replaces the current 1234, and the final true argument becomes no_cal=true
// in the bird query; only the requested file is stored.
TEST_F(DownloadCommandsTest, GivenBuildReplacesTheQueriedOne) {
  EXPECT_EQ(Download_Firmware(app_, kSerial, "1200", false, true), 1200u);
  EXPECT_EQ(readBytes(deviceDir() + "/1200.bird"), UpdateServer::default_bird(kSerial, "2.0.9"));
  EXPECT_EQ(server_.queries().back(), "bld=1200&fw=v2&no_cal=true&op=bird&sn=00001A2B&");
  EXPECT_EQ(birdFiles(), std::vector<std::string>{"1200.bird"});
}

// Build 999 is not in the server's list, so without the override it would fail as in the "build
// not listed" case; the override skips the op=builds query but still records the download.
TEST_F(DownloadCommandsTest, OverrideSkipsTheBuildList) {
  server_.set_bird(kSerial, "999", UpdateServer::default_bird(kSerial, "9.9.9"));
  EXPECT_EQ(Download_Firmware(app_, kSerial, "999", true, false), 999u);
  for (const auto& q : server_.queries()) EXPECT_EQ(q.find("op=builds"), std::string::npos) << q;
  EXPECT_TRUE(display_.saw("Override specified, skipping validation of build 999"));
  EXPECT_EQ(setting("LATEST_DOWNLOAD"), "999.bird");
}

// CURL_CA_BUNDLE lets the transfer trust the test server's CA; it is cleared right after the get
// so that later TLS cases do not inherit it.
TEST_F(DownloadCommandsTest, WorksOverHttps) {
  app_.serverUrl = server_.start(true);
  std::string ca = server_.ca_file();
  setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
  u32 build = Download_Firmware(app_, kSerial, "", false, false);
  unsetenv("CURL_CA_BUNDLE");
  EXPECT_EQ(build, 1234u);
  EXPECT_EQ(readBytes(deviceDir() + "/1234.bird"), UpdateServer::default_bird(kSerial, "2.1.0"));
}

// One expected error line: the message it starts with and the cause it holds.
struct ErrorLine {
  // Matched as a prefix of the error line.
  std::string message;
  // Matched anywhere in the line; an empty cause matches every line, since find("") returns 0.
  std::string cause;
};

// One failing get: setup runs after the per-case reset and may change the server or the app, and
// serial and build are passed to Download_Firmware unchanged.
struct FailCase {
  const char* name;
  std::function<void(UpdateServer&, FlasherApp&)> setup;
  u32 serial;
  const char* build;
  std::vector<ErrorLine> errors;  // every error line, in order
};

// The ASSERT on the count returns from this helper only, so the calling test goes on to its other
// checks; rfind(message, 0) == 0 is a starts-with test.
void expectErrors(const std::vector<std::string>& errors, const std::vector<ErrorLine>& expected) {
  ASSERT_EQ(errors.size(), expected.size()) << ::testing::PrintToString(errors);
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i].rfind(expected[i].message, 0), 0u) << errors[i];
    EXPECT_NE(errors[i].find(expected[i].cause), std::string::npos) << errors[i];
  }
}

// Every failing get shows what failed and why, returns 0, stores no firmware
// and writes no key.
TEST_F(DownloadCommandsTest, FailuresStoreNothing) {
  auto none = [](UpdateServer&, FlasherApp&) {};
  // The unchanged file is installed again before each case, so a case that replaced build 1234's
  // file cannot leak into the next.
  std::vector<u8> sound = UpdateServer::default_bird(kSerial, "2.1.0");
  gvsim::bird::Options damaged;
  damaged.corruptStream = true;
  gvsim::bird::Firmware fw;
  // "4294967296" is 2^32, one more than the largest u32, so the parse has to reject it instead of
  // wrapping to 0; serial 0x77 has no builds registered, and "12a4" as the current build fails the
  // same way as an unknown device.
  const std::vector<FailCase> cases = {
      {"build text not a number", none, kSerial, "12x", {{"Build number '12x' must be an number", ""}}},
      {"build over 32 bits",
       none,
       kSerial,
       "4294967296",
       {{"Build number '4294967296' must be an number", ""}}},
      {"serial zero", none, 0, "", {{"Serial Number must be non-zero", ""}}},
      {"server down",
       [](UpdateServer& s, FlasherApp& a) {
         s.stop();
         a.serverUrl = "http://user:pw@127.0.0.1:1/cgi/u";
       },
       kSerial,
       "",
       {{"Server request failed for http://127.0.0.1:1/cgi/u: ", "Connection refused"}}},
      {"unknown device", none, 0x77, "",
       {{"No build information for device: ", "the server replied \"no such device\""}}},
      {"queried build not a number",
       [](UpdateServer& s, FlasherApp&) { s.set_current(kSerial, "12a4", "v2"); },
       kSerial,
       "",
       {{"No build information for device: ", "\"12a4\""}}},
      {"build not listed", none, kSerial, "999", {{"No valid build 999", "does not list it"}}},
      {"build list refused",
       [](UpdateServer& s, FlasherApp&) { s.set_fault(Fault::kStatus, "builds", 503); },
       kSerial,
       "",
       {{"Failed to retrieve builds for 00001A2B: ", "HTTP status 503"}}},
      {"bird request refused",
       [](UpdateServer& s, FlasherApp&) { s.set_fault(Fault::kStatus, "bird", 500); },
       kSerial,
       "",
       {{"Download failed: ", "HTTP status 500 (\"error\")"},
        {"Failed to retrieve a valid BIRD file", ""}}},
      {"bird request answered no",
       [](UpdateServer& s, FlasherApp&) { s.set_reply("bird", "no such build\n"); },
       kSerial,
       "",
       {{"Download failed: ", "the server replied \"no such build\""},
        {"Failed to retrieve a valid BIRD file", ""}}},
      {"empty payload",
       [](UpdateServer& s, FlasherApp&) { s.set_reply("bird", "ok\n"); },
       kSerial,
       "",
       {{"Failed to retrieve a valid BIRD file", "holds no file"}}},
      {"bad base64",
       [](UpdateServer& s, FlasherApp&) { s.set_fault(Fault::kBadBase64, "bird"); },
       kSerial,
       "",
       {{"Failed to decode BIRD file: ", "not base64"}}},
      {"payload no bird file",
       [](UpdateServer& s, FlasherApp&) { s.set_fault(Fault::kNotBird, "bird"); },
       kSerial,
       "",
       {{"Failed to decode BIRD file: ", "no bird header"}}},
      {"bird stream corrupt",
       [&](UpdateServer& s, FlasherApp&) {
         // Build 1234's file is rebuilt with the corruptStream option, so its compressed body
         // cannot be inflated.
         s.set_bird(kSerial, "1234",
                    gvsim::bird::buildFile(gvsim::bird::firmwareBlocks(fw), damaged));
       },
       kSerial,
       "",
       {{"Failed to decode BIRD file: ", "cannot be inflated"}}},
      {"bird block too short for its type",
       [&](UpdateServer& s, FlasherApp&) {
         gvsim::bird::Block shortOffsets = gvsim::bird::offsetsBlock(0, 0);
         // The offsets block keeps 7 bytes, one fewer than the 8 the error text names as its
         // minimum.
         shortOffsets.data.resize(7);
         s.set_bird(kSerial, "1234", gvsim::bird::buildFile({shortOffsets}));
       },
       kSerial,
       "",
       {{"Failed to decode BIRD file: ", "fewer than 8"}}},
      // A file whose blocks run past its body is damaged, however the load
      // would take it.
      {"last block 4 bytes past the body",
       [&](UpdateServer& s, FlasherApp&) {
         std::vector<gvsim::bird::Block> blocks = gvsim::bird::firmwareBlocks(fw);
         // Declares the last block longer than the data it carries, so its end falls beyond the
         // body.
         blocks.back().lengthOverride = static_cast<u32>(blocks.back().data.size()) + 4 + 4;
         s.set_bird(kSerial, "1234", gvsim::bird::buildFile(blocks));
       },
       kSerial,
       "",
       {{"Failed to decode BIRD file: ", "runs past the body's end"}}},
      {"firmware block of length 0xFFFFFFFF",
       [&](UpdateServer& s, FlasherApp&) {
         std::vector<gvsim::bird::Block> blocks = gvsim::bird::firmwareBlocks(fw);
         // blocks[1] is reported as "block 2", so messages count blocks from 1; 0xFFFFFFFF prints
         // as 4294967295, and adding a length that large to any nonzero offset would wrap a 32-bit
         // sum.
         blocks[1].lengthOverride = 0xFFFFFFFFu;
         s.set_bird(kSerial, "1234", gvsim::bird::buildFile(blocks));
       },
       kSerial,
       "",
       {{"Failed to decode BIRD file: ", "block 2 (type 1, 4294967295 bytes"}}},
      {"millions of empty blocks",
       [&](UpdateServer& s, FlasherApp&) {
         // 13,400,000 empty blocks is far above the 1024-block limit named in the message.
         s.set_bird(kSerial, "1234",
                    gvsim::bird::buildRepeatedFile({0x00, 0xCC, 0x77, 0x60}, {9, 0, 0, 0, 0},
                                                   13'400'000, {0, 0, 0, 0}));
       },
       kSerial,
       "",
       {{"Failed to decode BIRD file: ", "more than 1024 blocks"}}},
      {"firmware file cannot be written",
       [this](UpdateServer&, FlasherApp&) { fs::create_directories(deviceDir() + "/1234.bird"); },
       kSerial,
       "",
       {{"Failed to write file with ", "/00001A2B/1234.bird: "}}},
  };
  // Each case gets its own store directory (store0, store1, ...), so directories or files left by
  // one case cannot change another's checks.
  int n = 0;
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is restarted for every case because some setups stop it, and the returned URL
    // also undoes a setup that rewrote serverUrl.
    app_.serverUrl = server_.start(false);
    app_.storageDir = dir_.file("store") + std::to_string(n++);
    server_.clear_faults();
    server_.set_current(kSerial, "1234", "v2");
    server_.set_bird(kSerial, "1234", sound);
    // Clearing the recorded calls limits the error check to this case's own lines.
    display_.calls.clear();
    c.setup(server_, app_);
    // Sampled after setup because the "cannot be written" case creates the device directory
    // itself; only a directory the get created has to be gone afterwards.
    const bool hadDirectory = fs::exists(deviceDir());
    EXPECT_EQ(Download_Firmware(app_, c.serial, c.build, false, false), 0u);
    expectErrors(display_.errorLines(), c.errors);
    EXPECT_TRUE(birdFiles().empty());
    // A directory the get made does not outlive its failure.
    if (!hadDirectory) {
      EXPECT_FALSE(fs::exists(deviceDir()));
    }
    // The settings file may exist, but it must not name the file this failed get would have saved.
    EXPECT_NE(setting("LATEST_DOWNLOAD"), "1234.bird");
    EXPECT_EQ(setting("LAST_DOWNLOAD_DATE"), "<none>");
  }
}

// A get whose device directory another process keeps locked ends after the
// settings' bounded wait, names the directory and stores nothing.
TEST_F(DownloadCommandsTest, LockedDeviceDirectoryEndsTheGetAndNamesIt) {
  // The lock wait is shortened so the get gives up quickly, and it is set back to 0 after the get.
  setSettingsLockWaitForTest(200);
  // The directory must exist before the holder can lock it.
  fs::create_directories(deviceDir());
  {
    // The holder's scope ends before the checks, so the lock is released even if an expectation
    // fails.
    gvsim::DirLockHolder other(deviceDir());
    ASSERT_TRUE(other.held());
    EXPECT_EQ(Download_Firmware(app_, kSerial, "", false, false), 0u);
  }
  setSettingsLockWaitForTest(0);
  bool named = false;
  for (const std::string& line : display_.errorLines())
    named = named || line.find(deviceDir() + " is locked by another process") != std::string::npos;
  EXPECT_TRUE(named) << ::testing::PrintToString(display_.errorLines());
  EXPECT_TRUE(birdFiles().empty());
}

// Each way a download meets the world failing names the cause the user needs:
// the TLS, connection or name-lookup error, the HTTP status, the system's
// reason for a file that cannot be written.
TEST_F(DownloadCommandsTest, FailureMessagesNameTheCause) {
  // A fixed seed makes the noise the same on every run; random bytes barely compress, so the 256
  // KiB image gives a stored file larger than the 128 KiB tmpfs used below.
  std::mt19937 random(7);
  std::vector<u8> noise(256 * 1024);
  for (u8& b : noise) b = static_cast<u8>(random());
  gvsim::bird::Firmware big;
  big.firmwareImage = noise;
  const std::vector<u8> bigBird = gvsim::bird::buildFile(gvsim::bird::firmwareBlocks(big));
  // At most one mount exists at a time; it is reset at the end of each case.
  std::optional<gvsim::ScopedTmpfs> mount;
  struct Case {
    const char* name;
    std::function<bool(UpdateServer&, FlasherApp&)> setup;  // false: cannot run here
    std::vector<ErrorLine> errors;
  };
  const std::vector<Case> cases = {
      {"TLS certificate not trusted",
       [](UpdateServer& s, FlasherApp& a) {
         // No CA bundle is set (see the unsetenv calls below), so the server's certificate cannot
         // be verified.
         a.serverUrl = s.start(true);
         return true;
       },
       {{"Server request failed for https://127.0.0.1:", "certificate"}}},
      {"refused port",
       [](UpdateServer& s, FlasherApp& a) {
         s.stop();
         a.serverUrl = "http://127.0.0.1:1/cgi/u";
         return true;
       },
       {{"Server request failed for http://127.0.0.1:1/cgi/u: ", "Connection refused"}}},
      {"unknown host",
       [](UpdateServer&, FlasherApp& a) {
         // Names under .invalid never resolve, so the lookup itself fails.
         a.serverUrl = "http://nohost.invalid/cgi/u";
         return true;
       },
       {{"Server request failed for http://nohost.invalid/cgi/u: ", "resolve host"}}},
      {"404",
       [](UpdateServer& s, FlasherApp&) {
         // The fault hits the first query, "hi", so the get fails before any build query is made.
         s.set_fault(Fault::kStatus, "hi", 404);
         return true;
       },
       {{"Server request failed for http://127.0.0.1:", "HTTP status 404"}}},
      {"503 on the build list",
       [](UpdateServer& s, FlasherApp&) {
         s.set_fault(Fault::kStatus, "builds", 503);
         return true;
       },
       {{"Failed to retrieve builds for 00001A2B: ", "HTTP status 503"}}},
      {"full disk",
       [&](UpdateServer& s, FlasherApp& a) {
         // The storage directory becomes a 128 KiB tmpfs, too small for bigBird.
         mount.emplace(a.storageDir, 128 * 1024);
         s.set_bird(kSerial, "1234", bigBird);
         // False means the mount failed (it needs root), and the loop reports that and skips the
         // case.
         return mount->ok();
       },
       {{"Failed to write file with ", "No space left on device"}}},
      {"read-only store",
       [&](UpdateServer&, FlasherApp& a) {
         mount.emplace(a.storageDir, 1024 * 1024);
         // The device directory is created before the store turns read-only, so the failure comes
         // at the file write; the next case leaves it out, so creating the directory fails
         // instead.
         fs::create_directories(a.storageDir + "/00001A2B");
         return mount->ok() && mount->makeReadOnly();
       },
       {{"Failed to write file with ", "Read-only file system"}}},
      {"read-only store without the device's directory",
       [&](UpdateServer&, FlasherApp& a) {
         mount.emplace(a.storageDir, 1024 * 1024);
         return mount->ok() && mount->makeReadOnly();
       },
       {{"Could not create directory for storing BIRD file: ", "Read-only file system"}}},
      // The file is stored but the settings that name it cannot be written:
      // the get fails and says what it saved and why it is not recorded.
      {"settings cannot be recorded",
       [](UpdateServer&, FlasherApp& a) {
         // Makes .settings a non-empty directory, so the download is saved but cannot be recorded,
         // and a single error line reports both.
         fs::create_directories(a.storageDir + "/00001A2B/.settings/x");
         return true;
       },
       {{"Saved 1234.bird in ",
         "/00001A2B/.settings' exists but could not be read (not a regular file)"}}},
  };
  // Both CA variables are cleared so the untrusted-certificate case fails however the environment
  // is set.
  unsetenv("CURL_CA_BUNDLE");
  unsetenv("SSL_CERT_FILE");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_.serverUrl = server_.start(false);
    app_.storageDir = dir_.file("cause") + std::to_string(n++);
    server_.clear_faults();
    display_.calls.clear();
    if (!c.setup(server_, app_)) {
      ADD_FAILURE() << "could not set up: mounting a tmpfs needs root";
      continue;
    }
    EXPECT_EQ(Download_Firmware(app_, kSerial, "", false, false), 0u);
    expectErrors(display_.errorLines(), c.errors);
    // A transport or disk failure must not be reported as a missing build.
    for (const std::string& line : display_.errorLines())
      EXPECT_EQ(line.find("No valid build"), std::string::npos) << line;
    // Destroying the mount here keeps it from overlapping the next case's storage directory.
    mount.reset();
  }
}

// One size rule for download and load: a body that inflates past the limit
// is refused with the reason, and the reply cap lets through the base64 text
// of the largest file the load accepts (it once stopped at 24 MiB files).
TEST_F(DownloadCommandsTest, SizeRuleIsTheLoads) {
  // Level 1 compression keeps building the large zero body fast; zeros compress to very little but
  // inflate to 1024 bytes past kBirdMaxBodySize.
  gvsim::bird::Options fast;
  fast.level = 1;
  const std::vector<u8> bomb = gvsim::bird::buildFile(
      {gvsim::bird::firmwareBlock(0, std::vector<u8>(kBirdMaxBodySize + 1024, 0))}, fast);
  server_.set_bird(kSerial, "1234", bomb);
  EXPECT_EQ(Download_Firmware(app_, kSerial, "", false, false), 0u);
  expectErrors(display_.errorLines(),
               {{"Failed to decode BIRD file: ",
                 "the body inflates to more than " + std::to_string(kBirdMaxBodySize) + " bytes"}});
  EXPECT_TRUE(birdFiles().empty());
  BirdFile loaded;
  // The same bytes are refused by BirdFile's loader, so download and load apply one size rule.
  EXPECT_FALSE(loaded.loadFromBuffer(bomb.data(), bomb.size()));

  // (N + 2) / 3 * 4 is the base64 length of N bytes rounded up to whole 4-character groups; for N
  // = 10 it gives 12 / 3 * 4 = 16.
  const size_t largestReply = 3 + (kBirdMaxFileSize + 2) / 3 * 4 + 2;
  EXPECT_GE(ServerCommClass::TransferLimits{}.maxBodyBytes, largestReply);
}

// A structural mismatch is logged, not fatal: the download stores the file as
// the store's list and the update load it.
TEST_F(DownloadCommandsTest, MismatchedButLoadableFileIsStored) {
  gvsim::bird::Firmware fw;
  gvsim::bird::Options shortCount;
  // The declared block count differs from the blocks actually written, and three trailing bytes
  // follow them.
  shortCount.declaredCount = 9;
  shortCount.trailing = {1, 2, 3};
  const std::vector<u8> file = gvsim::bird::buildFile(gvsim::bird::firmwareBlocks(fw), shortCount);
  server_.set_bird(kSerial, "1234", file);
  // The mismatch is only visible through the BirdFile debug log, which this capture collects.
  gvsim::DebugLogCapture log(DEBUG_BirdFile);
  EXPECT_EQ(Download_Firmware(app_, kSerial, "", false, false), 1234u);
  EXPECT_EQ(readBytes(deviceDir() + "/1234.bird"), file);
  EXPECT_NE(log.text().find("Block parsing mismatch in number of blocks"), std::string::npos)
      << log.text();
  BuildList list;
  // The stored file also has to appear in the local list with a non-empty version, so the local
  // scan accepts it too.
  EXPECT_TRUE(Get_BuildListLocal(app_, list, kSerial));
  EXPECT_EQ(list.count("1234"), 1u);
  EXPECT_FALSE(list["1234"].empty());
}

// A download that stalls keeps the activity indicator moving until the
// transfer's low-speed limit ends it.
TEST_F(DownloadCommandsTest, StalledDownloadEndsAndKeepsTheDisplayMoving) {
  // The transfer limits are global, so they are saved and restored right after the get, before any
  // check can stop the test early.
  ServerCommClass::TransferLimits saved = ServerCommClass::getTransferLimits();
  ServerCommClass::TransferLimits limits = saved;
  // With so low a speed threshold over so short a time, the stalled bird reply is ended quickly
  // with a timeout.
  limits.lowSpeedLimit = 100;
  limits.lowSpeedTime = 1;
  ServerCommClass::setTransferLimits(limits);
  server_.set_fault(Fault::kStall, "bird");
  EXPECT_EQ(Download_Firmware(app_, kSerial, "", false, false), 0u);
  ServerCommClass::setTransferLimits(saved);
  expectErrors(display_.errorLines(), {{"Download failed: ", "Timeout was reached"},
                                       {"Failed to retrieve a valid BIRD file", ""}});
  size_t on = 0;
  for (const auto& call : display_.calls)
    if (call.kind == RecordingDisplay::Kind::Activity && call.flag) ++on;
  // More than two on-calls show that the indicator kept being refreshed while no data arrived.
  EXPECT_GT(on, 2u);
  EXPECT_TRUE(birdFiles().empty());
}

// A server that trickles a few bytes a second passes the low-speed check
// forever; the transfer's overall deadline ends it.
TEST_F(DownloadCommandsTest, TricklingServerMeetsTheTransferDeadline) {
  ServerCommClass::TransferLimits saved = ServerCommClass::getTransferLimits();
  ServerCommClass::TransferLimits limits = saved;
  // The overall deadline ends a trickle that the low-speed check alone would accept; 20 seconds is
  // a loose bound that only catches a transfer that never ends.
  limits.transferTimeoutMs = 1500;
  ServerCommClass::setTransferLimits(limits);
  server_.set_fault(Fault::kTrickle, "bird");
  server_.set_trickle_interval(40);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Download_Firmware(app_, kSerial, "", false, false), 0u);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ServerCommClass::setTransferLimits(saved);
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  expectErrors(display_.errorLines(), {{"Download failed: ", "Timeout was reached"},
                                       {"Failed to retrieve a valid BIRD file", ""}});
  EXPECT_TRUE(birdFiles().empty());
  // The activity line showed what had arrived, and it grew.
  std::vector<std::string> labels;
  for (const auto& call : display_.calls)
    if (call.kind == RecordingDisplay::Kind::Activity && call.flag) labels.push_back(call.text);
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.front(), "Downloading");
  EXPECT_TRUE(labels.back().starts_with("Downloading ") && labels.back().ends_with(" bytes"))
      << labels.back();
  // The last label counts bytes that had arrived, so the trickle delivered something before the
  // deadline.
  EXPECT_NE(labels.back(), "Downloading 0 bytes");
}

TEST_F(DownloadCommandsTest, ServerKeysThatAreNoNumbersNeverValidate) {
  // 99999999999 exceeds the largest u32, 4294967295, so it fails conversion like the keys with
  // letters; each bad key is logged separately.
  server_.set_builds(kSerial, {{"abc", "1.0.0"}, {"1234x", "2.1.0"}, {"99999999999", "1.0.0"}});
  gvsim::DebugLogCapture log(DEBUG_Flasher);
  EXPECT_FALSE(isBuildListed(kSerial, 1234, app_.serverUrl.c_str()));
  std::string text = log.text();
  for (const char* key : {"abc", "1234x", "99999999999"})
    EXPECT_NE(text.find(std::string("Error: Could not convert ") + key + " to int.\n"),
              std::string::npos)
        << text;
  // "01234" converts to 1234, so a leading zero still validates.
  server_.set_builds(kSerial, {{"abc", "1.0.0"}, {"01234", "2.1.0"}});
  EXPECT_TRUE(isBuildListed(kSerial, 1234, app_.serverUrl.c_str()));
}

TEST_F(DownloadCommandsTest, ServerBuildList) {
  // The stale entry must disappear: the list is replaced, not merged, and on failure it is left
  // empty.
  BuildList list{{"stale", ""}};
  EXPECT_TRUE(getServerBuildList(app_, list, kSerial));
  EXPECT_EQ(list, (BuildList{{"1200", "2.0.9"}, {"1234", "2.1.0"}}));

  server_.set_fault(Fault::kStatus, "builds", 500);
  EXPECT_FALSE(getServerBuildList(app_, list, kSerial));
  EXPECT_TRUE(list.empty());
  expectErrors(display_.errorLines(),
               {{"Failed to retrieve builds for 00001A2B: ", "HTTP status 500 (\"error\")"}});

  server_.stop();
  display_.calls.clear();
  EXPECT_FALSE(getServerBuildList(app_, list, kSerial));
  expectErrors(display_.errorLines(),
               {{"Server request failed for " + app_.serverUrl + ": ", "Connection refused"}});
}

TEST_F(DownloadCommandsTest, LocalBuildList) {
  BuildList list{{"stale", ""}};
  // A missing device directory counts as success with an empty list.
  EXPECT_TRUE(Get_BuildListLocal(app_, list, kSerial));  // no device directory yet
  EXPECT_TRUE(list.empty());

  fs::create_directories(deviceDir());
  auto write = [&](const char* name, const std::vector<u8>& bytes) {
    ASSERT_TRUE(gvsim::bird::writeFile(deviceDir() + "/" + name, bytes));
  };
  write("1234.bird", UpdateServer::default_bird(kSerial, "2.1.0"));
  write("77.bird", UpdateServer::default_bird(kSerial, "1.0.0"));
  write("77.birdx", UpdateServer::default_bird(kSerial, "9.9.9"));
  write("55.bird", {'n', 'o', 't', ' ', 'b', 'i', 'r', 'd'});
  write("notes.txt", {'x'});
  write(".hidden.bird", UpdateServer::default_bird(kSerial, "3.0.0"));
  EXPECT_TRUE(Get_BuildListLocal(app_, list, kSerial));
  // Names ending in .bird are listed without that suffix, 55.bird stays with an empty version
  // because it is not a valid BIRD file, notes.txt is listed by its full name, and neither
  // 77.birdx nor the hidden file appears.
  EXPECT_EQ(list, (BuildList{{"1234", "2.1.0"}, {"55", ""}, {"77", "1.0.0"}, {"notes.txt", ""}}));
}

TEST_F(DownloadCommandsTest, LocalBuildListWithoutStore) {
  // The storage path is a regular file, so the store cannot be created and the call reports one
  // error containing the exception text.
  app_.storageDir = dir_.file("file");
  ASSERT_TRUE(gvsim::bird::writeFile(app_.storageDir, {'x'}));
  BuildList list;
  EXPECT_FALSE(Get_BuildListLocal(app_, list, kSerial));
  ASSERT_EQ(display_.errorLines().size(), 1u);
  EXPECT_EQ(display_.errorLines()[0].rfind(
                "Failed to Create FlasherStore in: Get_BuildListLocal - Exception: ", 0),
            0u);
}

TEST(DownloadCommandsPrintTest, PrintBuildList) {
  RecordingDisplay display;
  // An empty list prints a single line naming the serial as eight hex digits.
  printBuildList(&display, {}, 0xABC);
  EXPECT_EQ(display.infoLines(), std::vector<std::string>{"No builds found for device [00000ABC]"});

  display.calls.clear();
  // Columns are 15 characters wide: "0.0.1-abcdefghijklmn" is cut to "0.0.1-abcdefghi", the long
  // build number to its first 15 digits, and the escape character in the version is printed as
  // '?'; builds 12, 11 and 10 come newest first.
  printBuildList(&display,
                 {{"10", "1.2.3"},
                  {"11", "1.10.0"},
                  {"12", "2.0.0"},
                  {"1234567890123456789", "0.0.1-abcdefghijklmn"},
                  {"x", "bad\x1b[2J"}},
                 0x1A2B);
  EXPECT_EQ(display.infoLines(), (std::vector<std::string>{
                                     "Build List for device [00001A2B]:\n",
                                     "Build          \tVersion        ",
                                     "12             \t2.0.0          ",
                                     "11             \t1.10.0         ",
                                     "10             \t1.2.3          ",
                                     "123456789012345\t0.0.1-abcdefghi",
                                     "x              \tbad?[2J        ",
                                 }));
}

}  // namespace
