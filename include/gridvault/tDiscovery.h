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

/* Enumerates the devices of one transport on the caller's thread and returns
   how many calls set `*counted` (at most 255). Each device is reported once.
   USB (1): the family's USB devices, through the same USB backend and serial
   number reading as the USB stream, so each one reported can be opened; at
   most 128. TCPIP (2): a UDP multicast request through `interfaceAddress`
   (IPv4, network byte order; 0 and 127.0.0.1 mean every interface), then
   replies until 2000 ms pass without a new device (10 s at most); replies
   under 16 bytes are ignored. 4 to 7: devices announced by sharing servers
   (tDiscovery_Enumerate_tEtherModules). Any other type: 0. Never fails as a
   whole: a failure on the way only means fewer devices. */
GV_API u8 tDiscovery_EnumerateModules(linkType type, tDiscoveryCallback callback, void* ref,
                                      u32 interfaceAddress);

/* Devices announced by sharing servers through the discovery beacon on UDP
   port 8585, listening for 2200 ms (less when the callback stops it). Only
   128-byte records of a shared type (5 to 7) count. `interfaceAddress` 0 or
   127.0.0.1 means this host only: the beacon runs on the loopback and takes
   only beacons sent from this host's own addresses. Any other address: the
   beacon runs on that interface. The beacon-interface lock is held only
   while the beacon starts, never while the callback runs. */
GV_API u8 tDiscovery_Enumerate_tEtherModules(tDiscoveryCallback callback, void* ref,
                                             u32 interfaceAddress);

/* A new heap specifier for the first device of `type` with a non-zero serial
   number, or null. Free it with tLinkSpec_Destroy. */
GV_API linkSpec* tDiscovery_FindFirstModule(linkType type, u32 interfaceAddress);

/* A new heap specifier for the device of `type` with serial number `serial`,
   or null. Free it with tLinkSpec_Destroy. */
GV_API linkSpec* tDiscovery_FindModule(linkType type, u32 serial, u32 interfaceAddress);

/* Fills up to `max` IPv4 addresses (network byte order) of the host's
   interfaces that are up and can broadcast (the loopback is not one), in
   czmq's interface-list order, and returns how many; 0 for a null array. */
GV_API u32 tDiscovery_GetIPv4Interfaces(u32* addresses, u32 max);

/* Writes the dotted text of `address` (network byte order) and returns its
   length; 0 when `size` is below 22 or the conversion fails. */
GV_API u32 tDiscovery_ConvertIPv4Interface(u32 address, char* text, u32 size);

/* ---- Multicast sockets for other programs. Addresses are IPv4 in network
   byte order; an interface of 0 or 127.0.0.1 means 127.0.0.1. */
typedef struct tMulticast tMulticast;
/* A socket that has joined `groupAddress` on the interface (time-to-live 1,
   loopback of its own datagrams on): a receiver (`sender` 0) bound to `port`
   on every address, or a sender. Null on any failure. The caller owns it. */
GV_API tMulticast* tMulticast_Create(u32 interfaceAddress, u32 groupAddress, u16 port, u8 sender);
/* Sends one datagram to the group and port: `length`; -1 on failure, -2 for
   a null or destroyed context, -3 for a receiver. */
GV_API int tMulticast_Send(tMulticast* context, const char* data, int length);
/* Waits at most 1000 ms for one datagram: its length (cut to `size`); -1 on
   time-out or failure, -2 for a null or destroyed context, -3 for a sender. */
GV_API int tMulticast_Receive(tMulticast* context, char* buffer, int size);
/* Closes and frees `*context` and sets it to null: 0; -2 when it is null. */
GV_API int tMulticast_Destroy(tMulticast** context);

/* ---- The interface the discovery beacon binds to (an IPv4 text, "" or "*"),
   process-wide, behind one non-recursive lock. A beacon takes the setting
   when it starts, so start it while holding the lock. The set calls refuse
   (false, no lock taken) any other text. Every call ending in AndLock that
   returned true is paired with zBeaconInterface_unlock or
   zBeaconInterface_restoreAndUnlock on the same thread. The texts returned
   stay valid until the setting or the backup next changes. */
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
