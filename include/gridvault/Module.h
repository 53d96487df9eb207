// One module of a device: its address on the device bus, its model and the
// Link (owned) through which it is reached, with module-level queries.
#ifndef GRIDVAULT_MODULE_H
#define GRIDVAULT_MODULE_H

#ifndef __cplusplus
#error "gridvault/Module.h is a C++ header"
#endif

#include "Link.h"

namespace Tessaron::GridVault {

// A module reached through its own Link. Used from one thread at a time;
// every call runs and waits on the caller's thread. Not copyable (it owns
// its Link). Results are tErr codes unless said.
//
// A Module connected by a specifier or by discovery is bound to the serial
// number of the device it names (none for serial number 0): on every
// connection and every recovery of its link the device at the module
// address must report that serial number (system entity, option 9) before
// anything else is sent; while another device answers, every call fails
// with tErrConnection and a connect or reconnect releases the link. A
// refused connection stays refused, without asking the device again, until
// the link connects anew (a reconnect, a reset or a recovery).
class GV_API Module {
 public:
  // A module at `address` of model `model` (0: any), asking for its real
  // address after each connection.
  Module(u8 address, u8 model);
  // The same with the address query switched by `autoNetwork`.
  Module(u8 address, bool autoNetwork, u8 model);
  // Destroys the Link, which disconnects it.
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // ---- Connection.

  // Finds the device with `serial` (0: tErrParam) and connects.
  tErr connect(linkType type, u32 serial);
  // The same; serial 0 takes the first device of the module's model.
  tErr discoverAndConnect(linkType type, u32 serial);
  // Connects with `spec`; tErrBusy when connected.
  tErr connectFromSpec(linkSpec spec);
  // Reaches this module through `other`'s link; tErrParam for null,
  // tErrNone at once when already connected. Bound to the device of
  // `other`'s link (the serial number `other` is bound to, at its address),
  // which a reconnect keeps.
  tErr connectThroughLinkModule(Module* other);
  // Connects again with the stored specifier, releasing first a link that
  // no longer runs. A Module whose sharing server other Modules still use
  // reaches the device through that server again.
  tErr reconnect();
  tErr disconnect();
  bool isConnected() const;
  // The link's status, or 8 without a link.
  linkStatus getStatus() const;

  // ---- Configuration and access.
  tErr getConfig(tEtherConfig* out) const;
  tErr setConfig(tEtherConfig config);
  tErr getLinkSpecifier(linkSpec* out) const;
  tErr enablePacketLog(const char* file);
  tErr disablePacketLog();
  // The owned Link (null only when it could not be made).
  Link* getLink() const;
  u8 getModuleAddress() const;
  void setModuleAddress(u8 address);
  // Switches the address query after each connection.
  void setNetworkingMode(bool autoNetwork);

  // ---- Queries of the module-information (73) and echo (23) commands.
  // Each needs a running link (else tErrConnection).

  // The module's result byte for the UEI (0: present); tErrParam for flags
  // with low bits or both 0x40 and 0x80.
  tErr hasUEI(u8 command, u8 option, u8 index, u8 flags);
  tErr classQuantity(u8 entityClass, u8* quantity);
  tErr subClassQuantity(u8 entityClass, u8 subclass, u8* quantity);
  tErr entityGroup(u8 a, u8 b, u8* group);
  // The firmware build number; tErrSize for a reply of the wrong length.
  tErr getBuild(u32* build);
  // Echoes `length` (at most 27) bytes; tErrIO when they do not come back.
  tErr debug(const u8* data, u8 length);

 private:
  tErr _autoNetwork();

  Link* link_;
  u8 moduleAddress_;
  u8 autoNetwork_;
  u8 model_;
};

}  // namespace Tessaron::GridVault

#endif
