/* The SDK's own version and the packed firmware-version word. */
#ifndef GRIDVAULT_TVERSION_H
#define GRIDVAULT_TVERSION_H

#include "gv_defs.h"

GV_BEGIN_DECLS

/* The SDK's version: 2, 12 and 5. */
GV_API u8 tVersion_GetMajor(void);
GV_API u8 tVersion_GetMinor(void);
GV_API u32 tVersion_GetPatch(void);

/* Returns the SDK's version as text ("2.12.5"). The text is static, owned by
   the library and never changes; callable from any thread. */
GV_API const char* tVersion_GetString(void);

/* True when the SDK's version is at least major.minor.patch. */
GV_API bool tVersion_IsAtLeast(u8 major, u8 minor, u8 patch);

/* True when major1.minor1.patch1 is at least major2.minor2.patch2 (equal
   versions give true). */
GV_API bool tVersion_IsAtLeastCompare(u8 major1, u8 minor1, u8 patch1, u8 major2, u8 minor2,
                                      u8 patch2);

/* Builds a packed version word. Major above 2, or major 2 with minor 15 or
   more, gives the current format 0x2F:major:minor:patch; anything else the
   legacy format (major in bits 28-31, low 4 bits of minor in bits 24-27, patch
   in bits 0-7). */
GV_API u32 tVersion_Pack(u8 major, u8 minor, u8 patch);

/* True when `word` is in the legacy format: bits 28-31 below 2, or equal to 2
   with bits 24-27 below 15. */
GV_API bool tVersion_IsLegacyFormat(u32 word);

/* The fields of a packed word: legacy bits 28-31 / 24-27 / 0-23, current bits
   16-23 / 8-15 / 0-7. */
GV_API u8 tVersion_ParseMajor(u32 word);
GV_API u8 tVersion_ParseMinor(u32 word);
GV_API u32 tVersion_ParsePatch(u32 word);

/* Writes "major.minor.patch" of `word` into `buffer`, at most `size` bytes
   including the terminator (a text that does not fit is cut short and still
   terminated). Returns the number of characters written, terminator excluded;
   0 when `buffer` is null or `size` is 0 or less (nothing is written then). */
GV_API int tVersion_ParseString(u32 word, char* buffer, int size);

/* Returns a new heap text "VERSION - Version Query API" listing the SDK's
   features, or null when memory runs out. Free it with
   tVersion_DestroyFeatureList. */
GV_API char* tVersion_GetFeatureList(void);

/* Frees `*list` and sets `*list` to null; a null `list` or `*list` does
   nothing. */
GV_API void tVersion_DestroyFeatureList(char** list);

/* True when `name` is exactly "VERSION"; false for anything else or null. */
GV_API bool tVersion_HasFeature(const char* name);

GV_END_DECLS

#endif
