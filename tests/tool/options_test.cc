/*
 * End-to-end tests of the tool's command-line parsing. Each table case builds a mutable argv with
 * a program path in front and runs parseOptions with a RecordingDisplay that collects error and
 * info lines. The expected record is the default FlasherOptions changed by the case's lambda,
 * compared field by field. Other tests cover the global debug mask that -X ORs into, and the
 * redaction of user information in logged arguments. The rest check base-name extraction for the
 * program name, the tokenizer's moving of plain words behind the options, and the layout of the
 * usage text.
 */
#include "tool/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/sim/debug_log_capture.h"
#include "tests/sim/recording_display.h"
#include "tool/debug_log.h"

namespace {

// Owns a mutable argv built from strings (the parser rearranges it).
class Argv {
 public:
  // A program path is put first so argc and argv look like a real process's. ptrs_ points into
  // storage_'s strings, so storage_ must not change size after this loop. The closing nullptr
  // follows the argv convention.
  explicit Argv(std::vector<std::string> args) : storage_(std::move(args)) {
    storage_.insert(storage_.begin(), "/usr/bin/flasher");
    for (std::string& s : storage_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  // The count is taken from storage_, so it leaves out the closing null pointer.
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return ptrs_.data(); }
  // This reads through ptrs_, not storage_, so it shows the order the parser left after moving
  // pointers. The bound i + 1 < size skips the final null.
  std::vector<std::string> current() const {
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < ptrs_.size(); ++i) out.emplace_back(ptrs_[i]);
    return out;
  }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> ptrs_;
};

// Every compared field is listed by hand, so a field added to FlasherOptions but not here goes
// unchecked. programName is checked on its own by the callers.
void expectSameOptions(const FlasherOptions& got, const FlasherOptions& want) {
  EXPECT_EQ(got.commands, want.commands);
  EXPECT_EQ(got.serial, want.serial);
  EXPECT_EQ(got.routerSerial, want.routerSerial);
  EXPECT_EQ(got.transport, want.transport);
  EXPECT_EQ(got.transportGiven, want.transportGiven);
  EXPECT_EQ(got.serialPort, want.serialPort);
  EXPECT_EQ(got.baudRate, want.baudRate);
  EXPECT_EQ(got.firmwareFile, want.firmwareFile);
  EXPECT_EQ(got.build, want.build);
  EXPECT_EQ(got.serverUrl, want.serverUrl);
  EXPECT_EQ(got.storageDir, want.storageDir);
  EXPECT_EQ(got.override, want.override);
  EXPECT_EQ(got.useUeiBytes, want.useUeiBytes);
  EXPECT_EQ(got.debugMask, want.debugMask);
  EXPECT_EQ(got.extendedHelp, want.extendedHelp);
  EXPECT_EQ(got.help, want.help);
}

// expect is applied to a default-constructed record to build the wanted one, so a lambda that does
// nothing means the defaults are unchanged.
struct Case {
  std::vector<std::string> args;
  int result;                          // parseOptions' return
  std::vector<std::string> errors;     // the error lines, in order
  std::function<void(FlasherOptions&)> expect;  // changes from the defaults
};

// The table is a function-local static, built once on first call. Serial numbers are hex with or
// without 0x, but zero and texts longer than eight digits are rejected, even 000000001. The error
// shows the text after the prefix, so "0x" shows []. A later -d overrides an earlier one. With "-d
// -U", -d reports a missing value while -U still sets its command. Builds are stored as decimal
// text without leading zeros and must fit a u32. Transport names are case-sensitive. A bad name
// still records TRANSPORT_INVALID with transportGiven set.
const std::vector<Case>& cases() {
  // --http and --https pick the default addresses. A -u value with a scheme is kept as given. A
  // bare host[:port] gets the "/cgi/u" path and HTTPS unless --http appears, before or after -u.
  // The port must be 1 to 65535, and a bracketed IPv6 host is allowed. A full URL plus either
  // flag, two -u options, or a repeated flag is rejected as multiple choices. For "user:secret@h"
  // the error echoes only [h], so the user part never reaches the display.
  static const std::vector<Case> kCases = {
      {{}, 0, {}, [](FlasherOptions&) {}},
      // Serial numbers.
      {{"-d", "0x40F5849A"}, 0, {}, [](FlasherOptions& o) { o.serial = 0x40F5849A; }},
      {{"-d", "40f5849a"}, 0, {}, [](FlasherOptions& o) { o.serial = 0x40F5849A; }},
      {{"-d=40F5849A"}, 0, {}, [](FlasherOptions& o) { o.serial = 0x40F5849A; }},
      {{"-d", "0X1"}, 0, {}, [](FlasherOptions& o) { o.serial = 1; }},
      {{"-d", "40F5849G"}, 1, {"Invalid serial number obtained from argument [40F5849G]"},
       [](FlasherOptions&) {}},
      {{"-d", "0x0"}, 1, {"Invalid serial number obtained from argument [0]"},
       [](FlasherOptions&) {}},
      {{"-d", "0x"}, 1, {"Invalid serial number obtained from argument []"},
       [](FlasherOptions&) {}},
      {{"-d", "140F5849A"}, 1, {"Invalid serial number obtained from argument [140F5849A]"},
       [](FlasherOptions&) {}},
      {{"-d", "000000001"}, 1, {"Invalid serial number obtained from argument [000000001]"},
       [](FlasherOptions&) {}},
      {{"-r", "D272031D"}, 0, {}, [](FlasherOptions& o) { o.routerSerial = 0xD272031D; }},
      {{"-r", "0xzz"}, 1, {"Invalid router serial number obtained from argument [zz]"},
       [](FlasherOptions&) {}},
      {{"-d", "1", "-d", "2"}, 0, {}, [](FlasherOptions& o) { o.serial = 2; }},
      // Missing values.
      {{"-d"}, 1, {"Missing value for option [-d]"}, [](FlasherOptions&) {}},
      {{"-d", "-U"}, 1, {"Missing value for option [-d]"},
       [](FlasherOptions& o) { o.commands = CMD_UPDATE; }},
      // Builds.
      {{"-b", "0042"}, 0, {}, [](FlasherOptions& o) { o.build = "42"; }},
      {{"-b", "4294967295"}, 0, {}, [](FlasherOptions& o) { o.build = "4294967295"; }},
      {{"-b", "latest"}, 1, {"Invalid build number obtained from argument [latest]"},
       [](FlasherOptions&) {}},
      {{"-b", "4294967296"}, 1, {"Invalid build number obtained from argument [4294967296]"},
       [](FlasherOptions&) {}},
      // Baud rates.
      {{"-o", "9600"}, 0, {}, [](FlasherOptions& o) { o.baudRate = 9600; }},
      {{"-o", "230400"}, 0, {}, [](FlasherOptions& o) { o.baudRate = 230400; }},
      {{"-o", "2399"}, 1,
       {"Invalid baud rate obtained from argument [2399]\nMust be between 2400 and 230400"},
       [](FlasherOptions&) {}},
      {{"-o", "fast"}, 1,
       {"Invalid baud rate obtained from argument [fast]\nMust be between 2400 and 230400"},
       [](FlasherOptions&) {}},
      // Transports.
      {{"-t", "USB"}, 0, {}, [](FlasherOptions& o) { o.transportGiven = 1; }},
      {{"-t", "USB2"}, 0, {}, [](FlasherOptions& o) { o.transportGiven = 1; }},
      {{"-t", "TCPIP"}, 0, {},
       [](FlasherOptions& o) { o.transport = TRANSPORT_TCPIP; o.transportGiven = 1; }},
      {{"-t", "RECOVER"}, 0, {},
       [](FlasherOptions& o) { o.transport = TRANSPORT_RECOVER; o.transportGiven = 1; }},
      {{"-t", "usb"}, 1,
       {"Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER"},
       [](FlasherOptions& o) { o.transport = TRANSPORT_INVALID; o.transportGiven = 1; }},
      // Update-server address.
      {{"--http"}, 0, {}, [](FlasherOptions& o) { o.serverUrl = kDefaultHttpUrl; }},
      {{"--https"}, 0, {}, [](FlasherOptions& o) { o.serverUrl = kDefaultHttpsUrl; }},
      // A value with a scheme is used as given.
      {{"-u", "http://127.0.0.1:8080/cgi/u"}, 0, {},
       [](FlasherOptions& o) { o.serverUrl = "http://127.0.0.1:8080/cgi/u"; }},
      {{"-u", "https://h/other"}, 0, {},
       [](FlasherOptions& o) { o.serverUrl = "https://h/other"; }},
      // host[:port] becomes the HTTPS address, or the HTTP one with --http.
      {{"-u", "h:1"}, 0, {}, [](FlasherOptions& o) { o.serverUrl = "https://h:1/cgi/u"; }},
      {{"-u", "h.example-1.com"}, 0, {},
       [](FlasherOptions& o) { o.serverUrl = "https://h.example-1.com/cgi/u"; }},
      {{"-u", "h:65535", "--http"}, 0, {},
       [](FlasherOptions& o) { o.serverUrl = "http://h:65535/cgi/u"; }},
      {{"--http", "-u=10.0.0.1"}, 0, {},
       [](FlasherOptions& o) { o.serverUrl = "http://10.0.0.1/cgi/u"; }},
      {{"-u", "h:1", "--https"}, 0, {},
       [](FlasherOptions& o) { o.serverUrl = "https://h:1/cgi/u"; }},
      {{"-u", "[::1]:8080", "--http"}, 0, {},
       [](FlasherOptions& o) { o.serverUrl = "http://[::1]:8080/cgi/u"; }},
      // More than one choice.
      {{"-u", "http://h:1/cgi/u", "--https"}, 1,
       {"Multiple update server URLs specified. Choose one of: --https, --http, or -u "
        "<host:port>."},
       [](FlasherOptions&) {}},
      {{"-u", "http://h:1/cgi/u", "--http"}, 1,
       {"Multiple update server URLs specified. Choose one of: --https, --http, or -u "
        "<host:port>."},
       [](FlasherOptions&) {}},
      {{"-u", "h", "--http", "--https"}, 1,
       {"Multiple update server URLs specified. Choose one of: --https, --http, or -u "
        "<host:port>."},
       [](FlasherOptions&) {}},
      {{"-u", "a", "-u", "b"}, 1,
       {"Multiple update server URLs specified. Choose one of: --https, --http, or -u "
        "<host:port>."},
       [](FlasherOptions&) {}},
      {{"--http", "--http"}, 1,
       {"Multiple update server URLs specified. Choose one of: --https, --http, or -u "
        "<host:port>."},
       [](FlasherOptions&) {}},
      // Neither an address with a scheme nor host[:port].
      {{"-u="}, 1, {"Invalid update server address obtained from argument []"},
       [](FlasherOptions&) {}},
      {{"-u", "h:0"}, 1, {"Invalid update server address obtained from argument [h:0]"},
       [](FlasherOptions&) {}},
      {{"-u", "h:65536"}, 1, {"Invalid update server address obtained from argument [h:65536]"},
       [](FlasherOptions&) {}},
      {{"-u", "h:"}, 1, {"Invalid update server address obtained from argument [h:]"},
       [](FlasherOptions&) {}},
      {{"-u", "h:1/cgi/u"}, 1,
       {"Invalid update server address obtained from argument [h:1/cgi/u]"},
       [](FlasherOptions&) {}},
      {{"-u", "[::1"}, 1, {"Invalid update server address obtained from argument [[::1]"},
       [](FlasherOptions&) {}},
      {{"-u", "user:secret@h"}, 1, {"Invalid update server address obtained from argument [h]"},
       [](FlasherOptions&) {}},
      // Debug mask.
      {{"-X", "0x10"}, 0, {},
       [](FlasherOptions& o) { o.debugMask = 0x10; o.extendedHelp = 1; }},
      {{"-X", "12"}, 0, {}, [](FlasherOptions& o) { o.debugMask = 12; o.extendedHelp = 1; }},
      {{"-X", "12z"}, 1,
       {"Invalid format for \"-X\" parameter, unprocessed characters [z]"},
       [](FlasherOptions& o) { o.extendedHelp = 1; }},
      {{"-X", "0x100000000"}, 1, {"Invalid value for \"-X\" parameter [0x100000000]"},
       [](FlasherOptions& o) { o.extendedHelp = 1; }},
      // Commands and flags.
      {{"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-Z", "v"}, 0, {},
       [](FlasherOptions& o) {
         // Each single-letter command ORs its own bit into commands. "v" raises no
         // unexpected-argument error, so -Z takes it as its value. The rows below show that -O,
         // -OVER and -OVERRIDE all set override. For -m, only "false" clears useUeiBytes, while
         // "true" and "1" leave the default. -e, -n, -l and -k parse without changing any compared
         // field.
         o.commands = CMD_LIST_BUILDS | CMD_LIST_LOCAL | CMD_DISCOVER | CMD_GET | CMD_INFO |
                      CMD_UPDATE | CMD_FINGERPRINT | CMD_CHECK | CMD_Z;
       }},
      {{"-O"}, 0, {}, [](FlasherOptions& o) { o.override = 1; }},
      {{"-OVER"}, 0, {}, [](FlasherOptions& o) { o.override = 1; }},
      {{"-OVERRIDE"}, 0, {}, [](FlasherOptions& o) { o.override = 1; }},
      {{"-Y"}, 1, {"Unhandled command: [-Y]"}, [](FlasherOptions&) {}},
      {{"-m", "false"}, 0, {}, [](FlasherOptions& o) { o.useUeiBytes = 0; }},
      {{"-m", "true"}, 0, {}, [](FlasherOptions&) {}},
      {{"-m", "1"}, 0, {}, [](FlasherOptions&) {}},
      {{"-e", "-n", "-l", "message", "-k", "APP.log"}, 0, {}, [](FlasherOptions&) {}},
      {{"-s", "/dev/ttyUSB0", "-f", "/tmp/x.bird", "-i", "/tmp/store"}, 0, {},
       [](FlasherOptions& o) {
         // Paths are stored verbatim, in "-s=" form as well. An empty storage directory is
         // rejected whether it comes from -i= or a separate empty word. Plain words and a leading
         // "/" are reported as unexpected after any option errors, because the tokenizer moves
         // them behind the options. -d takes only one value, so "1200" after it is extra.
         o.serialPort = "/dev/ttyUSB0";
         o.firmwareFile = "/tmp/x.bird";
         o.storageDir = "/tmp/store";
       }},
      {{"-s=/dev/serial"}, 0, {}, [](FlasherOptions& o) { o.serialPort = "/dev/serial"; }},
      {{"-i="}, 1, {"Invalid storage directory obtained from argument []"},
       [](FlasherOptions&) {}},
      {{"-i", ""}, 1, {"Invalid storage directory obtained from argument []"},
       [](FlasherOptions&) {}},
      // A word that is neither an option nor a value is an error; "/" starts
      // a path, not an option.
      {{"foo", "/D"}, 1, {"Unexpected argument [foo]", "Unexpected argument [/D]"},
       [](FlasherOptions&) {}},
      {{"-G", "-d", "12ABCD", "1200"}, 1, {"Unexpected argument [1200]"},
       [](FlasherOptions& o) { o.commands = CMD_GET; o.serial = 0x12ABCD; }},
      {{"x", "-t", "bad", "y"}, 1,
       {"Invalid transport type:[bad]\nMust be one of the following: USB, TCPIP, RECOVER",
        "Unexpected argument [x]", "Unexpected argument [y]"},
       [](FlasherOptions& o) { o.transport = TRANSPORT_INVALID; o.transportGiven = 1; }},
      // Tokenizer errors are reported.
      {{"-q"}, 1, {"Unknown option [-q]"}, [](FlasherOptions&) {}},
      {{"-"}, 1, {"Unknown option [-]"}, [](FlasherOptions&) {}},
      {{"--h"}, 1, {"Ambiguous option [--h]"}, [](FlasherOptions&) {}},
      {{"--htt"}, 1, {"Ambiguous option [--htt]"}, [](FlasherOptions&) {}},
      {{"-D=1"}, 1, {"Option [-D=1] does not take a value"}, [](FlasherOptions&) {}},
      {{"-dx"}, 1, {"Unknown option [-dx]"}, [](FlasherOptions&) {}},
      {{"-q", "-t", "bad", "-Y"}, 1,
       {"Unknown option [-q]",
        "Invalid transport type:[bad]\nMust be one of the following: USB, TCPIP, RECOVER",
        "Unhandled command: [-Y]"},
       [](FlasherOptions& o) { o.transport = TRANSPORT_INVALID; o.transportGiven = 1; }},
      // Help is asked for, and the rest is still parsed: an error anywhere
      // fails the command line.
      {{"--he"}, 0, {}, [](FlasherOptions& o) { o.commands = CMD_HELP; o.help = 1; }},
      {{"-h", "-d", "1"}, 0, {},
       [](FlasherOptions& o) { o.commands = CMD_HELP; o.help = 1; o.serial = 1; }},
      {{"-h", "-t", "bad"}, 1,
       {"Invalid transport type:[bad]\nMust be one of the following: USB, TCPIP, RECOVER"},
       [](FlasherOptions& o) {
         // Help given before a bad transport is still recorded, yet the result is 1. Asking for
         // help stops neither parsing nor error reporting.
         o.transport = TRANSPORT_INVALID;
         o.transportGiven = 1;
         o.commands = CMD_HELP;
         o.help = 1;
       }},
      {{"-t", "bad", "-H"}, 1,
       {"Invalid transport type:[bad]\nMust be one of the following: USB, TCPIP, RECOVER"},
       [](FlasherOptions& o) {
         // Help given after the error gives the same record and result, so the order of -h and the
         // error does not matter.
         o.transport = TRANSPORT_INVALID;
         o.transportGiven = 1;
         o.commands = CMD_HELP;
         o.help = 1;
       }},
      {{"-Q", "-h"}, 1, {"Unknown option [-Q]"},
       [](FlasherOptions& o) { o.commands = CMD_HELP; o.help = 1; }},
      {{"-h", "extra"}, 1, {"Unexpected argument [extra]"},
       [](FlasherOptions& o) { o.commands = CMD_HELP; o.help = 1; }},
      {{"-X", "1", "--help"}, 0, {},
       [](FlasherOptions& o) {
         // -X sets extendedHelp even when --help also appears. The rows above show that "--he"
         // resolves to help while "--h" and "--htt" are ambiguous.
         o.debugMask = 1;
         o.extendedHelp = 1;
         o.commands = CMD_HELP;
         o.help = 1;
       }},
  };
  return kCases;
}

class FlasherOptionsTest : public ::testing::Test {
 protected:
  // parseOptions ORs -X values into process-wide debug state. Resetting before and after each test
  // keeps one test's mask from leaking into the next.
  void SetUp() override { resetDebugMaskForTest(0); }
  void TearDown() override { resetDebugMaskForTest(0); }
};

TEST_F(FlasherOptionsTest, TableOfArgumentVectors) {
  for (const Case& c : cases()) {
    std::string joined;
    for (const std::string& a : c.args) joined += "[" + a + "] ";
    SCOPED_TRACE(joined);
    Argv argv(c.args);
    gvsim::RecordingDisplay display;
    FlasherOptions got;
    EXPECT_EQ(parseOptions(&display, argv.argc(), argv.argv(), &got), c.result);
    EXPECT_EQ(display.errorLines(), c.errors);
    // No case expects info output: parsing only reports errors, even when help is requested.
    EXPECT_TRUE(display.infoLines().empty());
    FlasherOptions want;
    c.expect(want);
    expectSameOptions(got, want);
    // The argv built by Argv always starts with a full path, so this checks that only its last
    // component is kept.
    EXPECT_EQ(got.programName, "flasher");
  }
}

TEST_F(FlasherOptionsTest, DebugMasksAccumulate) {
  Argv argv({"-X", "0x10", "-X", "3"});
  gvsim::RecordingDisplay display;
  FlasherOptions got;
  ASSERT_EQ(parseOptions(&display, argv.argc(), argv.argv(), &got), 0);
  // 0x10 | 3 = 0x13. The global mask accumulates every -X, while the record holds only the last
  // one.
  EXPECT_EQ(got.debugMask, 3u);  // the record keeps the last value
  EXPECT_EQ(getDebugMask(), 0x13u);
}

TEST_F(FlasherOptionsTest, BadDebugMaskIsNotApplied) {
  Argv argv({"-X", "12z"});
  gvsim::RecordingDisplay display;
  FlasherOptions got;
  EXPECT_EQ(parseOptions(&display, argv.argc(), argv.argv(), &got), 1);
  // The invalid "12z" sets the result to 1 and leaves the global mask at its reset value of 0, so
  // a rejected value is never ORed in.
  EXPECT_EQ(getDebugMask(), 0u);
}

// What the debug log may show of an argument: addresses without their user
// information, also after "-option=".
TEST(RedactArgumentTest, Table) {
  // Redaction removes only "user[:password]@" in front of the host, with or without a scheme and
  // also after "-option=". An "@" in a query, or in a path with no scheme, is kept. Text with no
  // user part passes through unchanged, including the empty string.
  const std::pair<const char*, const char*> kCases[] = {
      {"https://user:secret@h:1/cgi/u", "https://h:1/cgi/u"},
      {"http://user@h/x?a=b@c", "http://h/x?a=b@c"},
      {"-u=https://user:secret@h/cgi/u", "-u=https://h/cgi/u"},
      {"user:secret@h:8080", "h:8080"},
      {"https://h/cgi/u", "https://h/cgi/u"},
      {"-u", "-u"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"-f=/tmp/a@b.bird", "-f=/tmp/a@b.bird"},
      {"", ""},
  };
  for (const auto& [in, out] : kCases) EXPECT_EQ(redactArgument(in), out) << in;
}

// The argument dump at DEBUG_APP passes every argument through the redaction.
TEST_F(FlasherOptionsTest, ArgumentDumpHidesPasswords) {
  // The capture collects log text written at DEBUG_APP. -I only adds a command so the command line
  // parses successfully.
  gvsim::DebugLogCapture log(DEBUG_APP);
  Argv argv({"-I", "-u", "https://user:secret@h/cgi/u", "-k=http://me:pw@h:1/"});
  gvsim::RecordingDisplay display;
  FlasherOptions got;
  ASSERT_EQ(parseOptions(&display, argv.argc(), argv.argv(), &got), 0);
  // Redaction applies only to the log: the stored address keeps its user information for use.
  EXPECT_EQ(got.serverUrl, "https://user:secret@h/cgi/u");  // used as given
  const std::string text = log.text();
  // Each argument is logged on its own line, tab-indented and in brackets. The -k value is
  // redacted too, so every argument is filtered and not just -u's.
  EXPECT_NE(text.find("\t[-u]\n\t[https://h/cgi/u]\n\t[-k=http://h:1/]\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
}

TEST_F(FlasherOptionsTest, ProgramNameIsTheBaseName) {
  // Both '/' and '\\' count as separators, and a bare name stays as it is.
  for (const char* path : {"flasher", "./bin/flasher", "C:\\tools\\flasher"}) {
    std::string p = path;
    char* argv[] = {p.data(), nullptr};
    gvsim::RecordingDisplay display;
    FlasherOptions got;
    // The return value is ignored here, since only the program name is checked.
    parseOptions(&display, 1, argv, &got);
    EXPECT_EQ(got.programName, "flasher") << path;
  }
}

TEST(OptionTokenizerTest, MovesPlainWordsToTheEndInOrder) {
  Argv argv({"a", "-d", "1", "b", "c", "-G", "d"});
  // The tokenizer rearranges argv in place, which is why Argv keeps a separate pointer vector.
  OptionTokenizer tok(argv.argc(), argv.argv(), kFlasherOptionTable);
  std::vector<std::string> seen;
  while (tok.next()) {
    ASSERT_EQ(tok.lastError(), 0);
    seen.push_back(std::string(tok.optionText()) + "=" +
                   (tok.optionArgument() ? tok.optionArgument() : "(none)"));
  }
  // Only options come back, with -d taking "1" as its value. The plain words are never returned.
  EXPECT_EQ(seen, (std::vector<std::string>{"-d=1", "-G=(none)"}));
  // The options keep their order, and the plain words move to the end in their original relative
  // order.
  EXPECT_EQ(argv.current(),
            (std::vector<std::string>{"/usr/bin/flasher", "-d", "1", "-G", "a", "b", "c", "d"}));
}

TEST(OptionTokenizerTest, ArgumentThatLooksLikeAnOptionIsNotConsumed) {
  Argv argv({"-d", "-G"});
  OptionTokenizer tok(argv.argc(), argv.argv(), kFlasherOptionTable);
  ASSERT_TRUE(tok.next());
  // The error is raised on -d itself, and "-G" is not taken as its value.
  EXPECT_EQ(tok.lastError(), OPTION_ERR_ARG_IS_OPTION);
  EXPECT_STREQ(tok.optionText(), "-d");
  // The word rejected as a value is returned next as an option in its own right.
  ASSERT_TRUE(tok.next());
  EXPECT_EQ(tok.lastError(), 0);
  EXPECT_STREQ(tok.optionText(), "-G");
  EXPECT_EQ(tok.optionId(), OPTION_COMMAND);
  EXPECT_FALSE(tok.next());
}

TEST(OptionTokenizerTest, EqualsValueMayContainEquals) {
  Argv argv({"-u=http://h/cgi/u?a=b"});
  OptionTokenizer tok(argv.argc(), argv.argv(), kFlasherOptionTable);
  ASSERT_TRUE(tok.next());
  EXPECT_EQ(tok.lastError(), 0);
  // Only the first '=' splits the option from its value, so the value keeps its own '='.
  EXPECT_STREQ(tok.optionText(), "-u");
  EXPECT_STREQ(tok.optionArgument(), "http://h/cgi/u?a=b");
  EXPECT_STREQ(argv.argv()[1], "-u=http://h/cgi/u?a=b");  // argv text is left whole
}

TEST(FlasherUsageTest, ShortUsageAlone) {
  // Short usage lists the main commands and points to the help options.
  const std::string text = usageText(false, false);
  EXPECT_EQ(text,
            "\nApplication Usage:\n"
            "Flasher <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
            "    [-d serial_num]\n"
            "    [-t transport] [-r router_serial]\n"
            "    [-s serial_port] [-o baud_rate]\n"
            "\n"
            "  GridVault Update and Maintenance Application\n"
            "    -H -h or --help for full usage information.\n"
            "\n");
  // Extended help without help adds nothing.
  EXPECT_EQ(usageText(true, false), text);
}

TEST(FlasherUsageTest, HelpBlocksInOrder) {
  const std::string help = usageText(false, true);
  const std::string extended = usageText(true, true);
  // Extended parameters appear only when both flags are set.
  EXPECT_EQ(help.find("  Extended Parameters:\n"), std::string::npos);
  const size_t params = extended.find("  Parameters to commands:\n");
  const size_t ext = extended.find("  Extended Parameters:\n");
  const size_t samples = extended.find(" Sample usage:\n");
  ASSERT_NE(params, std::string::npos);
  ASSERT_NE(ext, std::string::npos);
  ASSERT_NE(samples, std::string::npos);
  // In full help, the extended block sits between the command parameters and the samples.
  EXPECT_LT(params, ext);
  EXPECT_LT(ext, samples);
  EXPECT_NE(help.find("used for storage of \n"), std::string::npos);
  EXPECT_NE(help.find(std::string("(") + kDefaultHttpUrl + ").\n"), std::string::npos);
  EXPECT_NE(help.find(std::string("(") + kDefaultHttpsUrl + ").\n"), std::string::npos);
  // HTTPS is the default now, and the help says so.
  EXPECT_EQ(help.find("next major"), std::string::npos);
  // The HTTPS default is labelled the default, with a note that --http is needed for plain HTTP.
  EXPECT_NE(help.find(std::string("(") + kDefaultHttpsUrl +
                      ").\n                                The default; \"--http\" is needed for "
                      "plain HTTP.\n"),
            std::string::npos);
  EXPECT_NE(extended.find(std::string("Default: ") + kUpdateServerHost + ":port\n"),
            std::string::npos);
  EXPECT_NE(extended.find("DEBUG_iMXSerial     0x10000000\n"), std::string::npos);
  // The tail from " Sample usage:" to the end is the same length in both texts, so extended help
  // adds text only before the samples.
  EXPECT_EQ(extended.size() - samples, std::string(usageText(false, true)).size() -
                                           usageText(false, true).find(" Sample usage:\n"));
  // ends_with needs C++20, and the expected tail ends with a blank line.
  EXPECT_TRUE(extended.ends_with("indirectly through routing device D272031D.\n\n"));
}

}  // namespace
