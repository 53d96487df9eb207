/*
 * Runs a caller-supplied writer over and over on a thread of its own, passing it an append-mode
 * file and the caller's ref, for as long as the logger is enabled. Create opens the file, Enable
 * starts the thread, Disable clears the flag and joins, and Destroy disables before it closes the
 * file and frees the logger. The check word is what marks a live logger.
 */
#include "gridvault/tLogger.h"

#include <atomic>
#include <new>
#include <system_error>
#include <thread>

namespace {
constexpr u16 kLoggerCheck = 0xDEED;
}

struct tLogger {
  void* ref;
  tLoggerWriter writer;
  tFile* file;
  std::thread thread;          // joinable while the logger thread exists
  std::atomic<u8> enabled{0};
  u16 check;
};

namespace {

bool Valid(const tLogger* logger) { return logger != nullptr && logger->check == kLoggerCheck; }

// The flag is read only between writer calls, so a Disable waits until the running call returns.
void LoggerLoop(tLogger* logger) {
  while (logger->enabled.load() != 0) logger->writer(logger->file, logger->ref);
}

}  // namespace

tLogger* tLogger_Create(void* ref, tLoggerWriter writer, const char* fileName) {
  if (writer == nullptr) return nullptr;
  tLogger* logger = new (std::nothrow) tLogger;
  if (logger == nullptr) return nullptr;
  logger->ref = ref;
  logger->writer = writer;
  logger->check = kLoggerCheck;
  logger->file = tFile_Open(fileName, tFileModeAppend);
  if (logger->file == nullptr) {
    delete logger;
    return nullptr;
  }
  tFile_SetUnbuffered(logger->file);  // writes already reach the file directly
  return logger;
}

tErr tLogger_Enable(tLogger* logger) {
  if (!Valid(logger)) return tErrParam;
  // An enabled logger keeps its one thread; a repeated Enable starts no other.
  if (logger->enabled.load() != 0) return tErrNone;
  logger->enabled = 1;
  try {
    logger->thread = std::thread(LoggerLoop, logger);
  } catch (const std::system_error&) {
    // The thread could not be started, so the flag is cleared and a later Enable can try again.
    logger->enabled = 0;
    return tErrResource;
  }
  return tErrNone;
}

tErr tLogger_Disable(tLogger* logger) {
  if (!Valid(logger)) return tErrParam;
  logger->enabled = 0;
  if (logger->thread.joinable()) {
    try {
      logger->thread.join();
    } catch (const std::system_error&) {
      return tErrTimeout;
    }
  }
  return tErrNone;
}

tErr tLogger_Destroy(tLogger** logger) {
  // A null or unrecognised logger counts as done. A failed join returns its error and leaves the
  // logger and its file in place.
  if (logger == nullptr || !Valid(*logger)) return tErrNone;
  tLogger* l = *logger;
  const tErr err = tLogger_Disable(l);
  if (err != tErrNone) return err;
  // The thread has ended: nothing uses the file any more.
  tFile_Close(&l->file);
  l->check = 0;
  delete l;
  *logger = nullptr;
  return tErrNone;
}
