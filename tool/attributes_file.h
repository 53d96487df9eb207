// A device's settings file: KEY=VALUE text lines read into a table, changed by
// the commands and written back whole. Used from the tool's main thread only.
#ifndef GRIDVAULT_TOOL_ATTRIBUTES_FILE_H
#define GRIDVAULT_TOOL_ATTRIBUTES_FILE_H

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"

// Keys the tool reads and writes.
inline constexpr const char* kAttrCreatedTime = "CREATED_TIME";
inline constexpr const char* kAttrUpdatedTime = "UPDATED_TIME";
inline constexpr const char* kAttrLatestDownload = "LATEST_DOWNLOAD";
inline constexpr const char* kAttrLastDownloadDate = "LAST_DOWNLOAD_DATE";
inline constexpr const char* kAttrLatestTransfer = "LATEST_TRANSFER";
inline constexpr const char* kAttrLastTransferDate = "LAST_TRANSFER_DATE";
// Set by an update just before it starts the device's loader, to where the
// device was ("TCPIP <dotted IPv4 address>" or "USB"); emptied once the
// device runs its firmware again.
inline constexpr const char* kAttrLoaderStarted = "LOADER_STARTED";

// The default file name of a table saved without ever being given one.
inline constexpr const char* kDefaultSettingsName = ".settings";

// The time text of the time keys: `when` in local time as ctime writes it,
// without the line feed (24 characters, "Tue Dec  8 09:12:46 2026").
std::string settingsTimeText(std::time_t when);
// settingsTimeText of the current time.
std::string settingsTimeText();
// Test hook: the clock settingsTimeText() reads (null: std::time).
void setSettingsClockForTest(std::time_t (*clock)());
// Test hook: called with the file's name when AttributesFile::load could not
// open it, before anything else happens (null: none). Lets a test create the
// file at that moment, as another run could.
void setSettingsOpenFailedHookForTest(void (*hook)(const char* fileName));
// How long a save waits for another run that holds the lock on the settings
// file's directory, in milliseconds; then the save fails and names the
// directory.
inline constexpr u32 kSettingsLockWaitMs = 5000;
// Test hook: replaces kSettingsLockWaitMs (0: back to the default).
void setSettingsLockWaitForTest(u32 waitMs);

// Replaces the file `path` with `size` bytes of `data`, whole or not at all
// (gv::platform::ReplaceFileWhole: an interruption leaves no partial file).
// Returns tErrNone; tErrNotFound when the file cannot be created; tErrWrite
// (or tErrPermission) when writing or naming it fails, and then `path` is
// left as it was. On failure *cause (when not null) holds the system's text of
// the reason.
tErr replaceFileWhole(const std::string& path, const void* data, size_t size,
                      std::string* cause = nullptr);

class AttributesFile {
 public:
  // An empty, clean table; loads `fileName` at once when it is not null.
  explicit AttributesFile(const char* fileName = nullptr);

  // Adds the entries of `fileName` to the table (a key read twice keeps its
  // last value), names the file for later saves and clears the dirty flag.
  // A file that does not exist (the open failed because the name or a
  // directory on its path is missing) is created with CREATED_TIME and
  // UPDATED_TIME (one time text for both) by a save; returns its result. A
  // file that exists but cannot be opened or read to its end is left alone:
  // tErrRead (the whole lines read before a read error stay in the table), and
  // saves to it are refused until a load of it succeeds. tErrNone otherwise.
  tErr load(const char* fileName);

  // Adds the entries of settings-file text (as load reads a file's bytes):
  // lines end after each LF or at the end of `text` and may be of any length;
  // a line of at most 2 characters (line end counted), a line starting with
  // '#' and a line without '=' are skipped; key and value are trimmed of
  // blanks (space, tab, CR, LF, VT, FF). Touches neither the name nor dirty.
  void loadText(std::string_view text);

  // The file text save writes: "KEY=VALUE\n" for every entry in key order.
  std::string text() const;

  // Writes the whole table to `fileName` (null: the current name, or
  // ".settings" when there is none), renewing UPDATED_TIME first when the
  // table changed. Other runs may have saved the file since this object read
  // it: holding a lock on the file's directory, the save reads the file again
  // and takes its value for every key this object has not set since its last
  // load or save (keys only the file has included), so no run loses another's
  // keys; the table then holds what was written. The text goes to a temporary
  // file beside the target that is written through to the disk and then
  // renamed over it, so the old file stays whole when anything fails. An
  // existing target that cannot be read is not written over (tErrPermission).
  // tErrNone on success (dirty cleared); on failure a warning goes to the
  // debug log (always shown), the dirty flag stays as it is, the error is
  // returned and *cause (when not null) holds the system's text of the reason.
  tErr save(const char* fileName = nullptr, std::string* cause = nullptr);

  // Stores `value` under `key`; marks the table dirty when the value changed.
  // Refuses (returns false, table unchanged) a null key or value, a key holding
  // '=' or a line break, and a value holding a line break (CR or LF), since
  // those could not be read back as written. True otherwise.
  bool set(const char* key, const char* value);
  bool set(const char* key, const std::string& value);

  // The value as atoi reads it (leading blanks, optional sign, decimal digits
  // up to the first other character; 0 when there are none), or `defaultValue`
  // when the value is empty or does not fit an int. A missing key is inserted
  // with an empty value (not marking the table dirty), so a later save writes
  // "KEY=".
  int getInt(const char* key, int defaultValue);

  // A copy of the value (also when empty); `defaultValue` (null: "") when the
  // key is missing. Inserts nothing.
  std::string getString(const char* key, const char* defaultValue) const;

  // Why the last save, or the first save of a load that found no file,
  // failed; empty after one that succeeded.
  const std::string& writeFailure() const { return writeFailure_; }
  // That failure's result (tErrTimeout: another process held the directory's
  // lock all the bounded wait); tErrNone when it succeeded.
  tErr writeResult() const { return writeResult_; }

  const std::string& fileName() const { return fileName_; }
  const std::map<std::string, std::string>& attributes() const { return attributes_; }
  bool dirty() const { return dirty_; }

 private:
  // Adds the entries of settings-file text to `table`, as loadText does.
  static void parseText(std::string_view text, std::map<std::string, std::string>* table);
  // Under the directory lock: merges the file on disk into the table and
  // writes text() over fileName_; clears dirty on success, warns on failure
  // and gives its reason in *cause (when not null).
  tErr write(std::string* cause = nullptr);

  std::string fileName_;
  std::map<std::string, std::string> attributes_;
  // Keys set to a new value since the last load or successful save: their
  // values win over the file's when a save merges.
  std::set<std::string> changed_;
  bool dirty_ = false;
  // Set when fileName_ exists but could not be read whole: saving over it
  // would destroy settings this object never saw.
  bool unreadable_ = false;
  // The system's reason fileName_ could not be read, for a refused save.
  std::string unreadableWhy_;
  std::string writeFailure_;
  tErr writeResult_ = tErrNone;
};

#endif
