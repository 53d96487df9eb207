// Links through a device-sharing server, and putting a server on a device
// link.
#include "common/link_share.h"

#include <arpa/inet.h>

#include <vector>

#include "common/link_engine.h"
#include "common/link_registry.h"
#include "common/sdk_trace.h"
#include "common/sharing_server.h"
#include "common/zmq_support.h"
#include "gridvault/tDiscovery.h"
#include "gridvault/tLinkSpec.h"
#include "gridvault/tStreamTransports.h"
#include "gridvault/tTime.h"
#include "platform/udp.h"

namespace {

constexpr u32 kInfoTries = 5;
constexpr u32 kInfoPauseMs = 10;
constexpr u32 kInfoWaitMs = 1000;
constexpr u8 kSyncAddress = 0xAD;
constexpr u8 kSystemEntity = 3;
constexpr u8 kGetModel = 0x48;   // get of option 8
constexpr u8 kIndexZero = 0x20;  // index 0 of a request

// Registered at load, so that tLink_Reset can make a shared link's stream anew
// even in a process that has not made a client stream yet.
const bool g_makerRegistered = [] {
  gv::SetClientStreamMaker(tStream_CreateClient);
  return true;
}();

void DestroyServer(tServer** server) { tServer_Destroy(server); }

// Takes a server that is no longer to serve `link` off it and frees it.
void DropServer(tLinkRef link, tServer* server) {
  if (gv::RegistryDetachServer(link, server)) tServer_Destroy(&server);
}

tErr PutOn(tLinkRef link, u8 address, u8 length, const u8* data) {
  tPacket* packet = tPacket_CreateWithData(address, length, data);
  if (packet == nullptr) return tErrMemory;
  const tErr err = tLink_PutPacket(link, packet);
  tPacket_Destroy(&packet);
  return err;
}

// Asks the device behind the new client link for its module address and
// model, and gives them to the server for its beacon.
tErr GetDeviceInfo(tLinkRef client, tServer* server) {
  static const u8 kNoData = 0;
  u8 module = 0;
  u8 model = 0;
  tErr err = PutOn(client, kSyncAddress, 0, &kNoData);
  if (err == tErrNone) {
    tPacket* reply = tLink_AwaitPacket(client, kInfoWaitMs);
    if (reply == nullptr) {
      err = tErrTimeout;
    } else if (reply->length == 0 && reply->address != 0) {
      module = reply->address;
    } else {
      err = tErrIO;
    }
    tPacket_Destroy(&reply);
  }
  tServer_SetModuleAddress(server, module);
  if (err == tErrNone) {
    const u8 request[3] = {kSystemEntity, kGetModel, kIndexZero};
    err = PutOn(client, module, sizeof request, request);
    if (err == tErrNone) {
      tPacket* reply = tLink_AwaitPacket(client, kInfoWaitMs);
      if (reply == nullptr) {
        err = tErrTimeout;
      } else if (reply->address == module && reply->length == 4 &&
                 reply->data[0] == kSystemEntity) {
        model = reply->data[3];
      } else {
        err = tErrIO;
      }
      tPacket_Destroy(&reply);
    }
    tServer_SetModel(server, model);
  }
  if (err != tErrNone) tServer_FlushFIFO(server);
  return err;
}

// The type of the device link a server serves as `shared`; 0 for none.
u32 DeviceLinkType(u32 shared) {
  switch (shared) {
    case SHARED_USB: return USB;
    case SHARED_TCPIP: return TCPIP;
    case SHARED_SERIAL: return SERIAL;
    default: return 0;
  }
}

struct ServerSearch {
  u32 serial = 0;
  u32 type = 0;  // SHARED: any shared type
  linkSpec found{};
};

// Takes the first announced server of the device searched for.
bool TakeServerOf(const linkSpec* spec, bool* counted, void* ref) {
  auto* search = static_cast<ServerSearch*>(ref);
  if (spec == nullptr || counted == nullptr || search == nullptr) return true;
  const bool typeMatches = search->type == SHARED ? DeviceLinkType(spec->type) != 0
                                                  : spec->type == search->type;
  if (!typeMatches || spec->serial_num != search->serial || spec->ip_address == 0 ||
      spec->ip_port == 0 || spec->ip_port > 0xFFFF) {
    return true;
  }
  search->found = *spec;
  *counted = true;
  return false;
}

// The interface the beacon finder listens on to hear servers at `near`: 0
// (this host only) for loopback or an unknown address, else the address of
// the host's interface on the same network; false when no interface is.
bool BeaconInterfaceFor(u32 near, u32* iface) {
  *iface = 0;
  if (near == 0 || (near & 0xFF) == 127) return true;
  std::vector<gv::platform::Ipv4Interface> interfaces;
  if (gv::platform::ListIpv4Interfaces(&interfaces) != tErrNone) return false;
  for (const gv::platform::Ipv4Interface& candidate : interfaces) {
    if (!candidate.up || candidate.address == 0) continue;
    if (candidate.address == near || (candidate.netmask != 0 &&
                                      ((candidate.address ^ near) & candidate.netmask) == 0)) {
      *iface = candidate.loopback ? 0 : candidate.address;
      return true;
    }
  }
  return false;
}

}  // namespace

namespace gv {

bool LocateSharedDevice(u32 serial, u32 type, u32 near, u32* address, u16* port, u64* device) {
  if (address == nullptr || port == nullptr || device == nullptr || !IsSharedLinkType(type)) {
    return false;
  }
  // A server of this process.
  for (u32 shared : {SHARED_USB, SHARED_TCPIP, SHARED_SERIAL}) {
    if (type != SHARED && type != shared) continue;
    u32 at = 0;
    u16 on = 0;
    if (RegistryServedAt(serial, DeviceLinkType(shared), &at, &on)) {
      *address = at;
      *port = on;
      *device = DeviceName(shared, serial);
      return true;
    }
  }
  // A server that answers the beacon.
  u32 iface = 0;
  if (!BeaconInterfaceFor(near, &iface)) return false;
  ServerSearch search;
  search.serial = serial;
  search.type = type;
  if (tDiscovery_EnumerateModules(SHARED, TakeServerOf, &search, iface) == 0) return false;
  SdkTrace(0x01, "The server of device %08X is found at port %u\n", serial,
           static_cast<unsigned>(search.found.ip_port));
  *address = search.found.ip_address;
  *port = static_cast<u16>(search.found.ip_port);
  *device = DeviceName(search.found.type, serial);
  return true;
}

}  // namespace gv

tLinkRef tLink_CreateClient(u32 address, u16 port, tLinkRef ref) {
  if (ref != 0) {
    if (gv::RegistryAddUse(ref)) return ref;
    gv::SdkTrace(0x01, "The provided ref is invalid.\n");
    return 0;
  }
  gv::LinkKey key;
  key.linkType = SHARED;
  key.ident0 = address;
  key.ident1 = port;
  key.ident2 = gv::RegistryNextClientCount();
  gv::LinkClaim claim = gv::RegistryClaim(key, /*shareable=*/false, /*refuseServed=*/false);
  if (!claim.item) return 0;
  tStream* stream = nullptr;
  tLinkRef id = 0;
  if (tStream_CreateClient(address, port, &stream) == tErrNone &&
      gv::tLink_Init(claim.item->id, stream) == claim.item->id &&
      gv::tLink_Start(claim.item->id) == tErrNone) {
    id = claim.item->id;
  }
  if (id == 0) {
    gv::LinkTeardown(claim.item->state);
    gv::RegistryAbandon(claim.item);
    return 0;
  }
  gv::RegistryPublish(claim.item);
  return id;
}

tLinkRef tLink_CreateServer(tLinkRef deviceLink, u16* port, u32* interfaceAddress, u8 localOnly) {
  if (deviceLink == 0 || port == nullptr || interfaceAddress == nullptr) return 0;
  tServer* server = tServer_Create(deviceLink, *interfaceAddress, localOnly);
  if (server == nullptr) return 0;
  // One server per device link: the link's entry takes this one only when it
  // serves none yet.
  if (!gv::RegistryAttachServer(deviceLink, server, DestroyServer)) {
    gv::SdkTrace(0x01, "This device is already being used as a \"SERVER\".\n");
    tServer_Destroy(&server);
    return 0;
  }
  u16 boundPort = 0;
  u32 served = 0;
  if (tServer_Start(server) != tErrNone || tServer_GetPort(server, &boundPort) != tErrNone ||
      tServer_GetInterface(server, &served) != tErrNone) {
    DropServer(deviceLink, server);
    return 0;
  }
  *port = boundPort;
  tLinkRef client = tLink_CreateClient(served, boundPort, 0);
  if (client == 0) {
    DropServer(deviceLink, server);
    return 0;
  }
  // The client link takes over the caller's use of the device link: its
  // teardown releases it.
  std::shared_ptr<gv::DeviceItem> clientItem = gv::RegistryLookupEntry(client);
  if (!clientItem) {
    DropServer(deviceLink, server);
    return 0;
  }
  clientItem->servedLinkId = deviceLink;
  for (u32 attempt = 0; attempt < kInfoTries; ++attempt) {
    if (GetDeviceInfo(client, server) == tErrNone) {
      *interfaceAddress = served;
      return client;
    }
    tTime_MSSleep(kInfoPauseMs);
  }
  // The caller keeps its use of the device link, which serves nobody again.
  clientItem->servedLinkId = 0;
  tLink_Destroy(&client);
  DropServer(deviceLink, server);
  return 0;
}
