// The toolbox inside an image on the board: zlib and the decompressing streams on the runtime
// heap, CRC-32, and the precise timers on the core's cycle counter. The service "Runner" runs
// every check once and reports semihosting lines; the boot ends with a reset.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <cjson/cJSON.h>

#include "core/heap.h"
#include "hal/cpu.h"
#include "hal/power.h"
#include "lib/firmware_applications_u5/applications.h"
#include "stm32u5/core.h"
#include "toolbox/compress.h"
#include "toolbox/crc32_calc.h"
#include "toolbox/json_heap.h"
#include "toolbox/precise_timer.h"

namespace {

__attribute__((format(printf, 1, 2))) void report(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have, so a text of 300 characters is cut to
    // the 255 that fit before the terminator. A negative result, an encoding error, prints
    // nothing.
    if (length > 0) {
        stm32u5::board().semihost_write(line, size_t(length) < sizeof line ? size_t(length)
                                                                           : sizeof line - 1);
    }
}

constexpr size_t kPlainSize = 48 * 1024;

struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

ssize_t read_source(void* context, uint8_t* buffer, size_t size) {
    auto* s = static_cast<Source*>(context);
    // Never hands out more than is left. A request for 64 bytes of a 4-byte source gets 4, and the
    // next one gets 0, which marks the end.
    size_t n = size < s->size - s->pos ? size : s->size - s->pos;
    memcpy(buffer, s->data + s->pos, n);
    s->pos += n;
    return ssize_t(n);
}

voidpf heap_alloc(voidpf, uInt items, uInt size) {
    // zlib asks for a count and an element size, while the runtime heap takes one byte size.
    return pvPortMalloc(size_t(items) * size);
}
void heap_free(voidpf, voidpf address) {
    vPortFree(address);
}

// Plain text, gzip-compressed here with zlib on the runtime heap, decoded by the gzip stream.
void gzip_round_trip() {
    auto* plain = static_cast<uint8_t*>(pvPortMalloc(kPlainSize));
    for (size_t i = 0; i < kPlainSize; ++i) {
        // The text is 30 characters long, newline included. Adding 1 at each multiple of 977
        // changes 51 of the 49152 bytes, so the data isn't one endless repetition.
        plain[i] = uint8_t("a resource line of the device\n"[i % 30] + (i % 977 == 0 ? 1 : 0));
    }
    z_stream z{};
    z.zalloc = heap_alloc;
    z.zfree = heap_free;
    // Window bits of 31 are 15 plus 16: a 32 KB window and a gzip header and trailer instead of
    // zlib's own.
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // Asked after deflateInit2, because the bound depends on the stream's settings. With that much
    // room a single deflate call with Z_FINISH can complete.
    uLong bound = deflateBound(&z, kPlainSize);
    auto* packed = static_cast<uint8_t*>(pvPortMalloc(bound));
    z.next_in = plain;
    z.avail_in = kPlainSize;
    z.next_out = packed;
    z.avail_out = uInt(bound);
    int deflated = deflate(&z, Z_FINISH);
    size_t packed_size = bound - z.avail_out;
    // Gives back the encoder's memory, about 256 KB with these settings, before the decoder
    // allocates its own.
    deflateEnd(&z);

    Source source{packed, packed_size, 0};
    CompressStreamDecoder* d =
        compress_stream_decoder_alloc(CompressTypeGzip, nullptr, read_source, &source);
    auto* out = static_cast<uint8_t*>(pvPortMalloc(kPlainSize + 1));
    size_t total = 0;
    ssize_t n;
    while ((n = compress_stream_decoder_read(d, out + total, 1000)) > 0) {
        total += size_t(n);
    }
    // "crc ok" means that the toolbox's CRC of the decoded bytes equals zlib's CRC of the original
    // ones, so it checks the calculation as well as the data.
    report("gzip deflate %d packed %u decoded %u tell %u same %d crc %s\n", deflated,
           unsigned(packed_size), unsigned(total), unsigned(compress_stream_decoder_tell(d)),
           total == kPlainSize && memcmp(out, plain, kPlainSize) == 0,
           crc32_calc_buffer(0, out, total) == uint32_t(crc32(0, plain, kPlainSize)) ? "ok"
                                                                                     : "bad");
    compress_stream_decoder_free(d);
    vPortFree(out);
    vPortFree(packed);
    vPortFree(plain);
}

// 'a' and a back-reference of 8 at distance 1 (window 2^4, look-ahead 2^3), then 'b'.
void heatshrink_stream() {
    // The bits read 1 01100001 for 'a', 0 0000 111 for distance 0+1 and length 7+1, 1 01100010 for
    // 'b', then six bits of padding. That decodes to nine times 'a' and one 'b'.
    const uint8_t stream[] = {0xB0, 0x83, 0xD8, 0x80};
    Source source{stream, sizeof stream, 0};
    CompressConfigHeatshrink config{4, 3, 64};
    CompressStreamDecoder* d =
        compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, read_source, &source);
    // One byte more than is read and all zero, so the ten decoded characters can be printed as a
    // string.
    char out[11] = {};
    ssize_t n = compress_stream_decoder_read(d, reinterpret_cast<uint8_t*>(out), 10);
    ssize_t past = compress_stream_decoder_read(d, reinterpret_cast<uint8_t*>(out), 1);
    report("heatshrink %d '%s' then %d\n", int(n), out, int(past));
    compress_stream_decoder_free(d);
}

// cJSON's nodes come from the runtime heap once the hooks are given.
void json_on_the_heap() {
    // Must come before the parse, or the nodes would be allocated elsewhere and the free heap
    // wouldn't drop.
    cjson_use_runtime_heap();
    size_t before = xPortGetFreeHeapSize();
    cJSON* json = cJSON_Parse("{\"version\": 1, \"stages\": [\"fw\", \"radio\", \"res\"]}");
    size_t during = xPortGetFreeHeapSize();
    int stages = cJSON_GetArraySize(cJSON_GetObjectItem(json, "stages"));
    cJSON_Delete(json);
    report("json stages %d heap used %d returned %d\n", stages, during < before,
           xPortGetFreeHeapSize() == before);
}

// A condition that is never met, so the wait below can end only when its time is up.
bool never(void*) {
    return false;
}

void precise_wait() {
    PreciseTimer t = precise_timer_create(500);
    uint32_t start = mavo_hal_cpu_get_cycle_count();
    bool held = precise_timer_wait_for(&t, never, nullptr);
    // Unsigned subtraction stays right if the counter wraps once in between: from 0xFFFFFF00 to
    // 0x100 is 0x200 cycles.
    uint32_t elapsed = mavo_hal_cpu_get_cycle_count() - start;
    report("precise held %d cycles/us %u elapsed %u duration %u\n", held,
           unsigned(mavo_hal_cpu_get_cycles_per_us()), unsigned(elapsed), unsigned(t.duration));
}

int32_t runner(void*) {
    // The baseline for "heap kept": each check has to free what it took, so a leak in one of them
    // shows up as 0 at the end.
    size_t free_before = xPortGetFreeHeapSize();
    gzip_round_trip();
    heatshrink_stream();
    json_on_the_heap();
    precise_wait();
    report("heap kept %d\n", xPortGetFreeHeapSize() == free_before);
    report("done\n");
    // The final report has to be written before this, as the reset ends the boot.
    mavo_hal_power_reset();
    return 0;
}

} // namespace

// A const object at namespace scope is private to its source file in C++; extern makes the table
// visible to the code that starts the services.
extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {runner, "Runner", "runner", 4096, MorvikInternalApplicationFlagDefault},
};
// Has to match the number of entries in the table above.
extern const size_t MORVIK_SERVICES_COUNT = 1;
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 0;
