// The process-wide leveled log. Every entry becomes one line, "<tick> <colour>[<letter>][<tag>]
// <reset><message>\r\n", handed as raw bytes to every output handler. The raw writers
// (mavo_log_tx, _puts, _putu32, _puthex32) allocate nothing and serve the crash report.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A larger value is more verbose.
typedef enum {
    MavoLogLevelDefault = 0,
    MavoLogLevelNone = 1,
    MavoLogLevelError = 2,
    MavoLogLevelWarn = 3,
    MavoLogLevelInfo = 4,
    MavoLogLevelDebug = 5,
    MavoLogLevelTrace = 6,
} MavoLogLevel;

typedef void (*MavoLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

// Two handlers are the same when both members are equal.
typedef struct {
    MavoLogHandlerCallback callback;
    void* context;
} MavoLogHandler;

void mavo_log_init(void);
void mavo_log_set_level(MavoLogLevel level);
bool mavo_log_add_handler(MavoLogHandler handler);
bool mavo_log_remove_handler(MavoLogHandler handler);

void mavo_log_print_format(MavoLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// From here on raw output reaches the handlers even while the log lock is held: called once
// by the crash routine, before its report.
void mavo_log_begin_crash_report(void);

void mavo_log_tx(const uint8_t* data, size_t size);
void mavo_log_puts(const char* text);
void mavo_log_putu32(uint32_t value);
void mavo_log_puthex32(uint32_t value);

#ifdef __cplusplus
}
#endif
