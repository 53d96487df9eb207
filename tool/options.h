// The tool's command line: the option table, the tokenizer that walks the
// argument vector against it, the options record and the usage texts.
#ifndef GRIDVAULT_TOOL_OPTIONS_H
#define GRIDVAULT_TOOL_OPTIONS_H

#include <string>

#include "gridvault/gv_defs.h"
#include "tool/display.h"

// Default update-server addresses (same server, plain HTTP and HTTPS).
extern const char* const kUpdateServerHost;
extern const char* const kDefaultHttpUrl;
extern const char* const kDefaultHttpsUrl;
// The path of the update-server address that -u host[:port] stands for.
extern const char* const kUpdateServerPath;

// Command bits of FlasherOptions::commands.
constexpr u32 CMD_DISCOVER = 0x1;      // -D
constexpr u32 CMD_UPDATE = 0x2;        // -U
constexpr u32 CMD_LIST_BUILDS = 0x4;   // -B
constexpr u32 CMD_GET = 0x8;           // -G
constexpr u32 CMD_INFO = 0x10;         // -I (runs nothing)
constexpr u32 CMD_CHECK = 0x20;        // -C (runs nothing)
constexpr u32 CMD_FINGERPRINT = 0x40;  // -N
constexpr u32 CMD_Z = 0x80;            // -Z (runs nothing)
constexpr u32 CMD_LIST_LOCAL = 0x200;  // -L
constexpr u32 CMD_HELP = 0x80000000u;  // -h, -H, --help
// Every bit that counts as a command for the entry point (help excluded).
constexpr u32 CMD_ANY = CMD_DISCOVER | CMD_UPDATE | CMD_LIST_BUILDS | CMD_GET | CMD_INFO |
                        CMD_CHECK | CMD_FINGERPRINT | CMD_Z | CMD_LIST_LOCAL;

// Transport values of FlasherOptions::transport.
constexpr u32 TRANSPORT_INVALID = 0;
constexpr u32 TRANSPORT_USB = 1;
constexpr u32 TRANSPORT_TCPIP = 2;
constexpr u32 TRANSPORT_RECOVER = 255;

// Option ids of the table rows.
enum : int {
  OPTION_NONE = -1,
  OPTION_HELP = 0,
  OPTION_COMMAND = 1,
  OPTION_VALUE = 2,
  OPTION_HTTPS = 3,
  OPTION_HTTP = 4,
};
// Argument kinds of the table rows.
enum : int { OPTION_ARG_NONE = 0, OPTION_ARG_REQUIRED = 1 };

// Tokenizer errors (OptionTokenizer::lastError).
enum : int {
  OPTION_ERR_UNKNOWN = -1,        // no row matches
  OPTION_ERR_AMBIGUOUS = -2,      // an abbreviation of several rows
  OPTION_ERR_UNEXPECTED_ARG = -3, // "=value" given to an option without a value
  OPTION_ERR_MISSING_ARG = -5,    // no argument left for a required value
  OPTION_ERR_ARG_IS_OPTION = -6,  // the next argument starts with "-" (not consumed)
};

struct OptionRow {
  int id;
  const char* text;
  int argument;
};

// The tool's option table, ended by a row {-1, nullptr, 0}.
extern const OptionRow kFlasherOptionTable[];

// Walks argv against an option table, one option (or error) per next().
// Arguments that do not start with "-" are skipped and moved, in order, to the
// end of argv (argv is rearranged in place; argv[0] stays). Options match a row
// exactly or as a unique prefix (at least one character after the dashes), with
// the same number of leading dashes, case-sensitively. A value follows "=" in
// the same argument or is the next argument. Not thread-safe; argv and the
// table must outlive the tokenizer.
class OptionTokenizer {
 public:
  OptionTokenizer(int argc, char** argv, const OptionRow* table);

  // Returns false when no argument is left; else true with the fields below
  // describing one option or one error.
  bool next();

  int optionId() const { return id_; }             // row id; OPTION_NONE on an error
  const char* optionText() const { return text_; }  // row text; on an error the user's argument
  const char* optionArgument() const { return arg_; }  // value or null
  int lastError() const { return error_; }         // 0 or an OPTION_ERR_* code
  int optionIndex() const { return optionIndex_; }  // argv index that held the option
  // argv index of the first argument moved to the end as a plain word; the
  // moved words run from there to argc. Final once next() returned false.
  int firstMovedIndex() const { return end_; }

 private:
  // Returns the matching row index, or an OPTION_ERR_* code.
  int match(const std::string& candidate) const;
  // Moves argv[from, to) behind the live range and shrinks it.
  void moveToEnd(int from, int to);

  const OptionRow* table_;
  int optionIndex_ = 0;
  int id_ = OPTION_NONE;
  int nextIndex_ = 1;
  int end_;
  int argc_;
  char** argv_;
  const char* text_ = nullptr;
  const char* arg_ = nullptr;
  int error_ = 0;
};

// The options record.
struct FlasherOptions {
  u32 commands = 0;
  u32 serial = 0;        // -d
  u32 routerSerial = 0;  // -r
  u32 transport = TRANSPORT_USB;  // -t
  u8 transportGiven = 0;
  std::string serialPort;    // -s
  u32 baudRate = 115200;     // -o
  std::string firmwareFile;  // -f
  std::string build;         // -b, decimal digits only; empty means latest
  std::string serverUrl = kDefaultHttpsUrl;  // -u, --http, --https
  std::string storageDir;    // -i; empty means the home directory
  std::string programName;   // base name of argv[0]
  std::string homeDir;       // the home directory (empty when unknown)
  u8 override = 0;           // -OVERRIDE
  u8 useUeiBytes = 1;        // -m
  u32 debugMask = 0;         // -X (last value)
  u8 extendedHelp = 0;       // set by -X
  u8 help = 0;               // -h, -H, --help
};

// Fills `options` from the command line (argv is rearranged: non-option
// arguments move to its end). Returns 0 when the command line is acceptable,
// 1 when an error was reported; every error is a level-1 message on `display`,
// and parsing goes on so that all of them are shown. Errors are: an unknown
// or ambiguous option, a missing or unexpected value, a value the option
// cannot take, a word that is neither an option nor an option's value
// ("Unexpected argument [%s]"), and more than one update-server choice. A
// help option sets the help bit; the rest is still parsed, and an error still
// fails the command line.
//
// The update server: `-u` with a scheme ("scheme://...") is used as given;
// without one it is host[:port] and becomes https://host[:port]/cgi/u, or
// http://... when --http is given too (-u host with --http or --https is one
// choice). Without -u: the default HTTPS address, or the HTTP one with
// --http. Main thread only.
int parseOptions(FlasherDisplayInterface* display, int argc, char** argv, FlasherOptions* options);

// `arg` as the debug log may show it: user information ("user:password@")
// of an address removed, also from the value of "-option=value". Pure.
std::string redactArgument(const char* arg);

// Returns the usage text: the short usage, with `help` the parameters block,
// with `help` and `extendedHelp` also the extended block, with `help` the
// samples. Pure.
std::string usageText(bool extendedHelp, bool help);

// Writes usageText(extendedHelp, help) to standard error.
void printUsage(bool extendedHelp, bool help);

#endif
