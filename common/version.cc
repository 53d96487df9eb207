/*
 * Reports the SDK's built-in version as numbers, as a cached string and as packed 32-bit words,
 * and answers feature queries. Pack and the Parse functions share one word layout, and Legacy
 * picks which: versions below 2.15 keep major and minor in the top two nibbles with patch below
 * them, while later ones set the top byte to 0x2F and put major, minor and patch in the next three
 * bytes. The feature list is heap memory that the caller gives back through
 * tVersion_DestroyFeatureList.
 */
#include "gridvault/tVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr u8 kMajor = 2;
constexpr u8 kMinor = 12;
constexpr u32 kPatch = 5;

constexpr char kFeatureName[] = "VERSION";
constexpr char kFeatureSeparator[] = " - ";
constexpr char kFeatureDescription[] = "Version Query API";

// Legacy words keep major 0..2 in the top nibble; 0x2F marks the current format.
bool Legacy(u32 word) {
  const u32 high = word >> 28;
  const u32 next = (word >> 24) & 0x0F;
  // Pack(2,12,5) gives 0x2C000005: high is 2 and next is 12, so it is legacy. Pack(2,15,1) gives
  // 0x2F020F01, where next is 15, so it is not.
  return high < 2 || (high == 2 && next < 15);
}

}  // namespace

u8 tVersion_GetMajor(void) { return kMajor; }
u8 tVersion_GetMinor(void) { return kMinor; }
u32 tVersion_GetPatch(void) { return kPatch; }

const char* tVersion_GetString(void) {
  static char text[15];
  static std::once_flag once;
  // call_once fills the buffer only once, even when several threads ask first, and every caller
  // gets the same pointer.
  std::call_once(once, [] {
    std::snprintf(text, sizeof text, "%d.%d.%d", kMajor, kMinor, static_cast<int>(kPatch));
  });
  return text;
}

bool tVersion_IsAtLeast(u8 major, u8 minor, u8 patch) {
  return tVersion_IsAtLeastCompare(kMajor, kMinor, static_cast<u8>(kPatch), major, minor, patch);
}

bool tVersion_IsAtLeastCompare(u8 major1, u8 minor1, u8 patch1, u8 major2, u8 minor2,
                               u8 patch2) {
  // The first field that differs decides, so 2.12.5 against 2.9.200 is settled by minor 12 > 9;
  // equal versions count as at least.
  if (major1 != major2) return major1 > major2;
  if (minor1 != minor2) return minor1 > minor2;
  return patch1 >= patch2;
}

u32 tVersion_Pack(u8 major, u8 minor, u8 patch) {
  if (major > 2 || (major == 2 && minor >= 15))
    return 0x2F000000u | (static_cast<u32>(major) << 16) | (static_cast<u32>(minor) << 8) | patch;
  return (static_cast<u32>(major) << 28) | (static_cast<u32>(minor & 0x0F) << 24) | patch;
}

bool tVersion_IsLegacyFormat(u32 word) { return Legacy(word); }

u8 tVersion_ParseMajor(u32 word) {
  return static_cast<u8>(Legacy(word) ? word >> 28 : (word >> 16) & 0xFF);
}

u8 tVersion_ParseMinor(u32 word) {
  return static_cast<u8>(Legacy(word) ? (word >> 24) & 0x0F : (word >> 8) & 0xFF);
}

u32 tVersion_ParsePatch(u32 word) { return Legacy(word) ? word & 0x00FFFFFF : word & 0xFF; }

int tVersion_ParseString(u32 word, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  const int wanted = std::snprintf(buffer, static_cast<size_t>(size), "%u.%u.%u",
                                   static_cast<unsigned>(tVersion_ParseMajor(word)),
                                   static_cast<unsigned>(tVersion_ParseMinor(word)),
                                   static_cast<unsigned>(tVersion_ParsePatch(word)));
  if (wanted < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // snprintf reports the full length; what landed in the buffer is at most size - 1.
  return wanted < size ? wanted : size - 1;
}

char* tVersion_GetFeatureList(void) {
  // Each sizeof minus 1 drops a terminator; the malloc adds one byte back for the final NUL.
  const size_t length =
      sizeof kFeatureName - 1 + sizeof kFeatureSeparator - 1 + sizeof kFeatureDescription - 1;
  auto* list = static_cast<char*>(std::malloc(length + 1));
  if (list == nullptr) return nullptr;
  std::snprintf(list, length + 1, "%s%s%s", kFeatureName, kFeatureSeparator, kFeatureDescription);
  return list;
}

void tVersion_DestroyFeatureList(char** list) {
  if (list == nullptr) return;
  // Clearing the caller's pointer makes a second destroy free nothing.
  std::free(*list);
  *list = nullptr;
}

bool tVersion_HasFeature(const char* name) {
  return name != nullptr && std::strcmp(name, kFeatureName) == 0;
}
