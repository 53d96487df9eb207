// Link: record, construction, configuration and every way of connecting.
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "common/link_engine.h"
#include "common/link_registry.h"
#include "common/sdk_trace.h"
#include "gridvault/tDiscovery.h"
#include "gridvault/tTime.h"
#include "sdk/link_impl.h"

namespace Tessaron::GridVault {
namespace {

constexpr size_t kMaxNameLength = 1024;
constexpr u32 kStatusPolls = 200;
constexpr u32 kStatusPollMs = 10;

// Held for the whole of every link creation, so that two Links never create
// registry entries for one device at once.
std::mutex g_createMutex;

bool IsDirect(u32 type) { return type >= USB && type <= SERIAL; }
bool IsShared(u32 type) { return type >= SHARED && type <= SHARED_SERIAL; }

// True when a discovered record of `found` type answers a search for `asked`.
bool SameFamily(u32 asked, u32 found) {
  if (IsDirect(asked)) return found == asked;
  return IsShared(asked) && IsShared(found);
}

// Builds in *out a specifier from the fields of a discovered record that its
// type uses; false when the record cannot be used for a search of `asked`
// (another family, or a port name that does not end inside its field).
bool SpecFromRecord(u32 asked, const linkSpec& found, linkSpec* out) {
  if (!SameFamily(asked, found.type)) return false;
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.type = found.type;
  spec.serial_num = found.serial_num;
  spec.module = found.module & 0xFF;
  spec.router = found.router & 0xFF;
  spec.router_serial_num = found.router_serial_num;
  spec.model = found.model;
  switch (found.type) {
    case USB:
      break;
    case SERIAL: {
      const void* end = std::memchr(found.port_name, 0, sizeof found.port_name);
      if (end == nullptr || found.port_name[0] == 0) return false;
      spec.baudrate = found.baudrate;
      std::memcpy(spec.port_name, found.port_name,
                  static_cast<const char*>(end) - found.port_name + 1);
      break;
    }
    default:  // TCPIP and the shared types
      spec.ip_address = found.ip_address;
      spec.ip_port = found.ip_port & 0xFFFF;
      break;
  }
  *out = spec;
  return true;
}

struct FirstOfModel {
  u32 asked = 0;
  u32 model = 0;
  linkSpec spec{};
};

// Takes the first usable device of the model asked for (model 0: any).
bool FirstOfModelCallback(const linkSpec* found, bool* counted, void* ref) {
  auto* search = static_cast<FirstOfModel*>(ref);
  if (found == nullptr || counted == nullptr || search == nullptr) return true;
  if (search->model != 0 && search->model != found->model) return true;
  if (!SpecFromRecord(search->asked, *found, &search->spec)) return true;
  *counted = true;
  return false;
}

// Creates the link `spec` names, with the creation lock held. `shareRef` is
// a link id of another holder to share through a sharing client (0: none).
// On success *id holds the new link (0 when creation failed).
tErr CreateLinkForSpec(LinkImpl* impl, const linkSpec& spec, tLinkRef shareRef, tLinkRef* id) {
  std::lock_guard<std::mutex> lock(g_createMutex);
  *id = 0;
  switch (spec.type) {
    case USB:
      *id = tLink_CreateUSB(spec.serial_num);
      break;
    case TCPIP:
      *id = tLink_CreateTCPIP(spec.serial_num, spec.ip_address, static_cast<u16>(spec.ip_port));
      break;
    case SERIAL: {
      char portName[LINKSPEC_PORT_NAME_SIZE];
      std::memcpy(portName, spec.port_name, sizeof portName);
      portName[sizeof portName - 1] = 0;
      *id = tLink_CreateSerial(spec.serial_num, portName, spec.baudrate);
      break;
    }
    case SHARED:
    case SHARED_USB:
    case SHARED_TCPIP:
    case SHARED_SERIAL:
      if (!impl->config.networking) return tErrConfiguration;
      *id = tLink_CreateClient(spec.ip_address, static_cast<u16>(spec.ip_port), shareRef);
      return tErrNone;
    default:
      return tErrMode;
  }
  if (*id == 0 && impl->config.networking && (spec.type == USB || spec.type == TCPIP)) {
    // A device that a server of this process serves already: this Link
    // becomes another client of that server. When the server is the one this
    // Link made (kept by the clients it still has), the server's own client
    // link is shared again, so the server lives as long as any of its holders.
    u32 servedAt = 0;
    u16 servedPort = 0;
    if (!gv::RegistryServedAt(spec.serial_num, spec.type, &servedAt, &servedPort)) {
      return tErrNone;
    }
    tLinkRef own = 0;
    const auto former = gv::RegistryLookupEntry(impl->formerServerClient);
    if (former && former->servedLinkId.load() != 0 && former->key.ident0 == servedAt &&
        former->key.ident1 == servedPort) {
      own = former->id;
    }
    *id = tLink_CreateClient(servedAt, servedPort, own);
    return tErrNone;
  }
  if (!impl->config.networking || *id == 0) return tErrNone;
  tLinkRef direct = *id;
  u16 port = static_cast<u16>(impl->config.port);
  u32 interfaceAddress = impl->config.interfaceAddress;
  *id = tLink_CreateServer(direct, &port, &interfaceAddress, impl->config.localOnly);
  if (*id == 0 && gv::RegistryUseCount(direct) > 1) {
    // Other holders in this process use the device link, which is then not
    // served (a server would take their packets): this Link holds it as they
    // do.
    gv::SdkTrace(0x01, "Device link has other holders: used without a server\n");
    *id = direct;
    return tErrNone;
  }
  if (*id == 0) {
    // The client link takes over this call's use of the device link only
    // when it was made.
    tLink_Destroy(&direct);
    gv::SdkTrace(0x01, "Failed to create server\n");
  } else {
    impl->config.port = port;
    impl->config.interfaceAddress = interfaceAddress;
  }
  return tErrNone;
}

tErr ConnectWithSpecifier(LinkImpl* impl, tLinkRef shareRef) {
  if (impl->spec == nullptr) return tErrConfiguration;
  const linkSpec spec = *impl->spec;
  tLinkRef id = 0;
  const tErr created = CreateLinkForSpec(impl, spec, shareRef, &id);
  if (created != tErrNone) return created;
  if (id == 0) return tErrConnection;
  tErr result = tErrNone;
  switch (tLink_GetStatus(id)) {
    case linkStatusStopped:
    case linkStatusStarting:
    case linkStatusSyncing: {
      u32 polls = 0;
      while (tLink_GetStatus(id) != linkStatusRunning && polls < kStatusPolls) {
        tTime_MSSleep(kStatusPollMs);
        ++polls;
      }
      result = tLink_GetStatus(id) == linkStatusRunning ? tErrNone : tErrConnection;
      break;
    }
    case linkStatusRunning:
      break;
    case linkStatusStopping:
      result = tErrBusy;
      break;
    case linkStatusInvalid:
    case linkStatusIOError:
    case linkStatusPacketError:
      result = tErrConnection;
      break;
    default:
      result = tErrDuplicate;
      break;
  }
  if (result != tErrNone) {
    // A link that never came up is released, so a later connect can succeed.
    tLink_Destroy(&id);
    return result;
  }
  impl->linkId = id;
  impl->ResumePacketLog();
  // A new connection is confirmed before it carries anything else (its
  // subscriptions are sent again first).
  impl->ForgetConfirmation();
  impl->RunningLink();
  return tErrNone;
}

bool LinkRunning(tLinkRef id) { return id != 0 && tLink_GetStatus(id) == linkStatusRunning; }

}  // namespace

namespace {

constexpr u8 kSystemClass = 3;
constexpr u8 kSerialOption = 9;

// The Link whose connection this thread confirms or binds (null elsewhere):
// its requests pass without a confirmation.
thread_local const LinkImpl* t_unconfirmed = nullptr;

}  // namespace

ConfirmationBypass::ConfirmationBypass(const LinkImpl* impl) : previous_(t_unconfirmed) {
  t_unconfirmed = impl;
}

ConfirmationBypass::~ConfirmationBypass() { t_unconfirmed = previous_; }

tLinkRef LinkImpl::RawRunningLink() const {
  const tLinkRef id = linkId.load();
  return LinkRunning(id) ? id : 0;
}

namespace {

// False when the link `id` does not run. Otherwise *runs counts the times
// its connection to the device came up: a client link of a server of this
// process adds those of the device link it serves, whose status is then
// *deviceUp (true for other links).
bool ConnectionRuns(tLinkRef id, u64* runs, bool* deviceUp) {
  const std::shared_ptr<gv::DeviceItem> item = gv::RegistryLookupEntry(id);
  if (!item || item->state->status.load() != linkStatusRunning) return false;
  *runs = item->state->runs.load();
  *deviceUp = true;
  const u32 served = item->servedLinkId.load();
  if (served != 0) {
    if (const std::shared_ptr<gv::LinkState> device = gv::RegistryLookupLink(served)) {
      *runs += device->runs.load();
      *deviceUp = device->status.load() == linkStatusRunning;
    }
  }
  return true;
}

}  // namespace

bool LinkImpl::DeviceLinkRunning() const {
  u64 runs = 0;
  bool deviceUp = false;
  const tLinkRef id = linkId.load();
  return id != 0 && ConnectionRuns(id, &runs, &deviceUp) && deviceUp;
}

tLinkRef LinkImpl::RunningLink() const {
  const tLinkRef id = linkId.load();
  if (id == 0) return 0;
  u64 runs = 0;
  bool deviceUp = false;
  if (!ConnectionRuns(id, &runs, &deviceUp)) return 0;
  if ((confirmedLink.load() == id && confirmedRuns.load() == runs) || t_unconfirmed == this) {
    return id;
  }
  return const_cast<LinkImpl*>(this)->ConfirmConnection(id, runs) ? id : 0;
}

bool LinkImpl::ConfirmConnection(tLinkRef id, u64 runs) {
  std::lock_guard<std::mutex> lock(confirmMutex);
  if (confirmedLink.load() == id && confirmedRuns.load() == runs) return true;
  // A connection refused once stays refused: the device it reaches does not
  // change until the link connects anew.
  if (refusedLink == id && refusedRuns == runs) return false;
  ConfirmationBypass bypass(this);
  const u32 serial = boundSerial.load();
  const u8 module = boundModule.load();
  if (serial != 0 && module != 0) {
    // The device at the bound address must be the bound one; nothing else
    // goes on this connection until it says so.
    const ReplyHold hold = HoldUeiReplies(owner.load(), module, kSystemClass, kSerialOption, 0);
    uei record{};
    record.module = module;
    record.command = kSystemClass;
    record.option = kSerialOption;
    UeiWait wait;
    wait.record = &record;
    wait.width = 4;
    const tErr err = ExchangeUeiGet(owner.load(), &wait, kUeiReplyMs);
    if (err != tErrNone || record.value.intValue != serial) {
      gv::SdkTrace(0x01, "Link %s: device 0x%02X is not serial %08X (%d)\n", name.c_str(), module,
                   serial, static_cast<int>(err));
      // Remembered unless the link fell meanwhile (its run count moves on
      // when it is back, which asks again anyway).
      if (err != tErrConnection) {
        refusedLink = id;
        refusedRuns = runs;
      }
      return false;
    }
  }
  // Subscriptions the device refuses stay in the map (they are sent again
  // at the next connection); the connection carries requests all the same.
  Resubscribe();
  confirmedRuns = runs;
  confirmedLink = id;
  return true;
}

Link::Link(const char* name) : impl_(new (std::nothrow) LinkImpl) {
  if (impl_ == nullptr) return;
  impl_->owner = this;
  try {
    impl_->ring.resize(LinkImpl::kRingSlots);
    const char* given = name == nullptr ? "Link" : name;
    impl_->name.assign(given, strnlen(given, kMaxNameLength));
  } catch (const std::bad_alloc&) {
    delete impl_;
    impl_ = nullptr;
  }
}

Link::Link(linkSpec spec, const char* name) : Link(name) { setLinkSpecifier(spec); }

Link::~Link() {
  if (impl_ == nullptr) return;
  impl_->EnableStreamDispatch(false);
  impl_->StopPacketLogger();
  tLinkRef id = impl_->linkId.exchange(0);
  if (id != 0) tLink_Destroy(&id);
  if (impl_->spec != nullptr) tLinkSpec_Destroy(&impl_->spec);
  if (impl_->logger != nullptr) tLogger_Destroy(&impl_->logger);
  for (StreamCallbackEntry& slot : impl_->ring) {
    if (slot.packet != nullptr) tPacket_Destroy(&slot.packet);
  }
  delete impl_;
  impl_ = nullptr;
}

Link::Link(Link&& other) noexcept : impl_(other.impl_) {
  other.impl_ = nullptr;
  if (impl_ != nullptr) impl_->owner = this;
}

Link& Link::operator=(Link&& other) noexcept {
  if (this == &other) return *this;
  Link old(std::move(*this));  // released at the end of this call
  impl_ = other.impl_;
  other.impl_ = nullptr;
  if (impl_ != nullptr) impl_->owner = this;
  return *this;
}

tErr Link::getConfig(tEtherConfig* out) const {
  if (out == nullptr) return tErrParam;
  if (impl_ == nullptr) return tErrResource;
  *out = impl_->config;
  return tErrNone;
}

tErr Link::setConfig(tEtherConfig config) {
  if (impl_ == nullptr) return tErrResource;
  if (LinkRunning(impl_->linkId.load())) return tErrMode;
  impl_->config = config;
  return tErrNone;
}

tErr Link::setLinkSpecifier(linkSpec spec) {
  if (impl_ == nullptr) return tErrResource;
  if (LinkRunning(impl_->linkId.load())) return tErrBusy;
  linkSpec* copy = tLinkSpec_Copy(spec);
  if (copy == nullptr) return tErrMemory;
  if (impl_->spec != nullptr) tLinkSpec_Destroy(&impl_->spec);
  impl_->spec = copy;
  return tErrNone;
}

tErr Link::getLinkSpecifier(linkSpec* out) const {
  if (out == nullptr) return tErrParam;
  if (impl_ == nullptr || impl_->spec == nullptr) return tErrNotFound;
  *out = *impl_->spec;
  return tErrNone;
}

const char* Link::getName() const { return impl_ == nullptr ? "" : impl_->name.c_str(); }

linkStatus Link::getStatus() const {
  if (impl_ == nullptr) return linkStatusPacketError;
  const tLinkRef id = impl_->linkId.load();
  if (id == 0) return linkStatusPacketError;
  return tLink_GetStatus(id);
}

bool Link::isConnected() const { return impl_ != nullptr && LinkRunning(impl_->linkId.load()); }

tErr Link::connect() {
  if (impl_ == nullptr) return tErrResource;
  if (impl_->linkId.load() != 0) return tErrConnection;
  return ConnectWithSpecifier(impl_, 0);
}

tErr Link::connectThroughLinkModule(Link& other) {
  if (impl_ == nullptr) return tErrResource;
  if (other.impl_ == nullptr || other.impl_->linkId.load() == 0) return tErrInitialization;
  if (impl_->linkId.load() != 0) return tErrConnection;
  // The other Link's id is only handed to the creation, which takes a use of
  // its own; this Link never holds an id it did not get counted.
  return ConnectWithSpecifier(impl_, other.impl_->linkId.load());
}

namespace {

tErr DiscoverAndConnectOnce(Link& link, LinkImpl* impl, linkType type, u32 serial, u8 model) {
  linkSpec spec;
  bool found = false;
  if (serial != 0) {
    linkSpec* record = tDiscovery_FindModule(type, serial, impl->config.interfaceAddress);
    if (record != nullptr) {
      found = record->serial_num == serial && SpecFromRecord(type, *record, &spec);
      tLinkSpec_Destroy(&record);
    }
  } else {
    FirstOfModel search;
    search.asked = type;
    search.model = model;
    if (tDiscovery_EnumerateModules(type, FirstOfModelCallback, &search,
                                    impl->config.interfaceAddress) != 0) {
      spec = search.spec;
      found = true;
    }
  }
  if (!found) return tErrNotFound;
  link.setLinkSpecifier(spec);  // refused only while running, caught below
  if (impl->linkId.load() != 0) return tErrConnection;
  return ConnectWithSpecifier(impl, 0);
}

}  // namespace

tErr Link::discoverAndConnect(linkType type, u32 serial, u8 model) {
  if (impl_ == nullptr) return tErrResource;
  if (impl_->linkId.load() != 0) return tErrConnection;
  const tErr first = DiscoverAndConnectOnce(*this, impl_, type, serial, model);
  const bool retry = first == tErrConnection || first == tErrNotFound || first == tErrInitialization;
  const bool fallbackType = type == USB || type == TCPIP || IsShared(type);
  if (!retry || !fallbackType || !impl_->config.fallback) return first;
  const linkType next = IsDirect(type) ? SHARED : USB;
  gv::SdkTrace(0x01, "Executing Fallback - old type: %d - new type: %d\n", static_cast<int>(type),
               static_cast<int>(next));
  return DiscoverAndConnectOnce(*this, impl_, next, serial, model);
}

tErr Link::disconnect() {
  if (impl_ == nullptr) return tErrNone;
  if (impl_->OnDispatchThread()) return tErrMode;
  if (impl_->linkId.load() == 0) return tErrNone;
  // The stream filter points into this record: it leaves the link before the
  // link may outlive this Link through another holder.
  impl_->RemoveStreamFilter();
  impl_->StopPacketLogger();
  tLinkRef id = impl_->linkId.exchange(0);
  if (const auto entry = gv::RegistryLookupEntry(id); entry && entry->servedLinkId.load() != 0) {
    impl_->formerServerClient = id;  // a reconnect may share it again
  }
  tLink_Destroy(&id);
  return tErrNone;
}

tErr Link::reset() {
  if (impl_ == nullptr) return tErrNone;
  if (impl_->OnDispatchThread()) return tErrMode;
  const tLinkRef id = impl_->linkId.load();
  if (id == 0) return tErrNone;
  const tErr err = tLink_Reset(id);
  // The new connection is confirmed at once (its subscriptions sent again).
  if (err == tErrNone) impl_->RunningLink();
  return err;
}

tErr Link::sDiscover(linkType type, bool (*callback)(const linkSpec*, bool*, void*), void* ref,
                     u32 interfaceAddress) {
  if (callback == nullptr) return tErrParam;
  return tDiscovery_EnumerateModules(type, callback, ref, interfaceAddress) == 0 ? tErrNotFound
                                                                                 : tErrNone;
}

tErr Link::sDiscover(linkType type, std::list<linkSpec>* list, u32 interfaceAddress) {
  if (list == nullptr) return tErrParam;
  return sDiscover(type, &Link::sFindAll, list, interfaceAddress);
}

bool Link::sFindAll(const linkSpec* spec, bool* counted, void* list) {
  if (spec == nullptr || counted == nullptr || list == nullptr) return true;
  try {
    static_cast<std::list<linkSpec>*>(list)->push_back(*spec);
  } catch (const std::exception&) {
    return false;  // no room for more: end the enumeration with what was found
  }
  *counted = true;
  return true;
}

}  // namespace Tessaron::GridVault
