#include "gridvault/tMutex.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "common/sdk_trace.h"

// A recursive mutex that knows its owner and depth, so that Unlock by a
// thread that does not hold it is refused instead of being undefined, and
// Destroy can tell "held by another thread" from "held by me".
struct tMutex {
  std::recursive_mutex lock;
  std::atomic<std::thread::id> owner{};
  u32 depth = 0;  // written only by the owner
  char name[TMUTEX_MAX_NAME + 1];
};

namespace {

bool HeldByCaller(const tMutex* mutex) {
  return mutex->owner.load() == std::this_thread::get_id();
}

void ReportMissing(const char* operation) {
  if (gv::SdkTraceMask() >= 0x80) {
    gv::SdkTrace(gv::SdkTraceMask(), "%s - This mutex doesn't exist you dop!\n\n", operation);
  }
}

void Entered(tMutex* mutex) {
  if (mutex->depth++ == 0) mutex->owner.store(std::this_thread::get_id());
}

}  // namespace

tMutex* tMutex_Create(const char* name) {
  const size_t length = name == nullptr ? 0 : strlen(name);
  if (length > TMUTEX_MAX_NAME) return nullptr;
  tMutex* mutex = new (std::nothrow) tMutex;
  if (mutex == nullptr) return nullptr;
  if (length != 0) memcpy(mutex->name, name, length);
  mutex->name[length] = '\0';
  return mutex;
}

tErr tMutex_Destroy(tMutex** mutex) {
  if (mutex == nullptr || *mutex == nullptr) return tErrParam;
  tMutex* m = *mutex;
  if (!m->lock.try_lock()) return tErrBusy;
  m->lock.unlock();
  // The caller may still hold it (re-entrant): leave every level it holds.
  if (HeldByCaller(m)) {
    for (u32 i = m->depth; i != 0; --i) m->lock.unlock();
  }
  delete m;
  *mutex = nullptr;
  return tErrNone;
}

const char* tMutex_Identifier(tMutex* mutex) { return mutex == nullptr ? "" : mutex->name; }

tErr tMutex_Lock(tMutex* mutex) {
  if (mutex == nullptr) {
    ReportMissing("tMutex_Lock");
    return tErrParam;
  }
  mutex->lock.lock();
  Entered(mutex);
  return tErrNone;
}

tErr tMutex_TryLock(tMutex* mutex) {
  if (mutex == nullptr) {
    ReportMissing("tMutex_TryLock");
    return tErrParam;
  }
  if (!mutex->lock.try_lock()) return tErrBusy;
  Entered(mutex);
  return tErrNone;
}

tErr tMutex_Unlock(tMutex* mutex) {
  if (mutex == nullptr) {
    ReportMissing("tMutex_Unlock");
    return tErrParam;
  }
  if (!HeldByCaller(mutex)) return tErrMode;
  if (--mutex->depth == 0) mutex->owner.store(std::thread::id());
  mutex->lock.unlock();
  return tErrNone;
}
