#include "tool/download_commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tool/attributes_file.h"
#include "tool/bird_file.h"
#include "tool/debug_log.h"
#include "tool/flasher_store.h"
#include "tool/number_parse.h"
#include "tool/printable_text.h"
#include "tool/server_client.h"

namespace {

constexpr const char* kDownloadingLabel = "Downloading";
constexpr auto kActivityStep = std::chrono::milliseconds(100);

// Joins a thread when the scope ends, whatever way it ends.
class JoinGuard {
 public:
  explicit JoinGuard(std::thread& thread) : thread_(thread) {}
  ~JoinGuard() {
    if (thread_.joinable()) thread_.join();
  }
  JoinGuard(const JoinGuard&) = delete;
  JoinGuard& operator=(const JoinGuard&) = delete;

 private:
  std::thread& thread_;
};

// Checks and writes the decoded file on a thread of its own, so that the
// inflate check and the disk writes overlap the transfer and the decoding
// instead of following them. Pieces are gathered into blocks; a bounded
// number of blocks waits at a time. push() runs on the download worker,
// finish() on the thread that made the object, after the worker has ended.
class CheckAndWrite {
 public:
  CheckAndWrite(BirdImageChecker& checker, gv::platform::WholeFileWriter& writer)
      : checker_(checker), writer_(writer), thread_([this] { run(); }) {}
  ~CheckAndWrite() { finish(); }
  CheckAndWrite(const CheckAndWrite&) = delete;
  CheckAndWrite& operator=(const CheckAndWrite&) = delete;

  // Takes the next piece of the file; false once the file was refused or a
  // write failed (the transfer should stop).
  bool push(const u8* data, size_t size) {
    while (size > 0) {
      if (block_.capacity() == 0) block_.reserve(kBlockSize);
      const size_t n = std::min(size, kBlockSize - block_.size());
      block_.insert(block_.end(), data, data + n);
      data += n;
      size -= n;
      if (block_.size() == kBlockSize && !send()) return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return !stopped_;
  }

  // Hands over the last piece, waits for everything to be checked and
  // written, and ends the thread. Returns the write's result (*cause says why
  // it failed). Idempotent.
  tErr finish(std::string* cause = nullptr) {
    if (thread_.joinable()) {
      if (!block_.empty()) send();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
      }
      wake_.notify_all();
      thread_.join();
    }
    if (cause != nullptr) *cause = writeCause_;
    return writeRc_;
  }

 private:
  static constexpr size_t kBlockSize = 256 * 1024;
  static constexpr size_t kBlocksWaiting = 4;

  bool send() {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return stopped_ || queue_.size() < kBlocksWaiting; });
    if (stopped_) return false;
    queue_.push_back(std::move(block_));
    block_ = std::vector<u8>();
    wake_.notify_one();
    return true;
  }

  void run() {
    for (;;) {
      std::vector<u8> block;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return ended_ || !queue_.empty(); });
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      bool ok = checker_.feed(block.data(), block.size());
      if (ok) {
        writeRc_ = writer_.write(block.data(), block.size(), &writeCause_);
        ok = writeRc_ == tErrNone;
      }
      if (!ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        queue_.clear();
        room_.notify_all();
        return;
      }
    }
  }

  BirdImageChecker& checker_;
  gv::platform::WholeFileWriter& writer_;
  std::vector<u8> block_;  // the block being gathered (push side only)
  std::mutex mutex_;
  std::condition_variable wake_;  // a block is waiting, or the end
  std::condition_variable room_;  // a block was taken, or the thread stopped
  std::deque<std::vector<u8>> queue_;
  bool ended_ = false;
  bool stopped_ = false;
  // Written by the thread, read after it was joined.
  tErr writeRc_ = tErrNone;
  std::string writeCause_;
  std::thread thread_;  // last: starts once everything above is made
};

// Runs the download on a worker thread while the display's activity indicator
// advances every 100 ms. Returns whether the request succeeded; the file went
// to reply->consume (on the worker thread); *cause says why a request failed.
bool downloadFile(FlasherApp& app, u32 serial, u32 build, const std::string& firmware, bool no_cal,
                  ServerCommClass::BuildFileReply* reply, std::string* cause,
                  const std::atomic<u64>* received) {
  FlasherDisplayInterface* display = app.display;
  auto task = std::make_unique<DownloadTask>();
  task->app = &app;
  task->serial = serial;
  task->fw = firmware;
  task->bld = std::to_string(build);
  task->reply = reply;
  task->cause = cause;
  task->no_cal = no_cal;
  std::future<bool> done = task->result.get_future();
  std::thread worker(downloadWorker, task.get());
  task.release();  // the worker owns the task now
  JoinGuard join(worker);

  // The activity line shows how much of the file has arrived, so a slow
  // transfer is seen to move (or not).
  auto label = [received]() {
    const u64 bytes = received != nullptr ? received->load() : 0;
    if (bytes == 0) return std::string(kDownloadingLabel);
    char text[64];
    if (bytes < 10 * 1024)
      std::snprintf(text, sizeof text, "%s %llu bytes", kDownloadingLabel,
                    static_cast<unsigned long long>(bytes));
    else
      std::snprintf(text, sizeof text, "%s %llu KiB", kDownloadingLabel,
                    static_cast<unsigned long long>(bytes / 1024));
    return std::string(text);
  };
  if (display != nullptr) display->showActivity(true, label().c_str());
  while (done.wait_for(kActivityStep) == std::future_status::timeout) {
    if (display != nullptr) display->showActivity(true, label().c_str());
  }
  if (display != nullptr) display->showActivity(false, kDownloadingLabel);

  bool ok = false;
  try {
    ok = done.get();
  } catch (const std::exception&) {
    ok = false;  // a promise the worker never set
  }
  worker.join();
  return ok;
}

u32 getFirmware(FlasherApp& app, u32 serial, const std::string& buildText, bool override,
                bool no_cal) {
  FlasherDisplayInterface* display = app.display;
  const char* url = app.serverUrl.c_str();

  u32 build = 0;
  if (!buildText.empty()) {
    std::optional<u32> value = parseU32(buildText, NumberBase::Decimal);
    if (!value) {
      displayPrintf(display, DISPLAY_ERROR, "Build number '%s' must be an number",
                    printableText(buildText, '?').c_str());
      return 0;
    }
    build = *value;
  }
  if (serial == 0) {
    displayPrintf(display, DISPLAY_ERROR, "Serial Number must be non-zero");
    return 0;
  }
  std::string cause;
  if (!ServerCommClass::ping(url, &cause)) {
    displayPrintf(display, DISPLAY_ERROR, "Server request failed for %s: %s",
                  ServerCommClass::redactUrl(app.serverUrl).c_str(), cause.c_str());
    return 0;
  }

  std::unique_ptr<FlasherStore> store = createStore(display, app.storageDir, "Download_Firmware");
  if (!store) return 0;
  StoreDeviceRecord device;
  // A directory this get made goes again when the get fails before anything
  // was stored in it.
  bool made = false;
  bool stored = false;
  struct Unmake {
    FlasherStore& store;
    const StoreDeviceRecord& device;
    const bool& made;
    const bool& stored;
    ~Unmake() {
      if (made && !stored) store.removeIfUnused(device);
    }
  } unmake{*store, device, made, stored};
  if (store->FindDevice(serial, &device)) {
    // The directory was there without its settings file, and the file could
    // not be made (another process holds the directory's lock): the download
    // could not be recorded.
    if (device.attributes.writeResult() == tErrTimeout) {
      displayPrintf(display, DISPLAY_ERROR, "Could not open the store's directory for %08X: %s",
                    serial, device.attributes.writeFailure().c_str());
      return 0;
    }
  } else {
    debugLog(DEBUG_APP, "Could not find device in our update history.\n");
    try {
      device = store->openDevice(serial);
      made = true;
    } catch (const std::exception& e) {
      debugLog(DEBUG_APP, "%s\n", e.what());
      displayPrintf(display, DISPLAY_ERROR, "Could not create directory for storing BIRD file: %s",
                    e.what());
      return 0;
    }
  }

  std::string currentBuild, firmware;
  if (!ServerCommClass::QueryBuild(serial, &currentBuild, &firmware, url, &cause)) {
    displayPrintf(display, DISPLAY_ERROR, "No build information for device: %s", cause.c_str());
    return 0;
  }
  if (build == 0) {
    std::optional<u32> value = parseU32(currentBuild, NumberBase::Decimal);
    if (value)
      build = *value;
    else
      debugLog(DEBUG_Flasher, "Error: Could not convert %s to int.\n", currentBuild.c_str());
  }
  // Build 0 is no build: downloading it could only end in a failed get.
  if (build == 0) {
    displayPrintf(display, DISPLAY_ERROR, "No build information for device: build text \"%s\"",
                  printableText(currentBuild, '?').c_str());
    return 0;
  }

  displayPrintf(display, DISPLAY_INFO, "Retrieving build %u", build);
  if (!override) {
    displayPrintf(display, DISPLAY_INFO, "Validating build %u with server", build);
    if (!isBuildListed(serial, build, url, &cause)) {
      if (!cause.empty())
        displayPrintf(display, DISPLAY_ERROR, "Failed to retrieve builds for %08X: %s", serial,
                      cause.c_str());
      else
        displayPrintf(display, DISPLAY_ERROR, "No valid build %u: the server does not list it",
                      build);
      return 0;
    }
    displayPrintf(display, DISPLAY_INFO, "Build %u is valid", build);
  } else {
    displayPrintf(display, DISPLAY_INFO, "Override specified, skipping validation of build %u",
                  build);
  }

  // The file goes to an unnamed file of the device's directory while it
  // arrives, checked on the way; it gets its name only when whole and sound.
  const std::string fileName = buildFileName(build);
  const std::string directory = joinPathList(device.path.c_str(), device.name.c_str(), nullptr);
  auto writeFailed = [&](tErr rc, const std::string& why) {
    displayPrintf(display, DISPLAY_ERROR, "Failed to write file with %d: %s/%s: %s",
                  static_cast<int>(rc), directory.c_str(), fileName.c_str(), why.c_str());
    return 0u;
  };
  gv::platform::WholeFileWriter writer;
  tErr rc = device.beginSave(fileName.c_str(), &writer, &cause);
  if (rc != tErrNone) return writeFailed(rc, cause);
  BirdImageChecker checker;
  CheckAndWrite saving(checker, writer);
  ServerCommClass::BuildFileReply reply;
  std::atomic<u64> received{0};
  reply.consume = [&saving, &received](const u8* data, size_t size) {
    received += size;
    return saving.push(data, size);
  };
  const bool fetched =
      downloadFile(app, serial, build, firmware, no_cal, &reply, &cause, &received);
  std::string writeCause;
  const tErr writeRc = saving.finish(&writeCause);
  if (!fetched) {
    displayPrintf(display, DISPLAY_ERROR, "Download failed: %s", cause.c_str());
    displayPrintf(display, DISPLAY_ERROR, "Failed to retrieve a valid BIRD file");
    return 0;
  }
  if (writeRc != tErrNone) return writeFailed(writeRc, writeCause);
  if (!reply.payloadError.empty()) {
    displayPrintf(display, DISPLAY_ERROR, "Failed to decode BIRD file: %s",
                  reply.payloadError.c_str());
    return 0;
  }
  if (reply.fileBytes == 0 && !reply.stopped) {
    displayPrintf(display, DISPLAY_ERROR,
                  "Failed to retrieve a valid BIRD file: the reply holds no file");
    return 0;
  }
  // Only a file that passes the bird-file rule is stored.
  BirdCheck check = checker.finish();
  if (!check.ok) {
    displayPrintf(display, DISPLAY_ERROR, "Failed to decode BIRD file: %s", check.reason.c_str());
    return 0;
  }
  const std::string date = settingsTimeText();
  rc = writer.commit(&cause);
  if (rc != tErrNone) return writeFailed(rc, cause);
  // A file the settings do not name is no finished download: LATEST_DOWNLOAD
  // is what the update and the recovery go by.
  device.attributes.set(kAttrLatestDownload, fileName);
  device.attributes.set(kAttrLastDownloadDate, date);
  rc = device.attributes.save(nullptr, &cause);
  if (rc != tErrNone) {
    displayPrintf(display, DISPLAY_ERROR, "Saved %s in %s, but could not record the download: %s",
                  fileName.c_str(), directory.c_str(), cause.c_str());
    return 0;
  }
  displayPrintf(display, DISPLAY_INFO, "Saved %s in %s", fileName.c_str(), directory.c_str());
  stored = true;
  return build;
}

}  // namespace

u32 Download_Firmware(FlasherApp& app, u32 serial, const std::string& build, bool override,
                      bool no_cal) {
  try {
    return getFirmware(app, serial, build, override, no_cal);
  } catch (const std::exception& e) {
    displayPrintf(app.display, DISPLAY_ERROR, "Download failed: %s", e.what());
  } catch (...) {
    displayPrintf(app.display, DISPLAY_ERROR, "Download failed");
  }
  return 0;
}

int downloadWorker(DownloadTask* raw) {
  std::unique_ptr<DownloadTask> task(raw);
  bool ok = false;
  try {
    ok = ServerCommClass::GetBuildFile(task->serial, task->fw.c_str(), task->bld.c_str(),
                                       task->reply, task->app->serverUrl.c_str(), task->no_cal,
                                       task->cause);
  } catch (...) {
    ok = false;
  }
  try {
    task->result.set_value(ok);
  } catch (...) {
    // Already set: nothing more to tell.
  }
  return 0;
}

bool isBuildListed(u32 serial, u32 build, const char* serverUrl, std::string* cause) {
  BuildList builds;
  std::string why;
  if (!ServerCommClass::GetBuildList(serial, builds, serverUrl, &why)) {
    if (cause != nullptr) *cause = why.empty() ? "no build list" : why;
    return false;
  }
  if (cause != nullptr) cause->clear();
  for (const auto& entry : builds) {
    std::optional<u32> value = parseU32(entry.first, NumberBase::Decimal);
    if (!value) {
      debugLog(DEBUG_Flasher, "Error: Could not convert %s to int.\n", entry.first.c_str());
      continue;
    }
    if (*value == build) return true;
  }
  return false;
}

bool getServerBuildList(FlasherApp& app, BuildList& list, u32 serial) {
  list.clear();
  try {
    const char* url = app.serverUrl.c_str();
    std::string cause;
    if (!ServerCommClass::ping(url, &cause)) {
      displayPrintf(app.display, DISPLAY_ERROR, "Server request failed for %s: %s",
                    ServerCommClass::redactUrl(app.serverUrl).c_str(), cause.c_str());
      return false;
    }
    if (!ServerCommClass::GetBuildList(serial, list, url, &cause)) {
      displayPrintf(app.display, DISPLAY_ERROR, "Failed to retrieve builds for %08X: %s", serial,
                    cause.c_str());
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    displayPrintf(app.display, DISPLAY_ERROR, "Failed to retrieve builds for %08X: %s", serial,
                  e.what());
  }
  return false;
}

bool Get_BuildListLocal(FlasherApp& app, BuildList& list, u32 serial) {
  list.clear();
  try {
    std::unique_ptr<FlasherStore> store =
        createStore(app.display, app.storageDir, "Get_BuildListLocal");
    if (!store) return false;
    std::vector<StoreDeviceRecord> items;
    store->FindDevice(serial, &items);
    for (const StoreDeviceRecord& item : items) {
      size_t ext = item.name.find(".bird");
      std::string key = ext == std::string::npos ? item.name : item.name.substr(0, ext);
      std::string version;
      if (!item.path.empty() && !item.name.empty()) {
        std::string full = joinPathList(item.path.c_str(), item.name.c_str(), nullptr);
        if (isBirdFile(full.c_str())) {
          BirdFile bird;
          bird.setPath(full);
          if (bird.loadBird()) version = bird.descriptorString();
          if (!version.empty())
            debugLog(DEBUG_Flasher, "Found VERSION in birdfile: %s - Version: \n", full.c_str());
        } else {
          debugLog(DEBUG_Flasher, "Could NOT file VERSION in birdfile: %s\n", full.c_str());
        }
      }
      list.emplace(key, version);
    }
    return true;
  } catch (const std::exception& e) {
    displayPrintf(app.display, DISPLAY_ERROR, "Failed to list local builds for %08X: %s", serial,
                  e.what());
  }
  return false;
}

void printBuildList(FlasherDisplayInterface* display, const BuildList& list, u32 serial) {
  if (list.empty()) {
    displayPrintf(display, DISPLAY_INFO, "No builds found for device [%08X]", serial);
    return;
  }
  displayPrintf(display, DISPLAY_INFO, "Build List for device [%08X]:\n", serial);
  displayPrintf(display, DISPLAY_INFO, "%-15.15s\t%-15.15s", "Build", "Version");
  for (const auto& [build, version] : ServerCommClass::sortBuildList(list)) {
    displayPrintf(display, DISPLAY_INFO, "%-15.15s\t%-15.15s",
                  printableText(build, '?').c_str(), printableText(version, '?').c_str());
  }
}
