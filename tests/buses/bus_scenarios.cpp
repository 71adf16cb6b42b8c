// Scenarios of the I2C and SPI buses on the board. The image boots as the device does; its
// service "Runner" runs the scenario chosen by the byte at backup SRAM offset 0x100 and
// reports over semihosting.
#include <stdarg.h>
#include <stdio.h>

#include "bus_scenarios.h"
#include "core/kernel.h"
#include "hal/cpu.h"
#include "hal/display_power.h"
#include "hal/dma.h"
#include "hal/i2c.h"
#include "hal/sai.h"
#include "hal/spi.h"
#include "lib/firmware_applications_u5/applications.h"
#include "stm32u5/dma.h"
#include "stm32u5/i2c.h"
#include "stm32u5/reg.h"
#include "stm32u5/sai.h"

using namespace stm32u5;

namespace {

// Each scenario exercises one part of the HAL on the board and boils the outcome down to short
// lines of text for the host to compare. The service reads its scenario number once, goes through
// a single switch, and prints a closing line when the scenario returns. The I2C and SPI scenarios
// take the bus before they transfer. The DMA and audio scenarios share the channel allocator with
// the audio output, which already holds a channel from the start-up. Counters changed in callbacks
// are volatile globals, read by the scenario after a short delay.
constexpr uintptr_t kScenarioByte = 0x40036400 + 0x100;
// The HAL takes the address in its 8-bit form, with the read/write bit at the bottom: 0x6B << 1 is
// 0xD6, while the host side attaches its device at the plain 0x6B.
constexpr uint8_t kDevice = 0x6B << 1; // where the board's test device answers
constexpr uint8_t kNobody = 0x50 << 1;
constexpr uint32_t kQuietLogMs = 60;

// vsnprintf returns the length the whole text would need, so a text of 256 characters or more is
// cut to the 255 that fit before the terminator. An empty text or a formatting error writes
// nothing. The attribute lets the compiler check the arguments against the format.
__attribute__((format(printf, 1, 2))) void report(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length > 0) {
        board().semihost_write(line,
                               size_t(length) < sizeof line ? size_t(length) : sizeof line - 1);
    }
}

// The byte counter of an STM32U5 I2C transfer holds at most 255, so 300 bytes cannot be read in
// one count: at least one reload is needed, for example 255 + 45.
uint8_t g_data[300];

void i2c_read_300() {
    mavo_hal_i2c_acquire(&mavo_hal_i2c_handle_1);
    // Start at the beginning and stop at the end make this one complete bus transaction. With the
    // acknowledge bits it takes 2700 data clocks, hence a longer time-out than the short transfers
    // get.
    const bool ok =
        mavo_hal_i2c_rx_ext(&mavo_hal_i2c_handle_1, kDevice, false, g_data, sizeof g_data,
                            MavoHalI2cBeginStart, MavoHalI2cEndStop, 100);
    // The sum shows a byte lost or changed in the middle, the first and last byte show a shift. It
    // can reach 300 * 255 = 76500, more than 16 bits hold.
    unsigned sum = 0;
    for (uint8_t byte : g_data) {
        sum += byte;
    }
    report("read 300: %d sum %u first %u last %u\n", ok, sum, g_data[0], g_data[299]);
    mavo_hal_i2c_release(&mavo_hal_i2c_handle_1);
}

void i2c_absent_device() {
    mavo_hal_i2c_acquire(&mavo_hal_i2c_handle_1);
    const uint8_t data[2] = {1, 2};
    const bool ok = mavo_hal_i2c_tx(&mavo_hal_i2c_handle_1, kNobody, data, sizeof data, 10);
    // Read before the release, so the flags are the ones the failed transfer left behind.
    const uint32_t status = I2C1().ISR;
    report("absent: %d stopf %d nackf %d busy %d\n", ok, (status & i2c::isr::STOPF) != 0,
           (status & i2c::isr::NACKF) != 0, (status & i2c::isr::BUSY) != 0);
    mavo_hal_i2c_release(&mavo_hal_i2c_handle_1);
}

void i2c_registers() {
    mavo_hal_i2c_acquire(&mavo_hal_i2c_handle_1);
    // Both writes come before the reads, so the values read back have to have been stored by the
    // device. The 16-bit value goes out high byte first, 0x12 then 0x34, which is why the pair
    // prints as 1234.
    const bool written = mavo_hal_i2c_write_reg_8(&mavo_hal_i2c_handle_1, kDevice, 0x10, 0xA5, 10);
    const bool written16 =
        mavo_hal_i2c_write_reg_16(&mavo_hal_i2c_handle_1, kDevice, 0x20, 0x1234, 10);
    uint8_t value = 0;
    const bool read = mavo_hal_i2c_read_reg_8(&mavo_hal_i2c_handle_1, kDevice, 0x10, &value, 10);
    uint8_t pair[2] = {};
    const bool read_mem =
        mavo_hal_i2c_read_mem(&mavo_hal_i2c_handle_1, kDevice, 0x20, pair, sizeof pair, 10);
    report("registers: %d %d %d %d value %02x pair %02x%02x\n", written, written16, read, read_mem,
           value, pair[0], pair[1]);
    mavo_hal_i2c_release(&mavo_hal_i2c_handle_1);
}

// Two transmits within one acquire form a single chip-select window of six bytes. The release
// closes it, so the third transmit gets a window of its own holding just AE.
void spi_transmit() {
    static const uint8_t frame[] = {0xAE, 0x15, 0x00, 0x4F, 0xA0, 0x12};
    mavo_hal_spi_acquire(&mavo_hal_spi_bus_handle_back_display);
    const bool first = mavo_hal_spi_bus_tx(&mavo_hal_spi_bus_handle_back_display, frame, 4, 0);
    const bool second = mavo_hal_spi_bus_tx(&mavo_hal_spi_bus_handle_back_display, frame + 4, 2, 0);
    mavo_hal_spi_release(&mavo_hal_spi_bus_handle_back_display);
    mavo_hal_spi_acquire(&mavo_hal_spi_bus_handle_back_display);
    const bool third = mavo_hal_spi_bus_tx(&mavo_hal_spi_bus_handle_back_display, frame, 1, 0);
    mavo_hal_spi_release(&mavo_hal_spi_bus_handle_back_display);
    report("spi: %d %d %d\n", first, second, third);
}

void dma_allocate() {
    // The audio output holds a channel from the start-up; give it back for a fresh allocator.
    report("sai holds: %lu\n", (unsigned long)mavo_hal_sai.dma_channel);
    mavo_hal_dma_free_gpdma_channel(mavo_hal_sai.dma_channel);
    char line[128] = "";
    size_t used = 0;
    // 99 is no channel of this controller, so a call that reports success without storing a number
    // would stand out.
    uint32_t channel = 99;
    // GPDMA1 has 12 linear channels and 4 with 2D addressing, so 13 requests go one past the
    // linear ones. An entry is at most 4 characters for a two-digit channel or "none", 52 in all,
    // and fits the line.
    for (int i = 0; i < 13; ++i) {
        const bool ok = mavo_hal_dma_allocate_gpdma_channel(&channel);
        used += size_t(snprintf(line + used, sizeof line - used, ok ? "%lu " : "none",
                                (unsigned long)channel));
    }
    report("allocations: %s\n", line);
    report("id of 5: %lu\n", (unsigned long)mavo_hal_dma_get_gpdma_interrupt_id(5));
    // One channel is given back after the requests above, to show which one the next request gets.
    mavo_hal_dma_free_gpdma_channel(5);
    const bool again = mavo_hal_dma_allocate_gpdma_channel(&channel);
    report("after freeing 5: %d %lu\n", again, (unsigned long)channel);
    // The 2D request comes last, to show what it gets after the linear requests.
    const bool two_d = mavo_hal_dma_allocate_gpdma_2d_channel(&channel);
    report("2d: %d %lu\n", two_d, (unsigned long)channel);
}

// Sixteen bytes copied by a channel as a bus master, without the core.
uint8_t g_from[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Starts as zeros, and no source byte is zero, so a byte that was not copied cannot count as
// equal.
uint8_t g_to[16];

void dma_memory_to_memory() {
    uint32_t n = 0;
    mavo_hal_dma_allocate_gpdma_channel(&n);
    dma::Channel& ch = GPDMA1().CH[n];
    ch.SAR = uint32_t(reinterpret_cast<uintptr_t>(g_from));
    ch.DAR = uint32_t(reinterpret_cast<uintptr_t>(g_to));
    // Both addresses step after each transfer, and the data widths left at zero mean single bytes.
    ch.TR1 = dma::tr1::SINC | dma::tr1::DINC; // bytes in, bytes out
    // No peripheral paces a memory copy, so the request comes from software and the channel runs
    // as soon as it is enabled.
    ch.TR2 = dma::tr2::SWREQ;
    ch.BR1 = sizeof g_from;
    // The enable bit comes last, because the channel starts with the addresses, size and request
    // it finds at that moment.
    ch.CR = dma::cr::EN;
    while (!(ch.SR & dma::sr::TCF)) {
    }
    // One snapshot for both flags. Nothing clears the half-transfer flag in between, so it is
    // still readable after completion.
    const uint32_t status = ch.SR;
    unsigned same = 0;
    for (size_t i = 0; i < sizeof g_to; ++i) {
        same += g_to[i] == g_from[i];
    }
    report("copied: %u same, half %d idle %d\n", same, (status & dma::sr::HTF) != 0,
           (status & dma::sr::IDLEF) != 0);
}

volatile int g_power_edges;

void display_power_line() {
    mavo_hal_display_power_pin_init();
    // Attached before the first enable, so that changes caused by the calls below can be counted.
    mavo_hal_display_power_pin_attach_callback([](void*) { g_power_edges = g_power_edges + 1; },
                                               nullptr);
    mavo_hal_display_power_enable();
    const bool released = mavo_hal_display_power_pin_read();
    mavo_hal_display_power_disable();
    const bool driven = mavo_hal_display_power_pin_read();
    mavo_hal_display_power_enable();
    // Gives the callback of the last change time to run before the count is printed.
    mavo_delay_ms(1);
    report("power line: released %d driven %d edges %d\n", released, driven, g_power_edges);
}

// 64 samples through block A on the channel the start-up gave the audio output, one
// half-word per request of the block; the callback sees half and full transfer.
int16_t g_samples[64];
volatile int g_sai_half;
volatile int g_sai_complete;
// Taken inside the callback, so the time reported ends at completion and not at the end of the 5
// ms wait.
volatile uint32_t g_sai_complete_cycles;

void sai_plays() {
    mavo_hal_sai.callback = [](MavoHalSaiEvent event, void*) {
        if (event == MavoHalSaiEventHalfTransfer) {
            g_sai_half = g_sai_half + 1;
        } else {
            g_sai_complete = g_sai_complete + 1;
            g_sai_complete_cycles = mavo_hal_cpu_get_cycle_count();
        }
    };
    dma::Channel& ch = GPDMA1().CH[mavo_hal_sai.dma_channel];
    ch.SAR = uint32_t(reinterpret_cast<uintptr_t>(g_samples));
    ch.DAR = uint32_t(reinterpret_cast<uintptr_t>(&SAI1().A.DR));
    // A width of 1 is a power of two, so 2 bytes on each side. Just the source steps; the
    // destination stays on the block's data register.
    ch.TR1 = dma::tr1::SDW_LOG2.of(1) | dma::tr1::SINC | dma::tr1::DDW_LOG2.of(1);
    ch.TR2 = dma::tr2::REQSEL.of(dma::request::SAI1_A) | dma::tr2::DREQ;
    // The size is in bytes: 64 samples are 128 bytes, and the half-transfer event falls after 32
    // samples.
    ch.BR1 = sizeof g_samples;
    // Or-ed in, unlike in the memory copy, to keep the bits the start-up has already set in this
    // register.
    ch.CR |= dma::cr::EN;
    const uint32_t start = mavo_hal_cpu_get_cycle_count();
    // The block is enabled after the channel, so its first request finds a channel ready to serve
    // it.
    SAI1().A.CR1 |= sai::cr1::SAIEN;
    mavo_delay_ms(5);
    // Unsigned subtraction stays right when the counter wraps once: from 0xFFFFFF00 to 0x00000100
    // is 512 cycles.
    const uint32_t us = (g_sai_complete_cycles - start) / mavo_hal_cpu_get_cycles_per_us();
    report("sai: channel %lu half %d complete %d after %lu us\n",
           (unsigned long)mavo_hal_sai.dma_channel, g_sai_half, g_sai_complete, (unsigned long)us);
}

// There is no default, so a byte outside the list runs nothing and the service goes straight on to
// "done".
void run(BusScenario s) {
    switch (s) {
    case BusScenario::I2cRead300:
        i2c_read_300();
        break;
    case BusScenario::I2cAbsentDevice:
        i2c_absent_device();
        break;
    case BusScenario::I2cTimeout0: {
        mavo_hal_i2c_acquire(&mavo_hal_i2c_handle_1);
        const uint8_t byte = 0;
        mavo_hal_i2c_tx(&mavo_hal_i2c_handle_1, kDevice, &byte, 1, 0);
        break;
    }
    case BusScenario::I2cRegisters:
        i2c_registers();
        break;
    case BusScenario::SpiTransmit:
        spi_transmit();
        break;
    case BusScenario::SpiTransmitNothing: {
        // The bus is acquired first, which leaves the size of 0 as the one unusual thing about the
        // call.
        mavo_hal_spi_acquire(&mavo_hal_spi_bus_handle_back_display);
        static const uint8_t byte = 0;
        mavo_hal_spi_bus_tx(&mavo_hal_spi_bus_handle_back_display, &byte, 0, 0);
        break;
    }
    case BusScenario::SpiReleaseNotCurrent:
        mavo_hal_spi_release(&mavo_hal_spi_bus_handle_back_display);
        break;
    case BusScenario::DmaAllocate:
        dma_allocate();
        break;
    case BusScenario::DmaInvalidChannel:
        // Channels are numbered 0 to 15, so 16 is the first number out of range.
        mavo_hal_dma_get_gpdma_interrupt_id(16);
        break;
    case BusScenario::DmaNotAllocated:
        mavo_hal_dma_get_gpdma_interrupt_id(3);
        break;
    case BusScenario::DmaMemoryToMemory:
        dma_memory_to_memory();
        break;
    case BusScenario::DisplayPowerLine:
        display_power_line();
        break;
    case BusScenario::SaiPlays:
        sai_plays();
        break;
    }
}

// The byte is read through a volatile pointer because it is set from outside the program. The loop
// at the end keeps the service from returning.
int32_t runner(void*) {
    mavo_delay_ms(kQuietLogMs);
    run(BusScenario(*reinterpret_cast<volatile uint8_t*>(kScenarioByte)));
    report("done\n");
    for (;;) {
        mavo_delay_ms(1000);
    }
}

} // namespace

// A const object at namespace scope is local to its file in C++; extern makes these tables visible
// to the code that links against them.
extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {runner, "Runner", "runner", 4096, MorvikInternalApplicationFlagDefault},
};
extern const size_t MORVIK_SERVICES_COUNT = 1;
// The table is empty, so the count of 0 below is what keeps a reader from touching an element.
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 0;
