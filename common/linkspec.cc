/*
 * Allocates, copies and frees linkSpec records, names device models by number, and converts a
 * linkSpec to and from its 128-byte little-endian form. The layout checks pin the struct to the
 * offsets the codec writes, including the two overlapping pairs of fields. The codec picks how
 * bytes 28-31 are read from the type word, so serial specifiers keep their port name while other
 * specifiers carry ip_port there.
 */
#include "gridvault/tLinkSpec.h"

#include <cstdlib>
#include <cstring>

#include "common/coding.h"
#include "common/linkspec_codec.h"

// The asserts tie the struct to the 128-byte record: ip_address and baudrate share offset 24, and
// ip_port shares offset 28 with the start of port_name, so the codec's fixed offsets name the same
// fields.
static_assert(sizeof(linkSpec) == 128);
static_assert(offsetof(linkSpec, type) == 0);
static_assert(offsetof(linkSpec, serial_num) == 4);
static_assert(offsetof(linkSpec, module) == 8);
static_assert(offsetof(linkSpec, router) == 12);
static_assert(offsetof(linkSpec, router_serial_num) == 16);
static_assert(offsetof(linkSpec, model) == 20);
static_assert(offsetof(linkSpec, ip_address) == 24);
static_assert(offsetof(linkSpec, baudrate) == 24);
static_assert(offsetof(linkSpec, ip_port) == 28);
static_assert(offsetof(linkSpec, port_name) == 28);
static_assert(sizeof(linkSpec::port_name) == LINKSPEC_PORT_NAME_SIZE);

linkSpec* tLinkSpec_Create(linkType type) {
  auto* spec = static_cast<linkSpec*>(std::calloc(1, sizeof(linkSpec)));
  if (spec != nullptr) spec->type = static_cast<u32>(type);
  return spec;
}

// The record is passed by value and duplicated byte for byte into malloc'd memory, which
// tLinkSpec_Destroy frees.
linkSpec* tLinkSpec_Copy(linkSpec spec) {
  auto* copy = static_cast<linkSpec*>(std::malloc(sizeof(linkSpec)));
  if (copy != nullptr) std::memcpy(copy, &spec, sizeof(linkSpec));
  return copy;
}

// A null holder or null record gives tErrParam. Otherwise the caller's pointer is nulled, so a
// repeated Destroy returns tErrParam instead of freeing the record twice.
tErr tLinkSpec_Destroy(linkSpec** spec) {
  if (spec == nullptr || *spec == nullptr) return tErrParam;
  std::free(*spec);
  *spec = nullptr;
  return tErrNone;
}

// Only the listed model numbers have names; any other value gives "Unknown".
const char* tDefs_GetModelName(int model) {
  switch (model) {
    case 4: return "Rilo1";
    case 5: return "Rilo2";
    case 13: return "Kavo1";
    case 14: return "Kavo2";
    case 15: return "Kavo3";
    case 16: return "Kavo4";
    case 17: return "Tarn1";
    case 18: return "Kavo5";
    case 19: return "Tarn2";
    case 20: return "Kavo6";
    case 21: return "Pellit1";
    case 22: return "Kavo7";
    case 23: return "Kavo8";
    case 24: return "Tarn3";
    case 25: return "Pellit2";
    case 26: return "Dosk1";
    case 27: return "Tarn4";
    default: return "Unknown";
  }
}

namespace gv {

namespace {
constexpr size_t kPortNameOffset = offsetof(linkSpec, port_name);
}  // namespace

void LinkSpecToBytes(const linkSpec& spec, u8 out[kLinkSpecBytes]) {
  StoreLE32(out + 0, spec.type);
  StoreLE32(out + 4, spec.serial_num);
  StoreLE32(out + 8, spec.module);
  StoreLE32(out + 12, spec.router);
  StoreLE32(out + 16, spec.router_serial_num);
  StoreLE32(out + 20, spec.model);
  StoreLE32(out + 24, spec.ip_address);
  // Order matters: port_name is copied whole first, then for a non-SERIAL type its first four
  // bytes are overwritten with ip_port in little-endian. Reversed, the overlapping ip_port would
  // go out in host order.
  std::memcpy(out + kPortNameOffset, spec.port_name, LINKSPEC_PORT_NAME_SIZE);
  if (spec.type != SERIAL) StoreLE32(out + kPortNameOffset, spec.ip_port);
}

void LinkSpecFromBytes(const u8 in[kLinkSpecBytes], linkSpec* spec) {
  spec->type = LoadLE32(in + 0);
  spec->serial_num = LoadLE32(in + 4);
  spec->module = LoadLE32(in + 8);
  spec->router = LoadLE32(in + 12);
  spec->router_serial_num = LoadLE32(in + 16);
  spec->model = LoadLE32(in + 20);
  spec->ip_address = LoadLE32(in + 24);
  // Same order when reading: the raw name bytes land first, then a non-SERIAL type replaces the
  // overlapping word with ip_port decoded from little-endian.
  std::memcpy(spec->port_name, in + kPortNameOffset, LINKSPEC_PORT_NAME_SIZE);
  if (spec->type != SERIAL) spec->ip_port = LoadLE32(in + kPortNameOffset);
}

bool LinkSpecPortName(const linkSpec& spec, std::string* out) {
  const void* end = std::memchr(spec.port_name, '\0', LINKSPEC_PORT_NAME_SIZE);
  if (end == nullptr) return false;
  out->assign(spec.port_name, static_cast<const char*>(end));
  return true;
}

}  // namespace gv
