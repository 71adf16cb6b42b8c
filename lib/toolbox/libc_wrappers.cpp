// The device's C library reports a failed assert() through __assert_func: it ends in a crash
// whose message is the failed expression.
#include "core/check.h"

extern "C" __attribute__((noreturn)) void __assert_func(const char*, int, const char*,
                                                        const char* expression) {
    MAVO_CRASH_WITH(expression);
}
