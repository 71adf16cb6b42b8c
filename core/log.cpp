#include "core/log.h"

#include <stdlib.h>
#include <string.h>

#include <array>

#include "FreeRTOS.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/mavo_string.h"
#include "core/sync.h"
#include "task.h"

namespace {

struct HandlerNode {
    MavoLogHandler handler;
    HandlerNode* next;
};

struct Log {
    MavoLogLevel log_level;
    MavoMutex* mutex;         // recursive: an entry's parts re-enter it
    HandlerNode* tx_handlers; // most recently added first
    bool crash_report;        // raw output goes to the handlers whoever holds the lock
};

constinit Log mavo_log = {MavoLogLevelInfo, nullptr, nullptr, false};

struct LevelStyle {
    const char* letter;
    const char* colour;
};

constexpr std::array<LevelStyle, 7> kLevelStyles = {{
    {" ", "\x1b[0m"},    // Default
    {" ", "\x1b[0m"},    // None
    {"E", "\x1b[0;31m"}, // Error
    {"W", "\x1b[0;33m"}, // Warn
    {"I", "\x1b[0;32m"}, // Info
    {"D", "\x1b[0;34m"}, // Debug
    {"T", "\x1b[0;35m"}, // Trace
}};

bool same(const MavoLogHandler& a, const MavoLogHandler& b) {
    return a.callback == b.callback && a.context == b.context;
}

bool serialised() {
    return mavo_log.mutex != nullptr;
}

void take_mutex() {
    if (serialised()) {
        mavo_check(mavo_mutex_acquire(mavo_log.mutex, MavoWaitForever) == MavoStatusOk);
    }
}

void give_mutex() {
    if (serialised()) {
        mavo_check(mavo_mutex_release(mavo_log.mutex) == MavoStatusOk);
    }
}

void call_handlers(const uint8_t* data, size_t size) {
    for (HandlerNode* node = mavo_log.tx_handlers; node != nullptr; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
}

// Digits of `value` in `base`, written backwards from the end of `buffer`.
const char* format_u32(uint32_t value, uint32_t base, std::array<char, 12>& buffer) {
    char* p = buffer.data() + buffer.size() - 1;
    *p = '\0';
    do {
        *--p = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    return p;
}

} // namespace

extern "C" {

void mavo_log_init(void) {
    mavo_log.log_level = MavoLogLevelInfo;
    mavo_log.mutex = mavo_mutex_alloc(MavoMutexTypeRecursive);
    mavo_log.tx_handlers = nullptr;
    mavo_log.crash_report = false;
}

void mavo_log_set_level(MavoLogLevel level) {
    mavo_check(level <= MavoLogLevelTrace);
    mavo_log.log_level = level == MavoLogLevelDefault ? MavoLogLevelInfo : level;
}

bool mavo_log_add_handler(MavoLogHandler handler) {
    mavo_check(handler.callback != nullptr);
    take_mutex();
    bool present = false;
    for (HandlerNode* node = mavo_log.tx_handlers; node != nullptr; node = node->next) {
        present = present || same(node->handler, handler);
    }
    if (!present) {
        auto* node = static_cast<HandlerNode*>(malloc(sizeof(HandlerNode)));
        *node = HandlerNode{handler, mavo_log.tx_handlers};
        mavo_log.tx_handlers = node;
    }
    give_mutex();
    return !present;
}

bool mavo_log_remove_handler(MavoLogHandler handler) {
    take_mutex();
    bool removed = false;
    HandlerNode** link = &mavo_log.tx_handlers;
    while (*link != nullptr) {
        HandlerNode* node = *link;
        if (same(node->handler, handler)) {
            *link = node->next;
            free(node);
            removed = true;
        } else {
            link = &node->next;
        }
    }
    give_mutex();
    return removed;
}

void mavo_log_print_format(MavoLogLevel level, const char* tag, const char* format, ...) {
    if (level > mavo_log.log_level) {
        return;
    }
    uint32_t wait = mavo_kernel_is_running() ? MavoWaitForever : 0;
    if (serialised() && mavo_mutex_acquire(mavo_log.mutex, wait) != MavoStatusOk) {
        return;
    }
    const LevelStyle& style = kLevelStyles[level];
    MavoString* line = mavo_string_alloc();
    mavo_string_printf(line, "%lu %s[%s][%s] \x1b[0m", (unsigned long)mavo_get_tick(), style.colour,
                       style.letter, tag);
    mavo_log_puts(mavo_string_get_cstr(line));

    mavo_string_reset(line);
    va_list args;
    va_start(args, format);
    mavo_string_vprintf(line, format, args);
    va_end(args);
    mavo_log_puts(mavo_string_get_cstr(line));
    mavo_string_free(line);

    mavo_log_puts("\r\n");
    give_mutex();
}

void mavo_log_begin_crash_report(void) {
    mavo_log.crash_report = true;
}

void mavo_log_tx(const uint8_t* data, size_t size) {
    // The crashing thread may itself be in the middle of an entry (a check in a handler, no
    // memory for a message): the report goes out all the same, as nothing else runs after it.
    if (!serialised() || mavo_log.crash_report) {
        call_handlers(data, size);
        return;
    }
    if (mavo_kernel_is_irq_or_masked()) {
        // A thread in the middle of an entry owns the list and the line: drop these bytes.
        if (mavo_mutex_get_owner(mavo_log.mutex) == nullptr) {
            call_handlers(data, size);
        }
        return;
    }
    take_mutex();
    call_handlers(data, size);
    give_mutex();
}

void mavo_log_puts(const char* text) {
    mavo_check(text != nullptr);
    mavo_log_tx(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

void mavo_log_putu32(uint32_t value) {
    std::array<char, 12> buffer;
    mavo_log_puts(format_u32(value, 10, buffer));
}

void mavo_log_puthex32(uint32_t value) {
    std::array<char, 12> buffer;
    mavo_log_puts(format_u32(value, 16, buffer));
}

} // extern "C"
