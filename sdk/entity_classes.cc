// The table methods of every entity class, generated from the tables of
// gridvault/EntityClasses.h, and the members every class has. The methods
// with algorithms of their own are in entity_classes_custom.cc.
#include "gridvault/EntityClasses.h"

#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "common/coding.h"

namespace Tessaron::GridVault {
namespace {

// The largest word count whose byte count fits a u32.
constexpr u32 kMaxListWords = 0xFFFFFFFFu / 4;

// Chooses getUEI8, getUEI16 or getUEI32 at compile time from the size of T, so a row's declared
// type fixes the read width, and any other size fails the static_assert. The unsigned overload
// writes the object's bytes. For example, an i16 row whose reply widens to 0xFFFE is stored as
// 65534 and reads back as -2.
template <typename T>
tErr GetValue(EntityClass* entity, u8 option, T* value) {
  // A signed output is read as its unsigned twin: the same four bytes.
  using W = std::make_unsigned_t<T>;
  W* out = reinterpret_cast<W*>(value);
  if constexpr (sizeof(T) == 1) {
    return entity->getUEI8(option, out);
  } else if constexpr (sizeof(T) == 2) {
    return entity->getUEI16(option, out);
  } else {
    static_assert(sizeof(T) == 4);
    return entity->getUEI32(option, out);
  }
}

// Same choice of width as GetValue, but through the subindexed getters. These put the subindex in
// a byte-typed request record, and that subindex is also part of the stream cache key used by Get.
template <typename T>
tErr GetSubValue(EntityClass* entity, u8 option, u8 subindex, T* value) {
  using W = std::make_unsigned_t<T>;
  W* out = reinterpret_cast<W*>(value);
  if constexpr (sizeof(T) == 1) {
    return entity->getUEI8(option, subindex, out);
  } else if constexpr (sizeof(T) == 2) {
    return entity->getUEI16(option, subindex, out);
  } else {
    static_assert(sizeof(T) == 4);
    return entity->getUEI32(option, subindex, out);
  }
}

// The cast to the unsigned twin keeps the low bits of a signed value. For example, an i8 of -1
// goes out as 0xFF through setUEI8, and an i32 of -2 goes out as 0xFFFFFFFE through setUEI32.
template <typename T>
tErr SetValue(EntityClass* entity, u8 option, T value) {
  using W = std::make_unsigned_t<T>;
  const W wire = static_cast<W>(value);
  if constexpr (sizeof(T) == 1) {
    return entity->setUEI8(option, wire);
  } else if constexpr (sizeof(T) == 2) {
    return entity->setUEI16(option, wire);
  } else {
    static_assert(sizeof(T) == 4);
    return entity->setUEI32(option, wire);
  }
}

// The subindexed counterpart of SetValue: same width choice, with the subindex passed before the
// value.
template <typename T>
tErr SetSubValue(EntityClass* entity, u8 option, u8 subindex, T value) {
  using W = std::make_unsigned_t<T>;
  const W wire = static_cast<W>(value);
  if constexpr (sizeof(T) == 1) {
    return entity->setUEI8(option, subindex, wire);
  } else if constexpr (sizeof(T) == 2) {
    return entity->setUEI16(option, subindex, wire);
  } else {
    static_assert(sizeof(T) == 4);
    return entity->setUEI32(option, subindex, wire);
  }
}

// A check with unit 1 always passes and leaves the byte count unchanged, so this returns the
// transfer's own result. The count is set even when the transfer fails.
tErr GetBytes(EntityClass* entity, u8 option, u8* buffer, u32 bufferLength,
              u32* unloadedLength) {
  const tErr err = entity->getUEIBytes(option, buffer, bufferLength, unloadedLength);
  if (err != tErrNone) return err;
  return entity->getUEIBytesCheck(unloadedLength, 1);
}

// The words arrive least significant byte first. They are received into the
// caller's list as bytes and turned into words in place; a word that did not
// arrive whole is left as it came.
tErr GetList(EntityClass* entity, u8 option, u32* list, u32 listLength, u32* unloadedLength) {
  // A zero length is rejected here; getUEIBytes would reject the zero capacity anyway.
  if (list == nullptr || unloadedLength == nullptr || listLength == 0) return tErrParam;
  u8* bytes = reinterpret_cast<u8*>(list);
  // Clamps the word count so its byte count fits a u32. For example, 0x50000000 words becomes
  // 0x3FFFFFFF words, a capacity of 0xFFFFFFFC bytes.
  const u32 capacity = (listLength > kMaxListWords ? kMaxListWords : listLength) * 4;
  const tErr err = entity->getUEIBytes(option, bytes, capacity, unloadedLength);
  // The conversion runs before the error is returned, so words that arrived before a timeout or
  // device error are already usable. For example, 10 bytes received converts words 0 and 1 and
  // leaves bytes 8 and 9 as raw bytes.
  const u32 received = *unloadedLength < capacity ? *unloadedLength : capacity;
  for (u32 word = 0; word < received / 4; ++word) {
    list[word] = gv::LoadLE32(bytes + 4 * static_cast<size_t>(word));
  }
  if (err != tErrNone) return err;
  // Turns the byte count into a word count, for example 12 into 3. A count that is not a multiple
  // of 4, such as 10, returns tErrMemory and leaves the count in bytes.
  return entity->getUEIBytesCheck(unloadedLength, 4);
}

tErr SetList(EntityClass* entity, u8 option, const u32* list, u32 listLength) {
  if (list == nullptr && listLength != 0) return tErrParam;
  // Keeps the byte size within a u32, so the cast passed to setUEIBytes below cannot wrap.
  if (listLength > kMaxListWords) return tErrParam;
  const size_t size = 4 * static_cast<size_t>(listLength);
  // An empty list still gets a one-byte buffer, so a non-null pointer with length 0 is sent.
  std::unique_ptr<u8[]> bytes(new (std::nothrow) u8[size == 0 ? 1 : size]);
  if (!bytes) return tErrMemory;
  // Writes least significant byte first, the order that GetList reads back.
  for (u32 word = 0; word < listLength; ++word) {
    gv::StoreLE32(bytes.get() + 4 * static_cast<size_t>(word), list[word]);
  }
  return entity->setUEIBytes(option, bytes.get(), static_cast<u32>(size));
}

}  // namespace

// ---- Definitions of one table row, by form, for the class C.
#define GV_ENTITY_DEFINE_GET(C, option, T, name) \
  tErr C::name(T* value) { return GetValue<T>(this, option, value); }
// Each form macro defines one method from a row of (option, type, name). The getters and setters
// pick their width from the row's type.
#define GV_ENTITY_DEFINE_GET_SUB(C, option, T, name) \
  tErr C::name(u8 subindex, T* value) { return GetSubValue<T>(this, option, subindex, value); }
#define GV_ENTITY_DEFINE_SET(C, option, T, name) \
  tErr C::name(T value) { return SetValue<T>(this, option, value); }
#define GV_ENTITY_DEFINE_SET_SUB(C, option, T, name) \
  tErr C::name(u8 subindex, T value) { return SetSubValue<T>(this, option, subindex, value); }
// T is unused here: callUEI sends an empty record to the row's option.
#define GV_ENTITY_DEFINE_ACTION(C, option, T, name) \
  tErr C::name() { return callUEI(option); }
// Byte rows go through GetBytes, so the unloaded length is left as a byte count.
#define GV_ENTITY_DEFINE_BYTES_GET(C, option, T, name)                  \
  tErr C::name(u8* buffer, u32 bufferLength, u32* unloadedLength) {     \
    return GetBytes(this, option, buffer, bufferLength, unloadedLength); \
  }
#define GV_ENTITY_DEFINE_BYTES_SET(C, option, T, name) \
  tErr C::name(const u8* data, u32 length) { return setUEIBytes(option, data, length); }
// List rows receive words into a u32 buffer, and the unloaded length comes back as a word count
// when the transfer succeeds.
#define GV_ENTITY_DEFINE_LIST_GET(C, option, T, name)                   \
  tErr C::name(u32* list, u32 listLength, u32* unloadedLength) {        \
    return GetList(this, option, list, listLength, unloadedLength);     \
  }
#define GV_ENTITY_DEFINE_LIST_SET(C, option, T, name) \
  tErr C::name(const u32* list, u32 listLength) { return SetList(this, option, list, listLength); }

// Every row of every table; the row macro of each class names the class.
#define GV_ENTITY_DEFINE_TABLE(Name, number, TABLE) \
  static_assert(Name::CLASS_NUMBER == number);      \
  TABLE(GV_ENTITY_DEFINE_##Name)

// Each class has a row macro that supplies its own class name. It forwards the row to the form
// macro named by its second field, for example a GET row of this table becomes
// GV_ENTITY_DEFINE_GET(SystemClass, ...).
#define GV_ENTITY_DEFINE_SystemClass(o, f, T, n) GV_ENTITY_DEFINE_##f(SystemClass, o, T, n)
#define GV_ENTITY_DEFINE_AppClass(o, f, T, n) GV_ENTITY_DEFINE_##f(AppClass, o, T, n)
#define GV_ENTITY_DEFINE_MuxClass(o, f, T, n) GV_ENTITY_DEFINE_##f(MuxClass, o, T, n)
#define GV_ENTITY_DEFINE_PointerClass(o, f, T, n) GV_ENTITY_DEFINE_##f(PointerClass, o, T, n)
#define GV_ENTITY_DEFINE_I2CClass(o, f, T, n) GV_ENTITY_DEFINE_##f(I2CClass, o, T, n)
#define GV_ENTITY_DEFINE_RCServoClass(o, f, T, n) GV_ENTITY_DEFINE_##f(RCServoClass, o, T, n)
#define GV_ENTITY_DEFINE_SignalClass(o, f, T, n) GV_ENTITY_DEFINE_##f(SignalClass, o, T, n)
#define GV_ENTITY_DEFINE_EqualizerClass(o, f, T, n) GV_ENTITY_DEFINE_##f(EqualizerClass, o, T, n)
#define GV_ENTITY_DEFINE_USBClass(o, f, T, n) GV_ENTITY_DEFINE_##f(USBClass, o, T, n)
#define GV_ENTITY_DEFINE_AnalogClass(o, f, T, n) GV_ENTITY_DEFINE_##f(AnalogClass, o, T, n)
#define GV_ENTITY_DEFINE_DigitalClass(o, f, T, n) GV_ENTITY_DEFINE_##f(DigitalClass, o, T, n)
#define GV_ENTITY_DEFINE_RailClass(o, f, T, n) GV_ENTITY_DEFINE_##f(RailClass, o, T, n)
#define GV_ENTITY_DEFINE_TemperatureClass(o, f, T, n) GV_ENTITY_DEFINE_##f(TemperatureClass, o, T, n)
#define GV_ENTITY_DEFINE_RelayClass(o, f, T, n) GV_ENTITY_DEFINE_##f(RelayClass, o, T, n)
#define GV_ENTITY_DEFINE_UARTClass(o, f, T, n) GV_ENTITY_DEFINE_##f(UARTClass, o, T, n)
#define GV_ENTITY_DEFINE_PowerDeliveryClass(o, f, T, n) \
  GV_ENTITY_DEFINE_##f(PowerDeliveryClass, o, T, n)
#define GV_ENTITY_DEFINE_PortClass(o, f, T, n) GV_ENTITY_DEFINE_##f(PortClass, o, T, n)
#define GV_ENTITY_DEFINE_USBSystemClass(o, f, T, n) GV_ENTITY_DEFINE_##f(USBSystemClass, o, T, n)
#define GV_ENTITY_DEFINE_EthernetClass(o, f, T, n) GV_ENTITY_DEFINE_##f(EthernetClass, o, T, n)
#define GV_ENTITY_DEFINE_PoEClass(o, f, T, n) GV_ENTITY_DEFINE_##f(PoEClass, o, T, n)
#define GV_ENTITY_DEFINE_HDBaseTClass(o, f, T, n) GV_ENTITY_DEFINE_##f(HDBaseTClass, o, T, n)
#define GV_ENTITY_DEFINE_StoreClass(o, f, T, n) GV_ENTITY_DEFINE_##f(StoreClass, o, T, n)
#define GV_ENTITY_DEFINE_TimerClass(o, f, T, n) GV_ENTITY_DEFINE_##f(TimerClass, o, T, n)
#define GV_ENTITY_DEFINE_ClockClass(o, f, T, n) GV_ENTITY_DEFINE_##f(ClockClass, o, T, n)

// Expands every table. The static_assert stops the build if a class's CLASS_NUMBER differs from
// the number listed beside it.
GV_ENTITY_CLASSES(GV_ENTITY_DEFINE_TABLE)

// ---- The members every class has. A copy has the binding of its source
// (EntityClass gives it a record of its own) and the class's own fields;
// init binds the class number.
#define GV_ENTITY_DEFINE_COMMON(Name, number, TABLE) \
  Name::Name() = default;                            \
  Name::~Name() = default;                           \
  Name::Name(const Name& other) = default;           \
  Name& Name::operator=(const Name& other) = default; \
  void Name::init(Module* module, u8 index) { EntityClass::init(module, CLASS_NUMBER, index); }

GV_ENTITY_CLASSES(GV_ENTITY_DEFINE_COMMON)

}  // namespace Tessaron::GridVault
