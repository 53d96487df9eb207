/*
 * Tests the linkSpec C API and its codec. The tests cover create, destroy and copy, model names by
 * number, and the 128-byte form made of little-endian 32-bit words by LinkSpecToBytes and read
 * back by LinkSpecFromBytes. They also check port-name extraction, which accepts a name only if a
 * NUL falls inside the field.
 */
#include "gridvault/tLinkSpec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "common/coding.h"
#include "common/linkspec_codec.h"

namespace {

TEST(LinkSpecLifecycle, CreateZeroesAllButType) {
  for (linkType t : {USB, TCPIP, SERIAL, SHARED, SHARED_USB, SHARED_TCPIP, SHARED_SERIAL}) {
    linkSpec* spec = tLinkSpec_Create(t);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, static_cast<u32>(t));
    const u8* bytes = reinterpret_cast<const u8*>(spec);
    // The first four bytes hold the type, so only the bytes after them must be zero.
    for (size_t i = 4; i < sizeof(linkSpec); ++i) EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(tLinkSpec_Destroy(&spec), tErrNone);
    EXPECT_EQ(spec, nullptr);
    // Destroy nulls the caller's pointer, so a second destroy sees null and reports tErrParam.
    EXPECT_EQ(tLinkSpec_Destroy(&spec), tErrParam);
  }
  EXPECT_EQ(tLinkSpec_Destroy(nullptr), tErrParam);
}

TEST(LinkSpecLifecycle, CopyIsWhole) {
  linkSpec spec{};
  spec.type = SERIAL;
  spec.serial_num = 0xBAFEEDCA;
  spec.baudrate = 115200;
  // Without a NUL in port_name, a string copy would fall short, so equal memory shows the whole
  // struct was copied.
  std::memset(spec.port_name, 'x', sizeof spec.port_name);  // every byte travels
  linkSpec* copy = tLinkSpec_Copy(spec);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(0, std::memcmp(copy, &spec, sizeof spec));
  tLinkSpec_Destroy(&copy);
}

TEST(LinkSpecModelName, EveryNumber) {
  const char* const names[] = {
      "Unknown", "Unknown", "Unknown", "Unknown", "Rilo1",   "Rilo2",   "Unknown", "Unknown",
      "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Kavo1",   "Kavo2",   "Kavo3",
      "Kavo4",   "Tarn1",   "Kavo5",   "Tarn2",   "Kavo6",   "Pellit1", "Kavo7",   "Kavo8",
      "Tarn3",   "Pellit2", "Dosk1",   "Tarn4",   "Unknown", "Unknown", "Unknown",
  };
  static_assert(std::size(names) == 31);
  // Numbers 0 to 30 index the table. Negative numbers, INT_MIN, and anything above 30 all give
  // "Unknown".
  for (int model = 0; model <= 30; ++model) EXPECT_STREQ(tDefs_GetModelName(model), names[model]) << model;
  for (int model : {-1, 255, 256, 1 << 30, -2147483647 - 1}) EXPECT_STREQ(tDefs_GetModelName(model), "Unknown");
}

// Builds the expected 128 bytes from little-endian words.
std::array<u8, 128> Words(std::initializer_list<u32> words) {
  // The array starts zeroed, so words beyond the list stay zero. Word i is stored at byte offset
  // 4*i.
  std::array<u8, 128> out{};
  size_t i = 0;
  for (u32 w : words) gv::StoreLE32(out.data() + 4 * i++, w);
  return out;
}

TEST(LinkSpecBytes, LayoutIsLittleEndianWords) {
  linkSpec tcp{};
  tcp.type = TCPIP;
  tcp.serial_num = 0x11223344;
  tcp.module = 0x02;
  tcp.router = 0xFE;
  tcp.router_serial_num = 0xA0B0C0D0;
  tcp.model = 15;
  tcp.ip_address = 0x0100007F;  // 127.0.0.1 in network order on a little-endian host
  tcp.ip_port = 0x00002A1D;
  std::array<u8, 128> bytes;
  gv::LinkSpecToBytes(tcp, bytes.data());
  // The words follow the order type, serial_num, module, router, router_serial_num, model,
  // ip_address, ip_port. For example, ip_port 0x2A1D is word 7 at offset 28.
  EXPECT_EQ(bytes, Words({2, 0x11223344, 2, 0xFE, 0xA0B0C0D0, 15, 0x0100007F, 0x2A1D}));
  EXPECT_EQ(bytes[4], 0x44);  // least significant byte first
  EXPECT_EQ(bytes[28], 0x1D);

  linkSpec back;
  // Filling with 0xEE first means any byte that LinkSpecFromBytes did not write would show up in
  // the memcmp.
  std::memset(&back, 0xEE, sizeof back);
  gv::LinkSpecFromBytes(bytes.data(), &back);
  EXPECT_EQ(0, std::memcmp(&back, &tcp, sizeof tcp));
}

TEST(LinkSpecBytes, SerialPortNameKeepsItsCharacters) {
  linkSpec serial{};
  serial.type = SERIAL;
  serial.serial_num = 7;
  serial.baudrate = 230400;
  std::strcpy(serial.port_name, "/dev/ttyUSB0");
  std::array<u8, 128> bytes;
  gv::LinkSpecToBytes(serial, bytes.data());
  EXPECT_EQ(gv::LoadLE32(bytes.data()), 3u);
  // For a serial spec, baudrate sits in word 6, at offset 24, which is the word a TCP spec uses
  // for ip_address. The port name starts at offset 28.
  EXPECT_EQ(gv::LoadLE32(bytes.data() + 24), 230400u);
  // 13 bytes are the 12 characters of the name plus its NUL.
  EXPECT_EQ(0, std::memcmp(bytes.data() + 28, "/dev/ttyUSB0", 13));
  for (size_t i = 28 + 13; i < 128; ++i) EXPECT_EQ(bytes[i], 0) << i;

  linkSpec back{};
  gv::LinkSpecFromBytes(bytes.data(), &back);
  EXPECT_STREQ(back.port_name, "/dev/ttyUSB0");
  EXPECT_EQ(0, std::memcmp(&back, &serial, sizeof serial));
}

TEST(LinkSpecPortName, NeedsATerminatorInsideTheField) {
  struct Case {
    size_t name_length;  // 'a' characters before the first NUL, or 100 for none
    bool ok;
  };
  // The port_name field holds 100 bytes. 99 'a's leave room for a NUL, while 100 leave none, so
  // the name is refused and the output string is untouched.
  const Case cases[] = {{0, true}, {1, true}, {99, true}, {100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name_length);
    linkSpec spec{};
    spec.type = SERIAL;
    std::memset(spec.port_name, 'a', c.name_length);
    std::string name = "unchanged";
    EXPECT_EQ(gv::LinkSpecPortName(spec, &name), c.ok);
    EXPECT_EQ(name, c.ok ? std::string(c.name_length, 'a') : "unchanged");
  }
}

}  // namespace
