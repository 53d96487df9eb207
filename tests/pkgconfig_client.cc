// A program outside the project: it sees only the installed headers and the
// shared library that pkg-config names.
#include <gridvault/gridvault.h>

#include <cstdio>
#include <cstring>

int main() {
  if (std::strcmp(tError_GetErrorText(tErrTimeout), "tErrTimeout") != 0) return 1;
  tPacket* packet = tPacket_CreateWithData(1, 0, reinterpret_cast<const u8*>(""));
  if (!tPacket_IsComplete(packet)) return 1;
  tPacket_Destroy(&packet);
  char version[16];
  tVersion_ParseString(tVersion_Pack(2, 15, 0), version, sizeof version);
  if (std::strcmp(version, "2.15.0") != 0) return 1;
  std::printf("linked against gridvault %s: %s\n", tVersion_GetString(),
              tDefs_GetModelName(13));
  return 0;
}
