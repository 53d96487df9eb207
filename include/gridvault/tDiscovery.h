/* Finding devices: USB enumeration, UDP multicast discovery of TCP devices,
   the discovery beacon of device-sharing servers, the host's IPv4 interfaces,
   and the process-wide interface setting the beacon uses. */
#ifndef GRIDVAULT_TDISCOVERY_H
#define GRIDVAULT_TDISCOVERY_H

#include "gv_defs.h"
#include "tErr.h"
#include "tLinkSpec.h"

GV_BEGIN_DECLS

/* Called once per device found, on the caller's thread, with a record that
   lives only during the call. `*counted` is false on entry; set it to true to
   take the device. Return false to end the enumeration at once. */
typedef bool (*tDiscoveryCallback)(const linkSpec* spec, bool* counted, void* ref);

/* Enumerates the devices of one transport and returns how many calls set
   `*counted`. USB (1): USB devices of the family; TCPIP (2): UDP multicast
   discovery through `interfaceAddress` (IPv4, network byte order; 0 and
   127.0.0.1 mean every interface); 4 to 7: devices announced by sharing
   servers (tDiscovery_Enumerate_tEtherModules). Any other type: 0. Never
   fails as a whole: a failure on the way only means fewer devices. */
GV_API u8 tDiscovery_EnumerateModules(linkType type, tDiscoveryCallback callback, void* ref,
                                      u32 interfaceAddress);

/* Devices announced by sharing servers through the discovery beacon;
   `interfaceAddress` 0 or 127.0.0.1 means this host only. */
GV_API u8 tDiscovery_Enumerate_tEtherModules(tDiscoveryCallback callback, void* ref,
                                             u32 interfaceAddress);

/* A new heap specifier for the first device of `type` with a non-zero serial
   number, or null. Free it with tLinkSpec_Destroy. */
GV_API linkSpec* tDiscovery_FindFirstModule(linkType type, u32 interfaceAddress);

/* A new heap specifier for the device of `type` with serial number `serial`,
   or null. Free it with tLinkSpec_Destroy. */
GV_API linkSpec* tDiscovery_FindModule(linkType type, u32 serial, u32 interfaceAddress);

/* Fills up to `max` IPv4 addresses (network byte order) of the host's
   interfaces and returns how many; 0 for a null array. */
GV_API u32 tDiscovery_GetIPv4Interfaces(u32* addresses, u32 max);

/* Writes the dotted text of `address` (network byte order) and returns its
   length; 0 when `size` is below 22 or the conversion fails. */
GV_API u32 tDiscovery_ConvertIPv4Interface(u32 address, char* text, u32 size);

/* ---- Multicast sockets for other programs. Addresses are IPv4 in network
   byte order; an interface of 0 or 127.0.0.1 means 127.0.0.1. */
typedef struct tMulticast tMulticast;
GV_API tMulticast* tMulticast_Create(u32 interfaceAddress, u32 groupAddress, u16 port, u8 sender);
GV_API int tMulticast_Send(tMulticast* context, const char* data, int length);
GV_API int tMulticast_Receive(tMulticast* context, char* buffer, int size);
GV_API int tMulticast_Destroy(tMulticast** context);

/* ---- The interface the discovery beacon binds to (an IPv4 text, "" or "*"),
   process-wide, behind one non-recursive lock. Every call ending in AndLock
   that returned true is paired with zBeaconInterface_unlock or
   zBeaconInterface_restoreAndUnlock on the same thread. */
GV_API bool zBeaconInterface_setAndLock(const char* iface);
GV_API bool zBeaconInterface_backupSetAndLock(const char* iface);
GV_API void zBeaconInterface_restoreAndUnlock(void);
GV_API void zBeaconInterface_unlock(void);
GV_API const char* zBeaconInterface_get(void);
GV_API const char* zBeaconInterface_getAndLock(void);
GV_API const char* zBeaconInterface_getBackup(void);
GV_API const char* zBeaconInterface_getBackupAndLock(void);

GV_END_DECLS

#endif
