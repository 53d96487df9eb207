#include "tool/attributes_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "gridvault/tFile.h"
#include "tool/debug_log.h"

namespace {

constexpr u32 kLineBufferSize = 2048;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string trim(const std::string& text, size_t begin, size_t end) {
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool hasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

// True only when nothing exists at `path` (a path leading through a file
// included): such a settings file is new. Anything else that failed to open
// exists and must be left alone.
bool isMissing(const char* path) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  return st.type() == std::filesystem::file_type::not_found;
}

// A name for the temporary file beside `target`, unique enough that two
// processes saving the same file do not share one.
std::string temporaryName(const std::string& target) {
  static std::mt19937_64 generator{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp%016llx",
                static_cast<unsigned long long>(generator()));
  // Hidden (leading '.') so a file left by a crash is never listed as firmware.
  const size_t slash = target.rfind('/');
  const size_t leaf = slash == std::string::npos ? 0 : slash + 1;
  return target.substr(0, leaf) + "." + target.substr(leaf) + suffix;
}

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

std::string settingsTimeText() { return settingsTimeText(std::time(nullptr)); }

AttributesFile::AttributesFile(const char* fileName) {
  if (fileName != nullptr) load(fileName);
}

tErr AttributesFile::load(const char* fileName) {
  if (fileName == nullptr) return tErrParam;
  tFile* file = tFile_Open(fileName, tFileModeRead);
  if (file == nullptr) {
    const int error = errno;
    debugLog(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
             fileName, error);
    fileName_ = fileName;
    dirty_ = false;
    if (!isMissing(fileName)) {
      debugLog(0, "Warning: settings file '%s' exists but cannot be read; it is left as it is\n",
               fileName);
      unreadable_ = true;
      return tErrRead;
    }
    unreadable_ = false;
    set(kAttrCreatedTime, settingsTimeText());
    tErr rc = save(fileName);
    dirty_ = false;
    return rc;
  }
  fileName_ = fileName;
  dirty_ = false;
  unreadable_ = false;

  // tFile_ReadLine hands a line longer than its buffer over in pieces
  // (tErrOverrun for each piece but the last); they are joined here so lines
  // of any length load.
  char buffer[kLineBufferSize];
  std::string line;
  tErr rc;
  for (;;) {
    u32 length = 0;
    rc = tFile_ReadLine(file, buffer, sizeof buffer, &length);
    if (rc != tErrNone && rc != tErrOverrun) break;
    line.append(buffer, length);
    if (rc == tErrOverrun) continue;
    parseLine(line);
    line.clear();
  }
  if (rc != tErrEOF)
    debugLog(DEBUG_Attributes, "Attibutes: Error (%d) reading '%s'\n", static_cast<int>(rc),
             fileName);
  return tFile_Close(&file);
}

void AttributesFile::parseLine(const std::string& line) {
  if (line.size() <= 2) return;
  if (line[0] == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return;  // no value: not an entry
  std::string key = trim(line, 0, eq);
  std::string value = trim(line, eq + 1, line.size());
  attributes_[key] = value;
}

tErr AttributesFile::save(const char* fileName) {
  if (fileName != nullptr) {
    if (fileName_ != fileName) unreadable_ = false;
    fileName_ = fileName;
  } else if (fileName_.empty()) {
    fileName_ = kDefaultSettingsName;
    debugLog(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
             fileName_.c_str());
  }
  const char* target = fileName_.c_str();
  if (unreadable_) {
    debugLog(0, "Warning: settings not saved: '%s' exists but could not be read\n", target);
    return tErrPermission;
  }
  if (dirty_) set(kAttrUpdatedTime, settingsTimeText());

  std::string text;
  for (const auto& [key, value] : attributes_) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
  }

  // Write everything to a temporary file (mode 1 writes through to the disk),
  // then rename it over the target: readers see the old file or the new one,
  // never a part.
  const std::string temporary = temporaryName(fileName_);
  tFile* file = tFile_Open(temporary.c_str(), tFileModeWrite);
  if (file == nullptr) {
    const int error = errno;
    debugLog(DEBUG_Attributes,
             "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n", target,
             error);
    debugLog(0, "Warning: settings not saved to '%s'\n", target);
    return tErrWrite;
  }
  u32 written = 0;
  tErr rc = text.empty() ? tErrNone
                         : tFile_Write(file, text.data(), static_cast<u32>(text.size()), &written);
  tErr closed = tFile_Close(&file);
  if (rc == tErrNone) rc = closed;
  if (rc == tErrNone && std::rename(temporary.c_str(), target) != 0) rc = tErrWrite;
  if (rc != tErrNone) {
    tFile_Delete(temporary.c_str());
    debugLog(0, "Warning: settings not saved to '%s' (%s)\n", target, tError_GetErrorText(rc));
    return rc;
  }
  dirty_ = false;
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
