// Placeholder discovery: finds nothing until the enumerations are built.
#include <czmq.h>

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <string>

#include "common/beacon.h"
#include "gridvault/tDiscovery.h"

namespace gv {
// Runs czmq's zbeacon actor, passing `args` through.
void beaconActor(zsock_t* pipe, void* args) { zbeacon(pipe, args); }
}  // namespace gv

namespace {
// Never destroyed, so it remains usable from static destructors at exit.
std::mutex& beaconLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::string& backup() {
  static auto* s = new std::string;
  return *s;
}
// Same rule as the full discovery: empty text, "*", or an address inet_pton accepts as IPv4.
bool validInterface(const char* iface) {
  if (iface == nullptr) return false;
  if (iface[0] == '\0' || std::strcmp(iface, "*") == 0) return true;
  in_addr a{};
  return inet_pton(AF_INET, iface, &a) == 1;
}
}  // namespace

extern "C" {

// Each enumeration reports nothing and each find returns null, so callers see an empty network.
u8 tDiscovery_EnumerateModules(linkType, tDiscoveryCallback, void*, u32) { return 0; }
u8 tDiscovery_Enumerate_tEtherModules(tDiscoveryCallback, void*, u32) { return 0; }
linkSpec* tDiscovery_FindFirstModule(linkType, u32) { return nullptr; }
linkSpec* tDiscovery_FindModule(linkType, u32, u32) { return nullptr; }
u32 tDiscovery_GetIPv4Interfaces(u32* addresses, u32 max) { return 0; }
// `address` is stored directly into s_addr, so inet_ntop reads it in network byte order.
u32 tDiscovery_ConvertIPv4Interface(u32 address, char* text, u32 size) {
  if (text == nullptr || size < 22) return 0;
  std::memset(text, 0, size);
  in_addr a{};
  a.s_addr = address;
  if (inet_ntop(AF_INET, &a, text, size) == nullptr) return 0;
  return static_cast<u32>(std::strlen(text));
}

// Creation always fails, and every handle is refused with -2.
tMulticast* tMulticast_Create(u32, u32, u16, u8) { return nullptr; }
int tMulticast_Send(tMulticast* c, const char*, int) { return -2; }
int tMulticast_Receive(tMulticast* c, char*, int) { return -2; }
int tMulticast_Destroy(tMulticast** c) { return -2; }

// The lock contract matches the full discovery: a true return leaves the lock held for the caller
// to release.
bool zBeaconInterface_setAndLock(const char* iface) {
  if (!validInterface(iface)) return false;
  beaconLock().lock();
  zsys_set_interface(iface);
  return true;
}
bool zBeaconInterface_backupSetAndLock(const char* iface) {
  if (!validInterface(iface)) return false;
  beaconLock().lock();
  backup() = zsys_interface();
  zsys_set_interface(iface);
  return true;
}
void zBeaconInterface_restoreAndUnlock(void) {
  zsys_set_interface(backup().c_str());
  beaconLock().unlock();
}
void zBeaconInterface_unlock(void) { beaconLock().unlock(); }
const char* zBeaconInterface_get(void) { return zsys_interface(); }
const char* zBeaconInterface_getAndLock(void) {
  beaconLock().lock();
  return zsys_interface();
}
const char* zBeaconInterface_getBackup(void) { return backup().c_str(); }
const char* zBeaconInterface_getBackupAndLock(void) {
  beaconLock().lock();
  return backup().c_str();
}

}  // extern "C"
