/* Directories and paths. Paths are narrow (8-bit) strings joined with "/". */
#ifndef GRIDVAULT_TDIRECTORY_H
#define GRIDVAULT_TDIRECTORY_H

#include "gv_defs.h"
#include "tErr.h"

GV_BEGIN_DECLS

/* The path separator of every path the SDK builds. */
#define GV_PATH_SEPARATOR '/'

/* One entry of a directory listing, valid only during the callback that
   receives it. */
typedef struct directoryEntry {
  const char* path; /* the listed directory joined with the entry's name */
  u32 size;         /* low 32 bits of the entry's size */
  u32 isDirectory;  /* 1 for a directory (a link to one included), else 0 */
} directoryEntry;

/* Called once per entry by tDirectory_List; return false to stop the listing. */
typedef bool (*tDirectoryListProc)(const directoryEntry* entry, void* ref);

/* Joins `first` and the further pieces (up to a null pointer; at most 10
   pieces in all) into `out` of `size` bytes: one "/" goes between two pieces
   unless the text so far ends with "/" or the next piece starts with one. An
   empty `first` adds nothing (no separator is put before the next piece).
   The whole text must stay shorter than size - 1 characters.
   tErrNone; tErrOverrun when a piece does not fit (the pieces before it stay
   in `out`) or `size` is 0 (nothing written); tErrParam for a null `out` or
   `first`, more than 10 pieces, or a piece that lies inside `out`. `out` is
   empty after every failure except tErrOverrun of a later piece. */
GV_API tErr tDirectory_BuildPath(char* out, u32 size, const char* first, ...);

/* tDirectory_BuildPath(out, size, a, b, null). */
GV_API tErr tDirectory_JoinPath(char* out, u32 size, const char* a, const char* b);

/* The user's home directory into `out`: HOMEDRIVE joined with HOMEPATH when
   both are set, else HOME, else the password database's entry of the user.
   tErrNotFound when none is known; tErrOverrun when it does not fit;
   tErrParam for a null `out`. */
GV_API tErr tDirectory_GetHomeDirectory(char* out, u32 size);

/* The current working directory into `out`; tErrParam when it does not fit or
   cannot be read. */
GV_API tErr tDirectory_CWD(char* out, u32 size);

/* The full path of the running program's file into `out`; tErrRead when it
   cannot be had, tErrOverrun when it does not fit, tErrParam for a null out. */
GV_API tErr tDirectory_ExecutableFilePath(char* out, u32 size);

/* True when `path` names an existing directory (a link to one included). For
   "." and "./" the answer is whether the working directory can be read.
   False for a null path. */
GV_API bool tDirectory_Exists(const char* path);

/* Makes the directory `path` and every missing parent; `mode` has no effect.
   tErrNone when it exists afterwards (also when it existed); tErrPermission
   when a directory cannot be made or a name on the path is not a directory;
   tErrParam for a null or empty path. */
GV_API tErr tDirectory_Ensure(const char* path, u32 mode);

/* Calls `callback` for every entry of the directory `path`, sorted by name
   (bytewise, so "." and ".." come first), until it returns false. Runs the
   callback on the caller's thread. tErrParam when the directory cannot be
   opened for listing or `callback` is null, else tErrNone. */
GV_API tErr tDirectory_List(const char* path, tDirectoryListProc callback, void* ref);

/* Removes the empty directory `path`; tErrUnknown on failure. */
GV_API tErr tDirectory_Delete(const char* path);

/* Removes the directory `path` with everything below it. A symbolic link
   inside is removed as an entry and never followed; `path` itself must be a
   real directory, not a link to one. A file that cannot be deleted ends the
   walk. tErrParam when `path` cannot be listed or its last component is "."
   or ".." (trailing "/" aside), tErrUnknown when `path`
   itself cannot be removed at the end (a walk that ended early included),
   else tErrNone. */
GV_API tErr tDirectory_DeleteTree(const char* path);

GV_END_DECLS

#endif
