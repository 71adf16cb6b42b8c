// The C library's formatted printing routed to the small formatter. The device image is linked
// with --wrap=sprintf,--wrap=snprintf,--wrap=vsnprintf, so every call lands here; sprintf has
// no bound, as in the C library.
#include <stdarg.h>
#include <stdint.h>

#include "toolbox/print/small_format.h"

extern "C" {

int __wrap_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return small_format_v(buffer, size, format, args);
}

int __wrap_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = small_format_v(buffer, size, format, args);
    va_end(args);
    return length;
}

int __wrap_sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = small_format_v(buffer, SIZE_MAX, format, args);
    va_end(args);
    return length;
}

} // extern "C"
