/*
 * Removes queued packets from one module whose data begin with a given byte prefix, after the
 * usual link and module checks.
 */
#include "gridvault/Link.h"
#include "sdk/link_impl.h"

namespace Tessaron::GridVault {

tErr Link::drainPackets(u8 module, const u8* match, u8 length) {
  if (match == nullptr || length == 0 || length > TPACKET_MAX_DATA) return tErrParam;
  tLinkRef id = 0;
  // tErrConnection without a running link, tErrPacket for an odd or zero module address; nothing
  // is dropped then.
  const tErr checked = CheckLinkAndModule(this, module, &id);
  if (checked != tErrNone) return checked;
  DropPrefixedPackets(this, module, match, length);
  return tErrNone;
}

}  // namespace Tessaron::GridVault
