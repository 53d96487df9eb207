// The process-wide registry of links. Each entry (DeviceItem) names one link
// by its id, remembers how to recognise the device it reaches (so a second
// request for the same device shares the link), counts its holders and owns
// the link's state. Entries and states are shared_ptrs: whoever looked one up
// keeps it alive for as long as it holds it, even after the link is torn down.
#ifndef GRIDVAULT_COMMON_LINK_REGISTRY_H
#define GRIDVAULT_COMMON_LINK_REGISTRY_H

#include <atomic>
#include <memory>
#include <string>

#include "gridvault/gv_defs.h"
#include "gridvault/tErr.h"

struct tServer;  // the device-sharing server on a link

namespace gv {

struct LinkState;

// How a device is recognised: link type, three identity words and, for serial
// links, the port name. Two keys name the same device when all fields match.
struct LinkKey {
  u32 linkType = 0;
  u32 ident0 = 0;
  u32 ident1 = 0;
  u32 ident2 = 0;
  std::string portName;
};

struct DeviceItem {
  u32 id = 0;
  LinkKey key;
  // The link's state record, made with the entry; never null.
  std::shared_ptr<LinkState> state;
  // On a client link made to reach a server: the device link it serves (one
  // use of which it holds); 0 otherwise.
  std::atomic<u32> servedLinkId{0};
  // On a link through a sharing server: the device (gv::DeviceName) it
  // reached, kept across resets; 0 until one is known.
  std::atomic<u64> sharedDevice{0};
  // The device-sharing server running on this link, and how to destroy it at
  // teardown. Set through RegistrySetServer.
  tServer* server = nullptr;                     // guarded by the registry lock
  void (*serverDestroy)(tServer**) = nullptr;    // guarded by the registry lock
  // Holders of the link, at most kMaxLinkUses; guarded by the registry lock.
  u32 useCount = 0;
  // False while the creator still builds the link; a request for the same
  // device then waits until it is published or abandoned.
  bool ready = false;                            // guarded by the registry lock
};

// Most holders one link may have: a further share is refused (the creator
// returns 0) rather than letting the count wrap.
inline constexpr u32 kMaxLinkUses = 0x7FFFFFFF;

// Result of RegistryClaim.
struct LinkClaim {
  std::shared_ptr<DeviceItem> item;  // null when refused or out of memory
  bool created = false;              // true: a new pending entry, held once by the caller
  bool refused = false;              // true: the device's link serves a sharing server
};

// Finds the published entry whose key equals `key` and adds one use to it, or,
// when there is none, makes a new pending entry (use count 1) for the caller
// to build and then RegistryPublish or RegistryAbandon. Both in one step under
// the registry lock. `shareable` false always makes a new entry. With
// `refuseServed`, an entry that runs a sharing server is not shared (refused).
// A pending entry of the same key is waited for (bounded). Any thread.
LinkClaim RegistryClaim(const LinkKey& key, bool shareable, bool refuseServed);

// Marks a pending entry as built, so that it can be shared.
void RegistryPublish(const std::shared_ptr<DeviceItem>& item);

// Unlinks a pending entry that could not be built (waiters retry).
void RegistryAbandon(const std::shared_ptr<DeviceItem>& item);

enum class ReleaseResult { kMissing, kStillUsed, kExtracted };

// Takes one use off the entry `id`; when no use is left the entry is unlinked
// and handed back in *extracted for teardown. One step under the registry
// lock. A pending entry counts as missing. Any thread.
ReleaseResult RegistryRelease(u32 id, std::shared_ptr<DeviceItem>* extracted);

// The entry `id` (pending or published), or null.
std::shared_ptr<DeviceItem> RegistryLookupEntry(u32 id);

// The state of the link `id`, or null.
std::shared_ptr<LinkState> RegistryLookupLink(u32 id);

// Newest published entry with ident0 == serial and this link type, or null.
std::shared_ptr<DeviceItem> RegistryLookupBySerial(u32 serial, u32 linkType);

// Where the sharing server of the device link with this serial and link type
// takes clients, when one serves it: false when none does. Any thread.
bool RegistryServedAt(u32 serial, u32 linkType, u32* interfaceAddress, u16* port);

// Newest published entry whose three identity words match (any type), or null.
std::shared_ptr<DeviceItem> RegistryLookupByAddress(u32 ident0, u32 ident1, u32 ident2);

// The entry's use count (-1 when `id` names none).
int RegistryUseCount(u32 id);

// Attaches a sharing server to the entry, with the procedure that destroys it
// at teardown; false when `id` names no entry. Null detaches.
bool RegistrySetServer(u32 id, tServer* server, void (*destroy)(tServer**));

// Adds one use to the published entry `id`; false when there is none.
bool RegistryAddUse(u32 id);

// Attaches `server` to the published entry `id` when it has no server yet
// and no holder besides the caller; false when the entry is missing, already
// serves one or has other holders. One step under the registry lock.
bool RegistryAttachServer(u32 id, tServer* server, void (*destroy)(tServer**));

// Detaches the server of entry `id` when the entry has holders besides the
// caller, and returns it with its destroy procedure in *destroy (the caller
// then owns it); null otherwise.
tServer* RegistryTakeServerOfShared(u32 id, void (**destroy)(tServer**));

// Detaches `server` from the entry `id` when it is the one attached; true
// when it was (the caller then owns it again).
bool RegistryDetachServer(u32 id, tServer* server);

// The number of entries, pending ones included.
size_t RegistrySize();

// Returns the client count and moves it on by one (ident2 of client links).
u32 RegistryNextClientCount();

// The client count as it is now.
u32 RegistryClientCount();

}  // namespace gv

#endif
