// The tool's run: parse the command line, settle the storage directory, build
// the application context and dispatch the commands in their fixed order.
#ifndef GRIDVAULT_TOOL_FLASHER_MAIN_H
#define GRIDVAULT_TOOL_FLASHER_MAIN_H

#include <functional>
#include <map>
#include <string>

#include "gridvault/gv_defs.h"
#include "tool/display.h"
#include "tool/flasher_app.h"

// A build list: build (or file stem) text to version text, ordered by key.
using FlasherBuildList = std::map<std::string, std::string>;

// The commands the dispatch calls. An empty entry means the command is not part
// of this build: asking for it prints an error and the run exits with 1.
// Every entry is called on the main thread with the run's context.
struct FlasherCommands {
  // -N: fills words and returns true, or returns false.
  std::function<bool(FlasherApp& app, u32 words[4], const std::string& port, u32 serial,
                     const std::string& firmwareFile, u32 baud, bool resetAfter)>
      getChipFingerprint;
  // -G: returns the build number downloaded and stored, 0 on failure.
  std::function<u32(FlasherApp& app, u32 serial, const std::string& build, bool override,
                    bool noCal)>
      downloadFirmware;
  // -D: searches (through `routerSerial` when nonzero, else directly on
  // `transport`) and prints the device table; returns false when the search
  // itself failed.
  std::function<bool(FlasherApp& app, u32 routerSerial, u32 transport)> discover;
  // -U with transport RECOVER: returns true on success.
  std::function<bool(FlasherApp& app, const std::string& port, u32 build, u32 baud, u32 serial,
                     const std::string& firmwareFile, bool override)>
      recoverDevice;
  // -U: returns true on success.
  std::function<bool(FlasherApp& app, u32 serial, u32 build, const std::string& firmwareFile,
                     u8 moduleAddress, u32 routerSerial, bool override)>
      updateFirmware;
  // -B: fills `list` with the server's builds; returns false when the server
  // could not be asked (the command has then printed why).
  std::function<bool(FlasherApp& app, FlasherBuildList& list, u32 serial)> getServerBuildList;
  // -L: fills `list` with the stored builds; returns false when the store
  // could not be read.
  std::function<bool(FlasherApp& app, FlasherBuildList& list, u32 serial)> getLocalBuildList;
  // Prints a build list (both -B and -L).
  std::function<void(FlasherDisplayInterface* display, const FlasherBuildList& list, u32 serial)>
      printBuildList;
};

// The commands of this build.
FlasherCommands defaultFlasherCommands();

// Returns the version line's text: "Version: <SDK version> <build date>".
std::string flasherVersionText();

// One run of the tool on `display` (borrowed) with `commands`. argv is
// rearranged by the option parser. Returns the exit status: 0, or 1 when the
// command line was in error or any command of the run failed. An exception
// escaping a command is reported on the display and gives 1. Main thread only.
int runFlasher(int argc, char** argv, FlasherDisplayInterface* display,
               const FlasherCommands& commands);

// The tool's entry: builds the console display and runs with the commands of
// this build. Returns the exit status; 1 also when standard output could not
// be written.
int flasherMain(int argc, char** argv);

#endif
