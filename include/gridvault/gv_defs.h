/* Basic types and the export macro shared by every public header of the SDK. */
#ifndef GRIDVAULT_GV_DEFS_H
#define GRIDVAULT_GV_DEFS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

/* Marks a function or class as part of the shared library's interface; every
   other symbol of the library stays hidden. */
#define GV_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define GV_BEGIN_DECLS extern "C" {
#define GV_END_DECLS }
#else
#define GV_BEGIN_DECLS
#define GV_END_DECLS
#endif

#endif
