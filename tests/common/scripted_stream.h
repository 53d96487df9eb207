// An in-memory transport for link tests: the test feeds the bytes a device
// would send, sees every write the link makes, can answer synchronisation
// frames like a device, and can make reads or writes fail.
#ifndef GRIDVAULT_TESTS_COMMON_SCRIPTED_STREAM_H
#define GRIDVAULT_TESTS_COMMON_SCRIPTED_STREAM_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "gridvault/tStream.h"

namespace gvtest {

using Bytes = std::vector<u8>;

class ScriptedPipe {
 public:
  // Makes a stream over a new pipe; the stream owns one reference to it.
  // Without `canWait` the stream has no wait procedure: every read answers at once.
  static tStream* MakeStream(std::shared_ptr<ScriptedPipe>* pipe, bool canWait = true) {
    auto shared = std::make_shared<ScriptedPipe>();
    auto* ref = new std::shared_ptr<ScriptedPipe>(shared);
    tStream* stream = tStream_Create(Get, Put, Write, Delete, ref);
    if (stream == nullptr) {
      delete ref;
      return nullptr;
    }
    if (canWait) tStream_SetWaitProc(stream, Wait);
    *pipe = shared;
    return stream;
  }

  // Bytes the device sends to the host.
  void Feed(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    toHost_.insert(toHost_.end(), bytes.begin(), bytes.end());
    changed_.notify_all();
  }

  // When nonzero, every sync frame AD 00 the host writes is answered with the
  // empty packet [address, 0], as a device does.
  void AnswerSyncAs(u8 address) {
    std::lock_guard<std::mutex> lock(mutex_);
    syncAnswer_ = address;
  }

  void FailReads(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    readError_ = fail;
    changed_.notify_all();
  }
  void FailWrites(bool fail) { FailWritesWith(fail ? tErrIO : tErrNone); }
  // Every write fails with `error` (tErrNone: writes work again).
  void FailWritesWith(tErr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeError_ = error;
  }
  // While held, writes wait (as on a line that does not drain) until released.
  void HoldWrites(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdWrites_ = hold;
    changed_.notify_all();
  }

  // Every write call's bytes, in order.
  std::vector<Bytes> Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

  // Every frame the host wrote, split by address and length.
  std::vector<Bytes> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return FramesLocked();
  }

  // Waits (bounded) until `done(frames)` holds; returns whether it did.
  bool WaitForFrames(const std::function<bool(const std::vector<Bytes>&)>& done,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(FramesLocked()); });
  }

  // Writes blocked by HoldWrites now.
  u32 WritesWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writesWaiting_;
  }

  // How often the link asked for a byte.
  u64 GetCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return getCalls_;
  }
  u32 ReadWaitMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitMs_;
  }
  bool Deleted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deleted_;
  }

 private:
  std::vector<Bytes> FramesLocked() const {
    std::vector<Bytes> frames;
    Bytes all;
    for (const Bytes& w : writes_) all.insert(all.end(), w.begin(), w.end());
    size_t i = 0;
    while (i + 2 <= all.size()) {
      size_t n = 2 + all[i + 1];
      if (i + n > all.size()) break;
      frames.emplace_back(all.begin() + i, all.begin() + i + n);
      i += n;
    }
    return frames;
  }

  static ScriptedPipe& Of(void* ref) { return **static_cast<std::shared_ptr<ScriptedPipe>*>(ref); }

  static tErr Get(u8* byte, void* ref) {
    ScriptedPipe& p = Of(ref);
    std::unique_lock<std::mutex> lock(p.mutex_);
    ++p.getCalls_;
    p.changed_.wait_for(lock, std::chrono::milliseconds(p.waitMs_),
                        [&] { return !p.toHost_.empty() || p.readError_; });
    if (p.readError_) return tErrIO;
    if (p.toHost_.empty()) return tErrNotReady;
    *byte = p.toHost_.front();
    p.toHost_.pop_front();
    return tErrNone;
  }
  static tErr Put(const u8* byte, void* ref) { return Write(byte, 1, ref); }
  static tErr Write(const u8* buffer, u32 count, void* ref) {
    ScriptedPipe& p = Of(ref);
    std::unique_lock<std::mutex> lock(p.mutex_);
    ++p.writesWaiting_;
    p.changed_.wait(lock, [&] { return !p.holdWrites_; });
    --p.writesWaiting_;
    if (p.writeError_ != tErrNone) return p.writeError_;
    p.writes_.emplace_back(buffer, buffer + count);
    p.pending_.insert(p.pending_.end(), buffer, buffer + count);
    while (p.pending_.size() >= 2 && p.pending_.size() >= 2u + p.pending_[1]) {
      const size_t n = 2u + p.pending_[1];
      if (p.pending_[0] == 0xAD && p.pending_[1] == 0 && p.syncAnswer_ != 0) {
        p.toHost_.push_back(p.syncAnswer_);
        p.toHost_.push_back(0);
      }
      p.pending_.erase(p.pending_.begin(), p.pending_.begin() + n);
    }
    p.changed_.notify_all();
    return tErrNone;
  }
  static tErr Wait(u32 milliseconds, void* ref) {
    ScriptedPipe& p = Of(ref);
    std::lock_guard<std::mutex> lock(p.mutex_);
    p.waitMs_ = milliseconds;
    return tErrNone;
  }
  static tErr Delete(void* ref) {
    auto* shared = static_cast<std::shared_ptr<ScriptedPipe>*>(ref);
    {
      std::lock_guard<std::mutex> lock((*shared)->mutex_);
      (*shared)->deleted_ = true;
    }
    delete shared;
    return tErrNone;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<u8> toHost_;
  std::vector<Bytes> writes_;
  Bytes pending_;
  u8 syncAnswer_ = 0;
  bool readError_ = false;
  tErr writeError_ = tErrNone;
  bool holdWrites_ = false;
  u32 writesWaiting_ = 0;
  bool deleted_ = false;
  u32 waitMs_ = 0;
  u64 getCalls_ = 0;
};

}  // namespace gvtest

#endif
