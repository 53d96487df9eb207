/*
 * Tests the update-server client against a local UpdateServer over plain HTTP and HTTPS. It covers
 * successful requests, the exact query strings sent, failures and the reasons they log, size and
 * time caps, how reply lines are read, address redaction, scheme rules, base64 decoding and
 * version sorting. The parametrised fixture changes the process-wide transfer limits, starts the
 * server and sets the CA variables before any request, then restores the limits in TearDown.
 * Results are read from return values, output parameters, the server's recorded queries and the
 * text of a LogCapture.
 */
#include "tool/server_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/sim/debug_log_capture.h"
#include "tests/sim/update_server.h"
#include "tool/debug_log.h"

namespace {

using gvsim::server::Fault;
using gvsim::server::UpdateServer;
namespace sc = ServerCommClass;

// Collects what the debug log writes while it lives.
class LogCapture : public gvsim::DebugLogCapture {
 public:
  // Passes DEBUG_ServerComm to the base, the channel whose messages the tests below search for.
  LogCapture() : DebugLogCapture(DEBUG_ServerComm) {}
};

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a std::string because the pointer getenv returns may not
    // survive the setenv below; an unset variable leaves old_ empty, so the destructor removes the
    // variable rather than setting it to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value removes the variable, which is how SSL_CERT_FILE and CURL_CA_BUNDLE are hidden
    // below.
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Goes out in queries as eight zero-padded upper-case hex digits, "00001A2B".
constexpr u32 kSerial = 0x1A2B;

// The parameter is passed to server_.start: false serves plain HTTP, true HTTPS, named Http and
// Https by the generator at the instantiation.
class ServerClientTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Kept so TearDown can put the global limits back; without this the lowered limits would carry
    // into later tests in the same process.
    saved_ = sc::getTransferLimits();
    sc::TransferLimits limits = saved_;
    // A reply slower than 100 bytes/s for a second is a stall (libcurl
    // averages the speed over a few seconds, so a lower limit takes longer).
    limits.lowSpeedLimit = 100;
    limits.lowSpeedTime = 1;
    limits.connectTimeoutMs = 2000;
    // 1 MiB, which is 1048576 bytes; the huge fault (2 MiB, set in FaultsEndInFailure) and
    // BodyAnnouncedOverTheCapIsRefused both exceed it.
    limits.maxBodyBytes = size_t{1} << 20;
    sc::setTransferLimits(limits);
    url_ = server_.start(GetParam());
    // The Https variant can only verify the server if CURL_CA_BUNDLE names the server's CA file;
    // SSL_CERT_FILE is removed so a value from the surrounding environment cannot change the
    // outcome.
    ca_ = std::make_unique<ScopedEnv>("CURL_CA_BUNDLE", server_.ca_file().c_str());
    certFile_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", nullptr);
    // Two builds for kSerial, with "1234" current on firmware "v2"; the request tests below
    // compare against these values.
    server_.set_builds(kSerial, {{"1234", "2.1.0"}, {"1200", "2.0.9"}});
    server_.set_current(kSerial, "1234", "v2");
  }
  void TearDown() override {
    // The ScopedEnv members restore the environment later, when the fixture is destroyed after
    // TearDown, in reverse declaration order.
    server_.stop();
    sc::setTransferLimits(saved_);
  }

  UpdateServer server_;
  std::string url_;
  std::unique_ptr<ScopedEnv> ca_, certFile_;
  sc::TransferLimits saved_;
};

TEST_P(ServerClientTest, EveryRequestAnswersFromTheServer) {
  EXPECT_TRUE(sc::ping(url_.c_str()));

  std::string build, firmware;
  ASSERT_TRUE(sc::QueryBuild(kSerial, &build, &firmware, url_.c_str()));
  EXPECT_EQ(build, "1234");
  EXPECT_EQ(firmware, "v2");

  // The "stale" entry is absent from the expected map, which shows GetBuildList replaces the map's
  // contents rather than merging into them.
  std::map<std::string, std::string> builds{{"stale", "0.0.0"}};
  ASSERT_TRUE(sc::GetBuildList(kSerial, builds, url_.c_str()));
  EXPECT_EQ(builds, (std::map<std::string, std::string>{{"1200", "2.0.9"}, {"1234", "2.1.0"}}));

  std::string payload;
  ASSERT_TRUE(sc::GetBuild(kSerial, "v2", "1234", &payload, url_.c_str(), false));
  std::vector<u8> expected = UpdateServer::default_bird(kSerial, "2.1.0");
  // GetBuild hands back the base64 text undecoded; decoding is a separate step.
  EXPECT_EQ(payload, UpdateServer::base64(expected));
  u32 length = 0;
  // The result is a malloc'd buffer, freed with std::free, with its length written through the
  // last argument; null means the text did not decode.
  u8* decoded = sc::base64Decode(payload.data(), static_cast<u32>(payload.size()), &length);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(std::vector<u8>(decoded, decoded + length), expected);
  std::free(decoded);

  const u32 words[4] = {0x1, 0x2, 0xABCDEF01, 0xFFFFFFFF};
  // The serial comes back as hex text without a prefix ("0012ABCD" gives 0x0012ABCD), while "0x13"
  // is read with its prefix as 19; RecoveryInfoLines shows plain "19" also gives 19.
  server_.set_recovery({0x1, 0x2, 0xABCDEF01, 0xFFFFFFFF}, "0012ABCD", "0x13");
  u32 serial = 0, buildNo = 0;
  ASSERT_TRUE(sc::GetRecoveryInfo(words, &serial, &buildNo, url_.c_str()));
  EXPECT_EQ(serial, 0x0012ABCDu);
  EXPECT_EQ(buildNo, 19u);
}

// The query strings as they go out: keys in byte order, each pair ended by
// "&", values percent-encoded (digits and hex digits unchanged).
TEST_P(ServerClientTest, QueryStringsAreByteExact) {
  const u32 words[4] = {0x1, 0x2, 0xABCDEF01, 0xFFFFFFFF};
  std::string text;
  std::map<std::string, std::string> builds;
  u32 a = 0, b = 0;
  // Return values are ignored here; only what the server records matters.
  sc::ping(url_.c_str());
  sc::QueryBuild(kSerial, &text, &text, url_.c_str());
  sc::GetBuildList(kSerial, builds, url_.c_str());
  sc::GetBuild(kSerial, "v2", "77", &text, url_.c_str(), false);
  // Worked encoding: "&" becomes %26, "=" %3D, the space %20, "/" %2F, and "é" its two UTF-8 bytes
  // %C3%A9. The serial 0xDEADBEEF becomes "DEADBEEF", and true becomes no_cal=true.
  sc::GetBuild(0xDEADBEEF, "a&b=c d/é", "1", &text, url_.c_str(), true);
  // Each of the four words is written as eight upper-case hex digits, joined by spaces that are
  // encoded as %20.
  sc::GetRecoveryInfo(words, &a, &b, url_.c_str());
  // With no parameters the server records an empty query string, the last entry expected below.
  sc::httpGet(url_.c_str(), {});
  EXPECT_EQ(server_.queries(),
            (std::vector<std::string>{
                "op=hi&rv=2&",
                "op=qu&sn=00001A2B&",
                "op=builds&sn=00001A2B&",
                "bld=77&fw=v2&no_cal=false&op=bird&sn=00001A2B&",
                "bld=1&fw=a%26b%3Dc%20d%2F%C3%A9&no_cal=true&op=bird&sn=DEADBEEF&",
                "brief=true&fp=00000001%2000000002%20ABCDEF01%20FFFFFFFF&op=fix&",
                "",
            }));
}

struct FaultCase {
  const char* name;
  Fault fault;
  // Used only by the kStatus cases; 0 elsewhere.
  int status;
  bool allRequests;    // false: only GetBuild is tried (slow faults)
  const char* logged;  // text the debug log must hold after the failing GetBuild
};

// Each fault ends the requests as failed and leaves its reason in the debug log;
// outputs keep their values (the build list is emptied first).
TEST_P(ServerClientTest, FaultsEndInFailure) {
  // The stalled case ends through the fixture's 100 bytes/s over 1 s stall rule. The huge case is
  // cut off while its body is being written, because 2 MiB is twice maxBodyBytes.
  const FaultCase cases[] = {
      {"status 404", Fault::kStatus, 404, true, "GetBuild ==> [404] [error\n]"},
      {"status 500", Fault::kStatus, 500, true, "GetBuild ==> [500] [error\n]"},
      {"OK in capitals", Fault::kUpperOk, 0, true, "ServerCommClass: GetBuild failed ["},
      {"first line no", Fault::kNotOk, 0, true, "ServerCommClass: GetBuild failed ["},
      {"empty body", Fault::kEmpty, 0, true, "ServerCommClass: GetBuild failed ["},
      {"stalled body", Fault::kStall, 0, false, "GetBuild ==> [Timeout was reached"},
      {"huge body", Fault::kHuge, 0, false, "GetBuild ==> [Failed writing received data"},
  };
  server_.set_huge_size(size_t{2} << 20);
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The same server serves every case, so the previous case's fault must be cleared first.
    server_.clear_faults();
    server_.set_fault(c.fault, "", c.status);
    // A fresh capture per case means the search below sees only this case's messages.
    LogCapture log;
    if (c.allRequests) {
      EXPECT_FALSE(sc::ping(url_.c_str()));
      // "keep" sentinels show that a failed request writes nothing to its outputs.
      std::string build = "keep", firmware = "keep";
      EXPECT_FALSE(sc::QueryBuild(kSerial, &build, &firmware, url_.c_str()));
      EXPECT_EQ(build, "keep");
      EXPECT_EQ(firmware, "keep");
      std::map<std::string, std::string> builds{{"x", "y"}};
      EXPECT_FALSE(sc::GetBuildList(kSerial, builds, url_.c_str()));
      EXPECT_TRUE(builds.empty());
      const u32 words[4] = {1, 2, 3, 4};
      server_.set_recovery({1, 2, 3, 4}, "0012ABCD", "19");
      u32 serial = 5, buildNo = 7;
      EXPECT_FALSE(sc::GetRecoveryInfo(words, &serial, &buildNo, url_.c_str()));
      EXPECT_EQ(serial, 5u);
      EXPECT_EQ(buildNo, 7u);
    }
    std::string payload = "keep";
    EXPECT_FALSE(sc::GetBuild(kSerial, "v2", "1234", &payload, url_.c_str(), false));
    EXPECT_EQ(payload, "keep");
    // The substr keeps the failure message short when the log is large.
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text().substr(0, 2000);
  }
}

// A body whose announced length is over the cap is refused before it is read.
TEST_P(ServerClientTest, BodyAnnouncedOverTheCapIsRefused) {
  // The body is 3 + 1048576 + 10 bytes, 13 over the fixture's 1 MiB maxBodyBytes, and the payload
  // stays "keep".
  server_.set_reply("bird", "ok\n" + std::string((size_t{1} << 20) + 10, 'A'));
  LogCapture log;
  std::string payload = "keep";
  EXPECT_FALSE(sc::GetBuild(kSerial, "v2", "1234", &payload, url_.c_str(), false));
  EXPECT_EQ(payload, "keep");
  EXPECT_NE(log.text().find("GetBuild ==> [Maximum file size exceeded"), std::string::npos);
}

// The small text requests have a small cap of their own (the firmware file
// keeps its large one) and a cap on the build list's entries; each refusal
// says why.
TEST_P(ServerClientTest, TextRepliesHaveTheirOwnCaps) {
  sc::TransferLimits limits = sc::getTransferLimits();
  // Raising the general cap to 4 MiB lets the 2 MiB bodies pass it, so only the 1 MiB text cap can
  // refuse them.
  limits.maxBodyBytes = size_t{4} << 20;
  sc::setTransferLimits(limits);
  // The tooLarge message below spells out 1048576, so it relies on this default.
  ASSERT_EQ(limits.maxTextBytes, size_t{1} << 20);
  std::string lines;
  while (lines.size() <= (size_t{2} << 20)) lines += std::to_string(lines.size()) + ";1.2.3\n";
  std::string manyEntries;
  for (size_t i = 0; i <= sc::kMaxBuildListEntries; ++i)
    manyEntries += std::to_string(i) + ";1.0." + std::to_string(i % 256) + "\n";
  ASSERT_LT(manyEntries.size(), limits.maxTextBytes);
  const std::string tooLarge = "the reply is larger than the 1048576 bytes allowed";
  struct Case {
    const char* name;
    const char* op;
    std::string body;
    const char* cause;
  };
  const Case cases[] = {
      {"ping of 2 MiB", "hi", "ok\n" + std::string(size_t{2} << 20, 'x'), tooLarge.c_str()},
      {"query of 2 MiB", "qu", "ok\n1234\n" + std::string(size_t{2} << 20, 'x'), tooLarge.c_str()},
      {"build list of 2 MiB", "builds", "ok\n" + lines, tooLarge.c_str()},
      {"build list of 4097 entries", "builds", "ok\n" + manyEntries,
       "the build list holds more than 4096 entries"},
      {"recovery information of 2 MiB", "fix", "ok\n0012ABCD\n" + std::string(size_t{2} << 20, '1'),
       tooLarge.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_faults();
    server_.set_reply(c.op, c.body);
    std::string cause;
    std::string text;
    std::map<std::string, std::string> builds;
    const u32 words[4] = {1, 2, 3, 4};
    u32 serial = 0, build = 0;
    // ok starts true, so a case whose op matched no branch would fail EXPECT_FALSE instead of
    // passing silently.
    bool ok = true;
    const std::string op = c.op;
    if (op == "hi") ok = sc::ping(url_.c_str(), &cause);
    if (op == "qu") ok = sc::QueryBuild(kSerial, &text, &text, url_.c_str(), &cause);
    if (op == "builds") ok = sc::GetBuildList(kSerial, builds, url_.c_str(), &cause);
    if (op == "fix") ok = sc::GetRecoveryInfo(words, &serial, &build, url_.c_str(), &cause);
    EXPECT_FALSE(ok);
    EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;
    // For the build-list cases this shows a refused list leaves no partial entries; for the others
    // the map is simply untouched.
    EXPECT_TRUE(builds.empty());
  }
  // The firmware file's text is not a small reply.
  server_.clear_faults();
  // GetBuild is held only to maxBodyBytes (4 MiB here). The payload size of exactly 2 MiB shows
  // the "ok" line and the final newline are stripped.
  server_.set_reply("bird", "ok\n" + std::string(size_t{2} << 20, 'A') + "\n");
  std::string payload;
  EXPECT_TRUE(sc::GetBuild(kSerial, "v2", "1234", &payload, url_.c_str(), false));
  EXPECT_EQ(payload.size(), size_t{2} << 20);
}

// A server that trickles a small reply is given the small requests' short
// deadline, not the firmware file's long one.
TEST_P(ServerClientTest, TricklingTextReplyMeetsTheShortDeadline) {
  sc::TransferLimits limits = sc::getTransferLimits();
  // One byte per second over 60 s would never count a trickle as a stall, and the transfer timeout
  // is over 60 s (asserted below), so only the 1 s textTimeoutMs can end QueryBuild early.
  limits.lowSpeedLimit = 1;
  limits.lowSpeedTime = 60;
  limits.textTimeoutMs = 1000;
  sc::setTransferLimits(limits);
  ASSERT_GT(limits.transferTimeoutMs, 60000);
  server_.set_fault(Fault::kTrickle, "qu");
  std::string build = "keep", firmware = "keep", cause;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sc::QueryBuild(kSerial, &build, &firmware, url_.c_str(), &cause));
  EXPECT_NE(cause.find("Timeout was reached"), std::string::npos) << cause;
  EXPECT_EQ(build, "keep");
  // A generous bound on a hang: the trickle itself lasts a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_P(ServerClientTest, CrLfLineEndsGiveTheSameValues) {
  server_.set_fault(Fault::kCrLf);
  // "0x13" must still read as 19 once the CR line ends are removed.
  server_.set_recovery({1, 2, 3, 4}, "0012ABCD", "0x13");
  std::string build, firmware, payload;
  ASSERT_TRUE(sc::QueryBuild(kSerial, &build, &firmware, url_.c_str()));
  EXPECT_EQ(build, "1234");
  EXPECT_EQ(firmware, "v2");
  std::map<std::string, std::string> builds;
  ASSERT_TRUE(sc::GetBuildList(kSerial, builds, url_.c_str()));
  EXPECT_EQ(builds, (std::map<std::string, std::string>{{"1200", "2.0.9"}, {"1234", "2.1.0"}}));
  ASSERT_TRUE(sc::GetBuild(kSerial, "v2", "1234", &payload, url_.c_str(), false));
  EXPECT_EQ(payload, UpdateServer::base64(UpdateServer::default_bird(kSerial, "2.1.0")));
  const u32 words[4] = {1, 2, 3, 4};
  u32 serial = 0, buildNo = 0;
  ASSERT_TRUE(sc::GetRecoveryInfo(words, &serial, &buildNo, url_.c_str()));
  EXPECT_EQ(serial, 0x0012ABCDu);
  EXPECT_EQ(buildNo, 19u);
}

TEST_P(ServerClientTest, BadBase64PayloadIsDeliveredAndDoesNotDecode) {
  // GetBuild does not check the base64 and returns it as is; only the later base64Decode call
  // rejects it.
  server_.set_fault(Fault::kBadBase64, "bird");
  std::string payload;
  ASSERT_TRUE(sc::GetBuild(kSerial, "v2", "1234", &payload, url_.c_str(), false));
  u32 length = 0;
  EXPECT_EQ(sc::base64Decode(payload.data(), static_cast<u32>(payload.size()), &length), nullptr);
}

// Yields names such as ServerClientOver/ServerClientTest.FaultsEndInFailure/Https.
INSTANTIATE_TEST_SUITE_P(ServerClientOver, ServerClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

// Replies given byte for byte: how lines are cut and which values are used.
class ServerClientReplyTest : public ::testing::Test {
 protected:
  // Plain HTTP with default limits and no CA variables: line parsing does not depend on the
  // transport.
  void SetUp() override { url_ = server_.start(false); }
  UpdateServer server_;
  std::string url_;
};

// From these cases, leading empty lines are skipped and the first non-empty line must start with
// lower-case "ok" ("okay whatever" passes, "OK" and "o" fail). The next non-empty line is the
// payload. A missing payload line still succeeds and writes "", unlike QueryBuild, which keeps its
// outputs.
TEST_F(ServerClientReplyTest, GetBuildTakesLineTwoAfterEmptyLines) {
  const struct {
    const char* body;
    bool ok;
    const char* payload;
  } cases[] = {
      {"ok\n\n\nABCD\n", true, "ABCD"},
      {"ok\r\n\r\n\r\nABCD\r\n", true, "ABCD"},
      {"\n\nok\nABCD", true, "ABCD"},
      {"ok\n", true, ""},
      {"okay whatever\nXY==\n", true, "XY=="},
      {"OK\nABCD\n", false, "keep"},
      {"no\nABCD\n", false, "keep"},
      {"", false, "keep"},
      {"o", false, "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.set_reply("bird", c.body);
    std::string payload = "keep";
    EXPECT_EQ(sc::GetBuild(kSerial, "v2", "77", &payload, url_.c_str(), false), c.ok);
    EXPECT_EQ(payload, c.payload);
  }
}

// Traced against the expectation: the second "1234" line loses to the first, "\r\n" is stripped
// from the "1200" line, "x", ";;;" and "55" give no entry, "555" gives an empty version, and
// "77;;1.0.0;z" gives "1.0.0".
TEST_F(ServerClientReplyTest, BuildListLines) {
  server_.set_reply("builds",
                    "ok\n1234;2.1.0\n1200;2.0.9\r\n1234;9.9.9\nx\n;;;\n55\n555\n77;;1.0.0;z\n");
  std::map<std::string, std::string> builds;
  ASSERT_TRUE(sc::GetBuildList(kSerial, builds, url_.c_str()));
  EXPECT_EQ(builds, (std::map<std::string, std::string>{
                        {"1200", "2.0.9"}, {"1234", "2.1.0"}, {"555", ""}, {"77", "1.0.0"}}));
}

// Every case succeeds. Blank lines, including "\r\n", are skipped, a "\r" ends a line ("v2\rjunk"
// gives "v2"), and lines that are absent leave their output unchanged.
TEST_F(ServerClientReplyTest, QueryBuildLines) {
  const struct {
    const char* body;
    const char* build;
    const char* firmware;
  } cases[] = {
      {"ok\r\n1234\r\nv2\r\n", "1234", "v2"},
      {"ok\n1234\n\n\r\nv2\rjunk\n", "1234", "v2"},
      {"ok\n1234\n", "1234", "keep"},
      {"ok\n", "keep", "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.set_reply("qu", c.body);
    std::string build = "keep", firmware = "keep";
    ASSERT_TRUE(sc::QueryBuild(kSerial, &build, &firmware, url_.c_str()));
    EXPECT_EQ(build, c.build);
    EXPECT_EQ(firmware, c.firmware);
  }
}

// Lower-case hex is accepted for the serial. A bad build line ("19x") also leaves the valid serial
// unwritten, so a failure writes neither output. "123456789" has nine hex digits, which is more
// than 32 bits.
TEST_F(ServerClientReplyTest, RecoveryInfoLines) {
  const struct {
    const char* body;
    bool ok;
    u32 serial;
    u32 build;
  } cases[] = {
      {"ok\n0012ABCD\n0x13\n", true, 0x0012ABCD, 19},
      {"ok\r\n0012abcd\r\n19\r\n", true, 0x0012ABCD, 19},
      {"ok\n0012ABCD\n", true, 0x0012ABCD, 7},  // build line absent: build kept
      {"ok\n", true, 5, 7},
      {"ok\nzz12\n19\n", false, 5, 7},  // not hexadecimal: nothing written
      {"ok\n0012ABCD\n19x\n", false, 5, 7},
      {"ok\n123456789\n1\n", false, 5, 7},  // more than 32 bits
      {"no\n0012ABCD\n19\n", false, 5, 7},
  };
  const u32 words[4] = {1, 2, 3, 4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.set_reply("fix", c.body);
    u32 serial = 5, build = 7;
    EXPECT_EQ(sc::GetRecoveryInfo(words, &serial, &build, url_.c_str()), c.ok);
    EXPECT_EQ(serial, c.serial);
    EXPECT_EQ(build, c.build);
  }
}

TEST_F(ServerClientReplyTest, UserInformationIsNotLogged) {
  // Puts user information in front of the host; the log must show the address without it, both in
  // the GET line and in the failure line that kNotOk produces.
  std::string withUser = "http://someone:s3cret@" + url_.substr(std::strlen("http://"));
  LogCapture log;
  server_.set_fault(Fault::kNotOk);
  EXPECT_FALSE(sc::ping(withUser.c_str()));
  std::string text = log.text();
  EXPECT_NE(text.find("GET(" + url_ + "?op=hi&rv=2&)"), std::string::npos) << text;
  EXPECT_NE(text.find("ServerCommClass: ping failed [" + url_), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("someone"), std::string::npos) << text;
}

TEST(ServerClientHttpsTest, WithoutTheTestCaVerificationFails) {
  UpdateServer server;
  std::string url = server.start(true);
  // One capture spans all three blocks; the search at the end finds the certificate message from
  // one of the failing pings.
  LogCapture log;
  {
    // The system store does not know the test CA.
    ScopedEnv a("CURL_CA_BUNDLE", nullptr), b("SSL_CERT_FILE", nullptr);
    EXPECT_FALSE(sc::ping(url.c_str()));
    // For the same failure, httpGet throws std::runtime_error where ping returns false.
    EXPECT_THROW(sc::httpGet(url.c_str(), {{"op", "hi"}}), std::runtime_error);
  }
  {
    // SSL_CERT_FILE is honoured when CURL_CA_BUNDLE is not set.
    ScopedEnv a("CURL_CA_BUNDLE", nullptr), b("SSL_CERT_FILE", server.ca_file().c_str());
    EXPECT_TRUE(sc::ping(url.c_str()));
  }
  {
    // A certificate for 127.0.0.1 does not pass for another host name.
    ScopedEnv a("CURL_CA_BUNDLE", server.ca_file().c_str());
    std::string other = "https://127.0.0.2:" + std::to_string(server.port()) + "/cgi/u";
    EXPECT_FALSE(sc::ping(other.c_str()));
  }
  EXPECT_NE(log.text().find("ping ==> [SSL peer certificate"), std::string::npos) << log.text();
}

TEST(ServerClientTransferTest, OnlyHttpAndHttpsSchemes) {
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1:1/x", "gopher://127.0.0.1/",
                          "dict://127.0.0.1/"}) {
    SCOPED_TRACE(url);
    // Each non-HTTP scheme is refused both ways: httpGet throws and ping returns false.
    EXPECT_THROW(sc::httpGet(url, {{"op", "hi"}}), std::runtime_error);
    EXPECT_FALSE(sc::ping(url));
  }
}

// A base address without a scheme is HTTPS, never plain HTTP.
TEST(ServerClientTransferTest, AddressWithoutSchemeIsHttps) {
  UpdateServer tls, plain;
  const std::string prefix = "https://";
  std::string url = tls.start(true).substr(prefix.size());
  ScopedEnv a("CURL_CA_BUNDLE", tls.ca_file().c_str());
  EXPECT_TRUE(sc::ping(url.c_str())) << url;
  url = plain.start(false).substr(std::strlen("http://"));
  // The plain server gets a TLS handshake, so the ping fails, and its empty query list shows it
  // never saw a request.
  EXPECT_FALSE(sc::ping(url.c_str())) << url;
  EXPECT_TRUE(plain.queries().empty());
}

// The write callback's debug line shows at most the first 100 bytes of the
// chunk, right-aligned in 100 places, and the body gets every byte.
TEST(ServerClientTransferTest, WriteCallbackLogsAndAppends) {
  const struct {
    std::string chunk;
    std::string shown;
  } cases[] = {
      {"ok\n", std::string(97, ' ') + "ok\n"},
      {std::string(150, 'x'), std::string(100, 'x')},
  };
  for (const auto& c : cases) {
    LogCapture log;
    HttpResponse response;
    std::string chunk = c.chunk;
    // rcv_data takes a pointer, size, count and HttpResponse; returning size times count, here the
    // chunk length, means every byte was taken.
    EXPECT_EQ(sc::rcv_data(chunk.data(), 1, chunk.size(), &response), chunk.size());
    EXPECT_EQ(response.body, c.chunk);
    const std::string text = log.text();
    EXPECT_NE(text.find("rcv_data called (..., 1, " + std::to_string(chunk.size()) + ", "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(") [" + c.shown + "]\nrcv_data returns " +
                        std::to_string(chunk.size()) + "\n"),
              std::string::npos)
        << text;
  }
}

TEST(ServerClientTransferTest, RefusedConnectionFailsWithCurlMessage) {
  UpdateServer server;
  std::string url = server.start(false);
  // Stopping before the request leaves the port refusing connections.
  server.stop();  // nothing listens on the port any more
  LogCapture log;
  EXPECT_FALSE(sc::ping(url.c_str()));
  EXPECT_NE(log.text().find("ping ==> [Couldn't connect to server"), std::string::npos)
      << log.text();
}

TEST(ServerClientUrlTest, RedactUrlDropsUserInformation) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://u:p@host:1/cgi/u?op=hi&", "http://host:1/cgi/u?op=hi&"},
      {"https://u@host/x", "https://host/x"},
      {"http://host/x?mail=a@b", "http://host/x?mail=a@b"},
      {"http://a@b@host", "http://host"},
      {"host/x", "host/x"},
      {"u:p@host:1/x?a=b@c", "host:1/x?a=b@c"},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::redactUrl(c.in), c.out) << c.in;
}

TEST(ServerClientBase64Test, DecodeTable) {
  const struct {
    const char* text;
    bool ok;
    std::vector<u8> bytes;
  } cases[] = {
      {"", true, {}},
      {"TWFu", true, {'M', 'a', 'n'}},
      {"TWE=", true, {'M', 'a'}},
      {"TQ==", true, {'M'}},
      {"TWF", false, {}},
      {"TWFuTWFu", true, {'M', 'a', 'n', 'M', 'a', 'n'}},
      {"TW=uTWFu", true, {'M', 0x60, 0x2E, 'M', 'a', 'n'}},  // "=" inside: zero bits
      {"+/+/", true, {0xFB, 0xFF, 0xBF}},
      {"TW@u", false, {}},
      {"TWFu\n", false, {}},
      {"TW u", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // 12345 only marks that the length is written; it is checked on success alone.
    u32 length = 12345;
    u8* out = sc::base64Decode(c.text, static_cast<u32>(std::strlen(c.text)), &length);
    ASSERT_EQ(out != nullptr, c.ok);
    if (out == nullptr) continue;
    EXPECT_EQ(std::vector<u8>(out, out + length), c.bytes);
    // The decoded buffer has a zero byte after its last byte.
    EXPECT_EQ(out[length], 0);
    std::free(out);
  }
}

TEST(ServerClientVersionTest, SplitString) {
  using V = std::vector<std::string>;
  // Only exactly three dot-separated parts give a result, empty parts included; any other count
  // gives an empty vector.
  EXPECT_EQ(sc::splitString("1.2.3"), (V{"1", "2", "3"}));
  EXPECT_EQ(sc::splitString("1..2"), (V{"1", "", "2"}));
  EXPECT_EQ(sc::splitString("1.2"), V{});
  EXPECT_EQ(sc::splitString("1.2.3.4"), V{});
  EXPECT_EQ(sc::splitString(""), V{});
}

TEST(ServerClientVersionTest, SortVersionTable) {
  const struct {
    const char* a;
    const char* b;
    bool before;
  } cases[] = {
      {"2.0.0", "1.10.0", true},   {"1.10.0", "2.0.0", false}, {"1.10.0", "1.2.3", true},
      {"1.2.4", "1.2.3", true},    {"1.2.3", "1.2.3", false},  {"1.256.0", "1.0.0", false},
      {"1.0.0", "1.256.0", false}, {"1.257.0", "1.0.0", true}, {"0.0.1", "bad", true},
      {"bad", "0.0.1", false},     {"bad", "worse", false},    {"1.x.0", "1.0.0", false},
      {"1.0.0", "1.x.0", true},    {"1.2", "0.0.0", false},    {"99999999999.0.0", "0.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sc::_sortVersion({"1", c.a}, {"2", c.b}), c.before) << c.a << " vs " << c.b;
  }
}

// A sort needs a strict weak ordering: irreflexive, asymmetric, transitive, with
// transitive incomparability, also when readable and unreadable versions mix.
TEST(ServerClientVersionTest, SortVersionIsStrictWeakOrdering) {
  // Includes a duplicate "1.2.3" and several kinds of unreadable text; the triple loop checks all
  // 13 cubed combinations.
  const std::vector<std::string> versions = {"1.0.0", "1.2.3",    "2.0.0", "1.256.0", "0.0.0",
                                             "x.1.2", "",         "1.2",   "3.a.1",   "1.2.3.4",
                                             "1..0",  "10.10.10", "1.2.3"};
  auto before = [](const std::string& a, const std::string& b) {
    return sc::_sortVersion({"", a}, {"", b});
  };
  auto equiv = [&](const std::string& a, const std::string& b) {
    return !before(a, b) && !before(b, a);
  };
  for (const auto& a : versions) {
    EXPECT_FALSE(before(a, a)) << a;
    for (const auto& b : versions) {
      if (before(a, b)) {
        EXPECT_FALSE(before(b, a)) << a << " " << b;
      }
      for (const auto& c : versions) {
        if (before(a, b) && before(b, c)) {
          EXPECT_TRUE(before(a, c)) << a << " " << b << " " << c;
        }
        if (equiv(a, b) && equiv(b, c)) {
          EXPECT_TRUE(equiv(a, c)) << a << " " << b << " " << c;
        }
      }
    }
  }
}

// An unreadable version is reported once per comparison; two texts that are
// not three parts each compare silently.
TEST(ServerClientVersionTest, UnreadableVersionReportedOnce) {
  const struct {
    const char* a;
    const char* b;
    size_t messages;
  } cases[] = {
      {"x.1.2", "y.1.2", 1}, {"1.0.0", "x.1.2", 1}, {"x.1.2", "1.0.0", 1},
      {"1.2", "bad", 0},     {"1.0.0", "2.0.0", 0},
  };
  for (const auto& c : cases) {
    LogCapture log;
    sc::_sortVersion({"1", c.a}, {"2", c.b});
    const std::string text = log.text();
    size_t n = 0;
    // Counts matches by restarting the search one byte past each match.
    for (size_t pos = 0; (pos = text.find("_sortVersion: Exception converting version: ", pos)) !=
                         std::string::npos;
         ++pos)
      ++n;
    EXPECT_EQ(n, c.messages) << c.a << " vs " << c.b << "\n" << text;
  }
}

TEST(ServerClientVersionTest, SortBuildListNewestFirstUnreadableLast) {
  using List = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sc::sortBuildList({{"10", "1.2.3"}, {"11", "1.10.0"}, {"12", "2.0.0"}}),
            (List{{"12", "2.0.0"}, {"11", "1.10.0"}, {"10", "1.2.3"}}));
  // The order among unreadable versions is not fixed, so the last three are compared as a set.
  List sorted = sc::sortBuildList(
      {{"1", "bad"}, {"2", "1.0.0"}, {"3", ""}, {"4", "3.0.0"}, {"5", "1.x.1"}, {"6", "2.0.0"}});
  ASSERT_EQ(sorted.size(), 6u);
  EXPECT_EQ((List{sorted[0], sorted[1], sorted[2]}),
            (List{{"4", "3.0.0"}, {"6", "2.0.0"}, {"2", "1.0.0"}}));
  std::set<std::string> tail{sorted[3].first, sorted[4].first, sorted[5].first};
  EXPECT_EQ(tail, (std::set<std::string>{"1", "3", "5"}));
}

}  // namespace

namespace {

// The sort reads each version once: a list of the largest size with many
// versions it cannot read is sorted with one line in the log, not one for
// each comparison, and in the order of _sortVersion.
TEST(ServerClientVersionTest, SortReadsEachVersionOnce) {
  std::map<std::string, std::string> builds;
  for (size_t i = 0; i < sc::kMaxBuildListEntries; ++i) {
    // Even i gives "v<i>", which cannot be read, 2048 of the 4096 entries; odd i gives readable
    // versions such as "1.1.1" for i=1.
    const std::string version =
        i % 2 == 0 ? "v" + std::to_string(i) : "1." + std::to_string(i % 7) + "." + std::to_string(i % 5);
    builds.emplace(std::to_string(i), version);
  }
  LogCapture log;
  const auto sorted = sc::sortBuildList(builds);
  const std::string text = log.text();
  EXPECT_EQ(text.find("_sortVersion: Exception converting version"), std::string::npos);
  EXPECT_NE(text.find("sortBuildList: 2048 of 4096 versions cannot be read\n"), std::string::npos)
      << text.substr(0, 500);
  ASSERT_EQ(sorted.size(), builds.size());
  // Checks the order pairwise: no element goes before the one ahead of it.
  for (size_t i = 1; i < sorted.size(); ++i) EXPECT_FALSE(sc::_sortVersion(sorted[i], sorted[i - 1]));
}

}  // namespace
