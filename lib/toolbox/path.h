// Path strings: the folder part of a path, and joining a path with a suffix with exactly one
// slash between them.
#pragma once

#include "core/mavo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

// The path without white space at its ends and trailing slashes, cut before its last slash (a
// path without slash is returned whole).
void path_extract_dirname(const char* path, MavoString* dirname);
// `path` without white space at its ends and trailing slashes, a slash, and `suffix` without
// white space and slashes at its ends.
void path_append(MavoString* path, const char* suffix);
// out = path, then path_append(out, suffix).
void path_concat(const char* path, const char* suffix, MavoString* out);

#ifdef __cplusplus
}
#endif
