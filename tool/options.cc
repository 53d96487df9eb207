/*
 * Turns the tool's argument vector into a FlasherOptions record and builds its usage text.
 * parseOptions drives an OptionTokenizer over kFlasherOptionTable. Each next() call yields one
 * option with its value, or one error code, and moves plain words behind the options in argv so
 * they can be reported after the loop. Values are checked with the strict number parser or small
 * local checks, and every failure is printed while parsing goes on. The update-server address is
 * settled only after the loop, from all -u, --http and --https seen, and usageText fills the help
 * blocks with the default addresses and host.
 */
#include "tool/options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "gridvault/tDirectory.h"
#include "tool/debug_log.h"
#include "tool/number_parse.h"
#include "tool/server_client.h"

// Each default address is a scheme, then kUpdateServerHost, then kUpdateServerPath: the same shape
// parseOptions builds from a -u host given without a scheme.
const char* const kUpdateServerHost = "update.tessaron.com";
const char* const kDefaultHttpUrl = "http://update.tessaron.com/cgi/u";
const char* const kDefaultHttpsUrl = "https://update.tessaron.com/cgi/u";
const char* const kUpdateServerPath = "/cgi/u";

// parseOptions dispatches COMMAND and VALUE rows on the second character of the row text, so that
// character must be unique within each of those two ids. match walks rows until it finds a null
// text, so the closing row must stay last. Row order does not change matching: an exact match wins
// at once, and a prefix match counts only when it is unique.
const OptionRow kFlasherOptionTable[] = {
    {OPTION_COMMAND, "-B", OPTION_ARG_NONE},
    {OPTION_COMMAND, "-L", OPTION_ARG_NONE},
    {OPTION_COMMAND, "-D", OPTION_ARG_NONE},
    {OPTION_COMMAND, "-G", OPTION_ARG_NONE},
    {OPTION_COMMAND, "-I", OPTION_ARG_NONE},
    {OPTION_COMMAND, "-U", OPTION_ARG_NONE},
    {OPTION_COMMAND, "-OVERRIDE", OPTION_ARG_NONE},
    {OPTION_COMMAND, "-N", OPTION_ARG_NONE},
    {OPTION_COMMAND, "-Y", OPTION_ARG_NONE},
    {OPTION_COMMAND, "-C", OPTION_ARG_NONE},
    {OPTION_HELP, "-h", OPTION_ARG_NONE},
    {OPTION_HELP, "-H", OPTION_ARG_NONE},
    {OPTION_VALUE, "-n", OPTION_ARG_NONE},
    {OPTION_VALUE, "-X", OPTION_ARG_REQUIRED},
    {OPTION_VALUE, "-Z", OPTION_ARG_REQUIRED},
    {OPTION_VALUE, "-m", OPTION_ARG_REQUIRED},
    {OPTION_VALUE, "-i", OPTION_ARG_REQUIRED},
    {OPTION_VALUE, "-b", OPTION_ARG_REQUIRED},
    {OPTION_VALUE, "-d", OPTION_ARG_REQUIRED},
    {OPTION_VALUE, "-t", OPTION_ARG_REQUIRED},
    {OPTION_VALUE, "-f", OPTION_ARG_REQUIRED},
    {OPTION_VALUE, "-r", OPTION_ARG_REQUIRED},
    {OPTION_VALUE, "-s", OPTION_ARG_REQUIRED},
    {OPTION_VALUE, "-o", OPTION_ARG_REQUIRED},
    {OPTION_VALUE, "-e", OPTION_ARG_NONE},
    {OPTION_VALUE, "-l", OPTION_ARG_REQUIRED},
    {OPTION_VALUE, "-k", OPTION_ARG_REQUIRED},
    {OPTION_VALUE, "-u", OPTION_ARG_REQUIRED},
    {OPTION_HELP, "--help", OPTION_ARG_NONE},
    {OPTION_HTTP, "--http", OPTION_ARG_NONE},
    {OPTION_HTTPS, "--https", OPTION_ARG_NONE},
    {OPTION_NONE, nullptr, 0},
};

namespace {

// match compares only rows with the same count of leading dashes, so a one-dash text such as "-ht"
// can never abbreviate "--http".
size_t leadingDashes(const char* text) {
  size_t n = 0;
  while (text[n] == '-') ++n;
  return n;
}

}  // namespace

// ---------------------------------------------------------------- tokenizer

OptionTokenizer::OptionTokenizer(int argc, char** argv, const OptionRow* table)
    : table_(table), end_(argc), argc_(argc), argv_(argv) {}

// Example: "--htt" is a prefix of both --http and --https, so candidates is 2 and the result is
// OPTION_ERR_AMBIGUOUS, while "--http" returns at once through the exact test. "-OV" matches only
// -OVERRIDE. A text of dashes alone, such as "-", fails the len > dashes test and is unknown. A
// candidate longer than a row, such as "-dx", is unknown rather than -d with a value.
int OptionTokenizer::match(const std::string& candidate) const {
  const size_t dashes = leadingDashes(candidate.c_str());
  int found = -1;
  int candidates = 0;
  for (int row = 0; table_[row].text != nullptr; ++row) {
    const char* text = table_[row].text;
    if (leadingDashes(text) != dashes) continue;
    if (candidate == text) return row;  // a complete match selects the row at once
    const size_t len = candidate.size();
    if (len > dashes && len < strlen(text) && strncmp(text, candidate.c_str(), len) == 0) {
      found = row;
      ++candidates;
    }
  }
  if (candidates == 1) return found;
  return candidates == 0 ? OPTION_ERR_UNKNOWN : OPTION_ERR_AMBIGUOUS;
}

// Example: argv = [prog, a, -D, b], end_ 4. The first next() moves [1,2), giving [prog, -D, b, a]
// with end_ 3. The second next() finds no option, so it moves [2,3), giving [prog, -D, a, b] with
// end_ 2. The words a and b keep their order.
void OptionTokenizer::moveToEnd(int from, int to) {
  if (from >= to) return;
  // Rotate the skipped block behind everything, so the moved arguments keep
  // their order: earlier moves first, this block last.
  std::rotate(argv_ + from, argv_ + to, argv_ + argc_);
  end_ -= to - from;
}

// The result fields are cleared first, so a caller must read them before calling again.
bool OptionTokenizer::next() {
  id_ = OPTION_NONE;
  text_ = nullptr;
  arg_ = nullptr;
  error_ = 0;

  int index = nextIndex_;
  while (index < end_ && argv_[index][0] != '-') ++index;
  if (index >= end_) {
    // Trailing words join the moved block, and end_ becomes final for firstMovedIndex.
    moveToEnd(nextIndex_, end_);
    nextIndex_ = end_;
    return false;
  }
  // Non-option arguments before this option go behind the live range.
  moveToEnd(nextIndex_, index);
  // After the rotation the option sits at nextIndex_, not at the index where the scan found it.
  index = nextIndex_;
  optionIndex_ = index;
  nextIndex_ = index + 1;

  const char* raw = argv_[index];
  // Only the first '=' splits the argument, so for "-u=a=b" the name "-u" is matched and the value
  // is "a=b".
  const char* equals = strchr(raw, '=');
  std::string name = equals != nullptr ? std::string(raw, static_cast<size_t>(equals - raw))
                                       : std::string(raw);
  const int row = match(name);
  // A negative row is the error code from match. id_ stays OPTION_NONE, and text_ points at the
  // user's whole argument.
  if (row < 0) {
    error_ = row;
    text_ = raw;
    return true;
  }
  const OptionRow& r = table_[row];
  if (r.argument == OPTION_ARG_NONE) {
    if (equals != nullptr) {
      error_ = OPTION_ERR_UNEXPECTED_ARG;
      text_ = raw;
      return true;
    }
  } else if (equals != nullptr) {
    arg_ = equals + 1;
  } else if (nextIndex_ >= end_) {
    error_ = OPTION_ERR_MISSING_ARG;
    text_ = raw;
    return true;
  } else if (argv_[nextIndex_][0] == '-') {
    error_ = OPTION_ERR_ARG_IS_OPTION;
    text_ = raw;
    return true;
  } else {
    // The value argument stays in place inside the live range, and the next scan starts after it.
    arg_ = argv_[nextIndex_];
    ++nextIndex_;
  }
  id_ = r.id;
  // On success text_ is the row's full text, not what the user typed, so "-OV" reads as
  // "-OVERRIDE" from here on.
  text_ = r.text;
  return true;
}

// ---------------------------------------------------------------- parseOptions

namespace {

void reportTokenizerError(FlasherDisplayInterface* display, const OptionTokenizer& tok) {
  // The user's own argument, which may hold an address with a password.
  const std::string arg = redactArgument(tok.optionText());
  // Both missing-value codes share one message. The only other code next() sets is
  // OPTION_ERR_UNKNOWN, which falls to the default case.
  switch (tok.lastError()) {
    case OPTION_ERR_AMBIGUOUS:
      displayPrintf(display, DISPLAY_ERROR, "Ambiguous option [%s]", arg.c_str());
      break;
    case OPTION_ERR_UNEXPECTED_ARG:
      displayPrintf(display, DISPLAY_ERROR, "Option [%s] does not take a value", arg.c_str());
      break;
    case OPTION_ERR_MISSING_ARG:
    case OPTION_ERR_ARG_IS_OPTION:
      displayPrintf(display, DISPLAY_ERROR, "Missing value for option [%s]", arg.c_str());
      break;
    default:
      displayPrintf(display, DISPLAY_ERROR, "Unknown option [%s]", arg.c_str());
      break;
  }
}

// Returns value itself when there is no prefix, and parseSerial detects a stripped prefix by
// comparing the two pointers. value[1] is read only after value[0] is '0'.
const char* afterHexPrefix(const char* value) {
  if (value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) return value + 2;
  return value;
}

// Reads a serial number: an optional "0x"/"0X" prefix, then 1 to 8 hexadecimal
// digits, not all zero. Returns 0 when the text is no such number.
u32 parseSerial(const char* value, bool router) {
  const std::string_view digits(afterHexPrefix(value));
  if (digits.data() != value) {
    debugLog(DEBUG_Flasher, router ? "Discarding '0x' router serial number prefix\n"
                                   : "Discarding '0x' serial number prefix\n");
  }
  // The limit counts leading zeros, so the nine digits "000000001" are rejected although the value
  // fits. Example: "0x40F5849A" leaves eight digits and yields 0x40F5849A. "0x" leaves nothing,
  // parseU32 reports it empty, and the result is 0, the same result "0" gives, which the caller
  // also rejects.
  if (digits.size() > 8) return 0;
  // NUMBER_ALLOW_HEX_PREFIX is not passed, so a second prefix, as in "0x0x12", fails on the 'x'.
  return parseU32(digits, NumberBase::Hex).value_or(0);
}

// True when `value` names an address by its scheme ("http://...").
bool hasScheme(std::string_view value) { return value.find("://") != std::string_view::npos; }

// True when `value` is host[:port]: a host name or IPv4 address (letters,
// digits, '.', '-', '_') or a bracketed IPv6 address, then optionally ':'
// and a port from 1 to 65535.
bool isHostAndPort(std::string_view value) {
  size_t hostEnd;
  if (!value.empty() && value.front() == '[') {
    hostEnd = value.find(']');
    if (hostEnd == std::string_view::npos || hostEnd == 1) return false;
    for (char c : value.substr(1, hostEnd - 1)) {
      if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    // hostEnd now points past ']', where only the end of the value or ':' may follow.
    ++hostEnd;
  } else {
    hostEnd = 0;
    while (hostEnd < value.size() &&
           (isalnum(static_cast<unsigned char>(value[hostEnd])) || value[hostEnd] == '.' ||
            value[hostEnd] == '-' || value[hostEnd] == '_'))
      ++hostEnd;
    // An empty value, or one that starts with another character such as '/', holds no host.
    if (hostEnd == 0) return false;
  }
  if (hostEnd == value.size()) return true;
  if (value[hostEnd] != ':') return false;
  // The port is parsed strictly: "host:" is empty and fails, and "host:0" and "host:70000" are out
  // of range. Example: in "gw.local:8443" the host run stops at index 8, finds ':', and 8443 is
  // accepted.
  return parseU32InRange(value.substr(hostEnd + 1), NumberBase::Decimal, 1, 65535).has_value();
}

}  // namespace

std::string redactArgument(const char* arg) {
  if (arg == nullptr) return {};
  const std::string text = arg;
  const size_t equals = text.find('=');
  if (text[0] == '-' && equals != std::string::npos) {
    return text.substr(0, equals + 1) + ServerCommClass::redactUrl(text.substr(equals + 1));
  }
  return ServerCommClass::redactUrl(text);
}

int parseOptions(FlasherDisplayInterface* display, int argc, char** argv, FlasherOptions* options) {
  *options = FlasherOptions{};
  // The base name is whatever follows the last '/' or '\\', so either separator works:
  // "C:\\tools\\flasher.exe" gives "flasher.exe" and "./flasher" gives "flasher".
  if (argc > 0 && argv[0] != nullptr) {
    const char* base = argv[0];
    for (const char* p = argv[0]; *p != '\0'; ++p) {
      if (*p == '/' || *p == '\\') base = p + 1;
    }
    options->programName = base;
  }
  {
    char home[2048] = {0};
    // homeDir stays empty when the lookup fails, and the log line shows it either way.
    if (tDirectory_GetHomeDirectory(home, sizeof home) == tErrNone) options->homeDir = home;
    debugLog(DEBUG_APP, "Home directory:[%s]\n", options->homeDir.c_str());
  }

  int failed = 0;
  std::string serverAddress;  // the last -u value
  int addressCount = 0;       // -u given
  int httpCount = 0;          // --http given
  int httpsCount = 0;         // --https given
  OptionTokenizer tok(argc, argv, kFlasherOptionTable);
  while (tok.next()) {
    // An error carries no option id, so it must not reach the switch. continue keeps parsing so
    // that every error is shown.
    if (tok.lastError() != 0) {
      reportTokenizerError(display, tok);
      failed = 1;
      continue;
    }
    const char* text = tok.optionText();
    const char* value = tok.optionArgument();
    switch (tok.optionId()) {
      case OPTION_HELP:
        // The rest is still parsed: an error there fails the command line.
        options->commands |= CMD_HELP;
        options->help = 1;
        break;
      case OPTION_HTTPS:
        ++httpsCount;
        break;
      case OPTION_HTTP:
        ++httpCount;
        break;
      case OPTION_COMMAND:
        // text is the row text, so an abbreviation dispatches by the letter of its full name. A
        // command row whose letter has no case here reports an unhandled command.
        switch (text[1]) {
          case 'B': options->commands |= CMD_LIST_BUILDS; break;
          case 'L': options->commands |= CMD_LIST_LOCAL; break;
          case 'D': options->commands |= CMD_DISCOVER; break;
          case 'G': options->commands |= CMD_GET; break;
          case 'I': options->commands |= CMD_INFO; break;
          case 'U': options->commands |= CMD_UPDATE; break;
          // -OVERRIDE sets a flag, not a command bit.
          case 'O': options->override = 1; break;
          case 'N': options->commands |= CMD_FINGERPRINT; break;
          case 'C': options->commands |= CMD_CHECK; break;
          default:
            displayPrintf(display, DISPLAY_ERROR, "Unhandled command: [%s]", text);
            failed = 1;
            break;
        }
        break;
      case OPTION_VALUE:
        switch (text[1]) {
          case 'd':
          case 'r': {
            const bool router = text[1] == 'r';
            // On failure the field is still written, with 0, and the message shows the value
            // without its prefix.
            const u32 serial = parseSerial(value, router);
            if (serial == 0) {
              displayPrintf(display, DISPLAY_ERROR,
                            router ? "Invalid router serial number obtained from argument [%s]"
                                   : "Invalid serial number obtained from argument [%s]",
                            afterHexPrefix(value));
              failed = 1;
            }
            (router ? options->routerSerial : options->serial) = serial;
            break;
          }
          case 'b': {
            std::optional<u32> build = parseU32(value, NumberBase::Decimal);
            if (!build) {
              displayPrintf(display, DISPLAY_ERROR,
                            "Invalid build number obtained from argument [%s]", value);
              failed = 1;
              break;
            }
            // The build is stored as the decimal text of the parsed number, so it holds decimal
            // digits only.
            options->build = std::to_string(*build);
            break;
          }
          case 'o': {
            // Any value in [2400, 230400] is accepted, not only the rates the usage lists, while
            // 1200 and 460800 fail.
            std::optional<u32> rate = parseU32InRange(value, NumberBase::Decimal, 2400, 230400);
            if (!rate) {
              displayPrintf(display, DISPLAY_ERROR,
                            "Invalid baud rate obtained from argument [%s]\n"
                            "Must be between 2400 and 230400",
                            value);
              failed = 1;
              break;
            }
            options->baudRate = *rate;
            break;
          }
          case 'X': {
            // -X asks for the extended help block even when its value is then rejected.
            options->extendedHelp = 1;
            // Auto base: "0x10" and "16" both give 16. setDebugMask takes effect at once, so debug
            // lines from options later in argv and the parameter listing at the end already use
            // the new mask. A second -X replaces the first.
            NumberParseResult r = parseU32Detailed(value, NumberBase::Auto);
            if (r.status == NumberParseStatus::Ok) {
              options->debugMask = r.value;
              setDebugMask(r.value);
            } else if (r.status == NumberParseStatus::Invalid) {
              displayPrintf(display, DISPLAY_ERROR,
                            "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                            text, value + r.errorPos);
              failed = 1;
            } else {
              displayPrintf(display, DISPLAY_ERROR, "Invalid value for \"%s\" parameter [%s]",
                            text, value);
              failed = 1;
            }
            break;
          }
          case 't':
            // transportGiven is set even when the value is then rejected.
            options->transportGiven = 1;
            // Only the leading letters are compared, case-sensitively, so "TCPIP", the name the
            // message lists, matches through "TCP".
            if (strncmp(value, "USB", 3) == 0) {
              options->transport = TRANSPORT_USB;
            } else if (strncmp(value, "TCP", 3) == 0) {
              options->transport = TRANSPORT_TCPIP;
            } else if (strncmp(value, "RECOVER", 7) == 0) {
              options->transport = TRANSPORT_RECOVER;
            } else {
              displayPrintf(display, DISPLAY_ERROR,
                            "Invalid transport type:[%s]\n"
                            "Must be one of the following: USB, TCPIP, RECOVER",
                            value);
              options->transport = TRANSPORT_INVALID;
              failed = 1;
            }
            break;
          case 'm':
            // Only a value starting with "1" or "true" keeps the default 1, and any other value,
            // such as "0" or "false", sets 0.
            options->useUeiBytes =
                (strncmp(value, "1", 1) == 0 || strncmp(value, "true", 4) == 0) ? 1 : 0;
            break;
          case 'u':
            // A value with a scheme is not checked further, and only a schemeless value must be
            // host[:port].
            if (!hasScheme(value) && !isHostAndPort(value)) {
              displayPrintf(display, DISPLAY_ERROR,
                            "Invalid update server address obtained from argument [%s]",
                            redactArgument(value).c_str());
              failed = 1;
              break;
            }
            // Each accepted -u replaces the previous one, and addressCount lets the server step
            // after the loop reject more than one.
            serverAddress = value;
            ++addressCount;
            break;
          case 's': options->serialPort = value; break;
          case 'f': options->firmwareFile = value; break;
          case 'i':
            // An empty directory would silently fall back to the home directory.
            if (value[0] == '\0') {
              displayPrintf(display, DISPLAY_ERROR,
                            "Invalid storage directory obtained from argument [%s]", value);
              failed = 1;
              break;
            }
            options->storageDir = value;
            break;
          // -Z only sets its command bit, and its required value is consumed and ignored.
          case 'Z': options->commands |= CMD_Z; break;
          default:  // -e, -n, -l, -k: accepted, no effect
            break;
        }
        break;
      default:
        break;
    }
  }

  // Words that are neither options nor values: a slip such as a forgotten
  // option letter must not run a command on defaults.
  for (int i = tok.firstMovedIndex(); i < argc; ++i) {
    // The words appear in their command-line order, because moveToEnd keeps that order.
    displayPrintf(display, DISPLAY_ERROR, "Unexpected argument [%s]",
                  redactArgument(argv[i]).c_str());
    failed = 1;
  }

  // The update server. A -u host[:port] takes its scheme from --http or
  // --https, so together they are one choice; anything more is two.
  const int schemeChoices = httpCount + httpsCount;
  const bool addressTakesScheme = addressCount == 1 && !hasScheme(serverAddress);
  const int serverChoices =
      addressCount + schemeChoices - (addressTakesScheme && schemeChoices == 1 ? 1 : 0);
  // On this error branch serverUrl keeps the default HTTPS address set by the reset at the top.
  if (serverChoices > 1) {
    displayPrintf(display, DISPLAY_ERROR,
                  "Multiple update server URLs specified. Choose one of: --https, --http, or -u "
                  "<host:port>.");
    failed = 1;
  } else if (addressCount == 0) {
    // Without -u, --http selects plain HTTP, and --https or no flag keeps HTTPS.
    options->serverUrl = httpCount != 0 ? kDefaultHttpUrl : kDefaultHttpsUrl;
  } else if (hasScheme(serverAddress)) {
    options->serverUrl = serverAddress;
  } else {
    options->serverUrl = std::string(httpCount != 0 ? "http://" : "https://") + serverAddress +
                         kUpdateServerPath;
  }

  debugLog(DEBUG_APP, "\nApplication parameters:[%s]\n", options->programName.c_str());
  // argv is listed as the tokenizer left it: options and their values first, then the moved words,
  // each of them redacted.
  for (int i = 0; i < argc; ++i) debugLog(DEBUG_APP, "\t[%s]\n", redactArgument(argv[i]).c_str());
  return failed;
}

// ---------------------------------------------------------------- usage

namespace {

// Holds one %s, filled with a fixed program name rather than programName.
const char kShortUsage[] =
    "\nApplication Usage:\n"
    "%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
    "    [-d serial_num]\n"
    "    [-t transport] [-r router_serial]\n"
    "    [-s serial_port] [-o baud_rate]\n"
    "\n"
    "  GridVault Update and Maintenance Application\n"
    "    -H -h or --help for full usage information.\n"
    "\n";

// Holds two %s, filled with the default HTTP and then the HTTPS address.
const char kParameters[] =
    "  Parameters to commands:\n"
    "     -i <tessaron_directory>  - The Tessaron directory used for storage of \n"
    "                                firmware files. [Default: ~/.tessaron ].\n"
    "     -b <build number>        - Build version of the firmware to transfer.\n"
    "                                [Default: latest version available].\n"
    "     -d <device>              - Device serial number of the device to access.\n"
    "     -t <transport type>      - communications method [USB,TCP,RECOVER].\n"
    "     -f <bird file>           - Firmware file to be transferred to device.\n"
    "     -r <router serial>       - indirect connection through router device\n"
    "     -s <serial port>         - name of serial port to use for recovery\n"
    "     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,\n"
    "                                19200, 38400, 57600, 115200, 230400)\n"
    "  Commands:\n"
    "     -B                       - list the Builds available for given device.\n"
    "\n"
    "     -L                       - list the local Builds available for given device.\n"
    "\n"
    "     -D                       - Discover devices that are currently connected.\n"
    "\n"
    "     -G                       - Get build file from the Tessaron server and\n"
    "                                store on local machine for download to device.\n"
    "                                Must specify a specific device [\"-d\" option].\n"
    "                                Default is to obtain the latest build for the\n"
    "                                given device, override with \"-b\" option.\n"
    "\n"
    "     -U                       - Update the firmware on device specified.\n"
    "                                Must specify a specific device [\"-d\" option].\n"
    "                                Default is to download the latest build for the\n"
    "                                given device, override with \"-b\" option or\n"
    "                                specify specific BIRD file using \"-f\" option.\n"
    "     -H or -h                 - Display extended usage information.\n"
    "\n"
    "     --http                   - Use HTTP for the update server (%s).\n"
    "     --https                  - Use HTTPS for the update server (%s).\n"
    "                                The default; \"--http\" is needed for plain HTTP.\n";

// Holds one %s, filled with the update-server host.
const char kExtended[] =
    "  Extended Parameters:\n"
    "     -e                       - echoing of bytes enabled during recovery.\n"
    "\n"
    "     -m                       - Attemps to use UEIBytes for faster loading\n"
    "     -l 'log message'         - message to place in device history log\n"
    "     -k <filename>            - log messages written into given filename\n"
    "                                Default:[APP.log]\n"
    "     -u <host:port>           - The hostname and port of the update server,\n"
    "                                used as https://host:port/cgi/u (http:// with\n"
    "                                --http); a value with a scheme is used as given.\n"
    "                                Default: %s:port\n"
    "  Extended Commands:\n"
    "     -I                       - View stored device information.\n"
    "                                Must either use DISCOVER command [\"-D\"] or\n"
    "                                specify a specific device [\"-d\" option].\n"
    "\n"
    "     -OVERRIDE                - Override the model checks for BIRD firmware files.\n"
    "                                This option should only be used when authorized by\n"
    "                                Tessaron development engineers.\n"
    "\n"
    "     -N                       - Get fingerprint from a device, requires -s\n"
    "\n"
    "     -X <BIT_MASK>            - Bitmask for Logging\n"
    "                                DEBUG_Flasher       0x00000001\n"
    "                                DEBUG_History       0x00000002\n"
    "                                DEBUG_Attributes    0x00000004\n"
    "                                DEBUG_BirdFile      0x00000008\n"
    "                                DEBUG_Network       0x00000010\n"
    "                                DEBUG_ServerComm    0x00000020\n"
    "\n"
    "                                DEBUG_Network       0x00000100\n"
    "                                DEBUG_Network_SR    0x00000200\n"
    "                                DEBUG_Network_FIRM  0x00000400\n"
    "\n"
    "                                DEBUG_NXPSerial     0x00001000\n"
    "                                DEBUG_NXPSerial_E   0x00002000\n"
    "                                DEBUG_NXPSerial_SR  0x00004000\n"
    "\n"
    "                                DEBUG_APP           0x00010000\n"
    "\n"
    "                                DEBUG_iMXSerial     0x10000000\n"
    "\n"
    "     -C                       - Check the given BIRDFILE\n"
    "\n";

// Appended without formatting, so any '%' in it would be printed as it stands.
const char kSamples[] =
    " Sample usage:\n"
    "\n"
    "-D                             Discover all devices connected by either USB or TCPIP.\n"
    "                               Records the device information into the settings for that "
    "device.\n"
    "\n"
    "-D -t USB                      Discover all the devices connected by USB. Records the\n"
    "                               device information into the settings for that device.\n"
    "\n"
    "-D -t USB -d 0F5849A           Discover settings of the specific device (serial number "
    "0x40F5849A)\n"
    "\n"
    "-G -d 40F5849A                 Get the latest firmware for the given device.\n"
    "                               Downloads the firmware file into the flasher specific "
    "device directory.\n"
    "\n"
    "-U -d 40F5849A                 Update the firmware on the specific device.\n"
    "                               Without other options, this command will try to locate\n"
    "                               the latest firmware version to be used for updating the "
    "device.\n"
    "\n"
    "-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.\n"
    "                               Downloads the firmware file into the flasher's specific\n"
    "                               device directory with the build number as the filename.\n"
    "\n"
    "-G -U -d 40F5849A              Get the latest firmware for the given device.\n"
    "                               Downloads the firmware file into the flasher specific\n"
    "                               device directory. After download, update the firmware\n"
    "                               using the latest release.\n"
    "\n"
    "-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial "
    "interface\n"
    "                               in communicating with the device to install the latest "
    "firmware.\n"
    "\n"
    " Sample usage for network discovery and updates:\n"
    "\n"
    "-D -r D272031D                 Discover all devices connected to the I2C GridVault network\n"
    "                               of the given routing device D272031D.\n"
    "\n"
    "-G -U -d 2181F0EE -r D272031D\n"
    "                               Get and Update to the latest firmware for device 2181F0EE\n"
    "                               indirectly through routing device D272031D.\n"
    "\n";

// snprintf cuts off output longer than 8191 characters. b is passed even when fmt has one
// conversion, and an unused extra argument is ignored.
std::string format(const char* fmt, const char* a, const char* b = nullptr) {
  char buffer[8192];
  snprintf(buffer, sizeof buffer, fmt, a, b);
  return buffer;
}

}  // namespace

std::string usageText(bool extendedHelp, bool help) {
  std::string text = format(kShortUsage, "Flasher");
  // Without help only the short usage is returned, so extendedHelp alone adds nothing.
  if (!help) return text;
  text += format(kParameters, kDefaultHttpUrl, kDefaultHttpsUrl);
  if (extendedHelp) text += format(kExtended, kUpdateServerHost);
  text += kSamples;
  return text;
}

void printUsage(bool extendedHelp, bool help) {
  const std::string text = usageText(extendedHelp, help);
  // fwrite with the byte count writes the text as it stands, without a second pass through a
  // format string.
  fwrite(text.data(), 1, text.size(), stderr);
}
