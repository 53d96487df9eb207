// The entity-class methods that are more than one primitive call: the
// application run with its return value, the I2C transfers, the power data
// object addressing and the store-slot transfers.
#include <cstring>

#include "gridvault/EntityClasses.h"
#include "sdk/i2c_reply.h"
#include "sdk/link_impl.h"

namespace Tessaron::GridVault {
namespace {

// The link of `module`, or null when there is no module or it has no link.
Link* LinkOf(Module* module) { return module == nullptr ? nullptr : module->getLink(); }

}  // namespace

// ---- AppClass

namespace {
// Option numbers on the application entity: a set of kAppExecute starts a run, and kAppReturnValue
// carries its result.
constexpr u8 kAppExecute = 1;
constexpr u8 kAppReturnValue = 2;
}  // namespace

// The order is required: drain, then start the run, then wait for the result. Starting first could
// let a stale value be drained after the real one arrived. A msTimeout of 0 makes awaitUEI32Val
// use the link's reply wait.
tErr AppClass::execute(u32 parameter, u32* returnValue, u32 msTimeout) {
  if (returnValue == nullptr) return tErrParam;
  // A return value left from an earlier run must not be taken for this one.
  drainUEI(kAppReturnValue);
  const tErr err = setUEI32(kAppExecute, parameter);
  if (err != tErrNone) return err;
  return awaitUEI32Val(kAppReturnValue, returnValue, msTimeout);
}

// ---- I2CClass

namespace {
constexpr u8 kI2CCommand = 8;
// A request carries four header bytes before its data, so a write is at most 27 bytes.
constexpr u8 kI2CMaxData = 23;
constexpr u8 kI2CMaxSpeed = 3;
constexpr u8 kI2CPullup = 1;
}  // namespace

// Speed is only stored in this object; each read, write request sends it as the fourth header
// byte. Copies carry it along through the defaulted copy members.
tErr I2CClass::setSpeed(u8 speed) {
  if (speed > kI2CMaxSpeed) return tErrParam;
  speed_ = speed;
  return tErrNone;
}

tErr I2CClass::getSpeed(u8* speed) {
  if (speed == nullptr) return tErrParam;
  *speed = speed_;
  return tErrNone;
}

tErr I2CClass::read(u8 address, u8 length, u8* buffer) {
  if (length > kI2CMaxData) return tErrSize;
  if (buffer == nullptr && length != 0) return tErrParam;
  const u8 index = getIndex();
  // Setting the low bit marks the I2C address byte as a read. The reply is then matched on
  // command, bus index and this altered address.
  const u8 device = static_cast<u8>(address | 1);
  const u8 match[] = {kI2CCommand, index, device};
  // Header order: bus index, device address, byte count, speed.
  const u8 request[] = {index, device, length, speed_};
  u8 reply[TPACKET_MAX_DATA];
  u8 replyLength = 0;
  const tErr err = exchange(match, sizeof match, request, sizeof request, reply, &replyLength);
  if (err != tErrNone) return err;
  return I2CReadReply(reply, replyLength, length, buffer);
}

tErr I2CClass::write(u8 address, u8 length, const u8* data) {
  if (length > kI2CMaxData) return tErrSize;
  if (data == nullptr && length != 0) return tErrParam;
  const u8 index = getIndex();
  const u8 match[] = {kI2CCommand, index, address, 0};
  // Sized for the largest write. The length check above keeps the memcpy inside it, and only 4 +
  // length bytes are sent, for example 27 when length is 23.
  u8 request[4 + kI2CMaxData] = {index, address, length, speed_};
  if (length != 0) std::memcpy(request + 4, data, length);
  u8 reply[TPACKET_MAX_DATA];
  u8 replyLength = 0;
  const tErr err =
      exchange(match, sizeof match, request, static_cast<u8>(4 + length), reply, &replyLength);
  if (err != tErrNone) return err;
  return I2CReplyStatus(reply, replyLength);
}

tErr I2CClass::setPullup(u8 enable) {
  const u8 index = getIndex();
  const u8 match[] = {kI2CCommand, index, kI2CPullup};
  // Any nonzero enable goes out as 1. kI2CPullup takes the address position in both match and
  // request.
  const u8 request[] = {index, kI2CPullup, static_cast<u8>(enable != 0 ? 1 : 0)};
  u8 reply[TPACKET_MAX_DATA];
  u8 replyLength = 0;
  const tErr err = exchange(match, sizeof match, request, sizeof request, reply, &replyLength);
  if (err != tErrNone) return err;
  return I2CReplyStatus(reply, replyLength);
}

// The hold lives until return, so it covers both the send and the receive. With no bound module it
// gets a null link and address 0, and sendPacket then returns tErrResource.
tErr I2CClass::exchange(const u8* match, u8 matchLength, const u8* request, u8 requestLength,
                        u8* reply, u8* replyLength) {
  // A reply that came after its request timed out would answer this one.
  Module* module = boundModule();
  const ReplyHold hold = HoldPrefixedReplies(
      LinkOf(module), module == nullptr ? 0 : module->getModuleAddress(), match, matchLength);
  const tErr err = sendPacket(kI2CCommand, requestLength, request);
  if (err != tErrNone) return err;
  *replyLength = matchLength;
  return receivePacket(match, replyLength, reply);
}

// ---- PowerDeliveryClass

namespace {
constexpr u8 kPdObject = 1;
constexpr u8 kPdObjectEnabled = 3;
constexpr u8 kPdObjectCount = 5;
constexpr u8 kPdRequestObject = 6;
constexpr u8 kPdObjectDefault = 15;
// Also serves as the 6-bit mask for the object index in unpackDataObjectAttributes.
constexpr u8 kPdMaxIndex = 63;

bool ValidRole(u8 role) { return role == 1 || role == 2; }

// Packs role - 1 into bit 7, partner into bit 6 and the index into bits 0-5. For example, partner
// 1, role 2, index 5 gives 0xC5. Callers must check ranges first, since an index above 63 would
// spill into the partner bit.
u8 Attributes(u8 partner, u8 role, u8 index) {
  return static_cast<u8>((role - 1) << 7 | partner << 6 | index);
}
}  // namespace

tErr PowerDeliveryClass::packDataObjectAttributes(u8* attributes, u8 partner, u8 powerRole,
                                                  u8 objectIndex) {
  if (attributes == nullptr || partner > 1 || objectIndex > kPdMaxIndex || !ValidRole(powerRole)) {
    return tErrParam;
  }
  *attributes = Attributes(partner, powerRole, objectIndex);
  return tErrNone;
}

// The inverse of Attributes, with no checks on the byte. Every input yields role 1 or 2; for
// example, 0xC5 gives partner 1, role 2, index 5.
tErr PowerDeliveryClass::unpackDataObjectAttributes(u8 attributes, u8* partner, u8* powerRole,
                                                    u8* objectIndex) {
  if (partner == nullptr || powerRole == nullptr || objectIndex == nullptr) return tErrParam;
  *partner = static_cast<u8>(attributes >> 6 & 1);
  *powerRole = static_cast<u8>((attributes >> 7) + 1);
  *objectIndex = static_cast<u8>(attributes & kPdMaxIndex);
  return tErrNone;
}

tErr PowerDeliveryClass::getNumberOfPowerDataObjects(u8 partner, u8 powerRole, u8* count) {
  if (partner > 1 || !ValidRole(powerRole)) return tErrParam;
  // The count is read with object index 0 in the attribute subindex.
  return getUEI8(kPdObjectCount, Attributes(partner, powerRole, 0), count);
}

tErr PowerDeliveryClass::getPowerDataObject(u8 partner, u8 powerRole, u8 objectIndex,
                                            u32* object) {
  if (partner > 1 || objectIndex > kPdMaxIndex || !ValidRole(powerRole)) return tErrParam;
  return getUEI32(kPdObject, Attributes(partner, powerRole, objectIndex), object);
}

// The setters and the enable getter fix partner at 0, so bit 6 of the attribute is always clear.
tErr PowerDeliveryClass::setPowerDataObject(u8 powerRole, u8 objectIndex, u32 object) {
  if (objectIndex > kPdMaxIndex || !ValidRole(powerRole)) return tErrParam;
  return setUEI32(kPdObject, Attributes(0, powerRole, objectIndex), object);
}

tErr PowerDeliveryClass::getPowerDataObjectEnabled(u8 powerRole, u8 objectIndex, u8* enabled) {
  if (objectIndex > kPdMaxIndex || !ValidRole(powerRole)) return tErrParam;
  return getUEI8(kPdObjectEnabled, Attributes(0, powerRole, objectIndex), enabled);
}

tErr PowerDeliveryClass::setPowerDataObjectEnabled(u8 powerRole, u8 objectIndex, u8 enable) {
  if (objectIndex > kPdMaxIndex || !ValidRole(powerRole)) return tErrParam;
  return setUEI8(kPdObjectEnabled, Attributes(0, powerRole, objectIndex), enable);
}

tErr PowerDeliveryClass::resetPowerDataObjectToDefault(u8 powerRole, u8 objectIndex) {
  if (objectIndex > kPdMaxIndex || !ValidRole(powerRole)) return tErrParam;
  // The attribute byte is the value here, not a subindex.
  return setUEI8(kPdObjectDefault, Attributes(0, powerRole, objectIndex));
}

tErr PowerDeliveryClass::getRequestDataObject(u8 partner, u32* object) {
  if (partner > 1) return tErrParam;
  // The subindex has bit 7 set and the partner in bit 6, giving 0x80 or 0xC0.
  return getUEI32(kPdRequestObject, static_cast<u8>(0x80 | partner << 6), object);
}

tErr PowerDeliveryClass::setRequestDataObject(u32 object) {
  // 0x80 is the partner-0 form used by getRequestDataObject.
  return setUEI32(kPdRequestObject, 0x80, object);
}

// ---- StoreClass

tErr StoreClass::getSlotCapacity(u8 slot, u32* capacity) {
  // Each store method addresses the link by module address, this entity's index and the slot.
  // Without a bound module or link it returns tErrResource.
  Module* module = boundModule();
  Link* link = LinkOf(module);
  if (link == nullptr) return tErrResource;
  return link->storeSlotCapacity(module->getModuleAddress(), getIndex(), slot, capacity);
}

tErr StoreClass::getSlotSize(u8 slot, u32* size) {
  Module* module = boundModule();
  Link* link = LinkOf(module);
  if (link == nullptr) return tErrResource;
  return link->storeSlotSize(module->getModuleAddress(), getIndex(), slot, size);
}

// The u16 length caps a load at 65535 bytes.
tErr StoreClass::loadSlot(u8 slot, const u8* data, u16 length) {
  Module* module = boundModule();
  Link* link = LinkOf(module);
  if (link == nullptr) return tErrResource;
  return link->loadStoreSlot(module->getModuleAddress(), getIndex(), slot, data, length);
}

// The caller gives the buffer length before the buffer, while the link takes the buffer first.
tErr StoreClass::unloadSlot(u8 slot, u32 bufferLength, u8* buffer, u32* unloadedLength) {
  Module* module = boundModule();
  Link* link = LinkOf(module);
  if (link == nullptr) return tErrResource;
  return link->unloadStoreSlot(module->getModuleAddress(), getIndex(), slot, buffer, bufferLength,
                               unloadedLength);
}

}  // namespace Tessaron::GridVault
