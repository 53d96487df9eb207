// The local firmware store: a root directory with one directory per device,
// named by the device's serial number in eight upper-case hexadecimal digits,
// holding the device's ".settings" file and its firmware files ("BUILD.bird").
// Used from the tool's main thread only.
#ifndef GRIDVAULT_TOOL_FLASHER_STORE_H
#define GRIDVAULT_TOOL_FLASHER_STORE_H

#include <memory>
#include <string>
#include <vector>

#include "gridvault/gv_defs.h"
#include "gridvault/tDirectory.h"
#include "gridvault/tErr.h"
#include "platform/tool_files.h"
#include "tool/attributes_file.h"
#include "tool/bird_file.h"

class FlasherDisplayInterface;

// Joins `first` and every further argument up to a null pointer, putting one
// "/" before each further argument. Nothing is normalised: "a/" and "b" give
// "a//b", and an empty part still adds its "/".
std::string joinPathList(const char* first, ...) __attribute__((sentinel));

// Makes sure `path` is a directory, creating it and its missing parents.
// Throws std::runtime_error when it names something else or cannot be made.
void ensureDirectory(const char* path);

// The name of a device's directory: "%08X" of `serial`.
std::string deviceDirectoryName(u32 serial);

// The store's name of a build's firmware file: the build in decimal + ".bird".
std::string buildFileName(u32 build);

// True for the only file names the store reads or writes for firmware: 1 to
// 10 decimal digits followed by ".bird". Names taken from settings files or
// server replies are checked with this before they touch the disk.
bool isBuildFileName(const std::string& name);

// The file in a device directory whose lock a run holds while it updates
// the device (a hidden name: listings pass over it).
constexpr const char* kUpdateLockName = ".update.lock";

// One device directory (or one item inside a device directory) with its
// loaded settings. A plain value: copies are independent.
struct StoreDeviceRecord {
  std::string path;          // the directory holding the item
  std::string name;          // the item's own name
  u8 isDirectory = 2;        // 1 directory, 0 other, 2 not filled yet
  AttributesFile attributes; // settings from path/name/.settings (directories only)

  // Loads the firmware file `fileName` of this device directory. Throws
  // std::runtime_error("Invalid bird " + full path) when the record is not a
  // filled directory or the name is not a build file name (isBuildFileName);
  // a file that is missing, is no bird file or does not load throws
  // BirdLoadError with the reason.
  BirdFile getBird(const char* fileName) const;

  // Writes `length` bytes of `data` to the file `fileName` of this device
  // directory, whole or not at all (gv::platform::WholeFileWriter: an
  // interrupted save leaves no partial file). tErrNotFound for null data or a
  // file that cannot be created; tErrParam for a record that is not a filled
  // directory or a name that is not a build file name; tErrWrite or
  // tErrPermission when writing fails; tErrNone on success. On failure
  // *cause (when not null) holds the reason ("No space left on device").
  tErr saveFile(const char* fileName, const u8* data, u32 length,
                std::string* cause = nullptr) const;

  // saveFile for a file that arrives in pieces: opens `writer` on the file
  // `fileName` of this device directory, after the same checks; the caller
  // writes the pieces and commits (the file gets its name only then).
  tErr beginSave(const char* fileName, gv::platform::WholeFileWriter* writer,
                 std::string* cause) const;

  // Whether this device directory takes a write now: a page of a trial file
  // is written (and dropped, leaving nothing behind) and the settings file is
  // saved again as it stands. tErrNone, or the failing step's code with
  // *cause (when not null) the reason ("Read-only file system").
  tErr checkWritable(std::string* cause);
};

class FlasherStore {
 public:
  // Keeps `root` and makes sure it is a directory; throws std::runtime_error
  // when it is something else or cannot be made. Removes from every device
  // directory the stale temporaries of saves that were interrupted (older
  // than kStaleTemporarySeconds).
  explicit FlasherStore(const char* root);

  static constexpr long kStaleTemporarySeconds = 3600;

  const std::string& root() const { return root_; }

  // The device directory root/"%08X", created with its settings file when
  // missing. Throws std::runtime_error when it cannot be made, or when its
  // settings file is missing and another process holds the directory's lock
  // past the settings' bounded wait.
  StoreDeviceRecord openDevice(u32 serial);
  // The device directory root/name; `name` must be one plain path component
  // (no "/", not "." or ".."), else std::runtime_error.
  StoreDeviceRecord openDevice(const char* name);

  // Looks for the directory of `serial` (exactly its eight upper-case
  // hexadecimal digits, directories only) without creating it. When found,
  // fills *record (when not null) with it and its settings and returns true;
  // otherwise returns false and leaves *record as it was.
  bool FindDevice(u32 serial, StoreDeviceRecord* record);

  // When the device's directory is found, appends one record per visible item
  // in it (names starting with '.' are passed over), in name order. Always
  // returns true.
  bool FindDevice(u32 serial, std::vector<StoreDeviceRecord>* items);

  // Removes the device directory `record` names (one of this store's) when it
  // holds nothing but its settings file: what a command that failed after
  // making it leaves, which later commands must not take for a device with a
  // download. Returns true when it was removed.
  bool removeIfUnused(const StoreDeviceRecord& record);

 private:
  // Directory-listing callbacks of tDirectory_List.
  static bool _find_item(const directoryEntry* entry, void* search);
  static bool _find_items(const directoryEntry* entry, void* items);

  std::string root_;
};

// Builds the store on `storageDir` for the operation `operation`; on failure
// prints "Failed to Create FlasherStore in: <operation> - Exception: <text>"
// as an error on `display` and returns null.
std::unique_ptr<FlasherStore> createStore(FlasherDisplayInterface* display,
                                          const std::string& storageDir, const char* operation);

#endif
