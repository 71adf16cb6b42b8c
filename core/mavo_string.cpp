#include "core/mavo_string.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>
#include <utility>

#include "core/check.h"

// A broken precondition crashes with the failed expression as the message.
#define STRING_ASSERT(expression)                                                                  \
    do {                                                                                           \
        if (__builtin_expect(!(expression), 0)) {                                                  \
            mavo_crash(#expression);                                                               \
        }                                                                                          \
    } while (0)

namespace {
constexpr size_t kInlineCapacity = 8; // 7 bytes of text and the terminator
}

struct MavoString {
    size_t size;
    size_t capacity;
    union {
        char inline_text[kInlineCapacity];
        char* buffer;
    };

    bool is_inline() const { return capacity == kInlineCapacity; }
    char* data() { return is_inline() ? inline_text : buffer; }
    const char* data() const { return is_inline() ? inline_text : buffer; }
    std::string_view view() const { return {data(), size}; }
};

namespace {

bool points_into(const MavoString* s, const char* p) {
    const char* begin = s->data();
    return p >= begin && p < begin + s->capacity;
}

void move_to_inline(MavoString* s) {
    if (s->is_inline()) {
        return;
    }
    char* old = s->buffer;
    memcpy(s->inline_text, old, s->size + 1);
    s->capacity = kInlineCapacity;
    free(old);
}

// Gives the string exactly `capacity` bytes of storage (`capacity` > size).
void set_capacity(MavoString* s, size_t capacity) {
    if (capacity <= kInlineCapacity) {
        move_to_inline(s);
        return;
    }
    char* buffer = static_cast<char*>(malloc(capacity));
    if (buffer == nullptr) {
        abort();
    }
    memcpy(buffer, s->data(), s->size + 1);
    if (!s->is_inline()) {
        free(s->buffer);
    }
    s->buffer = buffer;
    s->capacity = capacity;
}

// Makes room for a text of `length` bytes: half again of what is needed, when it must grow.
void fit(MavoString* s, size_t length) {
    if (length == SIZE_MAX) {
        abort();
    }
    size_t needed = length + 1;
    if (needed <= s->capacity) {
        return;
    }
    if (needed > SIZE_MAX - needed / 2) {
        abort();
    }
    set_capacity(s, needed + needed / 2);
}

void set_size(MavoString* s, size_t size) {
    s->size = size;
    s->data()[size] = '\0';
}

// Replaces the text by `n` bytes at `source`, which may lie inside the string itself.
void assign(MavoString* s, const char* source, size_t n) {
    size_t offset = points_into(s, source) ? size_t(source - s->data()) : SIZE_MAX;
    fit(s, n);
    if (offset != SIZE_MAX) {
        source = s->data() + offset;
    }
    memmove(s->data(), source, n);
    set_size(s, n);
}

// Appends `n` bytes at `source`, which may lie inside the string itself.
void append(MavoString* s, const char* source, size_t n) {
    if (n > SIZE_MAX - s->size) {
        abort();
    }
    size_t offset = points_into(s, source) ? size_t(source - s->data()) : SIZE_MAX;
    fit(s, s->size + n);
    if (offset != SIZE_MAX) {
        source = s->data() + offset;
    }
    memmove(s->data() + s->size, source, n);
    set_size(s, s->size + n);
}

// Formats into the current storage, growing once when the text does not fit.
int format_into(MavoString* s, const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    // The callers' va_start covers `args`; the analyser loses track of it when it analyses
    // this file more than once in a run (it is built for the image and for the host tests).
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    int length = vsnprintf(s->data(), s->capacity, format, args);
    if (length >= 0 && size_t(length) >= s->capacity) {
        fit(s, size_t(length));
        length = vsnprintf(s->data(), s->capacity, format, again);
    }
    va_end(again);
    set_size(s, length < 0 ? 0 : size_t(length));
    return length;
}

// A string on the stack for one formatting pass, so that arguments may point into the string
// that receives the text: formatting never writes where they read.
class Formatted {
  public:
    Formatted() = default;
    Formatted(const Formatted&) = delete;
    Formatted& operator=(const Formatted&) = delete;
    ~Formatted() {
        if (!text_.is_inline()) {
            free(text_.buffer);
        }
    }
    MavoString* get() { return &text_; }

  private:
    MavoString text_{0, kInlineCapacity, {}};
};

// Gives `s` the text of `from`: a copy when it fits, else `from`'s storage, which has just
// the size growth would give (the old one goes with `from`).
void take_text(MavoString* s, MavoString* from) {
    if (from->size < s->capacity) {
        assign(s, from->data(), from->size);
    } else {
        std::swap(*s, *from);
    }
}

} // namespace

extern "C" {

MavoString* mavo_string_alloc(void) {
    auto* s = static_cast<MavoString*>(calloc(1, sizeof(MavoString)));
    if (s == nullptr) {
        abort();
    }
    s->capacity = kInlineCapacity;
    return s;
}

MavoString* mavo_string_alloc_set_str(const char* cstr) {
    MavoString* s = mavo_string_alloc();
    mavo_string_set_str(s, cstr);
    return s;
}

MavoString* mavo_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    MavoString* s = mavo_string_alloc_vprintf(format, args);
    va_end(args);
    return s;
}

MavoString* mavo_string_alloc_vprintf(const char* format, va_list args) {
    MavoString* s = mavo_string_alloc();
    mavo_string_vprintf(s, format, args);
    return s;
}

void mavo_string_free(MavoString* s) {
    STRING_ASSERT(s != NULL);
    if (!s->is_inline()) {
        free(s->buffer);
    }
    free(s);
}

void mavo_string_reset(MavoString* s) {
    STRING_ASSERT(s != NULL);
    set_size(s, 0);
    move_to_inline(s);
}

void mavo_string_reserve(MavoString* s, size_t alloc) {
    STRING_ASSERT(s != NULL);
    set_capacity(s, alloc > s->size ? alloc : s->size + 1);
}

size_t mavo_string_size(const MavoString* s) {
    STRING_ASSERT(s != NULL);
    return s->size;
}

bool mavo_string_empty(const MavoString* s) {
    STRING_ASSERT(s != NULL);
    return s->size == 0;
}

const char* mavo_string_get_cstr(const MavoString* s) {
    STRING_ASSERT(s != NULL);
    return s->data();
}

char mavo_string_get_char(const MavoString* s, size_t index) {
    STRING_ASSERT(s != NULL);
    STRING_ASSERT(index < s->size);
    return s->data()[index];
}

size_t mavo_string_capacity(const MavoString* s) {
    STRING_ASSERT(s != NULL);
    return s->capacity;
}

bool mavo_string_is_inline(const MavoString* s) {
    STRING_ASSERT(s != NULL);
    return s->is_inline();
}

void mavo_string_set(MavoString* s, const MavoString* source) {
    STRING_ASSERT(s != NULL && source != NULL);
    assign(s, source->data(), source->size);
}

void mavo_string_set_str(MavoString* s, const char* cstr) {
    STRING_ASSERT(s != NULL && cstr != NULL);
    assign(s, cstr, strlen(cstr));
}

void mavo_string_set_strn(MavoString* s, const char* cstr, size_t n) {
    STRING_ASSERT(s != NULL && cstr != NULL);
    assign(s, cstr, strnlen(cstr, n));
}

void mavo_string_push_back(MavoString* s, char c) {
    STRING_ASSERT(s != NULL);
    append(s, &c, 1);
}

void mavo_string_cat(MavoString* s, const MavoString* other) {
    STRING_ASSERT(s != NULL && other != NULL);
    append(s, other->data(), other->size);
}

void mavo_string_cat_str(MavoString* s, const char* cstr) {
    STRING_ASSERT(s != NULL && cstr != NULL);
    append(s, cstr, strlen(cstr));
}

int mavo_string_printf(MavoString* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = mavo_string_vprintf(s, format, args);
    va_end(args);
    return length;
}

int mavo_string_vprintf(MavoString* s, const char* format_text, va_list args) {
    STRING_ASSERT(s != NULL && format_text != NULL);
    Formatted formatted;
    int length = format_into(formatted.get(), format_text, args);
    take_text(s, formatted.get());
    return length;
}

int mavo_string_cat_printf(MavoString* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = mavo_string_cat_vprintf(s, format, args);
    va_end(args);
    return length;
}

int mavo_string_cat_vprintf(MavoString* s, const char* format_text, va_list args) {
    STRING_ASSERT(s != NULL && format_text != NULL);
    Formatted formatted;
    int length = format_into(formatted.get(), format_text, args);
    if (length >= 0) {
        append(s, formatted.get()->data(), formatted.get()->size);
    }
    return length;
}

int mavo_string_cmp(const MavoString* a, const MavoString* b) {
    STRING_ASSERT(a != NULL && b != NULL);
    return strcmp(a->data(), b->data());
}

int mavo_string_cmp_str(const MavoString* a, const char* cstr) {
    STRING_ASSERT(a != NULL && cstr != NULL);
    return strcmp(a->data(), cstr);
}

bool mavo_string_start_with_str(const MavoString* s, const char* prefix) {
    STRING_ASSERT(s != NULL && prefix != NULL);
    return s->view().starts_with(prefix);
}

bool mavo_string_end_with_str(const MavoString* s, const char* suffix) {
    STRING_ASSERT(s != NULL && suffix != NULL);
    return s->view().ends_with(suffix);
}

size_t mavo_string_search_str(const MavoString* s, const char* needle, size_t start) {
    STRING_ASSERT(s != NULL && needle != NULL);
    STRING_ASSERT(start <= s->size);
    size_t found = s->view().find(needle, start);
    return found == std::string_view::npos ? SIZE_MAX : found;
}

size_t mavo_string_search_char(const MavoString* s, char c, size_t start) {
    STRING_ASSERT(s != NULL);
    STRING_ASSERT(start <= s->size);
    size_t found = s->view().find(c, start);
    return found == std::string_view::npos ? SIZE_MAX : found;
}

size_t mavo_string_search_rchar(const MavoString* s, char c, size_t start) {
    STRING_ASSERT(s != NULL);
    STRING_ASSERT(start <= s->size);
    size_t found = s->view().rfind(c);
    return found == std::string_view::npos || found < start ? SIZE_MAX : found;
}

void mavo_string_left(MavoString* s, size_t n) {
    STRING_ASSERT(s != NULL);
    if (n < s->size) {
        set_size(s, n);
    }
}

void mavo_string_right(MavoString* s, size_t n) {
    STRING_ASSERT(s != NULL);
    if (n >= s->size) {
        set_size(s, 0);
        return;
    }
    memmove(s->data(), s->data() + n, s->size - n);
    set_size(s, s->size - n);
}

void mavo_string_replace_at(MavoString* s, size_t pos, size_t len, const char* cstr) {
    STRING_ASSERT(s != NULL && cstr != NULL);
    STRING_ASSERT(pos <= s->size && len <= s->size - pos);
    MavoString* result = mavo_string_alloc();
    append(result, s->data(), pos);
    append(result, cstr, strlen(cstr));
    append(result, s->data() + pos + len, s->size - pos - len);
    assign(s, result->data(), result->size);
    mavo_string_free(result);
}

void mavo_string_trim(MavoString* s, const char* chars) {
    STRING_ASSERT(s != NULL && chars != NULL);
    std::string_view set(chars);
    std::string_view text = s->view();
    size_t last = text.find_last_not_of(set);
    if (last == std::string_view::npos) {
        set_size(s, 0);
        return;
    }
    size_t first = text.find_first_not_of(set);
    memmove(s->data(), s->data() + first, last + 1 - first);
    set_size(s, last + 1 - first);
}

} // extern "C"
