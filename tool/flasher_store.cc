/*
 * Implements the path helpers, the device records' loads and saves, and the store's directory
 * scans. A device directory is reached either through openDevice, which creates it and loads its
 * settings, or through FindDevice, which walks the root with tDirectory_List; the callbacks
 * _find_item and _find_items carry their state through the void pointer, as a Search or as a
 * record vector. Saves go through a WholeFileWriter that beginSave opens only after the name and
 * record checks pass. Setup failures throw std::runtime_error, and createStore turns that into a
 * printed error and a null store.
 */
#include "tool/flasher_store.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <stdexcept>

#include "gridvault/tFile.h"
#include "platform/tool_files.h"
#include "tool/debug_log.h"
#include "tool/display.h"

namespace {

// The leading dot makes _find_items pass over the settings file when it lists a device directory.
constexpr const char* kSettingsName = ".settings";

// The text after the last "/" of `path` (all of it when there is none).
std::string leafName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text before the last "/" of `path` (empty when there is none).
std::string parentPath(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// True only for a non-empty name with no "/" that is not "." or "..". Such a name keeps root/name
// exactly one level below the root.
bool isPlainComponent(const char* name) {
  return name != nullptr && *name != '\0' && std::strchr(name, '/') == nullptr &&
         std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// Loads the settings file of the directory `record` names into its table (a
// missing file is created). Returns the load's result.
tErr loadSettings(StoreDeviceRecord& record) {
  // The result is path/name/.settings. The nullptr ends joinPathList's variadic list.
  return record.attributes.load(
      joinPathList(record.path.c_str(), record.name.c_str(), kSettingsName, nullptr).c_str());
}

// The state FindDevice hands to _find_item: the directory name sought, whether it was met, and the
// record to fill (null means only report).
struct Search {
  bool found = false;
  std::string text;
  StoreDeviceRecord* record = nullptr;
};

}  // namespace

// Each call to va_arg takes the next part, and the loop stops at the first null pointer. A null
// first gives an empty start, so (nullptr, "b", nullptr) gives "/b". ("root", "0000ABCD",
// ".settings", nullptr) gives "root/0000ABCD/.settings".
std::string joinPathList(const char* first, ...) {
  std::string out = first != nullptr ? first : "";
  va_list args;
  va_start(args, first);
  for (const char* part = va_arg(args, const char*); part != nullptr;
       part = va_arg(args, const char*)) {
    out += '/';
    out += part;
  }
  va_end(args);
  return out;
}

// Checks run in order: an empty path throws with the tErrParam code, an existing directory
// returns, and an existing file throws rather than being replaced. Only after those is the tree
// made, and a failure's cause is appended to the message.
void ensureDirectory(const char* path) {
  if (path == nullptr || *path == '\0')
    throw std::runtime_error("FlasherStore: Could not create directory (empty path) error " +
                             std::to_string(static_cast<int>(tErrParam)));
  if (tDirectory_Exists(path)) {
    debugLog(DEBUG_Flasher, "FlasherStore: [%s] already exists.\n", path);
    return;
  }
  if (tFile_Exists(path))
    throw std::runtime_error(std::string("FlasherStore: ") + path + " exists and is a file");
  std::string cause;
  tErr rc = gv::platform::MakeDirectoryTree(path, &cause);
  if (rc != tErrNone)
    throw std::runtime_error(std::string("FlasherStore: Could not create directory ") + path +
                             " error " + std::to_string(static_cast<int>(rc)) + ": " + cause);
  debugLog(DEBUG_Flasher, "FlasherStore: Created directory [%s].\n", path);
}

std::string deviceDirectoryName(u32 serial) {
  // Nine bytes hold eight hex digits plus the terminator, and a u32 never needs more than eight.
  // Serial 0xABCD gives "0000ABCD".
  char text[9];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

// Build 1234 gives "1234.bird", which isBuildFileName accepts.
std::string buildFileName(u32 build) { return std::to_string(build) + ".bird"; }

bool isBuildFileName(const std::string& name) {
  static const std::string kExtension = ".bird";
  // At least one character must come before the extension, so ".bird" alone is refused.
  if (name.size() <= kExtension.size()) return false;
  const size_t digits = name.size() - kExtension.size();
  // digits counts the characters before ".bird". "1234.bird" gives 4 and passes, and "12a4.bird"
  // then fails in the loop at 'a'.
  if (digits > 10 || name.compare(digits, kExtension.size(), kExtension) != 0) return false;
  for (size_t i = 0; i < digits; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

BirdFile StoreDeviceRecord::getBird(const char* fileName) const {
  // The full path is built before the checks, so the error names it even for a refused name. A
  // null name becomes empty, which isBuildFileName refuses.
  const std::string given = fileName != nullptr ? fileName : "";
  const std::string p = joinPathList(path.c_str(), name.c_str(), given.c_str(), nullptr);
  if (isDirectory != 1 || path.empty() || name.empty() || !isBuildFileName(given))
    throw std::runtime_error("Invalid bird " + p);
  // The load applies the bird-file rule and says what the file lacks.
  return BirdFile(p.c_str());
}

tErr StoreDeviceRecord::beginSave(const char* fileName, gv::platform::WholeFileWriter* writer,
                                  std::string* cause) const {
  // Every check comes before the writer opens, so a refused save creates nothing on disk.
  if (fileName == nullptr || writer == nullptr || isDirectory != 1 || path.empty() ||
      name.empty() || !isBuildFileName(fileName)) {
    debugLog(DEBUG_Flasher, "FlasherStore: refusing to save '%s' in [%s/%s]\n",
             fileName != nullptr ? fileName : "(null)", path.c_str(), name.c_str());
    if (cause != nullptr) *cause = "not a firmware file name of a device directory";
    return tErrParam;
  }
  return writer->open(joinPathList(path.c_str(), name.c_str(), fileName, nullptr), cause);
}

tErr StoreDeviceRecord::saveFile(const char* fileName, const u8* data, u32 length,
                                 std::string* cause) const {
  // Null data is refused before any file is opened.
  if (data == nullptr) {
    if (cause != nullptr) *cause = "no data";
    return tErrNotFound;
  }
  gv::platform::WholeFileWriter writer;
  // Each step runs only when the previous one succeeded, and the first failure's code and cause
  // are returned. An uncommitted writer leaves the build file unnamed.
  tErr rc = beginSave(fileName, &writer, cause);
  if (rc == tErrNone) rc = writer.write(data, length, cause);
  if (rc == tErrNone) rc = writer.commit(cause);
  return rc;
}

tErr StoreDeviceRecord::checkWritable(std::string* cause) {
  // The same record check as beginSave applies. Only a filled directory record can be probed.
  if (isDirectory != 1 || path.empty() || name.empty()) {
    if (cause != nullptr) *cause = "not a device directory";
    return tErrParam;
  }
  {
    // The writer gives the trial file no name unless committed.
    gv::platform::WholeFileWriter trial;
    // The trial is opened on the settings path itself, so it probes the very file the second step
    // rewrites.
    tErr rc = trial.open(joinPathList(path.c_str(), name.c_str(), kSettingsName, nullptr), cause);
    if (rc == tErrNone) {
      // One 4096-byte page of newlines. Its content never becomes the settings file because the
      // trial is not committed.
      const std::string page(4096, '\n');
      rc = trial.write(page.data(), page.size(), cause);
    }
    // The inner scope ends the trial writer before the settings save, so the two never overlap.
    if (rc != tErrNone) return rc;
  }
  return attributes.save(nullptr, cause);
}

// After the root is ensured, each direct entry with an eight-character name that is a directory
// has its old temporaries removed. A failure to open the listing leaves ec set and skips the scan
// without throwing.
FlasherStore::FlasherStore(const char* root) : root_(root != nullptr ? root : "") {
  ensureDirectory(root_.c_str());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
    const std::string leaf = entry.path().filename().string();
    std::error_code kind;
    // Only the length is compared with deviceDirectoryName's eight digits; the characters are not
    // checked. An is_directory error counts as not a directory.
    if (leaf.size() != 8 || !entry.is_directory(kind)) continue;
    const int removed = gv::platform::RemoveStaleTemporaries(entry.path().string(),
                                                             kStaleTemporarySeconds);
    if (removed > 0)
      debugLog(DEBUG_Flasher, "FlasherStore: removed %d stale temporary file(s) in [%s]\n", removed,
               entry.path().c_str());
  }
}

StoreDeviceRecord FlasherStore::openDevice(u32 serial) {
  return openDevice(deviceDirectoryName(serial).c_str());
}

StoreDeviceRecord FlasherStore::openDevice(const char* name) {
  if (!isPlainComponent(name))
    throw std::runtime_error(std::string("FlasherStore: invalid device directory name ") +
                             (name != nullptr ? name : "(null)"));
  // The directory is created before the settings load, so the returned record always names an
  // existing directory.
  ensureDirectory(joinPathList(root_.c_str(), name, nullptr).c_str());
  StoreDeviceRecord record;
  record.path = root_;
  record.name = name;
  record.isDirectory = 1;
  // A directory whose settings cannot even be created (another process holds
  // its lock) is of no use to a command that records what it did.
  if (loadSettings(record) == tErrTimeout)
    throw std::runtime_error("FlasherStore: " + record.attributes.writeFailure());
  return record;
}

// Returning true keeps the listing going, and false stops it at the first match. The compare is
// exact, so "0000abcd" does not match "0000ABCD". The settings load's result is not checked.
bool FlasherStore::_find_item(const directoryEntry* entry, void* ref) {
  Search* search = static_cast<Search*>(ref);
  const std::string full = entry->path != nullptr ? entry->path : "";
  debugLog(DEBUG_Flasher, "%s([%s], %d, %d) searching for %s\n", "_find_item", full.c_str(),
           static_cast<int>(entry->isDirectory), static_cast<int>(entry->size),
           search->text.c_str());
  const std::string leaf = leafName(full);
  if (leaf == "." || leaf == "..") return true;
  if (entry->isDirectory != 1 || leaf != search->text) return true;
  search->found = true;
  if (search->record != nullptr) {
    StoreDeviceRecord& record = *search->record;
    record.path = parentPath(full);
    record.name = leaf;
    record.isDirectory = 1;
    // Replaces any settings left in the caller's record, so none of them mix with the loaded file.
    record.attributes = AttributesFile();
    loadSettings(record);
  }
  return false;
}

bool FlasherStore::FindDevice(u32 serial, StoreDeviceRecord* record) {
  Search search;
  search.text = deviceDirectoryName(serial);
  search.record = record;
  // The outcome comes only from search.found, which _find_item sets.
  tDirectory_List(root_.c_str(), _find_item, &search);
  debugLog(DEBUG_Flasher, "FlasherStore: FindDevice %s %s.\n", search.found ? "Found" : "Not Found",
           search.text.c_str());
  return search.found;
}

// Always returns true, so every entry of the listing is visited. Hidden names, among them
// .settings and .update.lock, are skipped, and so is an empty leaf from a path ending in "/".
bool FlasherStore::_find_items(const directoryEntry* entry, void* ref) {
  auto* items = static_cast<std::vector<StoreDeviceRecord>*>(ref);
  const std::string full = entry->path != nullptr ? entry->path : "";
  debugLog(DEBUG_Flasher, "%s([%s], %d, %d)\n", "_find_items", full.c_str(),
           static_cast<int>(entry->isDirectory), static_cast<int>(entry->size));
  const std::string leaf = leafName(full);
  if (leaf.empty() || leaf[0] == '.') return true;
  StoreDeviceRecord record;
  record.path = parentPath(full);
  record.name = leaf;
  record.isDirectory = entry->isDirectory == 1 ? 1 : 0;
  // Only a directory can hold a settings file; for a plain file the settings
  // path would lead through the file.
  if (record.isDirectory == 1) loadSettings(record);
  items->push_back(std::move(record));
  return true;
}

bool FlasherStore::FindDevice(u32 serial, std::vector<StoreDeviceRecord>* items) {
  StoreDeviceRecord record;
  // A directory that is not found and one that holds only hidden files both leave items unchanged.
  if (FindDevice(serial, &record) && items != nullptr)
    tDirectory_List(joinPathList(record.path.c_str(), record.name.c_str(), nullptr).c_str(),
                    _find_items, items);
  return true;
}

bool FlasherStore::removeIfUnused(const StoreDeviceRecord& record) {
  // Only records directly under this root with a plain name qualify, so a record from elsewhere is
  // never removed.
  if (record.isDirectory != 1 || record.path != root_ || !isPlainComponent(record.name.c_str()))
    return false;
  const std::filesystem::path dir = std::filesystem::path(root_) / record.name;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename() != kSettingsName) return false;
  }
  if (ec) return false;
  // This call's error is overwritten by the next one, so the result rests only on the directory
  // removal. That removal fails if anything else appeared in the meantime.
  std::filesystem::remove(dir / kSettingsName, ec);
  const bool removed = std::filesystem::remove(dir, ec);
  if (removed) debugLog(DEBUG_Flasher, "FlasherStore: removed the unused directory [%s]\n", dir.c_str());
  return removed;
}

std::unique_ptr<FlasherStore> createStore(FlasherDisplayInterface* display,
                                          const std::string& storageDir, const char* operation) {
  // Only std::runtime_error is caught, and any other exception passes to the caller. A null
  // operation prints as empty text.
  try {
    return std::make_unique<FlasherStore>(storageDir.c_str());
  } catch (const std::runtime_error& e) {
    displayPrintf(display, DISPLAY_ERROR, "Failed to Create FlasherStore in: %s - Exception: %s",
                  operation != nullptr ? operation : "", e.what());
    return nullptr;
  }
}
