// The discover command (-D): the devices the tool can reach on one transport,
// each connected and read for its firmware build, version and name, or the
// modules behind a router found by scanning its I2C bus; the device table;
// and the network configuration every command gives a Module before it
// connects. Main thread only.
#ifndef GRIDVAULT_TOOL_DISCOVER_COMMANDS_H
#define GRIDVAULT_TOOL_DISCOVER_COMMANDS_H

#include <string>
#include <vector>

#include "gridvault/Module.h"
#include "gridvault/tErr.h"
#include "gridvault/tLinkSpec.h"
#include "tool/display.h"
#include "tool/flasher_app.h"

// The interface word for discoveries that look on every interface.
constexpr u32 kEveryInterface = 0x0100007F;

// An IPv4 address word (network byte order) as dotted text ("a.b.c.d").
std::string dottedAddress(u32 address);

// One discovered device.
struct DeviceRecord {
  linkSpec spec{};         // how it was found and is reached
  u16 busAddress = 0;      // the router scan's I2C address; 0 otherwise
  u32 build = 0;
  u8 versionMajor = 0;
  u8 versionMinor = 0;
  u32 versionPatch = 0;
  std::string modelName;
  std::string deviceName;  // firmware 2.10.4 and later
  u32 error = 0;           // the first tErr met while reading the device
  bool unread = false;     // not read: the time for reading devices ran out first
};

// Bounds on reading the discovered devices: one deadline for all of them,
// counted from the first read, and how many are read at once over TCP/IP
// (devices on USB are read one after the other). A read that started keeps
// its own bounds; a device not started by the deadline is left unread.
struct DiscoveryReadLimits {
  u32 deadlineMs = 20000;
  u32 parallelReads = 16;
};
// The limits in force, and a replacement (tests shorten them). Main thread.
DiscoveryReadLimits getDiscoveryReadLimits();
void setDiscoveryReadLimits(const DiscoveryReadLimits& limits);

// Devices on `transport` (1 USB, 2 TCP/IP), each connected, read and
// released; a device that could not be read keeps its error, and one that
// was not read by the deadline of the read limits is marked unread.
std::vector<DeviceRecord> discoverDevices(FlasherApp& app, u32 transport);

// The modules behind the router `routerSerial`, found on `transport` (0: USB,
// then TCP/IP). Empty when the router cannot be found, configured, connected
// or routed (with a message where there is one).
std::vector<DeviceRecord> discoverNetworkDevices(FlasherApp& app, u32 routerSerial, u32 transport);

// The scan of discoverNetworkDevices on a connected `router`: routes the
// router to this host, probes every even bus address but the router's own,
// reads each module that answers through the router (released after), and
// finally routes back and disconnects the router. `transport` is the link
// type the records carry.
std::vector<DeviceRecord> scanRouterBus(FlasherApp& app, Tessaron::GridVault::Module* router,
                                        u32 routerSerial, u32 transport);

// Discovery callbacks: the first appends a record to the vector `ref`; the
// second stops at the serial number of the router-search reference.
struct RouterSearch {
  u32 serial = 0;
  u32 linkTypeFound = 0;
};
bool collectDiscoveredDevice(const linkSpec* spec, bool* counted, void* ref);
bool matchRouterSerial(const linkSpec* spec, bool* counted, void* ref);

// The module's firmware build (module information 0xFF), 0 on any failure.
// Queued replies of the query are dropped first.
u32 queryFirmwareBuild(Tessaron::GridVault::Module* module);
// Version, module address and router address into `record`; stops at the
// first failing read and returns its error.
tErr readSystemInfo(Tessaron::GridVault::Module* module, DeviceRecord* record);
// The device's stored name, from firmware 2.10.4 on (else nothing is sent).
tErr readDeviceName(Tessaron::GridVault::Module* module, DeviceRecord* record);
// Gives `module` the direct-link configuration (networking off, fallback
// off, local only, port 0, 127.0.0.1); prints "Failed to SET network
// configuration" on `display` and returns the error when that fails.
tErr applyNetworkConfig(Tessaron::GridVault::Module* module, FlasherDisplayInterface* display);

// Prints the device table for `transport` (1 USB, 2 TCPIP, else Unknown).
void printDiscoveredDevices(FlasherDisplayInterface* display,
                            const std::vector<DeviceRecord>& records, u32 transport);

// -D as the entry point runs it: searches and prints the table. True unless
// the search itself could not run.
bool discoverCommand(FlasherApp& app, u32 routerSerial, u32 transport);

#endif
