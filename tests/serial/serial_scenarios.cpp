// Scenarios of the serial ports on the board. The image boots as the device does, with the log
// on USART6; its service "Runner" runs the scenario chosen by the byte at backup SRAM offset
// 0x100 and reports over semihosting, which stays available while the log port is taken.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "core/kernel.h"
#include "core/log.h"
#include "hal/power.h"
#include "hal/serial.h"
#include "lib/firmware_applications_u5/applications.h"
#include "serial_scenarios.h"
#include "stm32u5/reg.h"
#include "stm32u5/usart.h"

using namespace stm32u5;

namespace {

constexpr uintptr_t kScenarioByte = 0x40036400 + 0x100;
// Long enough for the start-up entries to have left the 230400-baud log line.
constexpr uint32_t kQuietLogMs = 60;

__attribute__((format(printf, 1, 2))) void report(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length > 0) {
        board().semihost_write(line,
                               size_t(length) < sizeof line ? size_t(length) : sizeof line - 1);
    }
}

void log_line(const char* text) {
    mavo_log_print_format(MavoLogLevelInfo, "Test", "%s", text);
}

void log_port_acquire() {
    log_line("before acquire");
    MavoHalSerialHandle* log_port = mavo_hal_serial_control_acquire(MavoHalSerialIdUsart6);
    report("acquired: %d\n", log_port != nullptr);
    log_line("while acquired");
    report("second acquire: %s\n",
           mavo_hal_serial_control_acquire(MavoHalSerialIdUsart6) ? "handle" : "null");
    mavo_hal_serial_control_release(log_port);
    log_line("after release");
    mavo_delay_ms(10);
}

void tx_timeout() {
    // USART1 has flow control; the board holds its peer's CTS line inactive.
    MavoHalSerialHandle* port = mavo_hal_serial_control_acquire(MavoHalSerialIdUsart1);
    mavo_hal_serial_init(port, 115200);
    mavo_hal_serial_set_hw_flow_control(port, MavoHalSerialHwFlowControlCts);
    static const uint8_t data[100] = {};
    const uint32_t start = mavo_get_tick();
    const size_t sent = mavo_hal_serial_tx(port, data, sizeof data, 10);
    report("sent %u of %u after %lu ms\n", unsigned(sent), unsigned(sizeof data),
           (unsigned long)(mavo_get_tick() - start));
    mavo_hal_serial_control_release(port);
}

void baud_rates() {
    MavoHalSerialHandle* port = mavo_hal_serial_control_acquire(MavoHalSerialIdUsart2);
    mavo_hal_serial_init(port, 115200);
    usart::Registers& u = USART(address::USART2);
    for (uint32_t rate :
         {10u, 9600u, 115200u, 230400u, 921600u, 4000000u, 10000000u, 12000000u, 20000000u}) {
        mavo_hal_serial_set_baud_rate(port, rate);
        report("rate %lu: presc %lu brr %lu over8 %d back %lu\n", (unsigned long)rate,
               (unsigned long)u.PRESC.read(), (unsigned long)u.BRR.read(),
               (u.CR1 & usart::cr1::OVER8) != 0,
               (unsigned long)mavo_hal_serial_get_baud_rate(port));
    }
    // Kept by the port (not released) so that the board sees the rate.
    mavo_hal_serial_set_baud_rate(port, 57600);
}

void rates_refused() {
    MavoHalSerialHandle* port = mavo_hal_serial_control_acquire(MavoHalSerialIdUsart2);
    for (uint32_t rate : {9u, 10u, 20000000u, 20000001u}) {
        report("supported %lu: %d\n", (unsigned long)rate,
               mavo_hal_serial_is_baud_rate_supported(port, rate));
    }
    mavo_hal_serial_control_release(port);
}

// What the receive callback saw, for the report.
char g_received[64];
volatile size_t g_received_length;
volatile uint32_t g_events;

void on_receive(MavoHalSerialHandle* handle, MavoHalSerialRxEvent events, void*) {
    g_events = g_events | uint32_t(events);
    while (mavo_hal_serial_rx_available(handle)) {
        const uint8_t byte = mavo_hal_serial_rx(handle);
        if (g_received_length < sizeof g_received - 1) {
            g_received[g_received_length] = char(byte);
            g_received_length = g_received_length + 1;
        }
    }
}

void report_received(const char* what) {
    report("%s: %u bytes", what, unsigned(g_received_length));
    for (size_t i = 0; i < g_received_length; ++i) {
        report(" %02x", uint8_t(g_received[i]));
    }
    report(" events %lu\n", (unsigned long)g_events);
}

// The board sends "hello" to USART2 at 115200 baud from 160 ms on.
void receive() {
    MavoHalSerialHandle* port = mavo_hal_serial_control_acquire(MavoHalSerialIdUsart2);
    mavo_hal_serial_init(port, 115200);
    mavo_hal_serial_set_rx_callback(port, on_receive, nullptr);
    mavo_hal_serial_async_rx_start(port, true);
    mavo_delay_ms(150);
    report_received("at 115200");
    // The same bytes again from 300 ms on, while the port listens at 76800.
    mavo_hal_serial_async_rx_stop(port);
    mavo_hal_serial_set_baud_rate(port, 76800);
    g_received_length = 0;
    g_events = 0;
    mavo_hal_serial_async_rx_start(port, true);
    mavo_delay_ms(150);
    report_received("at 76800");
    mavo_hal_serial_async_rx_stop(port);
    mavo_hal_serial_control_release(port);
}

// The board sends 0x55 at 57600 baud at 100 ms, then "ok".
void auto_baud(MavoHalSerialAutoBaudRateMode mode) {
    MavoHalSerialHandle* port = mavo_hal_serial_control_acquire(MavoHalSerialIdUsart2);
    mavo_hal_serial_init(port, 115200);
    const bool found = mavo_hal_serial_set_auto_baud_rate(port, mode, 500);
    report("auto baud: %d rate %lu\n", found, (unsigned long)mavo_hal_serial_get_baud_rate(port));
    mavo_hal_serial_set_rx_callback(port, on_receive, nullptr);
    mavo_hal_serial_async_rx_start(port, true);
    mavo_delay_ms(100);
    report_received("after");
    mavo_hal_serial_async_rx_stop(port);
    mavo_hal_serial_control_release(port);
}

void flow_control_without_pins() {
    MavoHalSerialHandle* port = mavo_hal_serial_control_acquire(MavoHalSerialIdUsart2);
    mavo_hal_serial_init(port, 115200);
    usart::Registers& u = USART(address::USART2);
    const uint32_t before = u.CR3;
    mavo_hal_serial_set_hw_flow_control(port, MavoHalSerialHwFlowControlRtsCts);
    report("cr3 %08lx -> %08lx enabled %d\n", (unsigned long)before, (unsigned long)u.CR3.read(),
           (u.CR1 & usart::cr1::UE) != 0);
    mavo_hal_serial_control_release(port);
}

// Echoes what arrives on USART1 at 115200 baud, upper-cased, until a newline.
void echo() {
    MavoHalSerialHandle* port = mavo_hal_serial_control_acquire(MavoHalSerialIdUsart1);
    mavo_hal_serial_init(port, 115200);
    mavo_hal_serial_set_rx_callback(port, on_receive, nullptr);
    mavo_hal_serial_async_rx_start(port, false);
    // "ready" until the peer's first byte: what a peer sends while the port starts up is
    // flushed with the port's FIFOs, as on the device.
    static const uint8_t ready[] = "ready\n";
    while (g_received_length == 0) {
        mavo_hal_serial_tx(port, ready, sizeof ready - 1, 0xFFFFFFFF);
        mavo_delay_ms(100);
    }
    size_t echoed = 0;
    for (;;) {
        while (echoed < g_received_length) {
            uint8_t c = uint8_t(g_received[echoed++]);
            if (c >= 'a' && c <= 'z') {
                c = uint8_t(c - 'a' + 'A');
            }
            mavo_hal_serial_tx(port, &c, 1, 0xFFFFFFFF);
            if (c == '\n') {
                report("echoed %u\n", unsigned(echoed));
                // The line's last bytes leave before the reset ends the run.
                while (!(USART(address::USART1).ISR & usart::isr::TC)) {
                }
                mavo_hal_power_reset();
            }
        }
        mavo_delay_ms(1);
    }
}

// For the benchmarks: log entries without pause, as fast as the 230400-baud line takes them.
void log_stream() {
    for (unsigned long n = 0;; ++n) {
        mavo_log_print_format(MavoLogLevelInfo, "Bench", "streaming entry %lu of the serial log",
                              n);
    }
}

// For the benchmarks: USART1 sends without pause at 921600 baud.
void port_921600_stream() {
    MavoHalSerialHandle* port = mavo_hal_serial_control_acquire(MavoHalSerialIdUsart1);
    mavo_hal_serial_init(port, 921600);
    static uint8_t block[256];
    for (size_t i = 0; i < sizeof block; ++i) {
        block[i] = uint8_t(i);
    }
    for (;;) {
        mavo_hal_serial_tx(port, block, sizeof block, 0xFFFFFFFF);
    }
}

void run(SerialScenario s) {
    switch (s) {
    case SerialScenario::LogPortAcquire:
        log_port_acquire();
        break;
    case SerialScenario::TxTimeout:
        tx_timeout();
        break;
    case SerialScenario::BaudRates:
        baud_rates();
        break;
    case SerialScenario::RatesRefused:
        rates_refused();
        break;
    case SerialScenario::Receive:
        receive();
        break;
    case SerialScenario::AutoBaud:
        auto_baud(MavoHalSerialAutoBaudRateMode0x55Frame);
        break;
    case SerialScenario::AutoBaudWrongCharacter:
        auto_baud(MavoHalSerialAutoBaudRateMode0x7FFrame);
        break;
    case SerialScenario::FlowControlWithoutPins:
        flow_control_without_pins();
        break;
    case SerialScenario::TxOfZeroBytes: {
        MavoHalSerialHandle* port = mavo_hal_serial_control_acquire(MavoHalSerialIdUsart2);
        mavo_hal_serial_init(port, 115200);
        static const uint8_t byte = 0;
        mavo_hal_serial_tx(port, &byte, 0, 10);
        break;
    }
    case SerialScenario::NullHandle:
        mavo_hal_serial_tx(nullptr, reinterpret_cast<const uint8_t*>("x"), 1, 10);
        break;
    case SerialScenario::NotInitialized: {
        MavoHalSerialHandle* port = mavo_hal_serial_control_acquire(MavoHalSerialIdUsart3);
        mavo_hal_serial_rx_available(port);
        break;
    }
    case SerialScenario::ReleaseNotAcquired: {
        static MavoHalSerialHandle stranger = {MavoHalSerialIdUart4, false};
        mavo_hal_serial_control_release(&stranger);
        break;
    }
    case SerialScenario::SetBaudRate9: {
        MavoHalSerialHandle* port = mavo_hal_serial_control_acquire(MavoHalSerialIdUsart2);
        mavo_hal_serial_init(port, 115200);
        mavo_hal_serial_set_baud_rate(port, 9);
        break;
    }
    case SerialScenario::Echo:
        echo();
        break;
    case SerialScenario::LogStream:
        log_stream();
        break;
    case SerialScenario::Port921600Stream:
        port_921600_stream();
        break;
    }
}

int32_t runner(void*) {
    mavo_delay_ms(kQuietLogMs);
    const auto s = SerialScenario(*reinterpret_cast<volatile uint8_t*>(kScenarioByte));
    run(s);
    report("done\n");
    for (;;) {
        mavo_delay_ms(1000);
    }
}

} // namespace

extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {runner, "Runner", "runner", 4096, MorvikInternalApplicationFlagDefault},
};
extern const size_t MORVIK_SERVICES_COUNT = 1;
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 0;
