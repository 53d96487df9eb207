// Making links per transport, sharing them, tearing them down and resetting
// their streams.
#include <string>

#include "common/client_stream.h"
#include "common/link_engine.h"
#include "common/link_registry.h"
#include "common/link_share.h"
#include "common/sdk_trace.h"
#include "gridvault/tLinkSpec.h"
#include "gridvault/tStreamTransports.h"
#include "gridvault/tTime.h"

using gv::DeviceItem;
using gv::LinkClaim;
using gv::LinkKey;
using gv::LinkMs;

namespace {

constexpr u32 kSyncChecks = 200;      // tries, 10 ms apart, for a USB link to synchronise
constexpr u32 kSyncCheckMs = 10;
constexpr u32 kSettleMs = 100;        // lets stray replies of the synchronisation arrive
constexpr u32 kResetTries = 20;
constexpr u32 kResetPauseMs = 100;
constexpr u32 kCallerStreamSerial = 0xFFFFFFFF;

u8 AlwaysTrue(const tPacket*, const void*) { return 1; }

// Undoes a creation that failed: the entry leaves the registry and whatever
// the link holds is freed.
tLinkRef Abandon(const std::shared_ptr<DeviceItem>& item) {
  // Torn down first: a request waiting for this device then finds it closed.
  gv::LinkTeardown(item->state);
  gv::RegistryAbandon(item);
  return 0;
}

// Joins `stream` (owned from here on) to the claimed new entry and starts it.
// Returns the id, or 0 with everything undone.
tLinkRef InitAndStart(const std::shared_ptr<DeviceItem>& item, tStream* stream) {
  if (gv::tLink_Init(item->id, stream) != item->id) return Abandon(item);
  if (gv::tLink_Start(item->id) != tErrNone) return Abandon(item);
  return item->id;
}

// Asks the device to synchronise and waits until it has.
bool Synchronise(gv::LinkState& state) {
  gv::LinkRequestSync(state);
  for (u32 i = 0; i < kSyncChecks; ++i) {
    if (state.status.load() == linkStatusRunning) return true;
    tTime_MSSleep(LinkMs(kSyncCheckMs));
  }
  return state.status.load() == linkStatusRunning;
}

void TraceRefusedServer() {
  gv::SdkTrace(0x01,
               "This device is already being used as a \"SERVER\". \nYou must connect by "
               "\"CLIENT\" \n");
}

// Maps a baud rate to the serial stream's baud index; -1 for other rates.
int BaudIndex(u32 baud) {
  static const u32 kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  for (int i = 0; i < 8; ++i) {
    if (kRates[i] == baud) return i;
  }
  return -1;
}

// Where a link through a sharing server is made anew.
struct ServerPlace {
  u32 address = 0;
  u16 port = 0;
};

// Makes a new stream for the entry's transport (a link through a sharing
// server to the server at `place`); tErrParam for transports that cannot be
// made again.
tErr MakeStream(const DeviceItem& item, const ServerPlace& place, tStream** stream) {
  switch (item.key.linkType) {
    case USB:
      return tStream_CreateUSB(item.key.ident0, stream);
    case TCPIP:
      return tStream_CreateSocket(item.key.ident1, static_cast<u16>(item.key.ident2), stream);
    case SHARED:
    case SHARED_USB:
    case SHARED_TCPIP:
    case SHARED_SERIAL: {
      gv::ClientStreamMaker maker = gv::GetClientStreamMaker();
      if (maker == nullptr) return tErrParam;
      return maker(place.address, place.port, stream);
    }
    default:
      return tErrParam;
  }
}

bool Resettable(u32 linkType) {
  return linkType == USB || linkType == TCPIP || gv::IsSharedLinkType(linkType);
}

// Whether MakeStream has a way to make this entry's stream at all; checked
// before a reset touches the link.
bool StreamMakerPresent(const DeviceItem& item) {
  if (gv::IsSharedLinkType(item.key.linkType)) {
    return gv::GetClientStreamMaker() != nullptr;
  }
  return true;
}

}  // namespace

tLinkRef tLink_Create(tStreamRef stream) {
  if (stream == nullptr) return 0;
  LinkKey key;
  key.ident0 = kCallerStreamSerial;
  LinkClaim claim = gv::RegistryClaim(key, /*shareable=*/false, /*refuseServed=*/false);
  if (!claim.item) {
    tStream_Destroy(&stream);
    return 0;
  }
  tLinkRef id = InitAndStart(claim.item, stream);
  if (id != 0) gv::RegistryPublish(claim.item);
  return id;
}

tLinkRef tLink_CreateUSB(u32 serial) {
  LinkKey key;
  key.linkType = USB;
  key.ident0 = serial;
  LinkClaim claim = gv::RegistryClaim(key, /*shareable=*/true, /*refuseServed=*/true);
  if (claim.refused) TraceRefusedServer();
  if (!claim.item) return 0;
  if (!claim.created) return claim.item->id;
  tStream* stream = nullptr;
  if (tStream_CreateUSB(serial, &stream) != tErrNone) return Abandon(claim.item);
  const tLinkRef id = InitAndStart(claim.item, stream);
  if (id == 0) return 0;
  gv::LinkState& state = *claim.item->state;
  const bool synchronised = Synchronise(state);
  // The sync frames and the device's surplus echoes are nobody's packets.
  tPacketFifo_DrainPackets(state.outboundQueue.load(), AlwaysTrue, nullptr);
  tTime_MSSleep(kSettleMs);
  tPacketFifo_DrainPackets(state.inboundQueue.load(), AlwaysTrue, nullptr);
  if (!synchronised) return Abandon(claim.item);
  gv::RegistryPublish(claim.item);
  return id;
}

tLinkRef tLink_CreateTCPIP(u32 serial, u32 address, u16 port) {
  LinkKey key;
  key.linkType = TCPIP;
  key.ident0 = serial;
  key.ident1 = address;
  key.ident2 = port;
  LinkClaim claim = gv::RegistryClaim(key, /*shareable=*/true, /*refuseServed=*/true);
  if (claim.refused) TraceRefusedServer();
  if (!claim.item) return 0;
  if (!claim.created) return claim.item->id;
  tStream* stream = nullptr;
  if (tStream_CreateSocket(address, port, &stream) != tErrNone) return Abandon(claim.item);
  const tLinkRef id = InitAndStart(claim.item, stream);
  if (id != 0) gv::RegistryPublish(claim.item);
  return id;
}

tLinkRef tLink_CreateSerial(u32 serial, const char* portName, u32 baud) {
  if (portName == nullptr) return 0;
  LinkKey key;
  key.linkType = SERIAL;
  key.ident0 = serial;
  try {
    key.portName = portName;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  LinkClaim claim = gv::RegistryClaim(key, /*shareable=*/true, /*refuseServed=*/true);
  if (claim.refused) TraceRefusedServer();
  if (!claim.item) return 0;
  if (!claim.created) return claim.item->id;
  const int index = BaudIndex(baud);
  if (index < 0) return Abandon(claim.item);
  tStream* stream = nullptr;
  if (tStream_CreateSerial_Packetized(portName, static_cast<u32>(index), 0, 0, 0, &stream) !=
      tErrNone) {
    return Abandon(claim.item);
  }
  const tLinkRef id = InitAndStart(claim.item, stream);
  if (id != 0) gv::RegistryPublish(claim.item);
  return id;
}

tErr tLink_Destroy(tLinkRef* link) {
  if (link == nullptr) return tErrParam;
  const tLinkRef id = *link;
  // A filter on the link's reader cannot release the link: its last release
  // would join the very thread it runs on. The caller keeps its id.
  if (std::shared_ptr<gv::LinkState> own = gv::RegistryLookupLink(id);
      own && gv::LinkOnOwnThread(*own)) {
    return tErrMode;
  }
  *link = 0;
  std::shared_ptr<DeviceItem> item;
  switch (gv::RegistryRelease(id, &item)) {
    case gv::ReleaseResult::kMissing:
      return tErrParam;
    case gv::ReleaseResult::kStillUsed:
      return tErrNone;
    case gv::ReleaseResult::kExtracted:
      break;
  }
  std::shared_ptr<gv::LinkState> state = item->state;
  if (state->userFilterMutex != nullptr) {
    tMutex_Lock(state->userFilterMutex);
    state->userFilters.clear();
    state->slotToken = 0;
    tMutex_Unlock(state->userFilterMutex);
  }
  gv::tLink_Stop(state.get());
  if (item->server != nullptr && item->serverDestroy != nullptr) item->serverDestroy(&item->server);
  item->server = nullptr;
  tLinkRef served = item->servedLinkId.exchange(0);
  if (served != 0) {
    // The server's own client was its last user: it goes, also when others
    // keep holding the device link.
    void (*destroyServer)(tServer**) = nullptr;
    tServer* server = gv::RegistryTakeServerOfShared(served, &destroyServer);
    if (server != nullptr && destroyServer != nullptr) destroyServer(&server);
    tLink_Destroy(&served);
  }
  gv::LinkTeardown(state);
  return tErrNone;
}

tErr tLink_Reset(tLinkRef link) {
  std::shared_ptr<DeviceItem> item = gv::RegistryLookupEntry(link);
  if (!item) return tErrParam;
  if (!Resettable(item->key.linkType) || !StreamMakerPresent(*item)) return tErrParam;
  std::shared_ptr<gv::LinkState> state = item->state;
  if (gv::LinkOnOwnThread(*state)) return tErrMode;  // the stop would join this thread
  std::lock_guard<std::mutex> resetting(state->resetting);
  gv::tLink_Stop(state.get());
  u64 device = 0;  // the device a shared link reached: its new stream takes no other
  {
    std::lock_guard<std::mutex> lock(state->control);
    if (state->retired) return tErrParam;
    gv::LinkDestroyQueues(*state);
    if (state->stream) device = gv::ClientStreamDevice(state->stream->stream);
    // Known from an earlier connection also when the last reset made none.
    if (device == 0) device = item->sharedDevice.load();
    if (device != 0) item->sharedDevice = device;
    state->stream.reset();
    state->status = linkStatusIOError;
  }
  // A link through a sharing server goes to the server that serves its
  // device now (servers take another port when they start again), else to
  // the one it was made for; its new stream takes no other device.
  ServerPlace place;
  place.address = item->key.ident0;
  place.port = static_cast<u16>(item->key.ident1);
  if (device != 0 && gv::IsSharedLinkType(item->key.linkType)) {
    ServerPlace found;
    u64 named = 0;
    if (gv::LocateSharedDevice(static_cast<u32>(device), static_cast<u32>(device >> 32),
                               place.address, &found.address, &found.port, &named) &&
        named == device) {
      place = found;
    }
  }
  tErr err = tErrParam;
  tStream* stream = nullptr;
  for (u32 attempt = 0; attempt < kResetTries; ++attempt) {
    err = MakeStream(*item, place, &stream);
    if (err == tErrNone && stream != nullptr) break;
    stream = nullptr;
    if (err == tErrParam) break;  // this transport cannot be made again
    tTime_MSSleep(LinkMs(kResetPauseMs));
  }
  if (stream == nullptr) return err == tErrNone ? tErrIO : err;
  gv::ClientStreamExpectDevice(stream, device);
  if (gv::tLink_Init(link, stream) != link) {
    state->status = linkStatusIOError;
    return tErrResource;
  }
  return gv::tLink_Start(link);
}
