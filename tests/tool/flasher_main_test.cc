/*
 * Tests runFlasher, the command-line entry of the flasher tool, with every device and server
 * command replaced by FakeCommands lambdas. Each lambda records its name, keeps the arguments it
 * was given and returns a result chosen by switches. The fixture's run helper adds the program
 * name and, by default, an -i pointing at a temporary directory, and passes a recording display.
 * Tests check the exit status, which commands ran and in what order, the lines shown, and whether
 * the store directory was made; two tests use an empty command set or defaultFlasherCommands
 * instead of the fakes.
 */
#include "tool/flasher_main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/sim/recording_display.h"
#include "tests/sim/temp_dir.h"
#include "tool/debug_log.h"
#include "tool/options.h"

namespace {

// Fake commands that record their calls; switches choose their results.
struct FakeCommands {
  // Names of the fake commands in call order; print calls also carry the first key of the list
  // they print.
  std::vector<std::string> calls;
  bool fingerprintOk = true;
  // Build number the fake download returns; the tests treat 0 as a failed download (exit 1) and a
  // nonzero value as the build handed on to the update.
  u32 downloaded = 0;
  bool updateOk = true;
  bool recoverOk = true;
  bool discoverOk = true;
  bool listOk = true;
  // Makes the update throw after recording its call, to test that runFlasher catches an escaping
  // exception.
  bool throwInUpdate = false;
  // What the commands were given.
  u32 updateBuild = 0xFFFFFFFF;
  // 0xFFFFFFFF marks values no command has written yet, so a test can tell an untouched field from
  // one set to 0.
  u32 discoverRouter = 0xFFFFFFFF;
  u32 discoverTransport = 0xFFFFFFFF;
  std::string downloadBuild = "(none)";
  // 0xFF likewise marks an update that never ran.
  u8 useUeiBytesAtUpdate = 0xFF;
  std::string storageDir;
  std::string serverUrl;

  // The lambdas capture this, so the fakes must outlive the returned commands; run() builds a
  // fresh set for each call.
  FlasherCommands make() {
    FlasherCommands c;
    c.getChipFingerprint = [this](FlasherApp&, u32 words[4], const std::string&, u32 serial,
                                  const std::string&, u32, bool) {
      calls.push_back("fingerprint");
      // Every fingerprint call in these tests must carry this serial.
      EXPECT_EQ(serial, 0xBAFEEDCAu);
      // Fills the words 0x11111111, 0x22222222, 0x33333333 and 0x44444444, which
      // FingerprintPrintsTheFourWords expects to see printed.
      for (u32 i = 0; i < 4; ++i) words[i] = 0x11111111u * (i + 1);
      return fingerprintOk;
    };
    c.downloadFirmware = [this](FlasherApp& app, u32, const std::string& build, bool, bool noCal) {
      calls.push_back("download");
      EXPECT_FALSE(noCal);
      // Kept to check that a run without -b reaches the download as an empty build string.
      downloadBuild = build;
      storageDir = app.storageDir;
      serverUrl = app.serverUrl;
      return downloaded;
    };
    c.discover = [this](FlasherApp&, u32 router, u32 transport) {
      calls.push_back("discover");
      discoverRouter = router;
      discoverTransport = transport;
      return discoverOk;
    };
    c.recoverDevice = [this](FlasherApp&, const std::string&, u32 build, u32, u32,
                             const std::string&, bool) {
      calls.push_back("recover");
      updateBuild = build;
      return recoverOk;
    };
    c.updateFirmware = [this](FlasherApp& app, u32, u32 build, const std::string&, u8 module,
                              u32, bool) {
      calls.push_back("update");
      EXPECT_EQ(module, 0);
      updateBuild = build;
      useUeiBytesAtUpdate = app.useUeiBytes;
      // Thrown only after the call is recorded and the arguments are kept.
      if (throwInUpdate) throw std::runtime_error("store broke");
      return updateOk;
    };
    c.getServerBuildList = [this](FlasherApp&, FlasherBuildList& list, u32) {
      calls.push_back("serverList");
      // The server list uses key "1" and the local list key "2", so the print call shows which
      // list was printed.
      list["1"] = "1.0.0";
      return listOk;
    };
    c.getLocalBuildList = [this](FlasherApp&, FlasherBuildList& list, u32) {
      calls.push_back("localList");
      list["2"] = "2.0.0";
      return listOk;
    };
    c.printBuildList = [this](FlasherDisplayInterface*, const FlasherBuildList& list, u32) {
      calls.push_back("print:" + list.begin()->first);
    };
    return c;
  }
};

class FlasherMainTest : public ::testing::Test {
 protected:
  // Resets the global debug mask to 0, so a setting made by one test's arguments does not reach
  // the next test.
  void TearDown() override { resetDebugMaskForTest(0); }

  // Runs the tool with `args` (storage under the temp dir) and `commands`
  // (default: the fakes).
  int run(std::vector<std::string> args, bool withStore = true,
          std::optional<FlasherCommands> commands = std::nullopt) {
    args.insert(args.begin(), "flasher");
    // withStore false leaves out the temporary -i, for tests that pass their own -i or rely on the
    // default store under HOME.
    if (withStore) {
      args.push_back("-i");
      args.push_back(dir_.path());
    }
    std::vector<char*> argv;
    // a.data() gives writable char pointers into the local copy of args, which lives until
    // runFlasher returns.
    for (std::string& a : args) argv.push_back(a.data());
    // argv ends with a null pointer like main's; argc counts only the arguments.
    argv.push_back(nullptr);
    // Fresh fakes are used unless a command set is given.
    return runFlasher(static_cast<int>(args.size()), argv.data(), &display_,
                      commands ? *commands : fakes_.make());
  }

  gvsim::TempDir dir_{"flasher_main_test."};
  gvsim::RecordingDisplay display_;
  FakeCommands fakes_;
};

using Calls = std::vector<std::string>;

// The first info line is the version banner, shown even for -I, which runs no command.
TEST_F(FlasherMainTest, VersionLineComesFirst) {
  EXPECT_EQ(run({"-I"}), 0);
  ASSERT_FALSE(display_.infoLines().empty());
  EXPECT_EQ(display_.infoLines()[0], "Flasher (" + flasherVersionText() + ")");
  EXPECT_TRUE(flasherVersionText().starts_with("Version: 2.12.5 "));
  EXPECT_TRUE(fakes_.calls.empty());
}

// -I, -C and -Z each make the store's flasher directory and exit 0 without running a command or
// showing an error.
TEST_F(FlasherMainTest, InfoCheckAndZCreateTheStoreAndRunNothing) {
  for (auto args : {std::vector<std::string>{"-I"}, {"-C"}, {"-Z", "x"}}) {
    EXPECT_EQ(run(args), 0);
  }
  struct stat st;
  ASSERT_EQ(stat(dir_.file("flasher").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(fakes_.calls.empty());
  EXPECT_TRUE(display_.errorLines().empty());
}

// Without a command, with only -d, or with -h, the usage is shown, the exit status is 0 and no
// store directory is made.
TEST_F(FlasherMainTest, NoCommandOrHelpPrintsUsageOnly) {
  EXPECT_EQ(run({}, false), 0);
  EXPECT_EQ(run({"-d", "1"}), 0);
  EXPECT_EQ(run({"-G", "-h"}), 0);
  EXPECT_TRUE(fakes_.calls.empty());
  // No store is made when no command runs.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("flasher")));
}

// zz is not accepted as a -d value; the run exits 1 after showing just the version line.
TEST_F(FlasherMainTest, ParseErrorExitsOneAfterTheVersionLine) {
  EXPECT_EQ(run({"-G", "-d", "zz"}), 1);
  EXPECT_EQ(display_.infoLines().size(), 1u);
  EXPECT_TRUE(fakes_.calls.empty());
}

// -G -U fetches the newest build and writes it. The download sees an empty build string, the store
// under the temporary directory and the default HTTPS server, and the update receives the build
// number the download returned (1234).
TEST_F(FlasherMainTest, GetFeedsItsBuildToTheUpdate) {
  fakes_.downloaded = 1234;
  EXPECT_EQ(run({"-G", "-U", "-d", "40F5849A", "-m", "0"}), 0);
  EXPECT_EQ(fakes_.calls, (Calls{"download", "update"}));
  EXPECT_EQ(fakes_.downloadBuild, "");
  EXPECT_EQ(fakes_.updateBuild, 1234u);
  EXPECT_EQ(fakes_.useUeiBytesAtUpdate, 0);
  EXPECT_EQ(fakes_.storageDir, dir_.file("flasher"));
  EXPECT_EQ(fakes_.serverUrl, kDefaultHttpsUrl);
  EXPECT_TRUE(display_.saw("Retrieving firmware for device with serial number 40F5849A"));
  EXPECT_TRUE(display_.saw("Using Latest build"));
}

// A failed get of -G -U stops the run before the device: the update would
// write another build than the one asked for.
TEST_F(FlasherMainTest, FailedGetStopsBeforeTheUpdate) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string settings;  // the device's stored settings; empty: no store entry
    std::vector<std::string> errors;
  };
  // The errors name the build that -U alone would write. LATEST_DOWNLOAD (321) is named ahead of
  // LATEST_TRANSFER (300) when both are stored, LATEST_TRANSFER when it is the only one, and no
  // second line appears when nothing is stored.
  const Case cases[] = {
      {"newest build, one stored", {"-G", "-U", "-d", "40F5849A"},
       "LATEST_DOWNLOAD=321.bird\nLATEST_TRANSFER=300.bird\n",
       {"The newest build could not be fetched (the reason is above): nothing was sent to the "
        "device",
        "-U without -G writes the stored build 321"}},
      {"given build, a transfer stored", {"-G", "-U", "-d", "40F5849A", "-b", "77"},
       "LATEST_TRANSFER=300.bird\n",
       {"Build 77 could not be fetched (the reason is above): nothing was sent to the device",
        "-U without -G writes the stored build 300"}},
      {"nothing stored", {"-G", "-U", "-d", "40F5849A"}, "",
       {"The newest build could not be fetched (the reason is above): nothing was sent to the "
        "device"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store, so an earlier case's settings cannot leak in.
    std::filesystem::remove_all(dir_.file("flasher"));
    if (!c.settings.empty()) {
      std::filesystem::create_directories(dir_.file("flasher/40F5849A"));
      FILE* f = std::fopen(dir_.file("flasher/40F5849A/.settings").c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(c.settings.c_str(), f);
      std::fclose(f);
    }
    fakes_.calls.clear();
    display_.calls.clear();
    // A download returning 0 is a failed get, and the update must not be called after it.
    fakes_.downloaded = 0;
    EXPECT_EQ(run(c.args), 1);
    EXPECT_EQ(fakes_.calls, (Calls{"download"}));
    EXPECT_EQ(display_.errorLines(), c.errors);
  }
}

// A fingerprint failure still lets -G run, but the run exits 1 and reports only the fingerprint
// error.
TEST_F(FlasherMainTest, FailedFingerprintThenGoodGetStillFails) {
  fakes_.fingerprintOk = false;
  fakes_.downloaded = 5;
  EXPECT_EQ(run({"-N", "-s", "/dev/null", "-G", "-d", "1"}), 1);
  EXPECT_EQ(fakes_.calls, (Calls{"fingerprint", "download"}));
  EXPECT_EQ(display_.errorLines(), (std::vector<std::string>{"Got no response from chip"}));
}

TEST_F(FlasherMainTest, FingerprintPrintsTheFourWords) {
  EXPECT_EQ(run({"-N", "-s", "/dev/ttyS0"}), 0);
  EXPECT_TRUE(display_.saw("[ 11111111 22222222 33333333 44444444 ]"));
}

// Discovery likewise runs after a failed fingerprint, and the run still ends in 1.
TEST_F(FlasherMainTest, FailedFingerprintThenDiscoveryEndsWithOne) {
  fakes_.fingerprintOk = false;
  EXPECT_EQ(run({"-N", "-s", "p", "-D"}), 1);
  EXPECT_EQ(fakes_.calls, (Calls{"fingerprint", "discover"}));
}

// -D is the last command of a run: the -U given with it is not carried out.
TEST_F(FlasherMainTest, DiscoveryEndsTheRun) {
  EXPECT_EQ(run({"-D", "-U", "-d", "1"}), 0);
  EXPECT_EQ(fakes_.calls, (Calls{"discover"}));
  EXPECT_TRUE(display_.saw("Searching for GridVault devices"));
}

TEST_F(FlasherMainTest, DiscoveryTransportChoice) {
  struct Case {
    std::vector<std::string> args;
    u32 router;
    u32 transport;
  };
  // Without -r, discovery uses USB unless -t TCP asks for TCP/IP, and -t RECOVER falls back to
  // USB. With -r, the transport is 0 unless -t USB names one, and RECOVER also gives 0.
  const Case kCases[] = {
      {{"-D"}, 0, TRANSPORT_USB},
      {{"-D", "-t", "TCP"}, 0, TRANSPORT_TCPIP},
      {{"-D", "-t", "RECOVER"}, 0, TRANSPORT_USB},
      {{"-D", "-r", "D272031D"}, 0xD272031D, 0},
      {{"-D", "-r", "D272031D", "-t", "RECOVER"}, 0xD272031D, 0},
      {{"-D", "-r", "D272031D", "-t", "USB"}, 0xD272031D, TRANSPORT_USB},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.size());
    EXPECT_EQ(run(c.args), 0);
    EXPECT_EQ(fakes_.discoverRouter, c.router);
    EXPECT_EQ(fakes_.discoverTransport, c.transport);
  }
  EXPECT_TRUE(display_.saw("Searching for GridVault Network devices connected to D272031D"));
}

// -U without -d fails before any command runs; with -t RECOVER it calls recoverDevice instead and
// passes the -b build, and a failed recovery gives 1.
TEST_F(FlasherMainTest, UpdateNeedsADeviceUnlessRecovering) {
  EXPECT_EQ(run({"-U"}), 1);
  EXPECT_TRUE(display_.saw("Must specify the specific device to be updated"));
  EXPECT_TRUE(fakes_.calls.empty());
  EXPECT_EQ(run({"-U", "-t", "RECOVER", "-s", "/dev/ttyUSB0", "-b", "9"}), 0);
  EXPECT_EQ(fakes_.calls, (Calls{"recover"}));
  EXPECT_EQ(fakes_.updateBuild, 9u);
  fakes_.recoverOk = false;
  EXPECT_EQ(run({"-U", "-t", "RECOVER"}), 1);
}

// -G without -d shows the problem plus a pointer to --help, and runs nothing.
TEST_F(FlasherMainTest, GetNeedsADevice) {
  EXPECT_EQ(run({"-G", "-U"}), 1);
  EXPECT_EQ(display_.errorLines(), (std::vector<std::string>{
                                       "-G must specify a specific device via -d",
                                       "--help for usage information"}));
  EXPECT_TRUE(fakes_.calls.empty());
}

// Each list command needs -d; with both -B and -L only the server list is fetched and printed, and
// a failed list fetch gives 1.
TEST_F(FlasherMainTest, BuildListsNeedADeviceAndOnlyTheFirstRuns) {
  EXPECT_EQ(run({"-B"}), 1);
  EXPECT_TRUE(display_.saw("Error must supply a serial number for the List Builds command"));
  EXPECT_EQ(run({"-L"}), 1);
  EXPECT_TRUE(display_.saw("Error must supply a serial number for the List Local Builds command"));
  EXPECT_TRUE(fakes_.calls.empty());
  EXPECT_EQ(run({"-B", "-L", "-d", "1"}), 0);
  EXPECT_EQ(fakes_.calls, (Calls{"serverList", "print:1"}));
  fakes_.calls.clear();
  EXPECT_EQ(run({"-L", "-d", "1"}), 0);
  EXPECT_EQ(fakes_.calls, (Calls{"localList", "print:2"}));
  fakes_.listOk = false;
  EXPECT_EQ(run({"-B", "-d", "1"}), 1);
}

// An exception escaping a command is shown as "Error: " plus its message, and the run exits 1.
TEST_F(FlasherMainTest, EscapingExceptionIsReportedAndFails) {
  fakes_.throwInUpdate = true;
  EXPECT_EQ(run({"-U", "-d", "1"}), 1);
  EXPECT_TRUE(display_.saw("Error: store broke"));
}

// A default-constructed FlasherCommands holds no commands; asking for one reports it as
// unavailable and exits 1.
TEST_F(FlasherMainTest, MissingCommandsAreReportedAsUnavailable) {
  EXPECT_EQ(run({"-D"}, true, FlasherCommands{}), 1);
  EXPECT_TRUE(display_.saw("The -D command is not available in this build"));
}

// The commands this build leaves out are reported and fail the run; the
// command line is still checked first.
TEST_F(FlasherMainTest, DefaultBuildCommandsThatFailExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> errors;
  };
  // With the real commands, each row must exit 1 and show exactly the listed error lines.
  const Case kCases[] = {
      {{"-N"}, {"Must specify the serial port used for connecting"}},
      {{"-U", "-d", "1", "-f", "/nonexistent/x.bird"},
       {"Failed to load bird file: the file does not exist"}},
      {{"-U", "-d", "1", "-f", "two\nlines.bird"},
       {"The firmware file path must not hold a line break"}},
      {{"-U"}, {"Must specify the specific device to be updated"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
    display_.calls.clear();
    EXPECT_EQ(run(c.args, true, defaultFlasherCommands()), 1);
    EXPECT_EQ(display_.errorLines(), c.errors);
  }
}

TEST_F(FlasherMainTest, StoreThatCannotBeMadeFails) {
  const std::string file = dir_.file("plain");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // withStore false makes the plain file the only -i, so making flasher beneath it must fail and
  // the run must exit 1.
  EXPECT_EQ(run({"-I", "-i", file}, false), 1);
  // The message says why: a part of the path is a plain file.
  EXPECT_TRUE(display_.saw("Could not find flasher directory at " + file +
                           "/flasher: Not a directory"));
}

TEST_F(FlasherMainTest, DefaultStoreIsUnderTheHomeDirectory) {
  // HOME is saved and pointed at the temporary directory so the default store lands there, then
  // restored right after the run, before any assertion, so later tests see the original value.
  const char* oldHome = getenv("HOME");
  const std::string saved = oldHome ? oldHome : "";
  setenv("HOME", dir_.path().c_str(), 1);
  fakes_.downloaded = 3;
  const int status = run({"-G", "-d", "1"}, false);
  if (oldHome) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
  EXPECT_EQ(status, 0);
  // The default store is .tessaron/flasher under HOME, and it exists as a directory after the run.
  EXPECT_EQ(fakes_.storageDir, dir_.file(".tessaron/flasher"));
  EXPECT_TRUE(std::filesystem::is_directory(fakes_.storageDir));
}

}  // namespace
