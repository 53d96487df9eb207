/*
 * Manages one device link per Module: it connects the link by discovery, from a specifier, or
 * through another module's connected link, and then binds the link to a device serial number and
 * module address. Each connect path runs the link's connect call and _autoNetwork inside a
 * ConfirmationBypass scope, and only after that scope ends does it bind through BindToSpecifier or
 * BindAndConfirm. The info queries (hasUEI, classQuantity, subClassQuantity, entityGroup,
 * getBuild) each make one InfoExchange and check that the reply echoes the request's arguments.
 * debug sends an echo packet and expects its bytes back unchanged.
 */
#include "gridvault/Module.h"

#include <cstring>
#include <new>

#include "common/coding.h"
#include "common/link_share.h"
#include "common/sdk_trace.h"
#include "gridvault/tTime.h"
#include "sdk/link_impl.h"

namespace Tessaron::GridVault {
namespace {

// kInfoCommand is the command byte of every info exchange. The constants after it are the
// sub-commands sent as the first request byte, and each reply begins with [73, sub-command].
constexpr u8 kInfoCommand = 73;
constexpr u8 kInfoHasUei = 1;
constexpr u8 kInfoClassQuantity = 4;
constexpr u8 kInfoSubClassQuantity = 5;
constexpr u8 kInfoEntityGroup = 6;
constexpr u8 kInfoBuild = 0xFF;
constexpr u8 kEchoCommand = 23;
// The address query is tried up to 4 times, 5 ms apart, and it is retried only while the result
// stays tErrNotReady.
constexpr u32 kAddressTries = 4;
constexpr u32 kAddressRetryMs = 5;

// One module-information exchange: sends [73, request...] and takes the
// reply that starts with [73, sub-command]. `reply` has 28 bytes of room.
tErr InfoExchange(Link* link, u8 module, const u8* request, u8 length, u8* replyLength,
                  u8* reply) {
  const u8 match[2] = {kInfoCommand, request[0]};
  // The hold covers the send and the receive, so the reply can't be drained away in between. The
  // 2-byte prefix makes receivePacket accept only this module's reply to this sub-command.
  const ReplyHold hold = HoldPrefixedReplies(link, module, match, 2);
  const tErr sent = link->sendPacket(module, kInfoCommand, length, request);
  if (sent != tErrNone) return sent;
  *replyLength = 2;
  return link->receivePacket(module, match, replyLength, reply);
}

// Binds `link` to the device of serial number `serial` (0: any device) at
// module address `module`, and confirms the connection: a link that reaches
// another device is released. tErrConnection then.
tErr BindAndConfirm(Link* link, u32 serial, u8 module) {
  LinkImpl* impl = LinkImpl::Of(link);
  if (impl == nullptr) return tErrInitialization;
  impl->boundSerial = serial;
  impl->boundModule = module;
  // The bound serial and module are stored before the confirmation state is forgotten. A
  // RunningLink() of zero after that counts as a failed confirmation.
  impl->ForgetConfirmation();
  if (impl->RunningLink() != 0) return tErrNone;
  link->disconnect();
  return tErrConnection;
}

// Binds `link` to the device its specifier names at module address `module`.
tErr BindToSpecifier(Link* link, u8 module) {
  linkSpec spec;
  // A specifier that can't be read binds to serial 0, that is, to any device.
  const u32 serial = link->getLinkSpecifier(&spec) == tErrNone ? spec.serial_num : 0;
  // Clearing the flag makes reconnect bind from the specifier again rather than from a stored
  // binding.
  if (LinkImpl* impl = LinkImpl::Of(link)) impl->boundThroughOther = false;
  return BindAndConfirm(link, serial, module);
}

// Points a specifier of a device reached through a sharing server at the
// server that serves the device now (servers take another port when they
// start again); a specifier of no such device, or of a device no server is
// found for, stays as it is.
void FollowSharedDevice(Link* link) {
  linkSpec spec;
  tEtherConfig config;
  if (link->getLinkSpecifier(&spec) != tErrNone || link->getConfig(&config) != tErrNone) return;
  // Only networking configurations whose specifier has a nonzero serial number and a shared link
  // type are looked up.
  if (!config.networking || spec.serial_num == 0 || !gv::IsSharedLinkType(spec.type)) return;
  u32 address = 0;
  u16 port = 0;
  u64 device = 0;
  if (!gv::LocateSharedDevice(spec.serial_num, spec.type, spec.ip_address, &address, &port,
                              &device)) {
    return;
  }
  spec.ip_address = address;
  spec.ip_port = port;
  link->setLinkSpecifier(spec);
}

}  // namespace

Module::Module(u8 address, u8 model) : Module(address, true, model) {}

// Allocation failure leaves link_ null. Every method checks for that and returns an error or a
// neutral value.
Module::Module(u8 address, bool autoNetwork, u8 model)
    : link_(new (std::nothrow) Link("Link")),
      moduleAddress_(address),
      autoNetwork_(autoNetwork ? 1 : 0),
      model_(model) {}

Module::~Module() {
  delete link_;
  link_ = nullptr;
}

tErr Module::_autoNetwork() {
  // Does nothing when auto-networking is off or there is no link.
  if (!autoNetwork_ || link_ == nullptr) return tErrNone;
  tErr err = tErrNotReady;
  u8 address = 0;
  for (u32 attempt = 0; attempt < kAddressTries; ++attempt) {
    err = link_->getModuleAddress(&address);
    if (err != tErrNotReady) break;
    tTime_MSSleep(kAddressRetryMs);
  }
  if (err != tErrNone) {
    gv::SdkTrace(0x40, "BOO! Failed to autoNetwork\n");
    // Without its address the module cannot be used; a later reconnect
    // starts from a released link.
    link_->disconnect();
    return err;
  }
  // A reported address of 0 keeps the configured address. For example, if the device reports 0x10
  // and 0x08 is configured, moduleAddress_ becomes 0x10.
  if (address != 0 && address != moduleAddress_) moduleAddress_ = address;
  return tErrNone;
}

tErr Module::connect(linkType type, u32 serial) {
  // Unlike discoverAndConnect, which accepts serial 0, connect requires a nonzero serial number.
  if (serial == 0) return tErrParam;
  return discoverAndConnect(type, serial);
}

tErr Module::discoverAndConnect(linkType type, u32 serial) {
  if (link_ == nullptr) return tErrInitialization;
  {
    // Nothing but the connection's own queries goes before the device is
    // confirmed.
    ConfirmationBypass bypass(LinkImpl::Of(link_));
    const tErr err = link_->discoverAndConnect(type, serial, model_);
    if (err != tErrNone) return err;
    const tErr networked = _autoNetwork();
    if (networked != tErrNone) return networked;
  }
  // The bypass scope has already ended here, so the binding and its confirmation apply normal
  // rules.
  return BindToSpecifier(link_, moduleAddress_);
}

tErr Module::connectFromSpec(linkSpec spec) {
  if (link_ == nullptr) return tErrInitialization;
  // A link that is already connected is refused with tErrBusy, and its specifier is left
  // unchanged.
  if (link_->isConnected()) return tErrBusy;
  link_->setLinkSpecifier(spec);
  {
    ConfirmationBypass bypass(LinkImpl::Of(link_));
    const tErr err = link_->connect();
    if (err != tErrNone) return err;
    const tErr networked = _autoNetwork();
    gv::SdkTrace(0x40, "Post autoNetwork err: %d\n", static_cast<int>(networked));
    if (networked != tErrNone) return networked;
  }
  return BindToSpecifier(link_, moduleAddress_);
}

tErr Module::connectThroughLinkModule(Module* other) {
  if (other == nullptr) return tErrParam;
  if (link_ == nullptr) return tErrInitialization;
  // A link that is already connected is left as it is, and tErrNone is returned without touching
  // its configuration or binding.
  if (link_->isConnected()) return tErrNone;
  if (other->link_ == nullptr || !other->link_->isConnected()) return tErrInitialization;
  // Everything is read and checked before this module's link changes.
  linkSpec spec;
  tErr err = other->link_->getLinkSpecifier(&spec);
  if (err != tErrNone) return err;
  // The device that carries this module's traffic is the other module's:
  // this module's link is bound to it as the other's is (or to the serial
  // number of the other's specifier at the other's address).
  const LinkImpl* otherImpl = LinkImpl::Of(other->link_);
  u32 serial = otherImpl == nullptr ? 0 : otherImpl->boundSerial.load();
  u8 device = otherImpl == nullptr ? 0 : otherImpl->boundModule.load();
  if (serial == 0 || device == 0) {
    serial = spec.serial_num;
    device = other->moduleAddress_;
  }
  tEtherConfig config;
  err = other->link_->getConfig(&config);
  if (err != tErrNone) return err;
  // Under networking, the specifier is rewritten as a SHARED client pointing at the other link's
  // interface address and port, and keeps the device's identity fields.
  if (config.networking) {
    linkSpec client;
    std::memset(&client, 0, sizeof client);
    client.type = SHARED;
    client.serial_num = spec.serial_num;
    client.module = spec.module;
    client.router = spec.router;
    client.router_serial_num = spec.router_serial_num;
    client.model = spec.model;
    client.ip_address = config.interfaceAddress;
    client.ip_port = config.port & 0xFFFF;
    spec = client;
  }
  err = link_->setConfig(config);
  if (err != tErrNone) return err;
  err = link_->setLinkSpecifier(spec);
  if (err != tErrNone) return err;
  {
    ConfirmationBypass bypass(LinkImpl::Of(link_));
    err = link_->connectThroughLinkModule(*other->link_);
    if (err != tErrNone) return err;
  }
  // Auto-networking is turned off, so later reconnects don't query the module address through the
  // shared link.
  autoNetwork_ = 0;
  LinkImpl::Of(link_)->boundThroughOther = true;
  return BindAndConfirm(link_, serial, device);
}

tErr Module::reconnect() {
  if (link_ == nullptr) return tErrInitialization;
  // A link that no longer runs is released first, so the device is reached
  // anew.
  LinkImpl* impl = LinkImpl::Of(link_);
  // A link that has an id but no longer runs is released first, so connect reaches the device
  // anew.
  if (impl != nullptr && impl->linkId.load() != 0 && impl->RawRunningLink() == 0) {
    link_->disconnect();
  }
  // Only a released link follows its shared device, since the specifier of a live link must not
  // change.
  if (impl != nullptr && impl->linkId.load() == 0) FollowSharedDevice(link_);
  {
    ConfirmationBypass bypass(impl);
    const tErr err = link_->connect();
    if (err != tErrNone) return err;
    const tErr networked = _autoNetwork();
    if (networked != tErrNone) return networked;
  }
  // A module reached through another module's link stays bound to the
  // device of that link.
  if (impl != nullptr && impl->boundThroughOther.load()) {
    // Through-other bindings keep the serial number and module stored by connectThroughLinkModule
    // instead of the specifier's.
    return BindAndConfirm(link_, impl->boundSerial.load(), impl->boundModule.load());
  }
  return BindToSpecifier(link_, moduleAddress_);
}

tErr Module::disconnect() {
  if (link_ == nullptr) return tErrInitialization;
  return link_->disconnect();
}

bool Module::isConnected() const { return link_ != nullptr && link_->isConnected(); }

linkStatus Module::getStatus() const {
  // With no link, the status reported is linkStatusPacketError.
  return link_ == nullptr ? linkStatusPacketError : link_->getStatus();
}

tErr Module::getConfig(tEtherConfig* out) const {
  if (link_ == nullptr) return tErrNotReady;
  if (out == nullptr) return tErrParam;
  return link_->getConfig(out);
}

tErr Module::setConfig(tEtherConfig config) {
  if (link_ == nullptr) return tErrNotReady;
  return link_->setConfig(config);
}

tErr Module::getLinkSpecifier(linkSpec* out) const {
  if (link_ == nullptr) return tErrNotReady;
  return link_->getLinkSpecifier(out);
}

tErr Module::enablePacketLog(const char* file) {
  if (link_ == nullptr) return tErrConfiguration;
  return link_->enablePacketLog(file);
}

tErr Module::disablePacketLog() {
  if (link_ == nullptr) return tErrConfiguration;
  return link_->disablePacketLog();
}

Link* Module::getLink() const { return link_; }
u8 Module::getModuleAddress() const { return moduleAddress_; }
void Module::setModuleAddress(u8 address) { moduleAddress_ = address; }
void Module::setNetworkingMode(bool autoNetwork) { autoNetwork_ = autoNetwork ? 1 : 0; }

tErr Module::hasUEI(u8 command, u8 option, u8 index, u8 flags) {
  // Only the top two flag bits may be set, and not both at once.
  if ((flags & 0x3F) != 0 || (flags & 0xC0) == 0xC0) return tErrParam;
  if (!isConnected()) return tErrConnection;
  const u8 request[5] = {kInfoHasUei, command, option, index, flags};
  u8 length = 0;
  u8 reply[TPACKET_MAX_DATA];
  const tErr err = InfoExchange(link_, moduleAddress_, request, 5, &length, reply);
  if (err != tErrNone) return err;
  // The reply must be 6 bytes and echo command, option and index; its last byte is returned
  // directly as the result code.
  if (length != 6 || reply[2] != command || reply[3] != option || reply[4] != index) {
    return tErrUnknown;
  }
  return static_cast<tErr>(reply[5]);
}

tErr Module::classQuantity(u8 entityClass, u8* quantity) {
  if (quantity == nullptr) return tErrParam;
  *quantity = 0;
  if (!isConnected()) return tErrConnection;
  const u8 request[2] = {kInfoClassQuantity, entityClass};
  u8 length = 0;
  u8 reply[TPACKET_MAX_DATA];
  const tErr err = InfoExchange(link_, moduleAddress_, request, 2, &length, reply);
  if (err != tErrNone) return err;
  // The reply must echo the class; any other shape is tErrUnknown and leaves *quantity at 0.
  if (length != 4 || reply[2] != entityClass) return tErrUnknown;
  *quantity = reply[3];
  return tErrNone;
}

tErr Module::subClassQuantity(u8 entityClass, u8 subclass, u8* quantity) {
  if (quantity == nullptr) return tErrParam;
  *quantity = 0;
  if (!isConnected()) return tErrConnection;
  const u8 request[3] = {kInfoSubClassQuantity, entityClass, subclass};
  u8 length = 0;
  u8 reply[TPACKET_MAX_DATA];
  const tErr err = InfoExchange(link_, moduleAddress_, request, 3, &length, reply);
  if (err != tErrNone) return err;
  // The reply must be 5 bytes and echo both the class and the subclass before the quantity byte.
  if (length != 5 || reply[2] != entityClass || reply[3] != subclass) return tErrUnknown;
  *quantity = reply[4];
  return tErrNone;
}

tErr Module::entityGroup(u8 a, u8 b, u8* group) {
  if (group == nullptr) return tErrParam;
  *group = 0;
  if (!isConnected()) return tErrConnection;
  const u8 request[3] = {kInfoEntityGroup, a, b};
  u8 length = 0;
  u8 reply[TPACKET_MAX_DATA];
  const tErr err = InfoExchange(link_, moduleAddress_, request, 3, &length, reply);
  if (err != tErrNone) return err;
  // The reply must echo both arguments, and the group is the fifth byte.
  if (length != 5 || reply[2] != a || reply[3] != b) return tErrUnknown;
  *group = reply[4];
  return tErrNone;
}

tErr Module::getBuild(u32* build) {
  if (build == nullptr) return tErrParam;
  if (link_ == nullptr) return tErrInitialization;
  if (!isConnected()) return tErrConnection;
  const u8 request[1] = {kInfoBuild};
  u8 length = 0;
  u8 reply[TPACKET_MAX_DATA];
  const tErr err = InfoExchange(link_, moduleAddress_, request, 1, &length, reply);
  if (err != tErrNone) return err;
  // The build number is the 4 big-endian bytes that follow the 2-byte [73, 0xFF] prefix.
  if (length != 6) return tErrSize;
  *build = gv::LoadBE32(reply + 2);
  return tErrNone;
}

tErr Module::debug(const u8* data, u8 length) {
  if ((data == nullptr && length != 0) || length > TPACKET_MAX_DATA - 1) return tErrParam;
  if (!isConnected()) return tErrConnection;
  const u8 match[1] = {kEchoCommand};
  // The hold on replies starting with the echo command lasts through the receive, so a concurrent
  // drain can't take the echo.
  const ReplyHold hold = HoldPrefixedReplies(link_, moduleAddress_, match, 1);
  const tErr sent = link_->sendPacket(moduleAddress_, kEchoCommand, length, data);
  if (sent != tErrNone) return sent;
  u8 replyLength = 1;
  u8 reply[TPACKET_MAX_DATA];
  const tErr received = link_->receivePacket(moduleAddress_, match, &replyLength, reply);
  if (received != tErrNone) return received;
  // The echo must be the command byte followed by exactly the bytes sent.
  if (replyLength != length + 1u || (length != 0 && std::memcmp(reply + 1, data, length) != 0)) {
    return tErrIO;
  }
  return tErrNone;
}

}  // namespace Tessaron::GridVault
