// The commands that deal with firmware builds before any device is touched:
// get (-G) downloads one build of a device's firmware from the update server
// into the device's directory of the local store and records it in the
// device's settings; list builds (-B) asks the server which builds it offers;
// list local builds (-L) lists the bird files already stored with their
// version texts. Every command runs on the main thread with the run's context
// (server address, storage directory, display), reports its failures on the
// display and never lets an exception escape.
#ifndef GRIDVAULT_TOOL_DOWNLOAD_COMMANDS_H
#define GRIDVAULT_TOOL_DOWNLOAD_COMMANDS_H

#include <future>
#include <map>
#include <string>

#include "gridvault/gv_defs.h"
#include "tool/display.h"
#include "tool/flasher_app.h"
#include "tool/server_client.h"

// Build text (build number, or file stem) -> version text, ordered by key.
using BuildList = std::map<std::string, std::string>;

// One download handed to the worker thread, which owns and frees it.
struct DownloadTask {
  const FlasherApp* app = nullptr;  // the worker reads app->serverUrl
  std::promise<bool> result;        // set once by the worker: GetBuild's result
  u32 serial = 0;
  std::string fw;                  // firmware text of the build query
  std::string bld;                 // the build number in decimal
  // Owned by Download_Firmware. The request hands the decoded file to
  // reply->consume piece by piece and puts why it failed in *cause.
  ServerCommClass::BuildFileReply* reply = nullptr;
  std::string* cause = nullptr;
  bool no_cal = false;
};

// -G: downloads build `build` (decimal text; empty: the server's current build)
// of device `serial`, checks it by the bird-file rule (checkBirdImage) while it
// is written to an unnamed file of the device's directory, names it
// "<build>.bird" when whole and sound, says "Saved <build>.bird in
// <directory>" and records LATEST_DOWNLOAD and LAST_DOWNLOAD_DATE in its
// settings. Without `override` the build must be on the server's build list.
// Returns the build number stored, 0 on any failure (then nothing is stored
// and no setting is written); every failure message names its cause. The
// download runs on a worker thread while this thread animates the display's
// activity indicator every 100 ms; it returns only after the worker has ended.
u32 Download_Firmware(FlasherApp& app, u32 serial, const std::string& build, bool override,
                      bool no_cal);

// -B: fills `list` (emptied first) with the server's builds for `serial`.
// Returns false, after an error message, when the server did not answer or
// gave no list.
bool getServerBuildList(FlasherApp& app, BuildList& list, u32 serial);

// -L: fills `list` (emptied first) with the files in the device's store
// directory: key the name up to ".bird" (the whole name without it), value
// the bird file's version text (empty when it has none or is no bird file;
// the first file of a key wins). Returns false only when the store cannot be
// made; a device without a directory gives an empty list and true.
bool Get_BuildListLocal(FlasherApp& app, BuildList& list, u32 serial);

// Whether `build` is a key of the server's build list for `serial` at
// `serverUrl` (keys that are not decimal numbers never match). When the list
// could not be had, returns false with *cause (when not null) saying why;
// a list without the build leaves *cause empty.
bool isBuildListed(u32 serial, u32 build, const char* serverUrl, std::string* cause = nullptr);

// The worker thread's body: GetBuildFile for the task, then sets the task's
// promise to its result and frees the task. Returns 0. Never throws.
int downloadWorker(DownloadTask* task);

// Prints `list` (both -B and -L) as information lines: "No builds found for
// device [SERIAL]" when empty, else a heading and one line per build, highest
// version first, each column padded or cut to 15 characters.
void printBuildList(FlasherDisplayInterface* display, const BuildList& list, u32 serial);

#endif
