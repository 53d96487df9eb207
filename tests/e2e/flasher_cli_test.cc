// Runs the built flasher program as a user would and checks what it prints and
// its exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/run_program.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/bird_builder.h"
#include "tests/sim/peak_rss.h"
#include "tests/sim/update_server.h"

namespace {

using gvtest::RunResult;

class FlasherCliTest : public ::testing::Test {
 protected:
  // Runs the flasher with `args`; HOME points at the temp dir and `extraEnv`
  // ("NAME=value") is added. Standard output and error go to files, or
  // standard output to `stdoutPath` when it is given (out stays empty).
  RunResult run(const std::vector<std::string>& args,
                const std::vector<std::string>& extraEnv = {},
                const std::string& stdoutPath = "") {
    std::vector<std::string> argv = {GV_FLASHER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = gvtest::EnvironmentWithout(
        {"HOME", "HOMEDRIVE", "HOMEPATH", "CURL_CA_BUNDLE", "SSL_CERT_FILE"});
    env.push_back("HOME=" + dir_.path());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return gvtest::RunProgram(argv, env, dir_.file("stdout.txt"), dir_.file("stderr.txt"), stdoutPath);
  }

  gvsim::TempDir dir_{"flasher_cli_test."};
};

const char kShortUsageStart[] = "\nApplication Usage:\nFlasher <-B | -D | -G | -U >";

TEST_F(FlasherCliTest, NoArgumentsPrintsVersionAndShortUsage) {
  RunResult r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Flasher (Version: 2.12.5 ")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_TRUE(r.err.starts_with(kShortUsageStart)) << r.err;
  EXPECT_EQ(r.err.find("Parameters to commands"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.file(".tessaron")));
}

TEST_F(FlasherCliTest, HelpVariants) {
  for (const char* opt : {"-h", "-H", "--help", "--he"}) {
    RunResult r = run({opt});
    EXPECT_EQ(r.status, 0) << opt;
    EXPECT_NE(r.err.find("  Parameters to commands:"), std::string::npos) << opt;
    EXPECT_NE(r.err.find(" Sample usage:"), std::string::npos) << opt;
    EXPECT_EQ(r.err.find("  Extended Parameters:"), std::string::npos) << opt;
  }
  RunResult ext = run({"-X", "0", "-h"});
  EXPECT_EQ(ext.status, 0);
  EXPECT_NE(ext.err.find("  Extended Parameters:"), std::string::npos);
}

TEST_F(FlasherCliTest, InfoCommandCreatesTheStore) {
  RunResult r = run({"-I"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file(".tessaron/flasher")));
  EXPECT_EQ(r.err, "");
  const std::string store = dir_.file("custom");
  r = run({"-I", "-i", store});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::filesystem::is_directory(store + "/flasher"));
}

TEST_F(FlasherCliTest, CommandsThatNeedADevice) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case kCases[] = {
      {{"-G"}, "-G must specify a specific device via -d\n--help for usage information\n"},
      {{"-B"}, "Error must supply a serial number for the List Builds command\n"},
      {{"-L"}, "Error must supply a serial number for the List Local Builds command\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
  }
}

// The argument dump of -X 0x10000 shows every argument, with the password of
// an update-server address left out as in the request lines.
TEST_F(FlasherCliTest, DebugMaskShowsParametersWithoutPasswords) {
  RunResult r = run({"-X", "0x10000", "-I", "-u", "https://user:secret@127.0.0.1:1/cgi/u",
                     "-k=https://user:secret@127.0.0.1:2/cgi/u"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The home directory is read before -X is seen, so its line is not shown.
  EXPECT_EQ(r.err.find("Home directory:["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nApplication parameters:[flasher]\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\t[-I]\n\t[-u]\n\t[https://127.0.0.1:1/cgi/u]\n"
                       "\t[-k=https://127.0.0.1:2/cgi/u]\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
}

TEST_F(FlasherCliTest, RedirectedOutputHasNoTerminalSequences) {
  RunResult r = run({"-L", "-d", "40F5849A"});
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// The tool against the update-server simulator.
class FlasherServerTest : public FlasherCliTest {
 protected:
  static constexpr u32 kSerial = 0x40F5849A;

  void SetUp() override {
    FlasherCliTest::SetUp();
    server_.set_builds(kSerial, {{"10", "1.2.3"}, {"11", "1.10.0"}, {"12", "2.0.0"}});
    server_.set_current(kSerial, "12", "fw1");
  }
  void TearDown() override {
    server_.stop();
    FlasherCliTest::TearDown();
  }

  std::string deviceDir() const { return dir_.file("store/flasher/40F5849A"); }

  // Runs -G for the device against `url` with the store under the temp dir.
  RunResult get(const std::string& url, const std::vector<std::string>& env = {}) {
    return run({"-G", "-d", "40F5849A", "-u", url, "-i", dir_.file("store")}, env);
  }

  gvsim::server::UpdateServer server_;
};

// Command lines, their exit status and the message they give. A command-line
// error exits 1 with its message first on standard error and the short usage
// after it, creates nothing, and a help option does not change that. In the
// arguments and messages, HOSTPORT stands for the update-server simulator's
// 127.0.0.1:PORT, serving for that case over plain HTTP or over HTTPS with the
// test CA trusted.
TEST_F(FlasherServerTest, CommandLineTable) {
  enum Server { kNone, kHttp, kHttps };
  struct Case {
    std::vector<std::string> args;
    Server server;
    const char* stdoutPath;  // null: a file
    int status;
    std::string errStart;  // what standard error starts with
    bool usageError;       // a command-line error: the short usage follows
    std::string outHas;    // empty: not checked
  };
  const std::string multiple =
      "Multiple update server URLs specified. Choose one of: --https, --http, or -u "
      "<host:port>.\n";
  const std::string builds = "Build List for device [40F5849A]:\n";
  const std::string unwritable = "Could not write to standard output: No space left on device\n";
  const Case kCases[] = {
      // Words that are neither options nor values.
      {{"-G", "-d", "40F5849A", "1200"}, kNone, nullptr, 1, "Unexpected argument [1200]\n", true,
       ""},
      {{"-X", "0x10000", "-I", "extra"}, kNone, nullptr, 1, "Unexpected argument [extra]\n", true,
       ""},
      {{"-B", "-d", "40F5849A", "foo", "-L"}, kNone, nullptr, 1, "Unexpected argument [foo]\n",
       true, ""},
      // A help option does not turn an error into success.
      {{"-Q", "-h"}, kNone, nullptr, 1, "Unknown option [-Q]\n", true, ""},
      {{"-h", "-Q"}, kNone, nullptr, 1, "Unknown option [-Q]\n", true, ""},
      {{"-t", "bad", "-h"}, kNone, nullptr, 1,
       "Invalid transport type:[bad]\nMust be one of the following: USB, TCPIP, RECOVER\n", true,
       ""},
      {{"-h", "stray"}, kNone, nullptr, 1, "Unexpected argument [stray]\n", true, ""},
      // Other command-line errors.
      {{"-Y"}, kNone, nullptr, 1, "Unhandled command: [-Y]\n", true, ""},
      {{"-q", "-I"}, kNone, nullptr, 1, "Unknown option [-q]\n", true, ""},
      {{"--h"}, kNone, nullptr, 1, "Ambiguous option [--h]\n", true, ""},
      {{"-G", "-d"}, kNone, nullptr, 1, "Missing value for option [-d]\n", true, ""},
      {{"-I=1"}, kNone, nullptr, 1, "Option [-I=1] does not take a value\n", true, ""},
      {{"-G", "-d", "40F5849G"}, kNone, nullptr, 1,
       "Invalid serial number obtained from argument [40F5849G]\n", true, ""},
      {{"-G", "-d", "1", "-b", "x1"}, kNone, nullptr, 1,
       "Invalid build number obtained from argument [x1]\n", true, ""},
      {{"-N", "-s", "p", "-o", "300"}, kNone, nullptr, 1,
       "Invalid baud rate obtained from argument [300]\n", true, ""},
      // The update server: host:port takes its scheme from --http or --https
      // (HTTPS without either); an address with a scheme is a choice of its own.
      {{"-B", "-d", "40F5849A", "-u", "HOSTPORT", "--http"}, kHttp, nullptr, 0, "", false, builds},
      {{"-B", "-d", "40F5849A", "-u", "HOSTPORT"}, kHttps, nullptr, 0, "", false, builds},
      {{"-B", "-d", "40F5849A", "-u", "HOSTPORT", "--https"}, kHttps, nullptr, 0, "", false, builds},
      {{"-B", "-d", "40F5849A", "-u", "HOSTPORT"}, kHttp, nullptr, 1,
       "Server request failed for https://HOSTPORT/cgi/u", false, ""},
      {{"-B", "-d", "40F5849A", "-u", "http://HOSTPORT/cgi/u"}, kHttp, nullptr, 0, "", false,
       builds},
      {{"-I", "-u", "http://127.0.0.1:1/cgi/u", "--https"}, kNone, nullptr, 1, multiple, true, ""},
      {{"-I", "-u", "http://127.0.0.1:1/cgi/u", "--http"}, kNone, nullptr, 1, multiple, true, ""},
      {{"-I", "-u", "127.0.0.1:1", "--http", "--https"}, kNone, nullptr, 1, multiple, true, ""},
      {{"-I", "-u", "127.0.0.1:99999"}, kNone, nullptr, 1,
       "Invalid update server address obtained from argument [127.0.0.1:99999]\n", true, ""},
      // Output that cannot be written fails the run, whatever ran.
      {{"-I"}, kNone, "/dev/full", 1, unwritable, false, ""},
      {{"-h"}, kNone, "/dev/full", 1, "\nApplication Usage:\n", false, ""},
      {{"-B", "-d", "40F5849A", "-u", "HOSTPORT", "--http"}, kHttp, "/dev/full", 1, unwritable,
       false, ""},
  };
  auto withHostPort = [](std::string text, const std::string& hostPort) {
    for (size_t at; (at = text.find("HOSTPORT")) != std::string::npos;)
      text.replace(at, 8, hostPort);
    return text;
  };
  for (const Case& c : kCases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined + (c.stdoutPath ? std::string("> ") + c.stdoutPath : std::string()));
    std::filesystem::remove_all(dir_.file(".tessaron"));  // the store of an earlier case
    std::vector<std::string> env;
    std::string hostPort;
    if (c.server != kNone) {
      server_.stop();
      server_.start(c.server == kHttps);
      hostPort = "127.0.0.1:" + std::to_string(server_.port());
      if (c.server == kHttps) env.push_back("CURL_CA_BUNDLE=" + server_.ca_file());
    }
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(withHostPort(a, hostPort));
    const std::string errStart = withHostPort(c.errStart, hostPort);

    RunResult r = run(args, env, c.stdoutPath ? c.stdoutPath : "");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.starts_with(errStart)) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    }
    if (c.usageError) {
      EXPECT_TRUE(r.out.starts_with("Flasher (Version: ")) << r.out;
      EXPECT_NE(r.err.find(kShortUsageStart, errStart.size()), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("  Parameters to commands:"), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::exists(dir_.file(".tessaron")));
    }
    if (!c.outHas.empty()) {
      EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
    }
    if (c.stdoutPath != nullptr) {
      EXPECT_TRUE(r.err.ends_with(unwritable)) << r.err;
    }
  }
}

// Returns the first column of the build table's rows, in printed order.
std::vector<std::string> tableBuilds(const std::string& out) {
  std::vector<std::string> builds;
  std::istringstream in(out);
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line.rfind("Build          \tVersion", 0) == 0) {
      inTable = true;
      continue;
    }
    if (inTable && line.size() > 16 && line[15] == '\t') {
      std::string build = line.substr(0, 15);
      build.erase(build.find_last_not_of(' ') + 1);
      builds.push_back(build);
    }
  }
  return builds;
}

// One text line of `text` that starts with `prefix` (without its line end), or
// "<none>".
std::string lineStarting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return line;
  return "<none>";
}

// The user's road over plain HTTP and over HTTPS with the test CA given through
// CURL_CA_BUNDLE: the server's build table newest first, a get that stores the
// newest build and its settings keys under -i, and the local list showing it.
class FlasherServerRoadTest : public FlasherServerTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(FlasherServerRoadTest, ListGetThenListLocal) {
  const bool https = GetParam();
  const std::string url = server_.start(https);
  std::vector<std::string> env;
  if (https) env.push_back("CURL_CA_BUNDLE=" + server_.ca_file());

  RunResult builds = run({"-B", "-d", "40F5849A", "-u", url, "-i", dir_.file("store")}, env);
  EXPECT_EQ(builds.status, 0) << builds.err;
  EXPECT_NE(builds.out.find("Build List for device [40F5849A]:\n"), std::string::npos)
      << builds.out;
  EXPECT_EQ(tableBuilds(builds.out), (std::vector<std::string>{"12", "11", "10"})) << builds.out;

  RunResult r = get(url, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // Redirected output: no activity indicator, no line clearing.
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  const std::vector<u8> want = gvsim::server::UpdateServer::default_bird(kSerial, "2.0.0");
  EXPECT_EQ(gvsim::readWholeFile(deviceDir() + "/12.bird"), std::string(want.begin(), want.end()));
  const std::string settings = gvsim::readWholeFile(deviceDir() + "/.settings");
  EXPECT_EQ(lineStarting(settings, "LATEST_DOWNLOAD="), "LATEST_DOWNLOAD=12.bird") << settings;
  EXPECT_EQ(lineStarting(settings, "LAST_DOWNLOAD_DATE=").size(),
            std::string("LAST_DOWNLOAD_DATE=").size() + 24)
      << settings;

  RunResult list = run({"-L", "-d", "40F5849A", "-i", dir_.file("store")});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(lineStarting(list.out, "12 "), "12             \t2.0.0          ") << list.out;
  EXPECT_EQ(tableBuilds(list.out), (std::vector<std::string>{"12"})) << list.out;
}

INSTANTIATE_TEST_SUITE_P(Over, FlasherServerRoadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

// Without the test CA the server's certificate is not trusted: the get fails
// with a message naming the server, nothing is stored, and the update that
// follows in the same run still runs (here: finds no build to install) and
// the run fails.
TEST_F(FlasherServerTest, GetOverHttpsWithoutTheCaFailsAndStoresNothing) {
  const std::string url = server_.start(true);
  RunResult r = get(url);
  EXPECT_EQ(r.status, 1);
  const std::string refused = "Server request failed for " + url +
                              ": SSL peer certificate or SSH remote key was not OK: SSL "
                              "certificate problem: unable to get local issuer certificate\n";
  EXPECT_TRUE(r.err.starts_with(refused)) << r.err;
  EXPECT_FALSE(std::filesystem::exists(deviceDir())) << "nothing may be stored";
  EXPECT_TRUE(server_.queries().empty());

  r = run({"-G", "-U", "-d", "40F5849A", "-u", url, "-i", dir_.file("store")});
  EXPECT_EQ(r.status, 1);
  // The update would write another build than the one asked for: none is written.
  EXPECT_EQ(r.err, refused +
                       "The newest build could not be fetched (the reason is above): nothing was "
                       "sent to the device\n");
}

// Oversized and damaged answers from the server, and a damaged file in the
// store: each command fails with the reason, and the tool's peak memory stays
// far below what the answer claims.
TEST_F(FlasherServerTest, OversizedAndDamagedAnswersAreRefusedInBoundedMemory) {
  const std::string url = server_.start(false);
  std::string bigList = "ok\n";
  while (bigList.size() < (size_t{24} << 20)) bigList += std::to_string(bigList.size()) + ";x.y.z\n";
  std::string manyEntries = "ok\n";
  for (int i = 0; i < 5000; ++i) manyEntries += std::to_string(i) + ";bad\n";
  const u32 emptyBlocks = 13'400'000;
  const std::vector<u8> emptyBlockFile = gvsim::bird::buildRepeatedFile(
      {static_cast<u8>(emptyBlocks >> 24), static_cast<u8>(emptyBlocks >> 16),
       static_cast<u8>(emptyBlocks >> 8), static_cast<u8>(emptyBlocks)},
      {9, 0, 0, 0, 0}, emptyBlocks, {0, 0, 0, 0});
  const std::string stored = dir_.file("many_blocks.bird");
  ASSERT_TRUE(gvsim::bird::writeFile(stored, emptyBlockFile));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> setup;
    const char* reason;
  };
  const std::vector<std::string> list = {"-B", "-d", "40F5849A", "-u", url, "-i", dir_.file("store")};
  const std::vector<std::string> getArgs = {"-G", "-d", "40F5849A", "-u", url, "-i", dir_.file("store")};
  const Case cases[] = {
      {"build list of 24 MiB", list, [&] { server_.set_reply("builds", bigList); },
       "the reply is larger than the 1048576 bytes allowed"},
      {"build list of 5000 entries", list, [&] { server_.set_reply("builds", manyEntries); },
       "the build list holds more than 4096 entries"},
      {"query of 24 MiB", getArgs, [&] { server_.set_reply("qu", bigList); },
       "the reply is larger than the 1048576 bytes allowed"},
      {"firmware of 13.4 million empty blocks", getArgs,
       [&] { server_.set_bird(kSerial, "12", emptyBlockFile); }, "more than 1024 blocks"},
      {"stored file of 13.4 million empty blocks",
       {"-U", "-d", "40F5849A", "-f", stored, "-i", dir_.file("store")}, [] {},
       "more than 1024 blocks"},
  };
  long worstKb = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_faults();
    c.setup();
    // The tool runs under a small program that reports its peak memory.
    std::vector<std::string> args = {GV_PEAK_RSS_PATH, dir_.file("peak.txt"), GV_FLASHER_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = gvtest::EnvironmentWithout(
        {"HOME", "HOMEDRIVE", "HOMEPATH", "CURL_CA_BUNDLE", "SSL_CERT_FILE"});
    env.push_back("HOME=" + dir_.path());
    RunResult r = gvtest::RunProgram(args, env, dir_.file("stdout.txt"), dir_.file("stderr.txt"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(deviceDir() + "/12.bird"));
    const long peakKb = std::atol(gvsim::readWholeFile(dir_.file("peak.txt")).c_str());
    ASSERT_GT(peakKb, 0);
    EXPECT_LT(peakKb, gvsim::PeakRssBoundKb(48 * 1024));
    worstKb = std::max(worstKb, peakKb);
    std::printf("[ cost ] %s: peak RSS %ld KiB\n", c.name, peakKb);
  }
  RecordProperty("worst_peak_rss_kib", std::to_string(worstKb));
}

// A port that cannot be opened as a serial line serves neither an LPC nor an
// i.MX boot ROM: the run says why in the system's words and asks the update
// server for nothing (no live loader is fetched for it).
TEST_F(FlasherCliTest, PortThatCannotBeOpenedSaysWhyAndAsksNoServer) {
  gvsim::server::UpdateServer server;
  const std::string url = server.start(false);
  struct Case {
    std::vector<std::string> args;
    std::string reason;
    std::string last;  // the command's own last line
  };
  const std::string missing = dir_.file("no-such-port");
  const Case cases[] = {
      {{"-N", "-s", "/dev/null"}, "Could not open the serial port /dev/null: not a terminal\n",
       "Got no response from chip\n"},
      {{"-N", "-s", missing},
       "Could not open the serial port " + missing + ": No such file or directory\n",
       "Got no response from chip\n"},
      {{"-U", "-t", "RECOVER", "-s", missing},
       "Could not open the serial port " + missing + ": No such file or directory\n",
       "Could not get Device Identifier\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-u", url});
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.last)) << r.err;
  }
  EXPECT_TRUE(server.queries().empty());
}

// A home directory that is not there is not made: the run names it and stops.
TEST_F(FlasherCliTest, MissingHomeDirectoryIsAnError) {
  const std::string home = dir_.file("gone");
  std::vector<std::string> env = gvtest::EnvironmentWithout({"HOME", "HOMEDRIVE", "HOMEPATH"});
  env.push_back("HOME=" + home);
  RunResult r = gvtest::RunProgram({GV_FLASHER_PATH, "-L", "-d", "40F5849A"}, env,
                                   dir_.file("stdout.txt"), dir_.file("stderr.txt"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("The home directory " + home + " is missing (No such file or directory)"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(home));
}

// -D alone searches USB only (no network traffic) and prints the table.
TEST_F(FlasherCliTest, DiscoverWithoutDevicesPrintsAnEmptyTable) {
  RunResult r = run({"-D", "-i", dir_.file("store")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Searching for GridVault devices\nDiscovered Devices: (USB)\n    No devices found.\n"),
            std::string::npos)
      << r.out;
}

// An update whose bird file does not load fails before any device is looked for.
TEST_F(FlasherCliTest, UpdateWithAFileThatDoesNotLoadExitsOne) {
  RunResult r = run({"-U", "-d", "40F5849A", "-f", dir_.file("missing.bird"), "-i", dir_.file("store")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to load bird file: the file does not exist\n");
}

}  // namespace
