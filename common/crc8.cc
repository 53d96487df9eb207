#include "common/crc8.h"

#include <array>

namespace gv {
namespace {

// One entry per byte value: the CRC register after shifting that byte through
// the reflected polynomial eight times.
constexpr std::array<u8, 256> MakeTable() {
  std::array<u8, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    unsigned crc = value;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8C : crc >> 1;
    table[value] = static_cast<u8>(crc);
  }
  return table;
}

constexpr std::array<u8, 256> kTable = MakeTable();
static_assert(kTable[1] == 0x5E && kTable[255] == 0x35);

}  // namespace

u8 Crc8Update(u8 crc, const u8* data, size_t size) {
  for (size_t i = 0; i < size; ++i) crc = kTable[crc ^ data[i]];
  return crc;
}

u8 Crc8(const u8* data, size_t size) { return Crc8Update(0, data, size); }

}  // namespace gv
