/*
 * Keeps the process-wide list of device links. Each DeviceItem pairs a LinkKey with its LinkState,
 * a nonzero id, a use count and an optional sharing server. RegistryClaim either shares a ready
 * entry that has the same key or inserts a new entry that is not ready; its creator must then call
 * RegistryPublish or RegistryAbandon, and other claimers of that key wait on `changed` for the
 * outcome. RegistryRelease counts uses down and takes the entry out at zero. Every operation holds
 * the one registry lock, a tMutex wrapped so a standard condition variable can use it.
 */
#include "common/link_registry.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>

#include "common/link_engine.h"
#include "common/sharing_server.h"
#include "gridvault/tMutex.h"

namespace gv {
namespace {

// How long a request waits for another thread to finish building the same
// device's link before it gives up (creation itself is bounded well below).
constexpr auto kPendingWait = std::chrono::seconds(30);

// The registry lock as a standard lockable, for the condition variable.
struct RegistryLock {
  tMutex* mutex;
  // lock and unlock make RegistryLock a standard lockable, so condition_variable_any can release
  // it while it waits.
  void lock() { tMutex_Lock(mutex); }
  void unlock() { tMutex_Unlock(mutex); }
};

struct Registry {
  RegistryLock lock{tMutex_Create("tLink_Managed")};
  std::condition_variable_any changed;
  // With push_front, searches meet newer entries first. Claims that are not shareable skip the
  // search, so two entries may have the same key.
  std::list<std::shared_ptr<DeviceItem>> items;  // newest first
  u32 nextId = 1;
  u32 clientCount = 0;
};

// Built on first use and never destroyed: threads of links that were given up
// on may still reach it while the process exits.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

bool SameKey(const LinkKey& a, const LinkKey& b) {
  // All five fields must match, the port name included.
  return a.linkType == b.linkType && a.ident0 == b.ident0 && a.ident1 == b.ident1 &&
         a.ident2 == b.ident2 && a.portName == b.portName;
}

// Registry lock held.
std::shared_ptr<DeviceItem> FindById(Registry& registry, u32 id) {
  // Ids skip 0, so 0 never names an entry.
  if (id == 0) return nullptr;
  for (const auto& item : registry.items) {
    if (item->id == id) return item;
  }
  return nullptr;
}

}  // namespace

LinkClaim RegistryClaim(const LinkKey& key, bool shareable, bool refuseServed) {
  Registry& registry = TheRegistry();
  LinkClaim claim;
  std::unique_lock<RegistryLock> lock(registry.lock);
  // The deadline is set once before the loop, so repeated wakes never stretch the total wait past
  // 30 seconds.
  const auto giveUp = std::chrono::steady_clock::now() + kPendingWait;
  for (;;) {
    std::shared_ptr<DeviceItem> found;
    if (shareable) {
      for (const auto& item : registry.items) {
        if (SameKey(item->key, key)) {
          found = item;
          break;
        }
      }
    }
    if (!found) break;
    if (found->ready) {
      if (refuseServed && found->server != nullptr) {
        claim.refused = true;
        return claim;
      }
      // At the limit the claim comes back empty: no item, not refused, not created.
      if (found->useCount >= kMaxLinkUses) return claim;  // no further share
      ++found->useCount;
      claim.item = std::move(found);
      return claim;
    }
    // Another thread is still building this device's link.
    if (registry.changed.wait_until(lock, giveUp) == std::cv_status::timeout) return claim;
  }
  try {
    auto item = std::make_shared<DeviceItem>();
    item->state = std::make_shared<LinkState>();
    item->key = key;
    item->id = registry.nextId++;
    // Skips id 0 when the counter wraps.
    if (item->id == 0) item->id = registry.nextId++;
    item->state->id = item->id;
    item->useCount = 1;
    // The entry is visible but not ready. Shareable claims of this key wait until the creator
    // publishes or abandons it.
    registry.items.push_front(item);
    claim.item = std::move(item);
    claim.created = true;
  } catch (const std::bad_alloc&) {
    // On allocation failure nothing is inserted and the claim comes back empty.
    claim.item = nullptr;
  }
  return claim;
}

void RegistryPublish(const std::shared_ptr<DeviceItem>& item) {
  Registry& registry = TheRegistry();
  {
    std::lock_guard<RegistryLock> lock(registry.lock);
    item->ready = true;
  }
  // Notifies after the lock is released, and wakes every waiting claimer to search again.
  registry.changed.notify_all();
}

void RegistryAbandon(const std::shared_ptr<DeviceItem>& item) {
  Registry& registry = TheRegistry();
  {
    std::lock_guard<RegistryLock> lock(registry.lock);
    // Waiters then find no entry for the key and build their own.
    registry.items.remove(item);
  }
  registry.changed.notify_all();
}

ReleaseResult RegistryRelease(u32 id, std::shared_ptr<DeviceItem>* extracted) {
  Registry& registry = TheRegistry();
  std::lock_guard<RegistryLock> lock(registry.lock);
  std::shared_ptr<DeviceItem> item = FindById(registry, id);
  // An entry that is not ready reads as missing, so only published entries are released.
  if (!item || !item->ready) return ReleaseResult::kMissing;
  // Counts down by one: a count of 2 becomes 1 and the result is kStillUsed; 1 becomes 0 and the
  // entry is removed.
  if (--item->useCount > 0) return ReleaseResult::kStillUsed;
  registry.items.remove(item);
  // Hands the entry to the caller, who can tear it down after the lock is released. With a null
  // `extracted`, the registry's reference is simply dropped here.
  if (extracted != nullptr) *extracted = std::move(item);
  return ReleaseResult::kExtracted;
}

std::shared_ptr<DeviceItem> RegistryLookupEntry(u32 id) {
  Registry& registry = TheRegistry();
  std::lock_guard<RegistryLock> lock(registry.lock);
  return FindById(registry, id);
}

std::shared_ptr<LinkState> RegistryLookupLink(u32 id) {
  std::shared_ptr<DeviceItem> item = RegistryLookupEntry(id);
  // Returns the state of an entry even before it is published.
  return item ? item->state : nullptr;
}

std::shared_ptr<DeviceItem> RegistryLookupBySerial(u32 serial, u32 linkType) {
  Registry& registry = TheRegistry();
  std::lock_guard<RegistryLock> lock(registry.lock);
  for (const auto& item : registry.items) {
    // Returns the first ready match, which is the newest.
    if (item->ready && item->key.ident0 == serial && item->key.linkType == linkType) return item;
  }
  return nullptr;
}

bool RegistryServedAt(u32 serial, u32 linkType, u32* interfaceAddress, u16* port) {
  Registry& registry = TheRegistry();
  // The server leaves its entry under the lock before it is destroyed.
  std::lock_guard<RegistryLock> lock(registry.lock);
  for (const auto& item : registry.items) {
    if (item->ready && item->key.ident0 == serial && item->key.linkType == linkType &&
        item->server != nullptr) {
      // True only when both queries succeed and the port is nonzero. The outputs may be written
      // even when it returns false.
      return tServer_GetInterface(item->server, interfaceAddress) == tErrNone &&
             tServer_GetPort(item->server, port) == tErrNone && *port != 0;
    }
  }
  return false;
}

std::shared_ptr<DeviceItem> RegistryLookupByAddress(u32 ident0, u32 ident1, u32 ident2) {
  Registry& registry = TheRegistry();
  std::lock_guard<RegistryLock> lock(registry.lock);
  for (const auto& item : registry.items) {
    if (item->ready && item->key.ident0 == ident0 && item->key.ident1 == ident1 &&
        item->key.ident2 == ident2) {
      return item;
    }
  }
  return nullptr;
}

int RegistryUseCount(u32 id) {
  Registry& registry = TheRegistry();
  std::lock_guard<RegistryLock> lock(registry.lock);
  std::shared_ptr<DeviceItem> item = FindById(registry, id);
  // -1 for an unknown id. A listed entry never has a count of 0, because release removes it at 0.
  return item ? static_cast<int>(item->useCount) : -1;
}

bool RegistrySetServer(u32 id, tServer* server, void (*destroy)(tServer**)) {
  Registry& registry = TheRegistry();
  std::lock_guard<RegistryLock> lock(registry.lock);
  std::shared_ptr<DeviceItem> item = FindById(registry, id);
  if (!item) return false;
  // Unlike the attach, this needs no ready entry and replaces a present server without destroying
  // it; a null server clears the destroy function.
  item->server = server;
  item->serverDestroy = server != nullptr ? destroy : nullptr;
  return true;
}

bool RegistryAddUse(u32 id) {
  Registry& registry = TheRegistry();
  std::lock_guard<RegistryLock> lock(registry.lock);
  std::shared_ptr<DeviceItem> item = FindById(registry, id);
  // Enforces the same kMaxLinkUses limit as RegistryClaim.
  if (!item || !item->ready || item->useCount >= kMaxLinkUses) return false;
  ++item->useCount;
  return true;
}

bool RegistryAttachServer(u32 id, tServer* server, void (*destroy)(tServer**)) {
  Registry& registry = TheRegistry();
  std::lock_guard<RegistryLock> lock(registry.lock);
  std::shared_ptr<DeviceItem> item = FindById(registry, id);
  // A link other holders use is not served: the server would take their
  // packets.
  if (!item || !item->ready || item->server != nullptr || server == nullptr ||
      item->useCount > 1) {
    return false;
  }
  item->server = server;
  item->serverDestroy = destroy;
  return true;
}

tServer* RegistryTakeServerOfShared(u32 id, void (**destroy)(tServer**)) {
  Registry& registry = TheRegistry();
  std::lock_guard<RegistryLock> lock(registry.lock);
  std::shared_ptr<DeviceItem> item = FindById(registry, id);
  // Hands out the server only while the link is shared. The caller gets the destroy function and
  // becomes responsible for the server.
  if (!item || item->server == nullptr || item->useCount <= 1) return nullptr;
  tServer* server = item->server;
  *destroy = item->serverDestroy;
  item->server = nullptr;
  item->serverDestroy = nullptr;
  return server;
}

bool RegistryDetachServer(u32 id, tServer* server) {
  Registry& registry = TheRegistry();
  std::lock_guard<RegistryLock> lock(registry.lock);
  std::shared_ptr<DeviceItem> item = FindById(registry, id);
  // Detaches only the server that is actually attached; any other pointer leaves the entry alone.
  if (!item || item->server != server || server == nullptr) return false;
  item->server = nullptr;
  item->serverDestroy = nullptr;
  return true;
}

size_t RegistrySize() {
  Registry& registry = TheRegistry();
  std::lock_guard<RegistryLock> lock(registry.lock);
  return registry.items.size();
}

u32 RegistryNextClientCount() {
  Registry& registry = TheRegistry();
  std::lock_guard<RegistryLock> lock(registry.lock);
  // Returns the count before the increment, so the first call gives 0.
  return registry.clientCount++;
}

u32 RegistryClientCount() {
  Registry& registry = TheRegistry();
  std::lock_guard<RegistryLock> lock(registry.lock);
  return registry.clientCount;
}

}  // namespace gv
