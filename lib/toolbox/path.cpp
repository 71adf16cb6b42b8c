/*
 * Edits paths in place in caller-owned strings, purely as text. Splitting and joining both
 * normalise the path first, so trailing slashes neither count as a last component nor double the
 * separator.
 */
#include "toolbox/path.h"

#include "core/check.h"

namespace {

constexpr const char* kWhiteSpace = " \n\r\t";

// White space goes first, so that slashes before it become the end: "/a/b/ " gives "/a/b", and "/"
// gives an empty string.
void clean(MavoString* path) {
    mavo_string_trim(path, kWhiteSpace);
    size_t n = mavo_string_size(path);
    while (n > 0 && mavo_string_get_char(path, n - 1) == '/') {
        --n;
    }
    mavo_string_left(path, n);
}

} // namespace

extern "C" {

void path_extract_dirname(const char* path, MavoString* dirname) {
    mavo_check(path != nullptr && dirname != nullptr);
    mavo_string_set_str(dirname, path);
    clean(dirname);
    size_t slash = mavo_string_search_rchar(dirname, '/', 0);
    if (slash != SIZE_MAX) {
        mavo_string_left(dirname, slash);
    }
}

void path_append(MavoString* path, const char* suffix) {
    mavo_check(path != nullptr && suffix != nullptr);
    clean(path);
    MavoString* tail = mavo_string_alloc_set_str(suffix);
    mavo_string_trim(tail, kWhiteSpace);
    mavo_string_trim(tail, "/");
    // Added even when the tail is empty, so the result then ends in a slash.
    mavo_string_push_back(path, '/');
    mavo_string_cat(path, tail);
    mavo_string_free(tail);
}

// The suffix must not point into out, which is overwritten before the suffix is read.
void path_concat(const char* path, const char* suffix, MavoString* out) {
    mavo_check(path != nullptr && suffix != nullptr && out != nullptr);
    mavo_string_set_str(out, path);
    path_append(out, suffix);
}

} // extern "C"
