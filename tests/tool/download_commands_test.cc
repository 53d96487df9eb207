#include "tool/download_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/bird_builder.h"
#include "tests/sim/debug_log_capture.h"
#include "tests/sim/recording_display.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/update_server.h"
#include "tool/attributes_file.h"
#include "tool/debug_log.h"
#include "tool/server_client.h"

namespace {

namespace fs = std::filesystem;
using gvsim::RecordingDisplay;
using gvsim::server::Fault;
using gvsim::server::UpdateServer;

constexpr u32 kSerial = 0x1A2B;

std::vector<u8> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DownloadCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.serverUrl = server_.start(false);
    app_.storageDir = dir_.file("store");
    app_.display = &display_;
    server_.set_builds(kSerial, {{"1234", "2.1.0"}, {"1200", "2.0.9"}});
    server_.set_current(kSerial, "1234", "v2");
  }
  void TearDown() override { server_.stop(); }

  std::string deviceDir() const { return app_.storageDir + "/00001A2B"; }
  std::string setting(const char* key) {
    std::string path = deviceDir() + "/.settings";
    if (!fs::exists(path)) return "<none>";
    AttributesFile file(path.c_str());
    return file.getString(key, "<none>");
  }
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

TEST_F(DownloadCommandsTest, LatestBuildIsStoredAndRecorded) {
  EXPECT_EQ(Download_Firmware(app_, kSerial, "", false, false), 1234u);
  EXPECT_EQ(readBytes(deviceDir() + "/1234.bird"), UpdateServer::default_bird(kSerial, "2.1.0"));
  EXPECT_EQ(setting("LATEST_DOWNLOAD"), "1234.bird");
  EXPECT_EQ(setting("LAST_DOWNLOAD_DATE").size(), 24u);
  EXPECT_EQ(server_.queries(), (std::vector<std::string>{
                                   "op=hi&rv=2&",
                                   "op=qu&sn=00001A2B&",
                                   "op=builds&sn=00001A2B&",
                                   "bld=1234&fw=v2&no_cal=false&op=bird&sn=00001A2B&",
                               }));
  EXPECT_EQ(display_.infoLines(),
            (std::vector<std::string>{"Retrieving build 1234", "Validating build 1234 with server",
                                      "Build 1234 is valid"}));
  EXPECT_TRUE(display_.errorLines().empty());
  // The activity indicator runs while the worker downloads and is switched off after.
  std::vector<RecordingDisplay::Call> activity;
  for (const auto& call : display_.calls)
    if (call.kind == RecordingDisplay::Kind::Activity) activity.push_back(call);
  ASSERT_GE(activity.size(), 2u);
  EXPECT_TRUE(activity.front().flag);
  EXPECT_EQ(activity.front().text, "Downloading");
  EXPECT_FALSE(activity.back().flag);
}

TEST_F(DownloadCommandsTest, GivenBuildReplacesTheQueriedOne) {
  EXPECT_EQ(Download_Firmware(app_, kSerial, "1200", false, true), 1200u);
  EXPECT_EQ(readBytes(deviceDir() + "/1200.bird"), UpdateServer::default_bird(kSerial, "2.0.9"));
  EXPECT_EQ(server_.queries().back(), "bld=1200&fw=v2&no_cal=true&op=bird&sn=00001A2B&");
  EXPECT_EQ(birdFiles(), std::vector<std::string>{"1200.bird"});
}

TEST_F(DownloadCommandsTest, OverrideSkipsTheBuildList) {
  server_.set_bird(kSerial, "999", UpdateServer::default_bird(kSerial, "9.9.9"));
  EXPECT_EQ(Download_Firmware(app_, kSerial, "999", true, false), 999u);
  for (const auto& q : server_.queries()) EXPECT_EQ(q.find("op=builds"), std::string::npos) << q;
  EXPECT_TRUE(display_.saw("Override specified, skipping validation of build 999"));
  EXPECT_EQ(setting("LATEST_DOWNLOAD"), "999.bird");
}

TEST_F(DownloadCommandsTest, WorksOverHttps) {
  app_.serverUrl = server_.start(true);
  std::string ca = server_.ca_file();
  setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
  u32 build = Download_Firmware(app_, kSerial, "", false, false);
  unsetenv("CURL_CA_BUNDLE");
  EXPECT_EQ(build, 1234u);
  EXPECT_EQ(readBytes(deviceDir() + "/1234.bird"), UpdateServer::default_bird(kSerial, "2.1.0"));
}

struct FailCase {
  const char* name;
  std::function<void(UpdateServer&, FlasherApp&)> setup;
  u32 serial;
  const char* build;
  std::vector<std::string> errors;  // every error line, in order
};

// Every failing get shows why, returns 0, stores no firmware and writes no key.
TEST_F(DownloadCommandsTest, FailuresStoreNothing) {
  auto none = [](UpdateServer&, FlasherApp&) {};
  std::vector<u8> sound = UpdateServer::default_bird(kSerial, "2.1.0");
  gvsim::bird::Options damaged;
  damaged.corruptStream = true;
  gvsim::bird::Options shortCount;
  shortCount.declaredCount = 9;
  gvsim::bird::Firmware fw;
  const std::vector<FailCase> cases = {
      {"build text not a number", none, kSerial, "12x", {"Build number '12x' must be an number"}},
      {"build over 32 bits",
       none,
       kSerial,
       "4294967296",
       {"Build number '4294967296' must be an number"}},
      {"serial zero", none, 0, "", {"Serial Number must be non-zero"}},
      {"server down",
       [](UpdateServer& s, FlasherApp& a) {
         s.stop();
         a.serverUrl = "http://user:pw@127.0.0.1:1/cgi/u";
       },
       kSerial,
       "",
       {"Server request failed for http://127.0.0.1:1/cgi/u"}},
      {"unknown device", none, 0x77, "", {"No build information for device"}},
      {"queried build not a number",
       [](UpdateServer& s, FlasherApp&) { s.set_current(kSerial, "12a4", "v2"); },
       kSerial,
       "",
       {"No build information for device"}},
      {"build not listed", none, kSerial, "999", {"No valid build 999"}},
      {"build list refused",
       [](UpdateServer& s, FlasherApp&) { s.set_fault(Fault::kStatus, "builds", 503); },
       kSerial,
       "",
       {"No valid build 1234"}},
      {"bird request refused",
       [](UpdateServer& s, FlasherApp&) { s.set_fault(Fault::kStatus, "bird", 500); },
       kSerial,
       "",
       {"Download failed", "Failed to retrieve a valid BIRD file"}},
      {"empty payload",
       [](UpdateServer& s, FlasherApp&) { s.set_reply("bird", "ok\n"); },
       kSerial,
       "",
       {"Failed to retrieve a valid BIRD file"}},
      {"bad base64",
       [](UpdateServer& s, FlasherApp&) { s.set_fault(Fault::kBadBase64, "bird"); },
       kSerial,
       "",
       {"Failed to decode BIRD file"}},
      {"payload no bird file",
       [](UpdateServer& s, FlasherApp&) { s.set_fault(Fault::kNotBird, "bird"); },
       kSerial,
       "",
       {"Failed to decode BIRD file"}},
      {"bird stream corrupt",
       [&](UpdateServer& s, FlasherApp&) {
         s.set_bird(kSerial, "1234",
                    gvsim::bird::buildFile(gvsim::bird::firmwareBlocks(fw), damaged));
       },
       kSerial,
       "",
       {"Failed to decode BIRD file"}},
      {"bird block count wrong",
       [&](UpdateServer& s, FlasherApp&) {
         s.set_bird(kSerial, "1234",
                    gvsim::bird::buildFile(gvsim::bird::firmwareBlocks(fw), shortCount));
       },
       kSerial,
       "",
       {"Failed to decode BIRD file"}},
      {"firmware file cannot be written",
       [this](UpdateServer&, FlasherApp&) { fs::create_directories(deviceDir() + "/1234.bird"); },
       kSerial,
       "",
       {}},
  };
  int n = 0;
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    app_.serverUrl = server_.start(false);
    app_.storageDir = dir_.file("store") + std::to_string(n++);
    server_.clear_faults();
    server_.set_current(kSerial, "1234", "v2");
    server_.set_bird(kSerial, "1234", sound);
    display_.calls.clear();
    c.setup(server_, app_);
    EXPECT_EQ(Download_Firmware(app_, c.serial, c.build, false, false), 0u);
    std::vector<std::string> errors = display_.errorLines();
    if (c.errors.empty()) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].rfind("Failed to write file with ", 0), 0u) << errors[0];
    } else {
      EXPECT_EQ(errors, c.errors);
    }
    EXPECT_TRUE(birdFiles().empty());
    EXPECT_NE(setting("LATEST_DOWNLOAD"), "1234.bird");
    EXPECT_EQ(setting("LAST_DOWNLOAD_DATE"), "<none>");
  }
}

// A download that stalls keeps the activity indicator moving until the
// transfer's low-speed limit ends it.
TEST_F(DownloadCommandsTest, StalledDownloadEndsAndKeepsTheDisplayMoving) {
  ServerCommClass::TransferLimits saved = ServerCommClass::getTransferLimits();
  ServerCommClass::TransferLimits limits = saved;
  limits.lowSpeedLimit = 100;
  limits.lowSpeedTime = 1;
  ServerCommClass::setTransferLimits(limits);
  server_.set_fault(Fault::kStall, "bird");
  EXPECT_EQ(Download_Firmware(app_, kSerial, "", false, false), 0u);
  ServerCommClass::setTransferLimits(saved);
  EXPECT_EQ(display_.errorLines(),
            (std::vector<std::string>{"Download failed", "Failed to retrieve a valid BIRD file"}));
  size_t on = 0;
  for (const auto& call : display_.calls)
    if (call.kind == RecordingDisplay::Kind::Activity && call.flag) ++on;
  EXPECT_GT(on, 2u);
  EXPECT_TRUE(birdFiles().empty());
}

TEST_F(DownloadCommandsTest, ServerKeysThatAreNoNumbersNeverValidate) {
  server_.set_builds(kSerial, {{"abc", "1.0.0"}, {"1234x", "2.1.0"}, {"99999999999", "1.0.0"}});
  gvsim::DebugLogCapture log(DEBUG_Flasher);
  EXPECT_FALSE(isBuildListed(kSerial, 1234, app_.serverUrl.c_str()));
  std::string text = log.text();
  for (const char* key : {"abc", "1234x", "99999999999"})
    EXPECT_NE(text.find(std::string("Error: Could not convert ") + key + " to int.\n"),
              std::string::npos)
        << text;
  server_.set_builds(kSerial, {{"abc", "1.0.0"}, {"01234", "2.1.0"}});
  EXPECT_TRUE(isBuildListed(kSerial, 1234, app_.serverUrl.c_str()));
}

TEST_F(DownloadCommandsTest, ServerBuildList) {
  BuildList list{{"stale", ""}};
  EXPECT_TRUE(getServerBuildList(app_, list, kSerial));
  EXPECT_EQ(list, (BuildList{{"1200", "2.0.9"}, {"1234", "2.1.0"}}));

  server_.set_fault(Fault::kStatus, "builds", 500);
  EXPECT_FALSE(getServerBuildList(app_, list, kSerial));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(display_.errorLines(),
            std::vector<std::string>{"Failed to retrieve builds for 00001A2B"});

  server_.stop();
  display_.calls.clear();
  EXPECT_FALSE(getServerBuildList(app_, list, kSerial));
  EXPECT_EQ(display_.errorLines(),
            std::vector<std::string>{"Server request failed for " + app_.serverUrl});
}

TEST_F(DownloadCommandsTest, LocalBuildList) {
  BuildList list{{"stale", ""}};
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
  EXPECT_EQ(list, (BuildList{{"1234", "2.1.0"}, {"55", ""}, {"77", "1.0.0"}, {"notes.txt", ""}}));
}

TEST_F(DownloadCommandsTest, LocalBuildListWithoutStore) {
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
  printBuildList(&display, {}, 0xABC);
  EXPECT_EQ(display.infoLines(), std::vector<std::string>{"No builds found for device [00000ABC]"});

  display.calls.clear();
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
