// The device-sharing server: serves one device link to clients over ZeroMQ.
// Clients connect a DEALER to the server's ROUTER (the frontend, the only TCP
// socket it opens) and send one packet frame per message; the server passes
// their requests to the device one at a time, returns every answer to the
// client that asked, copies the device's stream packets to every client that
// enabled streaming, and answers discovery beacons with its linkSpec.
// Internal to the SDK.
#ifndef GRIDVAULT_COMMON_SHARING_SERVER_H
#define GRIDVAULT_COMMON_SHARING_SERVER_H

#include <czmq.h>

#include "gridvault/tLink.h"

struct tServer;

// A new, stopped server for the device link `link`: `interfaceAddress` (IPv4,
// network byte order; 0 means 127.0.0.1) is the interface to serve and
// `localOnly` serves this host only. Null when the link is missing or of a
// type that cannot be served (only USB, TCP/IP and serial links can). Caller's
// thread.
tServer* tServer_Create(tLinkRef link, u32 interfaceAddress, u8 localOnly);

// Binds the sockets, starts the tasks and the beacon, and takes the link's
// stream packets. tErrParam for null; tErrResource when anything failed (what
// was made stays for tServer_Destroy). Caller's thread.
tErr tServer_Start(tServer* server);

// The frontend's port and the interface served; tErrParam for a null argument.
tErr tServer_GetPort(tServer* server, u16* port);
tErr tServer_GetInterface(tServer* server, u32* interfaceAddress);

// The model and module address the beacon advertises (a model of 0 keeps the
// beacon from answering). tErrParam for null. Any thread.
tErr tServer_SetModel(tServer* server, u8 model);
tErr tServer_SetModuleAddress(tServer* server, u8 address);

// Drops every request waiting at the server, and the late answers of those
// on the device link. tErrParam for null. Any thread.
tErr tServer_FlushFIFO(tServer* server);

// Stops everything the server runs (each blocked wait ends at once), frees
// it and clears *server. tErrParam when *server is null. Caller's thread, not
// a task of the server.
tErr tServer_Destroy(tServer** server);

namespace gv {

// The beacon actor servers start; tests put a stand-in here. Null restores
// the default (gv::beaconActor).
void SetServerBeaconActor(zactor_fn* actor);

// Requests the server's device answered, requests that got no answer in time,
// client frames it dropped as malformed, the clients subscribed to stream
// packets, requests refused because the device was gone and resets of the
// device link. Any thread.
struct ServerCounters {
  u64 answered = 0;
  u64 unanswered = 0;
  u64 badFrames = 0;
  u64 subscribers = 0;
  u64 deviceGone = 0;  // requests refused at once because the device link was down
  u64 resets = 0;      // resets of the device link
  u64 refused = 0;     // requests refused past a client's limit
  u64 routed = 0;      // unasked packets passed to the client that owns them
  u64 connections = 0;         // client connections now
  u64 cutConnections = 0;      // connections cut past the cap
  u64 droppedSubscribers = 0;  // subscriptions dropped for never reading
  u64 abandoned = 0;  // requests dropped unsent: their client left or waited past its longest wait
};
ServerCounters tServer_GetCounters(tServer* server);

}  // namespace gv

#endif
