/*
 * Runs a callable on a std::thread and tracks its end through a shared Completion (mutex,
 * condition variable, done flag) that both the record and the running thread hold, so either may
 * finish first. StartThread hands the caller a heap record. StopThread and JoinThread take that
 * record back, clear the caller's pointer, and join or detach the thread. AwaitThreadEnd only
 * waits and leaves the record with the caller. The flat _startThread and _stopThread wrap these
 * with a function pointer and the kThreadStopWaitMs wait.
 */
#include "common/thread.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

// Shared by the record and the running thread, so that either may go first.
struct Completion {
  std::mutex mutex;
  std::condition_variable ended;
  // The thread sets this under the mutex once the body returns; waiters use it as their predicate,
  // so a notify that comes before anyone waits is not lost.
  bool done = false;
};

}  // namespace

struct tThreadRecord {
  std::thread thread;
  std::shared_ptr<Completion> completion;
};

namespace gv {

tThreadRecord* StartThread(std::function<unsigned()> body) {
  try {
    auto record = std::make_unique<tThreadRecord>();
    auto completion = std::make_shared<Completion>();
    record->completion = completion;
    // The lambda holds its own copy of the completion shared_ptr, so the Completion outlives a
    // record that StopThread frees after detaching.
    record->thread = std::thread([body = std::move(body), completion]() mutable {
      body();
      body = nullptr;  // release what the body captured before reporting the end
      std::lock_guard<std::mutex> lock(completion->mutex);
      completion->done = true;
      completion->ended.notify_all();
    });
    return record.release();
  } catch (const std::system_error&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool StopThread(tThreadRecord** record, u32 waitMs) {
  // A null or already cleared record counts as ended.
  if (record == nullptr || *record == nullptr) return true;
  std::unique_ptr<tThreadRecord> owned(*record);
  *record = nullptr;
  bool ended;
  {
    std::unique_lock<std::mutex> lock(owned->completion->mutex);
    // With a waitMs of 0 this only checks done.
    ended = owned->completion->ended.wait_for(lock, std::chrono::milliseconds(waitMs),
                                              [&] { return owned->completion->done; });
  }
  // A thread that has not ended, or that stops itself, is left to end alone.
  if (ended && owned->thread.get_id() != std::this_thread::get_id()) {
    owned->thread.join();
  } else {
    // Detaching is needed because destroying a joinable std::thread calls std::terminate.
    owned->thread.detach();
  }
  return ended;
}

// Takes no ownership, so the record must stay alive for the whole wait.
bool AwaitThreadEnd(tThreadRecord* record, u32 waitMs) {
  if (record == nullptr) return true;
  std::unique_lock<std::mutex> lock(record->completion->mutex);
  return record->completion->ended.wait_for(lock, std::chrono::milliseconds(waitMs),
                                             [&] { return record->completion->done; });
}

void JoinThread(tThreadRecord** record) {
  if (record == nullptr || *record == nullptr) return;
  std::unique_ptr<tThreadRecord> owned(*record);
  *record = nullptr;
  if (owned->thread.joinable()) owned->thread.join();
}

}  // namespace gv

tThreadRecord* _startThread(tThreadProc procedure, void* argument) {
  if (procedure == nullptr) return nullptr;
  return gv::StartThread([procedure, argument]() { return procedure(argument); });
}

tErr _stopThread(tThreadRecord** record) {
  // The result of the wait is dropped, so the flat call reports tErrNone even when the thread was
  // detached.
  gv::StopThread(record, gv::kThreadStopWaitMs);
  return tErrNone;
}
