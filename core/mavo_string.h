// MavoString: the owning, growable, zero-terminated byte string of the runtime. Texts of up to
// 7 bytes live inside the handle; longer ones in a heap buffer that grows by half again of
// what is needed. Search operations return SIZE_MAX when there is no match.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MavoString MavoString;

MavoString* mavo_string_alloc(void);
MavoString* mavo_string_alloc_set_str(const char* cstr);
MavoString* mavo_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
MavoString* mavo_string_alloc_vprintf(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));
void mavo_string_free(MavoString* s);

void mavo_string_reset(MavoString* s);
void mavo_string_reserve(MavoString* s, size_t alloc);

size_t mavo_string_size(const MavoString* s);
bool mavo_string_empty(const MavoString* s);
const char* mavo_string_get_cstr(const MavoString* s);
char mavo_string_get_char(const MavoString* s, size_t index);

void mavo_string_set(MavoString* s, const MavoString* source);
void mavo_string_set_str(MavoString* s, const char* cstr);
void mavo_string_set_strn(MavoString* s, const char* cstr, size_t n);

void mavo_string_push_back(MavoString* s, char c);
void mavo_string_cat(MavoString* s, const MavoString* other);
void mavo_string_cat_str(MavoString* s, const char* cstr);

int mavo_string_printf(MavoString* s, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int mavo_string_vprintf(MavoString* s, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
int mavo_string_cat_printf(MavoString* s, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int mavo_string_cat_vprintf(MavoString* s, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

int mavo_string_cmp(const MavoString* a, const MavoString* b);
int mavo_string_cmp_str(const MavoString* a, const char* cstr);
bool mavo_string_start_with_str(const MavoString* s, const char* prefix);
bool mavo_string_end_with_str(const MavoString* s, const char* suffix);

size_t mavo_string_search_str(const MavoString* s, const char* needle, size_t start);
size_t mavo_string_search_char(const MavoString* s, char c, size_t start);
size_t mavo_string_search_rchar(const MavoString* s, char c, size_t start);

void mavo_string_left(MavoString* s, size_t n);
void mavo_string_right(MavoString* s, size_t n);
void mavo_string_replace_at(MavoString* s, size_t pos, size_t len, const char* cstr);
void mavo_string_trim(MavoString* s, const char* chars);

// Capacity in bytes, the terminator included (8 while the text lives in the handle).
size_t mavo_string_capacity(const MavoString* s);
// True while the text lives inside the handle, without a heap buffer.
bool mavo_string_is_inline(const MavoString* s);

#ifdef __cplusplus
}
#endif
