// Placeholder device sharing: no server or client links can be made yet.
#include "gridvault/tLink.h"
#include "gridvault/tStreamTransports.h"

extern "C" {

tLinkRef tLink_CreateClient(u32, u16, tLinkRef) { return 0; }
tLinkRef tLink_CreateServer(tLinkRef, u16*, u32*, u8) { return 0; }
tErr tStream_CreateClient(u32, u16, tStream** stream) {
  if (stream != nullptr) *stream = nullptr;
  return tErrUnimplemented;
}

}  // extern "C"
