#include "tool/attributes_file.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "gridvault/tFile.h"
#include "platform/tool_dir_lock.h"
#include "platform/tool_files.h"
#include "tool/debug_log.h"

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool hasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

// What reading a whole settings file gave.
enum class ReadOutcome {
  kRead,        // the whole file is in the text
  kMissing,     // nothing exists at the path (a path leading through a file included)
  kCannotOpen,  // something exists there but could not be opened
  kReadError,   // opened, but reading failed; the text holds what was read
};

// Reads the whole file `path` into *text. Whether it is missing is decided on
// the failed open's own errno, never on a second look at the path, which
// another run may have created in between. *openErrno gets that errno (0 when
// the open succeeded); *readRc the read's last tErr and *readErrno the errno
// of a failed read (0 otherwise).
ReadOutcome readSettingsFile(const char* path, std::string* text, int* openErrno, tErr* readRc,
                             int* readErrno = nullptr) {
  text->clear();
  *openErrno = 0;
  *readRc = tErrNone;
  if (readErrno != nullptr) *readErrno = 0;
  errno = 0;
  tFile* file = tFile_Open(path, tFileModeRead);
  if (file == nullptr) {
    *openErrno = errno;
    return *openErrno == ENOENT || *openErrno == ENOTDIR ? ReadOutcome::kMissing
                                                          : ReadOutcome::kCannotOpen;
  }
  char buffer[4096];
  tErr rc;
  for (;;) {
    u32 got = 0;
    errno = 0;
    rc = tFile_Read(file, buffer, sizeof buffer, &got);
    if (rc != tErrNone) {
      if (rc != tErrEOF && readErrno != nullptr) *readErrno = errno;
      break;
    }
    text->append(buffer, got);
  }
  tFile_Close(&file);
  *readRc = rc;
  return rc == tErrEOF ? ReadOutcome::kRead : ReadOutcome::kReadError;
}

// The directory that holds `path` ("." for a bare name).
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The system's text of why a settings file that exists could not be read
// (the errnos and tErr of readSettingsFile). An open that failed without an
// errno refused a path that is no regular file.
std::string unreadableText(ReadOutcome outcome, int openErrno, int readErrno, tErr readRc) {
  if (outcome == ReadOutcome::kCannotOpen)
    return openErrno != 0 ? std::strerror(openErrno) : "not a regular file";
  return readErrno != 0 ? std::strerror(readErrno) : tError_GetErrorText(readRc);
}

std::time_t (*settingsClock)() = nullptr;
void (*settingsOpenFailedHook)(const char*) = nullptr;
u32 settingsLockWaitMs = 0;  // 0: kSettingsLockWaitMs

}  // namespace

std::string settingsTimeText(std::time_t when) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  if (localtime_r(&when, &tm) == nullptr) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", kDays[tm.tm_wday % 7],
                kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_year + 1900);
  return text;
}

std::string settingsTimeText() {
  return settingsTimeText(settingsClock != nullptr ? settingsClock() : std::time(nullptr));
}

void setSettingsClockForTest(std::time_t (*clock)()) { settingsClock = clock; }

void setSettingsOpenFailedHookForTest(void (*hook)(const char*)) { settingsOpenFailedHook = hook; }

void setSettingsLockWaitForTest(u32 waitMs) { settingsLockWaitMs = waitMs; }

tErr replaceFileWhole(const std::string& path, const void* data, size_t size,
                      std::string* cause) {
  return gv::platform::ReplaceFileWhole(path, data, size, cause);
}

AttributesFile::AttributesFile(const char* fileName) {
  if (fileName != nullptr) load(fileName);
}

tErr AttributesFile::load(const char* fileName) {
  if (fileName == nullptr) return tErrParam;
  fileName_ = fileName;
  dirty_ = false;
  unreadable_ = false;
  changed_.clear();
  std::string text;
  int openErrno = 0;
  tErr readRc = tErrNone;
  int readErrno = 0;
  const ReadOutcome outcome = readSettingsFile(fileName, &text, &openErrno, &readRc, &readErrno);
  unreadableWhy_ = unreadableText(outcome, openErrno, readErrno, readRc);
  if (outcome == ReadOutcome::kMissing || outcome == ReadOutcome::kCannotOpen) {
    debugLog(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
             fileName, openErrno);
    if (settingsOpenFailedHook != nullptr) settingsOpenFailedHook(fileName);
    if (outcome == ReadOutcome::kCannotOpen) {
      debugLog(0, "Warning: settings file '%s' exists but cannot be read; it is left as it is\n",
               fileName);
      unreadable_ = true;
      return tErrRead;
    }
    // A new file: both times are the same moment. They are defaults, not
    // changes: when another run has created the file meanwhile, the save
    // keeps its times and its keys.
    const std::string now = settingsTimeText();
    attributes_[kAttrCreatedTime] = now;
    attributes_[kAttrUpdatedTime] = now;
    const tErr rc = write();
    dirty_ = false;
    return rc;
  }
  if (outcome == ReadOutcome::kReadError) {
    // Keep the whole lines read so far; never save over the rest.
    debugLog(0, "Warning: error (%d) reading settings file '%s'; it is left as it is\n",
             static_cast<int>(readRc), fileName);
    const size_t lastEnd = text.rfind('\n');
    text.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
    unreadable_ = true;
  }
  loadText(text);
  return unreadable_ ? tErrRead : tErrNone;
}

void AttributesFile::loadText(std::string_view text) { parseText(text, &attributes_); }

void AttributesFile::parseText(std::string_view text, std::map<std::string, std::string>* table) {
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    const size_t length = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view line = text.substr(0, length);
    text.remove_prefix(length);
    if (line.size() <= 2 || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;  // no value: not an entry
    (*table)[std::string(trim(line.substr(0, eq)))] = trim(line.substr(eq + 1));
  }
}

std::string AttributesFile::text() const {
  std::string text;
  for (const auto& [key, value] : attributes_) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
  }
  return text;
}

tErr AttributesFile::save(const char* fileName, std::string* cause) {
  if (fileName != nullptr) {
    if (fileName_ != fileName) unreadable_ = false;
    fileName_ = fileName;
  } else if (fileName_.empty()) {
    fileName_ = kDefaultSettingsName;
    debugLog(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
             fileName_.c_str());
  }
  if (unreadable_) {
    debugLog(0, "Warning: settings not saved: '%s' exists but could not be read\n",
             fileName_.c_str());
    if (cause != nullptr)
      *cause = "'" + fileName_ + "' exists but could not be read (" + unreadableWhy_ + ")";
    return tErrPermission;
  }
  if (dirty_) set(kAttrUpdatedTime, settingsTimeText());
  return write(cause);
}

tErr AttributesFile::write(std::string* cause) {
  const char* target = fileName_.c_str();
  // Runs saving into this directory take turns from the re-read to the
  // rename, each waiting a bounded time for the other. Without the directory
  // the write below fails and says so.
  writeFailure_.clear();
  writeResult_ = tErrNone;
  gv::platform::DirectoryLock lock;
  const std::string directory = directoryOf(fileName_);
  const u32 waitMs = settingsLockWaitMs != 0 ? settingsLockWaitMs : kSettingsLockWaitMs;
  if (lock.Lock(directory.c_str(), waitMs) == tErrTimeout) {
    char text[64];
    std::snprintf(text, sizeof text, " is locked by another process (waited %.1f s)",
                  static_cast<double>(waitMs) / 1000.0);
    writeFailure_ = "the directory " + directory + text;
    debugLog(0, "Warning: settings not saved to '%s': %s\n", target, writeFailure_.c_str());
    if (cause != nullptr) *cause = writeFailure_;
    writeResult_ = tErrTimeout;
    return tErrTimeout;
  }
  std::string onDisk;
  int openErrno = 0;
  tErr readRc = tErrNone;
  int readErrno = 0;
  const ReadOutcome outcome = readSettingsFile(target, &onDisk, &openErrno, &readRc, &readErrno);
  switch (outcome) {
    case ReadOutcome::kRead: {
      std::map<std::string, std::string> disk;
      parseText(onDisk, &disk);
      for (auto& [key, value] : disk) {
        if (changed_.count(key) == 0) attributes_[key] = std::move(value);
      }
      break;
    }
    case ReadOutcome::kMissing:
      break;
    case ReadOutcome::kCannotOpen:
    case ReadOutcome::kReadError:
      debugLog(0, "Warning: settings not saved: '%s' exists but could not be read\n", target);
      writeFailure_ = "'" + fileName_ + "' exists but could not be read (" +
                      unreadableText(outcome, openErrno, readErrno, readRc) + ")";
      if (cause != nullptr) *cause = writeFailure_;
      writeResult_ = tErrPermission;
      return tErrPermission;
  }
  const std::string content = text();
  std::string why;
  const tErr rc = replaceFileWhole(fileName_, content.data(), content.size(), &why);
  if (rc == tErrNotFound) {
    const int error = errno;
    debugLog(DEBUG_Attributes,
             "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n", target,
             error);
  }
  if (rc != tErrNone) {
    debugLog(0, "Warning: settings not saved to '%s' (%s)\n", target, tError_GetErrorText(rc));
    writeFailure_ = why.empty() ? std::string(tError_GetErrorText(rc)) : why;
    if (cause != nullptr) *cause = writeFailure_;
    writeResult_ = rc;
    return rc;
  }
  dirty_ = false;
  changed_.clear();
  return tErrNone;
}

bool AttributesFile::set(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return false;
  if (std::strchr(key, '=') != nullptr || hasLineBreak(key) || hasLineBreak(value)) {
    debugLog(DEBUG_Attributes, "Attibutes: refusing to set '%s': key or value holds a line break or '='\n",
             hasLineBreak(key) ? "(key with a line break)" : key);
    return false;
  }
  std::string& stored = attributes_[key];
  if (stored != value) {
    dirty_ = true;
    stored = value;
    changed_.insert(key);
  }
  return true;
}

bool AttributesFile::set(const char* key, const std::string& value) {
  // A std::string may hold a NUL, which the file could not carry either.
  if (value.find('\0') != std::string::npos) return false;
  return set(key, value.c_str());
}

int AttributesFile::getInt(const char* key, int defaultValue) {
  if (key == nullptr) return defaultValue;
  const std::string& value = attributes_[key];
  if (value.empty()) return defaultValue;
  size_t i = 0;
  while (i < value.size() && isBlank(value[i])) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  long long n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    n = n * 10 + (value[i] - '0');
    if (n > static_cast<long long>(INT_MAX) + 1) return defaultValue;
  }
  if (negative) n = -n;
  if (n < INT_MIN || n > INT_MAX) return defaultValue;
  return static_cast<int>(n);
}

std::string AttributesFile::getString(const char* key, const char* defaultValue) const {
  if (key != nullptr) {
    auto it = attributes_.find(key);
    if (it != attributes_.end()) return it->second;
  }
  return defaultValue != nullptr ? defaultValue : "";
}
