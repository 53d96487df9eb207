// The application context on which every command of the tool runs.
#ifndef GRIDVAULT_TOOL_FLASHER_APP_H
#define GRIDVAULT_TOOL_FLASHER_APP_H

#include <string>

#include "gridvault/gv_defs.h"
#include "tool/display.h"

// Built by the entry point after the storage directory is settled; lives for
// the whole run and is used from the main thread (a command's worker threads
// may read serverUrl and storageDir, which do not change while it runs).
struct FlasherApp {
  std::string serverUrl;                      // update-server base address
  std::string storageDir;                     // the settled storage directory (exists)
  FlasherDisplayInterface* display = nullptr; // borrowed; outlives the context
  u8 chipFamily = 0;                          // written by the fingerprint and recovery commands
  u8 useUeiBytes = 0;                         // set from -m when the update command runs
};

#endif
