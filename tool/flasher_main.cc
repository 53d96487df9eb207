/*
 * Runs the flasher command line: it parses the options, settles the storage directory, builds the
 * FlasherApp and runs the requested commands in a fixed order. Commands are reached through a
 * FlasherCommands table, which defaultFlasherCommands fills with the tool's functions; an empty
 * entry makes its command report that it is unavailable. Fingerprint and get may run first.
 * Discover, update, list builds and list local each return, so at most one of them runs per
 * invocation. An escaping exception ends the run with status 1, and a stop signal held during a
 * device write is raised only once the run is over.
 */
#include "tool/flasher_main.h"

#include <cstdio>
#include <exception>

#include "gridvault/tDirectory.h"
#include "gridvault/tErr.h"
#include "gridvault/tVersion.h"
#include "platform/tool_files.h"
#include "tool/debug_log.h"
#include "tool/discover_commands.h"
#include "tool/download_commands.h"
#include "tool/number_parse.h"
#include "tool/options.h"
#include "tool/recovery_commands.h"
#include "tool/update_command.h"
#include "platform/tool_signals.h"

namespace {

constexpr const char* kProgramName = "Flasher";

// Joins with exactly one slash: ("/home/u", ".tessaron") and ("/home/u/", ".tessaron") both give
// "/home/u/.tessaron", and an empty `a` gives `b` unchanged.
std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

void printShortUsage() { printUsage(false, false); }

// Reports that `option`'s command is not part of this build.
void reportUnavailable(FlasherDisplayInterface* display, const char* option) {
  displayPrintf(display, DISPLAY_ERROR, "The %s command is not available in this build", option);
}

// Settles and creates the storage directory; returns false after reporting why
// it could not.
bool settleStorageDir(FlasherDisplayInterface* display, const FlasherOptions& options,
                      std::string* dir) {
  // A storage directory given in the options is used as the base as it stands; the home directory
  // is looked up and checked only when none is given.
  std::string base = options.storageDir;
  if (base.empty()) {
    char home[2048] = {0};
    const tErr err = tDirectory_GetHomeDirectory(home, sizeof home);
    if (err != tErrNone) {
      debugLog(DEBUG_APP, "Flasher: FailedtDirectory_GetHomeDirectory()==> %d\n",
               static_cast<int>(err));
      displayPrintf(display, DISPLAY_ERROR, "Could not find the home directory (%s)",
                    tError_GetErrorText(err));
      return false;
    }
    // The store lives under the home directory; a home that is not there is
    // not made here (a mistyped HOME would scatter stores).
    std::string missing;
    if (gv::platform::CheckPath(home, true, &missing) != tErrNone) {
      displayPrintf(display, DISPLAY_ERROR, "The home directory %s is missing (%s)", home,
                    missing.c_str());
      return false;
    }
    // With home /home/u, the base becomes /home/u/.tessaron and the directory made below becomes
    // /home/u/.tessaron/flasher.
    base = joinPath(home, ".tessaron");
  }
  *dir = joinPath(base, "flasher");
  std::string cause;
  // MakeDirectoryTree creates any missing levels; on failure `cause` carries its reason into the
  // error line.
  if (gv::platform::MakeDirectoryTree(*dir, &cause) != tErrNone) {
    displayPrintf(display, DISPLAY_ERROR, "Could not find flasher directory at %s: %s",
                  dir->c_str(), cause.c_str());
    return false;
  }
  return true;
}

// After a failed get of -G -U: says that nothing goes to the device and
// which stored build an update without -G would write.
void reportGetBeforeUpdateFailed(FlasherApp& app, const FlasherOptions& options) {
  FlasherDisplayInterface* display = app.display;
  const std::string what =
      options.build.empty() ? std::string("The newest build") : "Build " + options.build;
  displayPrintf(display, DISPLAY_ERROR,
                "%s could not be fetched (the reason is above): nothing was sent to the device",
                what.c_str());
  // No stored build is looked up for recovery. A 0 from storedUpdateBuild leaves out the second
  // line.
  const u32 stored = options.transport == TRANSPORT_RECOVER ? 0 : storedUpdateBuild(app, options.serial);
  if (stored != 0) {
    displayPrintf(display, DISPLAY_ERROR, "-U without -G writes the stored build %u", stored);
  }
}

// The command checks, in their fixed order. Returns the exit status.
int dispatch(FlasherApp& app, FlasherOptions& options, const FlasherCommands& commands) {
  FlasherDisplayInterface* display = app.display;
  int status = 0;  // becomes 1 once any command has failed, and stays so

  if (options.commands & CMD_FINGERPRINT) {
    // A missing serial port ends the whole run at once, so no later command runs.
    if (options.serialPort.empty()) {
      displayPrintf(display, DISPLAY_ERROR, "Must specify the serial port used for connecting");
      return 1;
    }
    if (!commands.getChipFingerprint) {
      reportUnavailable(display, "-N");
      status = 1;
    } else {
      u32 words[4] = {0, 0, 0, 0};
      // 0xBAFEEDCAu is the same value as FlasherEntity::kDefaultSerial. On success the four words
      // print as eight-digit upper-case hex.
      if (commands.getChipFingerprint(app, words, options.serialPort, 0xBAFEEDCAu,
                                      options.firmwareFile, options.baudRate, true)) {
        displayPrintf(display, DISPLAY_INFO, "[ %08X %08X %08X %08X ]", words[0], words[1],
                      words[2], words[3]);
      } else {
        displayPrintf(display, DISPLAY_ERROR, "Got no response from chip");
        status = 1;
      }
    }
  }

  if (options.commands & CMD_GET) {
    // -G without -d stops the run before any download, so a requested update does not start
    // either.
    if (options.serial == 0) {
      displayPrintf(display, DISPLAY_ERROR, "-G must specify a specific device via -d");
      displayPrintf(display, DISPLAY_ERROR, "--help for usage information");
      return 1;
    }
    if (!commands.downloadFirmware) {
      reportUnavailable(display, "-G");
      status = 1;
    } else {
      displayPrintf(display, DISPLAY_INFO, "Retrieving firmware for device with serial number %08X",
                    options.serial);
      if (options.build.empty()) {
        displayPrintf(display, DISPLAY_INFO, "No build specified");
        displayPrintf(display, DISPLAY_INFO, "Using Latest build");
      } else {
        displayPrintf(display, DISPLAY_INFO, "Retrieving firmware build %s", options.build.c_str());
      }
      const u32 got =
          commands.downloadFirmware(app, options.serial, options.build, options.override != 0, false);
      // A nonzero result is taken as the build number fetched; 0 counts as a failed get.
      if (got != 0) {
        // A following update installs exactly the build just downloaded.
        options.build = std::to_string(got);
      } else if (options.commands & CMD_UPDATE) {
        // The update was asked for the build that could not be had: the
        // device is left as it is (the get has said why it failed).
        reportGetBeforeUpdateFailed(app, options);
        return 1;
      } else {
        status = 1;
      }
    }
  }

  if (options.commands & CMD_DISCOVER) {
    // Only an explicitly given transport is passed on, with RECOVER mapped to 0. A search without
    // a router then defaults to USB, while a router search keeps 0 when none was given.
    u32 transport = options.transportGiven ? options.transport : 0;
    if (transport == TRANSPORT_RECOVER) transport = 0;
    if (!commands.discover) {
      reportUnavailable(display, "-D");
      return 1;
    }
    if (options.routerSerial != 0) {
      displayPrintf(display, DISPLAY_INFO,
                    "Searching for GridVault Network devices connected to %08X",
                    options.routerSerial);
    } else {
      displayPrintf(display, DISPLAY_INFO, "Searching for GridVault devices");
      if (transport == 0) transport = TRANSPORT_USB;
    }
    if (!commands.discover(app, options.routerSerial, transport)) status = 1;
    // Discover always ends the dispatch, so an update or list command given together with -D is
    // not run.
    return status;
  }

  if (options.commands & CMD_UPDATE) {
    // An empty build gives 0, and so does a text that parseU32 rejects, through value_or. After a
    // successful -G, the text is the downloaded build number.
    const u32 build =
        options.build.empty() ? 0 : parseU32(options.build, NumberBase::Decimal).value_or(0);
    app.useUeiBytes = options.useUeiBytes;
    bool ok;
    // Recovery goes over the serial port and does not need -d; every other transport needs the
    // device serial number.
    if (options.transport == TRANSPORT_RECOVER) {
      if (!commands.recoverDevice) {
        reportUnavailable(display, "-U -t RECOVER");
        return 1;
      }
      ok = commands.recoverDevice(app, options.serialPort, build, options.baudRate, options.serial,
                                  options.firmwareFile, options.override != 0);
    } else if (options.serial == 0) {
      displayPrintf(display, DISPLAY_ERROR, "Must specify the specific device to be updated");
      return 1;
    } else if (!commands.updateFirmware) {
      reportUnavailable(display, "-U");
      return 1;
    } else {
      ok = commands.updateFirmware(app, options.serial, build, options.firmwareFile, 0,
                                   options.routerSerial, options.override != 0);
    }
    // A failure in the fingerprint or get step still makes the exit status 1 even when the update
    // succeeds.
    return ok ? status : 1;
  }

  if (options.commands & CMD_LIST_BUILDS) {
    if (options.serial == 0) {
      displayPrintf(display, DISPLAY_ERROR,
                    "Error must supply a serial number for the List Builds command");
      printShortUsage();
      return 1;
    }
    if (!commands.getServerBuildList || !commands.printBuildList) {
      reportUnavailable(display, "-B");
      return 1;
    }
    FlasherBuildList list;
    const bool ok = commands.getServerBuildList(app, list, options.serial);
    // The list is printed even when fetching it failed; that failure then decides the exit status.
    commands.printBuildList(display, list, options.serial);
    return ok ? status : 1;
  }

  if (options.commands & CMD_LIST_LOCAL) {
    if (options.serial == 0) {
      displayPrintf(display, DISPLAY_ERROR,
                    "Error must supply a serial number for the List Local Builds command");
      printShortUsage();
      return 1;
    }
    if (!commands.getLocalBuildList || !commands.printBuildList) {
      reportUnavailable(display, "-L");
      return 1;
    }
    FlasherBuildList list;
    const bool ok = commands.getLocalBuildList(app, list, options.serial);
    commands.printBuildList(display, list, options.serial);
    return ok ? status : 1;
  }

  return status;
}

}  // namespace

std::string flasherVersionText() {
  // __DATE__ is the compile date of this file, so the text changes with each rebuild.
  return std::string("Version: ") + tVersion_GetString() + " " + __DATE__;
}

int runFlasher(int argc, char** argv, FlasherDisplayInterface* display,
               const FlasherCommands& commands) {
  try {
    setDebugLogFile(stderr);
    FlasherOptions options;
    const int parseFailed = parseOptions(display, argc, argv, &options);
    // The banner comes after parsing and is printed whether or not parsing succeeded, so parse
    // errors appear before it.
    displayPrintf(display, DISPLAY_INFO, "%s (%s)", kProgramName, flasherVersionText().c_str());
    if (parseFailed != 0) {
      // Also with a help option: a command line in error fails the run.
      printShortUsage();
      return 1;
    }
    // Help, or a command line naming no command, prints the usage and exits 0 without touching the
    // storage directory.
    if ((options.commands & CMD_HELP) || (options.commands & CMD_ANY) == 0) {
      printUsage(options.extendedHelp != 0, options.help != 0);
      return 0;
    }

    FlasherApp app;
    // The storage directory is settled before any command runs. Failure ends the run with 1 before
    // dispatch.
    if (!settleStorageDir(display, options, &app.storageDir)) return 1;
    app.serverUrl = options.serverUrl;
    app.display = display;
    return dispatch(app, options, commands);
  } catch (const std::exception& e) {
    displayPrintf(display, DISPLAY_ERROR, "Error: %s", e.what());
  } catch (...) {
    displayPrintf(display, DISPLAY_ERROR, "Error: unexpected failure");
  }
  return 1;
}

int flasherMain(int argc, char** argv) {
  // A closed standard output must not end the run in the middle of writing a
  // device: the write fails instead, and the run says so at its end.
  gv::platform::IgnoreBrokenPipe();
  CLI_Display display;
  const int status = finishStandardOutput(
      &display, runFlasher(argc, argv, &display, defaultFlasherCommands()));
  // A stop signal held while a device was written takes effect now that the
  // device is safe.
  const int held = gv::platform::TakeHeldStopSignal();
  if (held != 0) gv::platform::RaiseWithDefaultAction(held);
  return status;
}

FlasherCommands defaultFlasherCommands() {
  // runFlasher accepts any such table. An entry left empty makes dispatch report its command as
  // unavailable rather than call it.
  FlasherCommands commands;
  commands.getChipFingerprint = getChipFingerprint;
  commands.recoverDevice = recoverDevice;
  commands.downloadFirmware = Download_Firmware;
  commands.discover = discoverCommand;
  commands.updateFirmware = Update_Firmware;
  commands.getServerBuildList = getServerBuildList;
  commands.getLocalBuildList = Get_BuildListLocal;
  commands.printBuildList = printBuildList;
  return commands;
}
