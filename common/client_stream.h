// What the link code needs of the device-sharing client stream beyond the
// stream procedures: the device its server named, carried over when the
// link is made anew. Internal to the SDK.
#ifndef GRIDVAULT_COMMON_CLIENT_STREAM_H
#define GRIDVAULT_COMMON_CLIENT_STREAM_H

#include "gridvault/tStream.h"

namespace gv {

// The device (gv::DeviceName) the client stream's server named, or the one
// it was told to expect; 0 when neither, or when `stream` is no client
// stream. Any thread.
u64 ClientStreamDevice(tStream* stream);

// Makes the client stream take only a server that names `device` (0: the
// first device named); a stream whose server named another one already
// breaks (its reads and writes report tErrConnection). Nothing for a stream
// that is no client stream. Any thread.
void ClientStreamExpectDevice(tStream* stream, u64 device);

}  // namespace gv

#endif
