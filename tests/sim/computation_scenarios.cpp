// Scenarios of computation charged as device time, chosen by the first byte of backup SRAM.
// Each reports the core cycles (DWT.CYCCNT) that a stretch of plain code took.
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "stm32u5/reg.h"
#include "test_image.h"

namespace {

using stm32u5::bus_read;
using stm32u5::bus_write;

constexpr uint32_t kDemcr = 0xE000EDFC;
constexpr uint32_t kDemcrTraceEnable = 1u << 24;
constexpr uint32_t kDwtCtrl = 0xE0001000;
constexpr uint32_t kDwtCyccnt = 0xE0001004;
constexpr uint32_t kScbCcr = 0xE000ED14;
constexpr uint32_t kItm = 0xE0000000;

constexpr size_t kCrcBytes = 64 * 1024;
uint8_t g_data[kCrcBytes];
uint32_t g_crc_table[256];

void start_cycle_counter() {
    bus_write(kDemcr, kDemcrTraceEnable, 4);
    bus_write(kDwtCtrl, 1, 4);
}

uint32_t cycles() {
    return bus_read(kDwtCyccnt, 4);
}

// CRC-32 (IEEE 802.3, reflected), one table look-up per byte.
void make_crc_table() {
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        g_crc_table[n] = c;
    }
}

__attribute__((noinline)) uint32_t crc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc = g_crc_table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// The CRC of 64 KiB, and the cycles it took.
void crc_of_64k() {
    for (size_t i = 0; i < kCrcBytes; ++i) {
        g_data[i] = uint8_t(i * 7 + (i >> 8));
    }
    make_crc_table();
    start_cycle_counter();
    const uint32_t before = cycles();
    const uint32_t crc = crc32(g_data, kCrcBytes);
    const uint32_t after = cycles();
    test_report("crc: %08x bytes: %u cycles: %u\n", unsigned(crc), unsigned(kCrcBytes),
                unsigned(after - before));
}

// The CRC of 1 MiB (the 64 KiB pattern sixteen times) in host time, for the benchmark of
// what counting costs the host.
void crc_of_1m_host_time() {
    for (size_t i = 0; i < kCrcBytes; ++i) {
        g_data[i] = uint8_t(i * 7 + (i >> 8));
    }
    make_crc_table();
    timespec start;
    timespec end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    uint32_t crc = 0;
    for (int round = 0; round < 16; ++round) {
        crc = crc * 31 + crc32(g_data, kCrcBytes);
        asm volatile("" ::: "memory"); // each round reads the data again
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const long long ns = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    test_report("crc 1 MiB: %08x host ns: %lld\n", unsigned(crc), ns);
}

__attribute__((noinline)) uint32_t write_many(uint32_t address, uint32_t value, int count) {
    const uint32_t before = cycles();
    for (int i = 0; i < count; ++i) {
        bus_write(address, value, 1);
    }
    return cycles() - before;
}

// The same loop of writes, once to the trace port (whose model hands every byte to the
// board's log, a lot of host work) and once to a register that only stores the value.
void model_work() {
    start_cycle_counter();
    const uint32_t ccr = bus_read(kScbCcr, 4);
    const uint32_t trace = write_many(kItm, '.', 200);
    const uint32_t plain = write_many(kScbCcr, ccr, 200);
    test_report("trace port: %u plain register: %u\n", unsigned(trace), unsigned(plain));
}

} // namespace

int main() {
    const uint8_t scenario = *reinterpret_cast<volatile uint8_t*>(uintptr_t(0x40036400));
    switch (scenario) {
    case 1:
        crc_of_64k();
        break;
    case 2:
        model_work();
        break;
    case 3:
        crc_of_1m_host_time();
        break;
    default:
        test_report("no scenario %u\n", unsigned(scenario));
        break;
    }
    test_finish();
}
