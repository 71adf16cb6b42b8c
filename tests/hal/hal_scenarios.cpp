// Scenarios of the board layer on the board. The image brings its own main: the log goes to
// the trace port from the first line, so that every start-up entry is seen, and one scenario
// probes the interrupt priorities before the kernel starts. The service "Runner" runs the
// scenario and reports under the tag "Test".
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "FreeRTOS.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/morvik.h"
#include "core/thread.h"
#include "hal/bus.h"
#include "hal/clock.h"
#include "hal/cpu.h"
#include "hal/debug_log.h"
#include "hal/flash.h"
#include "hal/gpio.h"
#include "hal/hal.h"
#include "hal/interrupt.h"
#include "hal/mpu.h"
#include "hal/nvm.h"
#include "hal/power.h"
#include "hal/random.h"
#include "hal/resources.h"
#include "hal/rtc.h"
#include "hal/serial.h"
#include "hal/version.h"
#include "hal_scenarios.h"
#include "lib/firmware_applications_u5/applications.h"
#include "stm32u5/exti.h"
#include "stm32u5/flash.h"
#include "stm32u5/irq.h"
#include "stm32u5/mpu.h"
#include "stm32u5/nvic.h"
#include "stm32u5/pwr.h"
#include "stm32u5/rcc.h"
#include "stm32u5/rtc.h"
#include "stm32u5/tamp.h"
#include "task.h"

using namespace stm32u5;

namespace {

// Every result line goes out under the tag "Test" at info level. A line appears when its step has
// been passed, so the last one seen tells how far a scenario came.
#define REPORT(...) mavo_log_print_format(MavoLogLevelInfo, "Test", __VA_ARGS__)

constexpr uint32_t kInitStackSize = 4096;

// The byte is read through a volatile pointer because it is written from outside the program. It
// is cast without a range check, so an unknown number yields a value that matches no enumerator,
// and run() then does nothing for it.
HalScenario scenario() {
    return HalScenario(*reinterpret_cast<volatile uint8_t*>(uintptr_t(NVM_ADDRESS + 0x100)));
}
// The case of a scenario that has several, in the byte after the scenario's.
uint8_t scenario_case() {
    // A raw byte whose meaning depends on the scenario: reset_flags() compares it with 1, while
    // ChipRule casts it to ChipRuleCase.
    return *reinterpret_cast<volatile uint8_t*>(uintptr_t(NVM_ADDRESS + 0x101));
}

// Sleeps instead of spinning, so lower-priority threads still get the processor while the image
// waits for the board.
void idle_forever() {
    for (;;) {
        mavo_delay_ms(1000);
    }
}

// A store at a fixed address, out of the compiler's sight.
void store_at(uintptr_t address) {
    // The empty asm claims to read and change the register, so the compiler can no longer treat
    // the address as a known constant and drop or replace the store.
    asm("" : "+r"(address));
    *reinterpret_cast<volatile uint32_t*>(address) = 1;
}

// A non-null routine for places where installing it matters and running it does not.
void nothing(void*) {}

// --- Buses and pins ---------------------------------------------------------------------------

void bus_enable_twice() {
    // GPIOA stands for an AHB clock and USART1 below for an APB one. USART1 has a report after
    // each enable, so if the second enable stops the program, the log still shows that the first
    // one passed.
    mavo_hal_bus_enable(MavoHalBusGPIOA);
    mavo_hal_bus_enable(MavoHalBusGPIOA);
    REPORT("GPIOA enabled twice");
    mavo_hal_bus_enable(MavoHalBusUSART1);
    REPORT("USART1 enabled");
    mavo_hal_bus_enable(MavoHalBusUSART1);
    REPORT("USART1 enabled twice");
}

// Offsets of the reset registers from the RCC base, indexed by group: entries 0 to 3 are the AHB
// groups, 4 to 7 the APB groups. The order must match the order of the group entries in
// MavoHalBus.
constexpr uint32_t kResetOffsets[] = {0x60, 0x64, 0x68, 0x6C, 0x74, 0x78, 0x7C, 0x80};

// Every peripheral of the table, enabled, reset and disabled: its bit must act in the RCC.
void bus_table() {
    // The log port's clock runs; take the log off it so that every APB bit can be checked.
    mavo_hal_serial_control_set_logging_config(MavoHalSerialIdMax, 230400);
    // The audio output's clock runs from the start-up; stop it so its bit is checked too.
    mavo_hal_bus_disable(MavoHalBusSAI1);
    int checked = 0;
    int wrong = 0;
    // Index into kResetOffsets, moved on as the loop meets group entries. Peripherals in between
    // belong to the last group entry passed.
    uint32_t group = 0;
    for (uint32_t id = 0; id < MavoHalBusMAX; ++id) {
        const MavoHalBus bus = MavoHalBus(id);
        const bool group_entry = bus == MavoHalBusAHB1_GRP1 || bus == MavoHalBusAHB2_GRP1 ||
                                 bus == MavoHalBusAHB2_GRP2 || bus == MavoHalBusAHB3_GRP1 ||
                                 bus == MavoHalBusAPB1_GRP1 || bus == MavoHalBusAPB1_GRP2 ||
                                 bus == MavoHalBusAPB2_GRP1 || bus == MavoHalBusAPB3_GRP1;
        if (group_entry) {
            // The entry with id 0 keeps group 0 and each later group entry adds one, so the eighth
            // ends at 7, the last offset. A new group in the enum needs an offset in the table as
            // well.
            group = id == 0 ? 0 : group + 1;
            continue;
        }
        // Already running: the port clocks, the system configuration, the RTC interface, the
        // flash, PWR and RNG; the two APB peripherals without a reset bit (RTC interface,
        // window watchdog), which no enable can pass; two peripherals this part lacks.
        const bool skip = (bus >= MavoHalBusGPIOA && bus <= MavoHalBusGPIOJ) ||
                          bus == MavoHalBusSYSCFG || bus == MavoHalBusRTCAPB ||
                          bus == MavoHalBusWWDG || bus == MavoHalBusFLASH || bus == MavoHalBusPWR ||
                          bus == MavoHalBusRNG || bus == MavoHalBusPKA || bus == MavoHalBusOTFDEC1;
        if (skip) {
            continue;
        }
        Reg32& reset = *block<Reg32>(address::RCC + kResetOffsets[group]);
        // The enable register sits a fixed distance after the reset register of the same group, so
        // one offset table serves both.
        Reg32& enable = *block<Reg32>(address::RCC + kResetOffsets[group] + rcc::EnableAfterReset);
        // The two kinds are checked differently: an AHB clock is first turned off to give the
        // enable a clear bit to set, an APB one is expected to be off already and goes through
        // reset and disable afterwards.
        const bool apb = group >= 4;
        if (!apb) {
            mavo_hal_bus_disable(bus); // some come out of reset running
        }
        // The peripheral's bit is not known here; it is found as the difference the enable makes.
        // From 0x05 to 0x25, for instance, the new bit is 0x20.
        const uint32_t before = enable.read();
        mavo_hal_bus_enable(bus);
        const uint32_t bit = enable.read() & ~before;
        // Exactly one bit may rise. None means the clock was already on or the enable had no
        // effect, several mean that it touched a neighbour. The same position in the reset
        // register must be clear, or the peripheral would be clocked but held in reset.
        const bool enabled = __builtin_popcount(bit) == 1 && (reset & bit) == 0;
        bool rest_ok = true;
        if (apb) {
            mavo_hal_bus_reset(bus);
            mavo_hal_bus_disable(bus);
            // After the disable the clock bit must be gone and the reset bit set: a disabled
            // peripheral is expected to stay in reset until the next enable.
            rest_ok = (enable & bit) == 0 && (reset & bit) == bit;
        }
        ++checked;
        if (!enabled || !rest_ok) {
            ++wrong;
            REPORT("bus %u: enable bits %08lx", unsigned(id), (unsigned long)bit);
        }
    }
    REPORT("bus table: %d checked, %d wrong", checked, wrong);
}

uint32_t line_bit(const Reg32& reg, uint32_t line) {
    return (reg >> line) & 1u;
}

void output_releases_exti_line() {
    const GpioPin* pin = &gpio_bq25798_irq; // PC6
    mavo_hal_gpio_init(pin, GpioModeInterruptRise, GpioPullUp, GpioSpeedLow);
    mavo_hal_gpio_add_int_callback(pin, nothing, nullptr);
    // Keep the edge pending: the line's interrupt is off in the NVIC.
    nvic::disable(irq::EXTI0 + 6);
    // A software trigger sets the rising-edge pending bit without any signal on the pin. With the
    // NVIC side off, no handler runs to clear it, so the report sees it set.
    EXTI().SWIER1 = 1u << 6;
    REPORT("interrupt mode: imr %lu rpr %lu rtsr %lu port %lu",
           (unsigned long)line_bit(EXTI().IMR1, 6), (unsigned long)line_bit(EXTI().RPR1, 6),
           (unsigned long)line_bit(EXTI().RTSR1, 6),
           (unsigned long)((EXTI().EXTICR[1] >> 16) & 0xFF));
    // Nobody removes the callback first: the change to output mode alone has to mask the line,
    // drop the pending edge, clear the trigger and free the callback slot for the pin below.
    mavo_hal_gpio_init_simple(pin, GpioModeOutputPushPull);
    REPORT("output mode: imr %lu rpr %lu rtsr %lu", (unsigned long)line_bit(EXTI().IMR1, 6),
           (unsigned long)line_bit(EXTI().RPR1, 6), (unsigned long)line_bit(EXTI().RTSR1, 6));
    mavo_hal_gpio_add_int_callback(&gpio_back_display_cs, nothing, nullptr); // PA6: line 6 too
    REPORT("second callback on line 6 accepted");
}

volatile uint32_t g_edges;
// 2 is neither pin level, so a report of 2 means that no edge arrived.
volatile uint32_t g_level_at_first_edge = 2;

void count_edge(void* context) {
    // Keeps the level of the first edge alone; later edges just raise the count. The pin comes in
    // as the context pointer, so the level also shows that the context was passed on.
    if (g_edges == 0) {
        g_level_at_first_edge = mavo_hal_gpio_read(static_cast<const GpioPin*>(context));
    }
    g_edges = g_edges + 1;
}

void edge_from_board() {
    const GpioPin* pin = &gpio_bq25798_irq;
    mavo_hal_gpio_init(pin, GpioModeInterruptRiseFall, GpioPullNo, GpioSpeedLow);
    mavo_hal_gpio_add_int_callback(pin, count_edge, const_cast<GpioPin*>(pin));
    // The board drives the pin high, low, and (after tick 200) high again.
    while (mavo_get_tick() < 200) {
        mavo_delay_ms(10);
    }
    REPORT("edges %lu, level at the first %lu", (unsigned long)g_edges,
           (unsigned long)g_level_at_first_edge);
    // The wait up to tick 400 covers the board's third edge, so the second report must show the
    // same count as the first.
    mavo_hal_gpio_disable_int_callback(pin);
    while (mavo_get_tick() < 400) {
        mavo_delay_ms(10);
    }
    REPORT("edges while disabled: %lu", (unsigned long)g_edges);
}

// --- Clocks -----------------------------------------------------------------------------------

void clock_report() {
    REPORT("core clock %lu, %lu cycles per us", (unsigned long)SystemCoreClock,
           (unsigned long)mavo_hal_cpu_get_cycles_per_us());
    REPORT("sdmmc clock %lu", (unsigned long)mavo_hal_clock_get_freq(MavoHalClockHwSdMmc12));
    // Selects PLL1 P before asking for the SAI1 frequency; ClockSai1NotSelected asks the same with
    // another source selected.
    RCC().CCIPR2.set_field(rcc::ccipr2::SAI1SEL, rcc::ccipr2::Sai1Pll1P);
    REPORT("sai1 clock %lu", (unsigned long)mavo_hal_clock_get_freq(MavoHalClockHwSAI1));
}

// --- Flash ------------------------------------------------------------------------------------

uint8_t g_data[8200];

// 7 is odd, so every run of 256 bytes holds each byte value once: index 0 gives 3, index 36 gives
// 255, index 37 wraps to 6. A shifted or partly written page therefore shows up in the compare.
void fill_pattern() {
    for (size_t i = 0; i < sizeof g_data; ++i) {
        g_data[i] = uint8_t(i * 7 + 3);
    }
}

// Flash is memory-mapped, so a page can be compared in place. Page 10 starts 10 * 8192 = 0x14000
// bytes after the flash base.
const uint8_t* page_bytes(uint32_t page) {
    return reinterpret_cast<const uint8_t*>(uintptr_t(address::Flash + page * flash::PageSize));
}

// Erased flash reads as 0xFF. An empty range counts as erased.
bool erased(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

void flash_program() {
    fill_pattern();
    mavo_hal_flash_program_page(10, g_data, 8192);
    REPORT("page 10 %s", memcmp(page_bytes(10), g_data, 8192) == 0 ? "matches" : "differs");
    // 130 bytes are eight quad-words of 16 and two bytes over, so the last quad-word is partly
    // filled. The bytes after 130 must still read 0xFF, which catches padding with another value.
    mavo_hal_flash_program_page(11, g_data, 130);
    const bool head = memcmp(page_bytes(11), g_data, 130) == 0;
    REPORT("page 11 %s, rest %s", head ? "matches" : "differs",
           erased(page_bytes(11) + 130, 8192 - 130) ? "erased" : "written");
    // Both sides of both limits: one byte below the flash, the free end itself, the first byte,
    // and the last byte before the free end. The casts to int let a negative answer show as such.
    REPORT("page numbers %d %d %d %d", int(mavo_hal_flash_get_page_number(0x07FFFFFF)),
           int(mavo_hal_flash_get_page_number(mavo_hal_flash_get_free_end_address())),
           int(mavo_hal_flash_get_page_number(mavo_hal_flash_get_base())),
           int(mavo_hal_flash_get_page_number(mavo_hal_flash_get_free_end_address() - 1)));
    REPORT("free end %lx, page size %lu", (unsigned long)mavo_hal_flash_get_free_end_address(),
           (unsigned long)mavo_hal_flash_get_page_size());
    REPORT("otp blocks %lx %lx",
           (unsigned long)mavo_hal_flash_otp_get_block_address(MavoHalOtpBlockOtp1),
           (unsigned long)mavo_hal_flash_otp_get_block_address(MavoHalOtpBlockOtp4));
}

void flash_second_bank() {
    fill_pattern();
    // Page 128 lies 128 * 8192 = 0x100000 bytes, one megabyte, into the flash. The 32 bytes are
    // two whole quad-words, so no padding is involved here.
    mavo_hal_flash_program_page(128, g_data, 32);
    REPORT("page 128 at %lx %s", (unsigned long)(address::Flash + 128 * flash::PageSize),
           memcmp(page_bytes(128), g_data, 32) == 0 ? "matches" : "differs");
}

// --- Interrupts -------------------------------------------------------------------------------

uint8_t g_priority_before_kernel;

// Called from main() before mavo_run(). It only keeps the priority it finds;
// interrupt_priorities() prints it later from the runner. For other scenarios it leaves the
// interrupt table alone.
void probe_before_kernel() {
    if (scenario() == HalScenario::InterruptPriorities) {
        mavo_hal_interrupt_set_isr(MavoHalInterruptIdUsart2, nothing, nullptr);
        g_priority_before_kernel = nvic::get_priority(irq::USART2);
        // Takes the routine out again, so the kernel starts without a handler left over from the
        // probe.
        mavo_hal_interrupt_set_isr(MavoHalInterruptIdUsart2, nullptr, nullptr);
    }
}

// Passing a null pointer to %s is undefined, so a number without a name is turned into visible
// text first.
const char* name_or_null(uint8_t number) {
    const char* name = mavo_hal_interrupt_get_name(number);
    return name ? name : "(null)";
}

void interrupt_priorities() {
    // The NVIC holds the priority in the upper four bits of its byte, so a raw 0x50 is priority 5.
    REPORT("before the kernel %u", unsigned(g_priority_before_kernel >> 4));
    mavo_hal_interrupt_set_isr(MavoHalInterruptIdUsart3, nothing, nullptr);
    REPORT("with the kernel %u", unsigned(nvic::get_priority(irq::USART3) >> 4));
    mavo_hal_interrupt_set_isr(MavoHalInterruptIdUsart3, nullptr, nullptr);
    // The slot was emptied just before, so this is a fresh install. It must bring its own priority
    // and enable the interrupt again, not keep what the earlier install left.
    mavo_hal_interrupt_set_isr_ex(MavoHalInterruptIdUsart3, MavoHalInterruptPriorityLowest, nothing,
                                  nullptr);
    REPORT("reinstalled at %u, enabled %d", unsigned(nvic::get_priority(irq::USART3) >> 4),
           int(nvic::is_enabled(irq::USART3)));
    // Names go by exception number, in which the first 16 belong to the core: 2 is the NMI, 3 the
    // HardFault, and 16 + 126 is external interrupt 126. The remaining numbers try the upper end
    // of the table and beyond.
    REPORT("names %s %s %s %s %s %s", name_or_null(2), name_or_null(3), name_or_null(16 + 126),
           name_or_null(147), name_or_null(148), name_or_null(200));
}

int g_context_seen;
volatile int g_isr_calls;

// The variable's own address serves as the expected context, so the comparison proves that the
// pointer given at installation reaches the routine.
void count_isr(void* context) {
    g_context_seen = context == &g_context_seen;
    g_isr_calls = g_isr_calls + 1;
}

void interrupt_dispatch() {
    mavo_hal_interrupt_set_isr(MavoHalInterruptIdUsart1, count_isr, &g_context_seen);
    // Pending the interrupt by software stands in for the peripheral. An enabled interrupt that
    // may preempt the thread is taken right away, so the count is ready for the report.
    nvic::set_pending(irq::USART1);
    REPORT("usart1 routine ran %d times, context %s", int(g_isr_calls),
           g_context_seen ? "given" : "lost");
    mavo_hal_interrupt_set_isr(MavoHalInterruptIdUsart1, nullptr, nullptr);
    // Pended once more without a routine: the count must stay where it was.
    nvic::set_pending(irq::USART1);
    REPORT("after removal %d times", int(g_isr_calls));
}

// --- RTC, version, random ---------------------------------------------------------------------

void report_datetime(const char* what, const DateTimeMs& now) {
    const DateTime& dt = now.dt;
    REPORT("%s %04u-%02u-%02u %u %02u:%02u:%02u.%03u", what, unsigned(dt.date.year),
           unsigned(dt.date.month), unsigned(dt.date.dayofmonth), unsigned(dt.date.dayofweek),
           unsigned(dt.time.hour), unsigned(dt.time.minute), unsigned(dt.time.second),
           unsigned(now.millis));
}

void rtc_round_trip() {
    DateTimeMs set{};
    set.dt.date = utz_date_init(2027, 6, 15);
    set.dt.time = {12, 34, 56};
    // Half a second forces the driver to set the sub-second part too, not just the whole seconds
    // of the calendar.
    set.millis = 500;
    mavo_hal_rtc_set_datetime(&set);
    // Raw registers, printed before the driver's own read. After a shift SSR can stand above
    // PREDIV_S, and as long as it does the calendar registers are one second ahead. The read that
    // follows has to allow for this and give a time close to 12:34:56.500.
    REPORT("shift pending: ssr %lu above prediv_s %lu", (unsigned long)RTC().SSR.read(),
           (unsigned long)rtc::prer::PREDIV_S.in(RTC().PRER));
    report_datetime("read", mavo_hal_rtc_get_datetime());
    mavo_delay_ms(1000);
    report_datetime("a second later", mavo_hal_rtc_get_datetime());
    REPORT("timestamp %lld", (long long)mavo_hal_rtc_get_timestamp());
}

// Inside a critical section the calendar is set and read as anywhere else in a thread.
void rtc_in_critical_section() {
    DateTimeMs set{};
    // A leap day two seconds before midnight, so the date has to be accepted as valid for 2028.
    set.dt.date = utz_date_init(2028, 2, 29);
    set.dt.time = {23, 59, 58};
    DateTimeMs read{};
    {
        mavo::CriticalSection critical;
        mavo_hal_rtc_set_datetime(&set);
        read = mavo_hal_rtc_get_datetime();
    }
    // The value is copied out and printed after the section has ended, which keeps the logging out
    // of it.
    report_datetime("in a critical section", read);
}

// The result is dropped: what counts is that the call is made from an interrupt handler.
void read_rtc_from_interrupt(void*) {
    mavo_hal_rtc_get_datetime();
}

void version() {
    const MavoHalVersionState* s = mavo_hal_version_get_state();
    REPORT("valid %d %d %d %d", s->otp1_valid, s->otp2_valid, s->otp3_valid, s->otp4_valid);
    REPORT("model %s, version %s", s->model_code, s->hw_version_code);
    REPORT("mac %02x:%02x:%02x:%02x:%02x:%02x", s->usb_mac[0], s->usb_mac[1], s->usb_mac[2],
           s->usb_mac[3], s->usb_mac[4], s->usb_mac[5]);
    REPORT("uid %02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x", s->hw_uid[0], s->hw_uid[1],
           s->hw_uid[2], s->hw_uid[3], s->hw_uid[4], s->hw_uid[5], s->hw_uid[6], s->hw_uid[7],
           s->hw_uid[8], s->hw_uid[9], s->hw_uid[10], s->hw_uid[11]);
    REPORT("target %u, match %d", unsigned(mavo_hal_version_get_hw_target()),
           int(mavo_hal_version_check_target_match()));
}

void random_words() {
    // Three separate statements fix the order of the draws; as arguments of one call they could be
    // evaluated in any order.
    const uint32_t a = mavo_hal_random_get();
    const uint32_t b = mavo_hal_random_get();
    const uint32_t c = mavo_hal_random_get();
    REPORT("words %08lx %08lx %08lx", (unsigned long)a, (unsigned long)b, (unsigned long)c);
}

// --- Power, MPU, options ----------------------------------------------------------------------

void power_reset_917() {
    mavo_hal_power_reset_917(true);
    // MODER has two bits per pin, so pin 7 of port C is at shift 14 and pin 4 of port A at shift
    // 8. The values read 0 for input, 1 for output, 2 for alternate function and 3 for analog.
    REPORT("pins after: swo mode %lu, rst mode %lu",
           (unsigned long)((GPIO(2).MODER >> (2 * 7)) & 3u),
           (unsigned long)((GPIO(0).MODER >> (2 * 4)) & 3u));
}

void sleep_pull() {
    // Index 2 is port C, the port of the pin used below (PC6), whose bit in both registers is
    // 0x40.
    const pwr::PortPull& port_c = PWR().PORT[2];
    // The order makes each step undo the one before: down must clear the up bit, and no pull must
    // leave both bits clear.
    for (GpioPull pull : {GpioPullUp, GpioPullDown, GpioPullNo}) {
        mavo_hal_gpio_set_sleep_pull(&gpio_bq25798_irq, pull);
        REPORT("pull %d: up %lx down %lx", int(pull), (unsigned long)port_c.PUCR.read(),
               (unsigned long)port_c.PDCR.read());
    }
}

void mpu_regions() {
    // Read in one critical section: a context switch moves region 1 to the next thread.
    uint32_t ctrl = 0;
    uint32_t mair0 = 0;
    uint32_t regions[3][2] = {};
    {
        mavo::CriticalSection critical;
        // The address is off the 32-byte grid on purpose. MPU regions begin on multiples of 32, so
        // the driver has to settle on a neighbour such as 0x20001220 or 0x20001240, and the region
        // report shows which.
        mavo_hal_mpu_set_stack_protection(reinterpret_cast<uint32_t*>(uintptr_t(0x20001234)));
        ctrl = MPU().CTRL;
        mair0 = MPU().MAIR[0];
        for (uint32_t index : {0u, 1u, 2u}) {
            // RBAR and RLAR show the region that RNR selects, so the index must be written before
            // each pair is read.
            MPU().RNR = index;
            regions[index][0] = MPU().RBAR;
            regions[index][1] = MPU().RLAR;
        }
    }
    // Printed from the copies, after the critical section has closed.
    REPORT("ctrl %lx, mair0 %08lx", (unsigned long)ctrl, (unsigned long)mair0);
    for (uint32_t index : {0u, 1u, 2u}) {
        REPORT("region %lu: %08lx %08lx", (unsigned long)index, (unsigned long)regions[index][0],
               (unsigned long)regions[index][1]);
    }
}

// Three threads of one priority above the runner take turns; the board follows the guard.
constexpr uint32_t kGuardTurns = 3;
// Counted in stack words, as FreeRTOS expects, not in bytes: 512 words of four bytes are 2048
// bytes for each thread.
constexpr uint32_t kGuardStackWords = 512;
StackType_t g_guard_stacks[3][kGuardStackWords];
// Stacks and control blocks are static because the kernel goes on using them after
// stack_guard_follows_tasks() returns; the threads are suspended, not deleted.
StaticTask_t g_guard_tasks[3];

void take_turns(void*) {
    for (uint32_t turn = 0; turn < kGuardTurns; ++turn) {
        // Each yield hands over to the next ready thread of the same priority, which makes the
        // context switches this scenario is about.
        taskYIELD();
    }
    // A FreeRTOS task function must not return, so the thread suspends itself for good.
    vTaskSuspend(nullptr);
}

void stack_guard_follows_tasks() {
    static const char* const kNames[3] = {"GuardA", "GuardB", "GuardC"};
    for (int i = 0; i < 3; ++i) {
        // The stack addresses go to the log first, so that the guard's positions can be matched
        // with the threads.
        REPORT("%s stack %08lx", kNames[i],
               (unsigned long)reinterpret_cast<uintptr_t>(g_guard_stacks[i]));
    }
    {
        // The new threads outrank the caller. Without the critical section the first would run
        // through its turns alone before the second existed, and there would be nobody to switch
        // to.
        mavo::CriticalSection critical;
        for (int i = 0; i < 3; ++i) {
            xTaskCreateStatic(take_turns, kNames[i], kGuardStackWords, nullptr,
                              uxTaskPriorityGet(nullptr) + 1, g_guard_stacks[i], &g_guard_tasks[i]);
        }
    }
    // Leaves the threads time to finish their turns before the runner reports the scenario as
    // done.
    mavo_delay_ms(20);
}

void option_bytes() {
    REPORT("pa15 pull-up %d", int((FLASH().OPTR & flash::optr::PA15_PUPEN) != 0));
    report_datetime("clock", mavo_hal_rtc_get_datetime());
}

// One chip rule broken after the start-up, or (case Nothing) the backup SRAM written as the
// chip wants it.
void break_rule(ChipRuleCase c) {
    // Word 100 is byte offset 400 (0x190), clear of the scenario bytes at 0x100 and 0x101.
    volatile uint32_t* const backup_sram = reinterpret_cast<uint32_t*>(uintptr_t(NVM_ADDRESS));
    switch (c) {
    case ChipRuleCase::Nothing:
        mavo_hal_bus_enable(MavoHalBusBKPSRAM);
        backup_sram[100] = 0x5A5A5A5A;
        break;
    case ChipRuleCase::FewerWaitStates:
        // The core clock stays as the start-up set it; just the number of wait states is lowered.
        FLASH().ACR.set_field(flash::acr::LATENCY, 1);
        break;
    case ChipRuleCase::LowerVoltage:
        PWR().VOSR.set_field(pwr::vosr::VOS, pwr::vosr::Range1 - 1);
        break;
    case ChipRuleCase::BdcrWithoutDbp:
        // DBP opens the backup domain for writing. It has to be cleared first, so that the next
        // write meets a closed domain.
        PWR().DBPR &= ~pwr::dbpr::DBP;
        RCC().BDCR |= rcc::bdcr::LSECSSON;
        break;
    case ChipRuleCase::TampWithoutDbp:
        PWR().DBPR &= ~pwr::dbpr::DBP;
        TAMP().BKPR[3] = 0x1234;
        break;
    case ChipRuleCase::BackupSramWithoutDbp:
        // The memory's clock is switched on first, which leaves the missing DBP as the one rule
        // broken.
        mavo_hal_bus_enable(MavoHalBusBKPSRAM);
        PWR().DBPR &= ~pwr::dbpr::DBP;
        backup_sram[100] = 0x5A5A5A5A;
        break;
    case ChipRuleCase::RtcWithoutKeys:
        // The RTC's registers are write-protected until two keys are written to WPR; this write
        // goes without them.
        RTC().CR |= rtc::cr::FMT;
        break;
    }
    // Reads the word back, so the log shows whether a store to the backup SRAM took effect. After
    // the case Nothing it must be 5a5a5a5a.
    REPORT("backup word %08lx", (unsigned long)backup_sram[100]);
}

// The reset flags this boot found, cleared; then a reset of the kind the case asks for: a
// system reset request (0) or an option-byte reload (1).
void reset_flags() {
    REPORT("reset flags %08lx", (unsigned long)(RCC().CSR & rcc::csr::ResetFlags));
    // The flags stay set across resets until RMVF clears them. Without this the next boot would
    // show old causes along with the new one.
    RCC().CSR |= rcc::csr::RMVF;
    REPORT("after RMVF %08lx", (unsigned long)(RCC().CSR & rcc::csr::ResetFlags));
    if (scenario_case() == 1) {
        // The order is fixed by the chip: the two flash keys unlock the control register, and only
        // then do the two option keys unlock the option bits. A wrong key or order keeps the lock
        // closed until the next reset.
        FLASH().NSKEYR = flash::Key1;
        FLASH().NSKEYR = flash::Key2;
        FLASH().OPTKEYR = flash::OptKey1;
        FLASH().OPTKEYR = flash::OptKey2;
        // The reload itself resets the chip, so the request at the end serves the other cases.
        FLASH().NSCR |= flash::nscr::OBL_LAUNCH;
    }
    mavo_hal_power_reset();
}

// Clock security on for both crystals; the board may stop one of them.
void clock_security() {
    // CSSON watches the high-speed crystal, LSECSSON the low-speed one. BDCR belongs to the backup
    // domain, so this second write relies on DBP still being set from the start-up.
    RCC().CR |= rcc::cr::CSSON;
    RCC().BDCR |= rcc::bdcr::LSECSSON;
    REPORT("watching the crystals");
    mavo_delay_ms(100);
    // A 0 here means that something switched the low-speed watch off during the wait.
    REPORT("lse css %d", int((RCC().BDCR & rcc::bdcr::LSECSSON) != 0));
}

// Runs one scenario per boot, so one that stops the system cannot spoil another. The switch has no
// default: the compiler can then warn about an enumerator without a case, and an unknown byte
// falls through to the runner's "done" line.
void run(HalScenario s) {
    switch (s) {
    case HalScenario::Idle:
        break;
    case HalScenario::BusEnableTwice:
        bus_enable_twice();
        break;
    case HalScenario::BusTable:
        bus_table();
        break;
    case HalScenario::OutputReleasesExtiLine:
        output_releases_exti_line();
        break;
    case HalScenario::EdgeFromBoard:
        edge_from_board();
        break;
    case HalScenario::ClockReport:
        clock_report();
        break;
    case HalScenario::ClockUnknownHardware:
        // The frequency is dropped; the call with a number cast into the enum is the whole
        // scenario.
        mavo_hal_clock_get_freq(MavoHalClockHW(7));
        break;
    case HalScenario::ClockSai1NotSelected:
        // The start-up chose PLL1 P for SAI1; another source behind the driver's back.
        RCC().CCIPR2.set_field(rcc::ccipr2::SAI1SEL, 0);
        mavo_hal_clock_get_freq(MavoHalClockHwSAI1);
        break;
    case HalScenario::FlashProgram:
        flash_program();
        break;
    case HalScenario::FlashSecondBank:
        flash_second_bank();
        break;
    case HalScenario::FlashTooLong:
        // One byte more than a page. g_data has 8200 bytes, so even a read of all 8193 would stay
        // inside the array.
        mavo_hal_flash_program_page(14, g_data, 8193);
        break;
    case HalScenario::FlashQuadWord:
        // Exactly one quad-word, the smallest unit the flash programs. g_data was not filled in
        // this scenario, so the bytes are zeros.
        mavo_hal_flash_program_page(12, g_data, 16);
        break;
    case HalScenario::InterruptPriorities:
        interrupt_priorities();
        break;
    case HalScenario::InterruptPriority4:
        // Priorities 4 and 5 have a scenario each, so that the outcome of one cannot hide the
        // other's.
        mavo_hal_interrupt_set_isr_ex(MavoHalInterruptIdUsart1, MavoHalInterruptPriority(4),
                                      nothing, nullptr);
        break;
    case HalScenario::InterruptPriority5:
        mavo_hal_interrupt_set_isr_ex(MavoHalInterruptIdUsart1, MavoHalInterruptPriority(5),
                                      nothing, nullptr);
        break;
    case HalScenario::InterruptInstallTwice:
        mavo_hal_interrupt_set_isr(MavoHalInterruptIdUsart1, nothing, nullptr);
        // Nothing is removed in between, unlike in interrupt_priorities(), which passes a null
        // routine before it installs again.
        mavo_hal_interrupt_set_isr(MavoHalInterruptIdUsart1, nothing, nullptr);
        break;
    case HalScenario::InterruptDispatch:
        interrupt_dispatch();
        break;
    case HalScenario::InterruptUnregistered:
        // Enabled directly in the NVIC, past the driver, so the interrupt arrives with no routine
        // registered for it.
        nvic::enable(irq::USART2);
        nvic::set_pending(irq::USART2);
        break;
    case HalScenario::FaultNull:
        // A small offset from null, as a store to a member through a null pointer would make.
        store_at(0x10);
        break;
    case HalScenario::FaultFromBoard:
        // The code does nothing here: the fault comes from the board while the runner idles.
        break;
    case HalScenario::FaultBus:
        // The start of the external memory range in the Cortex-M address map, far from the null
        // area used by FaultNull.
        store_at(0x60000000);
        break;
    case HalScenario::RtcRoundTrip:
        rtc_round_trip();
        break;
    case HalScenario::RtcRead:
        report_datetime("clock", mavo_hal_rtc_get_datetime());
        break;
    case HalScenario::VersionData:
        version();
        break;
    case HalScenario::Random:
        random_words();
        break;
    case HalScenario::PowerReset917:
        power_reset_917();
        break;
    case HalScenario::SleepPull:
        sleep_pull();
        break;
    case HalScenario::Mpu:
        mpu_regions();
        break;
    case HalScenario::RtcInCriticalSection:
        rtc_in_critical_section();
        break;
    case HalScenario::RtcFromInterrupt:
        mavo_hal_interrupt_set_isr(MavoHalInterruptIdUsart1, read_rtc_from_interrupt, nullptr);
        nvic::set_pending(irq::USART1);
        break;
    case HalScenario::ResetFlags:
        reset_flags();
        break;
    case HalScenario::ChipRule:
        // A number outside ChipRuleCase breaks no rule; break_rule() then just prints the backup
        // word.
        break_rule(ChipRuleCase(scenario_case()));
        break;
    case HalScenario::StackGuard:
        stack_guard_follows_tasks();
        break;
    case HalScenario::OptionBytes:
        option_bytes();
        break;
    case HalScenario::ClockSecurity:
        clock_security();
        break;
    }
}

// The updater's "Init" thread (core/main.cpp, which this image replaces).
int32_t init_thread(void*) {
    // The board layer comes up before the services, which may use it from their first line.
    mavo_hal_init();
    morvik_init();
    mavo_thread_set_current_priority(MavoThreadPriorityHighest);
    // No return statement follows, so this call has to keep the thread for good.
    mavo_background();
}

int32_t runner(void*) {
    // Read once and kept, so the number in the "done" line is the scenario that ran even if the
    // byte changes meanwhile.
    const HalScenario s = scenario();
    run(s);
    // Reached when the scenario came back; a crash or reset inside run() leaves this line out of
    // the log.
    REPORT("scenario %u done", unsigned(s));
    idle_forever();
    return 0;
}

} // namespace

extern "C" {

int main(void) {
    mavo_hal_init_super_early();
    mavo_init();
    // Placed ahead of mavo_hal_init_early(), so that the messages of the early start-up already
    // reach the trace port.
    mavo_hal_debug_log_init();
    mavo_hal_init_early();
    // The last point before threads exist: the early start-up is done and the scheduler is not yet
    // running.
    probe_before_kernel();
    MavoThread* init = mavo_thread_alloc_ex("Init", kInitStackSize, init_thread, nullptr);
    // The priority is set before the start, so the thread has it from its first instruction.
    mavo_thread_set_priority(init, MavoThreadPriorityInit);
    mavo_thread_start(init);
    mavo_run();
    // Reached only if mavo_run() returns, which a running scheduler does not do.
    mavo_crash("Kernel is Dead");
}

// A const object at namespace scope is private to its file in C++; extern gives these tables the
// linkage other files need to find them.
extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {runner, "Runner", "runner", 4096, MorvikInternalApplicationFlagDefault},
};
// Kept by hand: it must equal the number of entries above, or a service would be missed or memory
// past the table read.
extern const size_t MORVIK_SERVICES_COUNT = 1;
// An array without elements, which GCC accepts as an extension. The count of 0 below tells readers
// not to touch it.
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 0;
}
