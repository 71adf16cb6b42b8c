/*
 * Drives the U(S)ART ports of the chip and hands them out to users, with the system log taking a
 * port while nobody else holds it. The lower half works on registers: mavo_hal_serial_init creates
 * the per-port state in g_serial, and the calls that touch a port look it up there, so they need
 * an initialised port. The upper half is a control thread that owns the handles and the log's
 * port; acquire, release and logging changes reach it as queued messages and block until it
 * answers. A user acquires a handle, initialises it, and finally releases it, which also
 * deinitialises the port and may bring the log back.
 */
#include "hal/serial.h"

#include <stdlib.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/sync.h"
#include "core/thread.h"
#include "hal/bus.h"
#include "hal/gpio.h"
#include "hal/interrupt.h"
#include "hal/resources.h"
#include "hal/stopwatch.h"
#include "stm32u5/rcc.h"
#include "stm32u5/usart.h"

using namespace stm32u5;

extern uint32_t SystemCoreClock;

namespace {

// As a timeout in milliseconds this value switches the time limit off in mavo_hal_serial_tx.
constexpr uint32_t kForever = 0xFFFFFFFF;
constexpr uint32_t kMinBaud = 10;
constexpr uint32_t kMaxBaud = 20'000'000;
// With a 160 MHz clock, 16 samples per bit reach 160 / 16 = 10 Mbaud at most; 8 samples per bit
// reach the 20 Mbaud of kMaxBaud.
constexpr uint32_t kOversampling8Above = 10'000'000;
// Tied to kDrainLimitUs: nine frames of 10 bits at 9600 baud take 9.375 ms. A lower minimum needs
// a longer drain limit, or the tail of a log entry is cut off on detach.
constexpr uint32_t kLogMinBaud = 9600;
constexpr uint32_t kLogMaxBaud = 4'000'000;
constexpr MavoHalSerialId kLogPort = MavoHalSerialIdUsart6;
constexpr uint32_t kLogBaud = 230400;
constexpr uint32_t kControlQueueLength = 8;
constexpr uint32_t kControlStackSize = 768;
constexpr uint32_t kApiDone = 1u << 1;
// Nine frames (FIFO and shift register) at the slowest log rate take under 10 ms.
constexpr uint64_t kDrainLimitUs = 10'000;

// The fixed wiring of one port. A null pin means the signal is not routed; set_pins skips it, so a
// port without pins can still be configured.
struct MavoHalSerialResources {
    uint32_t periph;
    GpioAltFn alt_fn;
    const GpioPin* tx;
    const GpioPin* rx;
    const GpioPin* rts;
    const GpioPin* cts;
    MavoHalInterruptId interrupt;
    MavoHalBus bus;
    // The kernel clock selection: CCIPR1 (or CCIPR2 for USART6) and the field's position.
    bool in_ccipr2;
    // Bit position of the two-bit field inside the register that in_ccipr2 picks.
    uint32_t clock_select_pos;
};

// Looked up by handle->id, so the rows have to stay in the order of the MavoHalSerialId values.
const MavoHalSerialResources kResources[MavoHalSerialIdMax] = {
    {address::USART1, GpioAltFn7USART1, &gpio_usart1_tx, &gpio_usart1_rx, &gpio_usart1_rts,
     &gpio_usart1_cts, MavoHalInterruptIdUsart1, MavoHalBusUSART1, false,
     rcc::ccipr1::USART1SEL.pos},
    {address::USART2, GpioAltFn7USART2, &gpio_usart2_tx, &gpio_usart2_rx, nullptr, nullptr,
     MavoHalInterruptIdUsart2, MavoHalBusUSART2, false, rcc::ccipr1::USART2SEL.pos},
    {address::USART3, GpioAltFn7USART3, nullptr, nullptr, nullptr, nullptr,
     MavoHalInterruptIdUsart3, MavoHalBusUSART3, false, rcc::ccipr1::USART3SEL.pos},
    {address::UART4, GpioAltFn8UART4, nullptr, nullptr, nullptr, nullptr, MavoHalInterruptIdUart4,
     MavoHalBusUART4, false, rcc::ccipr1::UART4SEL.pos},
    {address::UART5, GpioAltFn8UART5, nullptr, nullptr, nullptr, nullptr, MavoHalInterruptIdUart5,
     MavoHalBusUART5, false, rcc::ccipr1::UART5SEL.pos},
    {address::USART6, GpioAltFn7USART6, &gpio_log_usart_tx, &gpio_log_usart_rx, nullptr, nullptr,
     MavoHalInterruptIdUsart6, MavoHalBusUSART6, true, rcc::ccipr2::USART6SEL.pos},
};

} // namespace

// Per initialised port, on the heap.
struct MavoHalSerial {
    // Given back to the receive callback, which gets the handle and not this structure.
    MavoHalSerialHandle* handle;
    usart::Registers* periph_ptr;
    MavoHalSerialRxCallback rx_callback;
    void (*tx_callback)(void* context);
    void* tx_callback_context;
    void* rx_callback_context;
    uint32_t dma_rx_channel;
    uint32_t dma_tx_channel;
};

// Messages are copied through the queue: `output` points at the caller's result slot.
struct MavoHalSerialControlMessage {
    MavoHalSerialControlMessageType type;
    // Created and freed by the requester; the control thread sets kApiDone on it once the result
    // is stored.
    MavoEventFlag* api_lock;
    void* input;
    void** output;
};

// State of the control half. After start-up the control thread is the one that changes the handles
// and logging fields, which is why they carry no lock.
struct MavoHalSerialControl {
    // Callers get pointers into this array, so it has to stay in place as long as any handle is
    // out.
    MavoHalSerialHandle handles[MavoHalSerialIdMax];
    MavoMessageQueue* queue;
    MavoThread* thread;
    // The port configured for the log, or MavoHalSerialIdMax for no log. It can name a port that a
    // user holds at the moment; logging_handle is null then.
    MavoHalSerialId logging_id;
    uint32_t logging_baud_rate;
    MavoLogHandler log_handler;
    MavoHalSerialHandle* logging_handle; // the handle carrying the log now, or null
};

namespace {

// A null entry marks a port that is not initialised; init, deinit and port_of all decide by it.
MavoHalSerial* g_serial[MavoHalSerialIdMax];
MavoHalSerialControl* g_control;

// Turns a handle into its port state and crashes on a null handle, an id out of range or a port
// that is not initialised. Register access through regs passes these checks too.
MavoHalSerial* port_of(MavoHalSerialHandle* handle) {
    if (!handle) {
        mavo_crash("Serial: handle is NULL");
    }
    mavo_check(handle->id < MavoHalSerialIdMax);
    MavoHalSerial* serial = g_serial[handle->id];
    if (!serial) {
        mavo_crash("Serial: handle is not initialized");
    }
    return serial;
}

usart::Registers& regs(MavoHalSerialHandle* handle) {
    return *port_of(handle)->periph_ptr;
}

bool is_enabled(usart::Registers& u) {
    return (u.CR1 & usart::cr1::UE) != 0;
}

// Analog mode disconnects a pin and ignores `pull` and `alt_fn`; other modes route it to the
// peripheral.
void set_pins(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioAltFn alt_fn) {
    if (!pin) {
        return;
    }
    if (mode == GpioModeAnalog) {
        mavo_hal_gpio_init(pin, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    } else {
        mavo_hal_gpio_init_ex(pin, mode, pull, GpioSpeedHigh, alt_fn);
    }
}

// Routes the pins and enables the matching transmitter and receiver bits. It reads and writes CR1,
// so the port's bus clock must be on and its g_serial entry must exist, also when switching to
// None during deinit.
void set_direction(MavoHalSerialHandle* handle, MavoHalSerialDirection direction) {
    const MavoHalSerialResources& r = kResources[handle->id];
    usart::Registers& u = regs(handle);
    uint32_t bits = 0;
    switch (direction) {
    case MavoHalSerialDirectionNone:
        set_pins(r.tx, GpioModeAnalog, GpioPullNo, r.alt_fn);
        set_pins(r.rx, GpioModeAnalog, GpioPullNo, r.alt_fn);
        break;
    case MavoHalSerialDirectionTx:
        set_pins(r.tx, GpioModeAltFunctionPushPull, GpioPullNo, r.alt_fn);
        set_pins(r.rx, GpioModeAnalog, GpioPullNo, r.alt_fn);
        bits = usart::cr1::TE;
        break;
    case MavoHalSerialDirectionRx:
        // The idle level of the line is high, so the pull-up keeps an unconnected input from
        // looking like a start bit.
        set_pins(r.rx, GpioModeAltFunctionPushPull, GpioPullUp, r.alt_fn);
        set_pins(r.tx, GpioModeAnalog, GpioPullNo, r.alt_fn);
        bits = usart::cr1::RE;
        break;
    case MavoHalSerialDirectionTxRx:
        set_pins(r.tx, GpioModeAltFunctionPushPull, GpioPullNo, r.alt_fn);
        set_pins(r.rx, GpioModeAltFunctionPushPull, GpioPullUp, r.alt_fn);
        bits = usart::cr1::TE | usart::cr1::RE;
        break;
    default:
        mavo_crash("Serial: Invalid transfer direction");
    }
    u.CR1.modify(usart::cr1::TE | usart::cr1::RE, bits);
}

// Waits until the acknowledge flags of the enabled directions are `set` (or have dropped).
void wait_acknowledge(usart::Registers& u, bool set) {
    // When waiting for `set`, just the directions enabled in CR1 count: with TE alone, TEACK must
    // be up and REACK down. When waiting for the drop, both must be down. The loop has no time
    // limit, so the port needs a running clock.
    const uint32_t c1 = u.CR1;
    const uint32_t want = ((c1 & usart::cr1::TE) ? usart::isr::TEACK.mask : 0) |
                          ((c1 & usart::cr1::RE) ? usart::isr::REACK.mask : 0);
    const uint32_t mask = usart::isr::TEACK | usart::isr::REACK;
    while ((u.ISR & mask) != (set ? want : 0)) {
    }
}

// Interrupt handler for reception. It collects the flags of one status read into an event mask and
// passes them on in a single callback. RXFNE is not cleared here: it falls when the FIFO has been
// read empty, so the callback has to fetch the data with mavo_hal_serial_rx or the interrupt fires
// again.
void serial_isr(void* context) {
    MavoHalSerial* serial = static_cast<MavoHalSerial*>(context);
    usart::Registers& u = *serial->periph_ptr;
    const uint32_t status = u.ISR;
    uint32_t events = 0;
    uint32_t clear = 0;
    if (status & usart::isr::RXFNE) {
        events |= MavoHalSerialRxEventData;
    }
    if (status & usart::isr::FE) {
        events |= MavoHalSerialRxEventFrameError;
        clear |= usart::icr::FECF;
    }
    if (status & usart::isr::NE) {
        events |= MavoHalSerialRxEventNoiseError;
        clear |= usart::icr::NECF;
    }
    if (status & usart::isr::PE) {
        events |= MavoHalSerialRxEventParityError;
        clear |= usart::icr::PECF;
    }
    if (status & usart::isr::ORE) {
        events |= MavoHalSerialRxEventOverrunError;
        clear |= usart::icr::ORECF;
    }
    // The error flags are cleared before the callback runs, so an error that arrives during the
    // callback raises its flag anew and is not wiped.
    if (clear) {
        u.ICR = clear;
    }
    if (serial->rx_callback && events) {
        serial->rx_callback(serial->handle, MavoHalSerialRxEvent(events),
                            serial->rx_callback_context);
    }
}

} // namespace

extern "C" {

// Brings a port up as 8 data bits, no parity, 1 stop bit, both directions, no flow control. The
// port must not be initialised already; a second init without a deinit fails the check.
void mavo_hal_serial_init(MavoHalSerialHandle* handle, uint32_t baud_rate) {
    if (!handle) {
        mavo_crash("Serial: handle is NULL");
    }
    mavo_check(handle->id < MavoHalSerialIdMax);
    mavo_check(g_serial[handle->id] == nullptr);
    const MavoHalSerialResources& r = kResources[handle->id];
    // Zeroed memory leaves the callback null, so serial_isr reports nothing until one is set.
    auto* serial = static_cast<MavoHalSerial*>(calloc(1, sizeof(MavoHalSerial)));
    serial->handle = handle;
    serial->periph_ptr = &USART(r.periph);
    // Registered before the configuration calls below, because they find the port through
    // g_serial.
    g_serial[handle->id] = serial;

    // The system clock is every port's kernel clock.
    {
        // The selection register holds fields of several peripherals, so its read-modify-write
        // must not be interleaved with another one.
        mavo::CriticalSection critical;
        Reg32& ccipr = r.in_ccipr2 ? RCC().CCIPR2 : RCC().CCIPR1;
        ccipr.modify(3u << r.clock_select_pos, rcc::ccipr1::SelSysclk << r.clock_select_pos);
    }
    mavo_hal_bus_enable(r.bus);
    set_direction(handle, MavoHalSerialDirectionTxRx);
    mavo_hal_serial_set_config(handle, MavoHalSerialConfigDataBits8, MavoHalSerialConfigParityNone,
                               MavoHalSerialConfigStopBits_1);
    mavo_hal_serial_set_baud_rate(handle, baud_rate);
    mavo_hal_serial_set_hw_flow_control(handle, MavoHalSerialHwFlowControlNone);
    usart::Registers& u = *serial->periph_ptr;
    u.CR3.modify(usart::cr3::TXFTCFG | usart::cr3::RXFTCFG, 0);
    // The FIFO can be switched just while UE is clear, so this comes before the enable.
    u.CR1 |= usart::cr1::FIFOEN;
    u.CR1 |= usart::cr1::UE;
    wait_acknowledge(u, true);
    // Starts with empty FIFOs; this waits on status flags and therefore follows the enable.
    mavo_hal_serial_clear(handle, MavoHalSerialDirectionTxRx);
}

// Deinitialising a port that is not up does nothing, so releasing a handle that was never
// initialised works. Asynchronous reception has to be stopped beforehand, since the interrupt
// handler holds a pointer to the structure freed here.
void mavo_hal_serial_deinit(MavoHalSerialHandle* handle) {
    if (!handle) {
        mavo_crash("Serial: handle is NULL");
    }
    if (handle->id >= MavoHalSerialIdMax) {
        mavo_crash("Invalid serial id");
    }
    MavoHalSerial* serial = g_serial[handle->id];
    if (!serial) {
        return;
    }
    // The order matters: registers are written while the bus clock still runs, and the g_serial
    // entry is dropped after set_direction, which looks the port up through it.
    serial->periph_ptr->CR1 &= ~usart::cr1::UE;
    set_direction(handle, MavoHalSerialDirectionNone);
    mavo_hal_bus_disable(kResources[handle->id].bus);
    g_serial[handle->id] = nullptr;
    free(serial);
}

// Disabling the port stops it at once and drops a frame in progress. A caller that needs its last
// bytes on the wire must wait for them first.
void mavo_hal_serial_suspend(MavoHalSerialHandle* handle) {
    usart::Registers& u = regs(handle);
    u.CR1 &= ~usart::cr1::UE;
    wait_acknowledge(u, false);
}

void mavo_hal_serial_resume(MavoHalSerialHandle* handle) {
    usart::Registers& u = regs(handle);
    u.CR1 |= usart::cr1::UE;
    wait_acknowledge(u, true);
}

// Checks and translates all three settings before it touches a register, then suspends a running
// port for the change and resumes it. The data bits set the word length, and the hardware puts a
// parity bit inside that word: DataBits9 with even parity carries 8 bits of payload plus parity.
void mavo_hal_serial_set_config(MavoHalSerialHandle* handle, MavoHalSerialConfigDataBits data_bits,
                                MavoHalSerialConfigParity parity,
                                MavoHalSerialConfigStopBits stop_bits) {
    usart::Registers& u = regs(handle);
    uint32_t word = 0;
    switch (data_bits) {
    case MavoHalSerialConfigDataBits7:
        word = usart::cr1::M1;
        break;
    case MavoHalSerialConfigDataBits8:
        break;
    case MavoHalSerialConfigDataBits9:
        word = usart::cr1::M0;
        break;
    default:
        mavo_crash("Serial: Invalid data bits");
    }
    uint32_t parity_bits = 0;
    switch (parity) {
    case MavoHalSerialConfigParityNone:
        break;
    case MavoHalSerialConfigParityEven:
        // PEIE lets a parity error raise the interrupt by itself, without the EIE bit that the
        // other errors use.
        parity_bits = usart::cr1::PCE | usart::cr1::PEIE;
        break;
    case MavoHalSerialConfigParityOdd:
        parity_bits = usart::cr1::PCE | usart::cr1::PS | usart::cr1::PEIE;
        break;
    default:
        mavo_crash("Serial: Invalid parity");
    }
    uint32_t stop = 0;
    switch (stop_bits) {
    case MavoHalSerialConfigStopBits_0_5:
        stop = usart::cr2::Stop0_5;
        break;
    case MavoHalSerialConfigStopBits_1:
        stop = usart::cr2::Stop1;
        break;
    case MavoHalSerialConfigStopBits_1_5:
        stop = usart::cr2::Stop1_5;
        break;
    case MavoHalSerialConfigStopBits_2:
        stop = usart::cr2::Stop2;
        break;
    default:
        mavo_crash("Serial: Invalid stop bits");
    }
    const bool was_enabled = is_enabled(u);
    if (was_enabled) {
        mavo_hal_serial_suspend(handle);
    }
    u.CR1.modify(usart::cr1::M0 | usart::cr1::M1 | usart::cr1::PCE | usart::cr1::PS |
                     usart::cr1::PEIE,
                 word | parity_bits);
    u.CR2.modify(usart::cr2::STOP, usart::cr2::STOP.of(stop));
    if (was_enabled) {
        mavo_hal_serial_resume(handle);
    }
}

bool mavo_hal_serial_is_baud_rate_supported(MavoHalSerialHandle* handle, uint32_t baud_rate) {
    (void)handle;
    // The limits are the same for every port and the handle is unused, so a null handle is
    // accepted.
    return baud_rate >= kMinBaud && baud_rate <= kMaxBaud;
}

// Picks oversampling, prescaler and divider for the rate from SystemCoreClock. The result is valid
// for that clock alone; after a change of the system clock the rate must be set again.
void mavo_hal_serial_set_baud_rate(MavoHalSerialHandle* handle, uint32_t baud_rate) {
    usart::Registers& u = regs(handle);
    mavo_check(mavo_hal_serial_is_baud_rate_supported(handle, baud_rate));
    const uint32_t clock = SystemCoreClock;
    const uint32_t divider = clock / baud_rate;
    const bool over8 = baud_rate > kOversampling8Above;
    // BRR has 16 bits, so the prescaler has to be larger than divider / 65536; with 8 samples the
    // divider counts double, hence the shift by 15. Example at 160 MHz and 1200 baud: divider is
    // 133333, needed is 2, the steps 1 and 2 are passed and 4 is taken, which gives a 40 MHz
    // kernel clock and a BRR of 33333.
    const uint32_t needed = over8 ? divider >> 15 : divider >> 16;
    uint32_t presc = 0;
    while (presc < 11 && usart::PrescalerSteps[presc] <= needed) {
        ++presc;
    }
    const uint32_t kernel = clock / usart::PrescalerSteps[presc];
    uint32_t brr;
    if (over8) {
        // Adding half the rate rounds to the nearest divider. With 8 samples the low four bits are
        // stored shifted right by one and bit 3 stays clear. At 160 MHz and 12 Mbaud usartdiv is
        // 27 = 0x1B, and BRR becomes 0x10 | 0x5 = 0x15.
        const uint32_t usartdiv = (2 * kernel + baud_rate / 2) / baud_rate;
        brr = (usartdiv & 0xFFF0) | ((usartdiv & 0xF) >> 1);
    } else {
        brr = (kernel + baud_rate / 2) / baud_rate;
    }
    // The rate registers only take a new value while the port is disabled.
    const bool was_enabled = is_enabled(u);
    if (was_enabled) {
        mavo_hal_serial_suspend(handle);
    }
    u.CR1.modify(usart::cr1::OVER8, over8 ? usart::cr1::OVER8.mask : 0);
    u.PRESC = usart::presc::PRESCALER.of(presc);
    u.BRR = brr;
    if (was_enabled) {
        mavo_hal_serial_resume(handle);
    }
}

// Computes the rate back from the registers, so it gives the rate really in use, which can differ
// from the requested one: 230400 baud at 160 MHz has a BRR of 694 and reads back as 230547. Zero
// means no usable rate is set.
uint32_t mavo_hal_serial_get_baud_rate(MavoHalSerialHandle* handle) {
    usart::Registers& u = regs(handle);
    const uint32_t presc = usart::presc::PRESCALER.in(u.PRESC);
    const uint32_t brr = u.BRR & 0xFFFF;
    if (presc > 11 || brr == 0) {
        return 0;
    }
    const uint32_t kernel = SystemCoreClock / usart::PrescalerSteps[presc];
    if (u.CR1 & usart::cr1::OVER8) {
        // Undoes the shift of the low bits; the bit lost in it stays zero, so 0x15 comes back as
        // 0x1A = 26 and not 27.
        const uint32_t usartdiv = (brr & 0xFFF0) | ((brr & 0x7) << 1);
        return usartdiv ? 2 * kernel / usartdiv : 0;
    }
    return kernel / brr;
}

// Lets the hardware measure the rate from an incoming character and blocks the calling thread,
// yielding, until it finishes or the time is up. True needs a finished measurement without the
// error flag; a timeout gives false.
bool mavo_hal_serial_set_auto_baud_rate(MavoHalSerialHandle* handle,
                                        MavoHalSerialAutoBaudRateMode mode, uint32_t timeout_ms) {
    usart::Registers& u = regs(handle);
    mavo_check(uint32_t(mode) <= 3);
    // The mode field takes a new value while detection is off, so ABREN is dropped around the
    // change.
    u.CR2 &= ~usart::cr2::ABREN;
    u.CR2.modify(usart::cr2::ABRMOD, usart::cr2::ABRMOD.of(mode));
    u.CR2 |= usart::cr2::ABREN;
    // Requests a new measurement and resets the flag of an earlier one, which the loop below would
    // otherwise take for the answer.
    u.RQR = usart::rqr::ABRRQ;
    const uint32_t start = mavo_get_tick();
    while (!(u.ISR & usart::isr::ABRF)) {
        // Unsigned subtraction keeps the comparison right when the tick counter wraps.
        if (mavo_get_tick() - start >= mavo_ms_to_ticks(timeout_ms)) {
            break;
        }
        mavo_thread_yield();
    }
    return (u.ISR & (usart::isr::ABRF | usart::isr::ABRE)) == usart::isr::ABRF;
}

void mavo_hal_serial_set_hw_flow_control(MavoHalSerialHandle* handle,
                                         MavoHalSerialHwFlowControl mode) {
    usart::Registers& u = regs(handle);
    const MavoHalSerialResources& r = kResources[handle->id];
    // A port without both pins keeps its settings, and the requested mode is silently ignored.
    if (!r.rts || !r.cts) {
        return;
    }
    uint32_t bits = 0;
    switch (mode) {
    case MavoHalSerialHwFlowControlNone:
        set_pins(r.rts, GpioModeAnalog, GpioPullNo, r.alt_fn);
        set_pins(r.cts, GpioModeAnalog, GpioPullNo, r.alt_fn);
        break;
    case MavoHalSerialHwFlowControlRts:
        set_pins(r.rts, GpioModeAltFunctionPushPull, GpioPullNo, r.alt_fn);
        set_pins(r.cts, GpioModeAnalog, GpioPullNo, r.alt_fn);
        bits = usart::cr3::RTSE;
        break;
    case MavoHalSerialHwFlowControlCts:
        set_pins(r.rts, GpioModeAnalog, GpioPullNo, r.alt_fn);
        set_pins(r.cts, GpioModeAltFunctionPushPull, GpioPullUp, r.alt_fn);
        bits = usart::cr3::CTSE;
        break;
    case MavoHalSerialHwFlowControlRtsCts:
        set_pins(r.rts, GpioModeAltFunctionPushPull, GpioPullNo, r.alt_fn);
        set_pins(r.cts, GpioModeAltFunctionPushPull, GpioPullUp, r.alt_fn);
        bits = usart::cr3::RTSE | usart::cr3::CTSE;
        break;
    default:
        mavo_crash();
    }
    const bool was_enabled = is_enabled(u);
    if (was_enabled) {
        mavo_hal_serial_suspend(handle);
    }
    u.CR3.modify(usart::cr3::RTSE | usart::cr3::CTSE, bits);
    if (was_enabled) {
        mavo_hal_serial_resume(handle);
    }
}

// The interrupt handler reads both fields, so they should be in place before
// mavo_hal_serial_async_rx_start. The callback runs in interrupt context.
void mavo_hal_serial_set_rx_callback(MavoHalSerialHandle* handle, MavoHalSerialRxCallback callback,
                                     void* context) {
    MavoHalSerial* serial = port_of(handle);
    serial->rx_callback = callback;
    serial->rx_callback_context = context;
}

// Feeds the FIFO by polling and returns the number of bytes it accepted, which is below `size`
// after a timeout. The time limit covers the whole call, not each byte. On return the last bytes
// may still be in the FIFO; wait_transmit_complete waits for those.
size_t mavo_hal_serial_tx(MavoHalSerialHandle* handle, const uint8_t* buffer, size_t size,
                          uint32_t timeout_ms) {
    usart::Registers& u = regs(handle);
    mavo_check(buffer != nullptr);
    mavo_check(size > 0);
    mavo::hal::Stopwatch stopwatch;
    const uint64_t limit_us = uint64_t(timeout_ms) * 1000;
    for (size_t sent = 0; sent < size; ++sent) {
        while (!(u.ISR & usart::isr::TXFNF)) {
            if (timeout_ms != kForever && stopwatch.expired(limit_us)) {
                return sent;
            }
        }
        u.TDR = buffer[sent];
    }
    return size;
}

bool mavo_hal_serial_rx_available(MavoHalSerialHandle* handle) {
    return (regs(handle).ISR & usart::isr::RXFNE) != 0;
}

// Reads without looking at the status, so check mavo_hal_serial_rx_available or the data event
// first. A ninth data bit is cut off.
uint8_t mavo_hal_serial_rx(MavoHalSerialHandle* handle) {
    return uint8_t(regs(handle).RDR);
}

void mavo_hal_serial_async_rx_start(MavoHalSerialHandle* handle, bool report_errors) {
    MavoHalSerial* serial = port_of(handle);
    mavo::CriticalSection critical;
    // The handler is in place before the interrupt sources are switched on; stopping goes the
    // other way round.
    mavo_hal_interrupt_set_isr(kResources[handle->id].interrupt, serial_isr, serial);
    serial->periph_ptr->CR1 |= usart::cr1::RXFNEIE;
    // EIE makes frame, noise and overrun errors raise an interrupt of their own. Without it
    // serial_isr still reports such a flag when it runs for received data.
    if (report_errors) {
        serial->periph_ptr->CR3 |= usart::cr3::EIE;
    }
}

void mavo_hal_serial_async_rx_stop(MavoHalSerialHandle* handle) {
    MavoHalSerial* serial = port_of(handle);
    mavo::CriticalSection critical;
    serial->periph_ptr->CR1 &= ~usart::cr1::RXFNEIE;
    serial->periph_ptr->CR3 &= ~usart::cr3::EIE;
    mavo_hal_interrupt_set_isr(kResources[handle->id].interrupt, nullptr, nullptr);
}

// Discards what the FIFOs hold: bytes waiting to be sent are lost, not sent. The direction is
// tested as a bit mask.
void mavo_hal_serial_clear(MavoHalSerialHandle* handle, MavoHalSerialDirection direction) {
    usart::Registers& u = regs(handle);
    if (direction & MavoHalSerialDirectionTx) {
        u.RQR = usart::rqr::TXFRQ;
        while (!(u.ISR & usart::isr::TXFE)) {
        }
    }
    if (direction & MavoHalSerialDirectionRx) {
        u.RQR = usart::rqr::RXFRQ;
        while (u.ISR & usart::isr::RXFNE) {
        }
    }
}

} // extern "C"

// --- Control -------------------------------------------------------------------------------

namespace {

// Log sink: `context` is the handle of the log's port. It waits without limit, so the thread that
// logs is held up until its last byte is in the FIFO.
void log_tx(const uint8_t* data, size_t size, void* context) {
    mavo_hal_serial_tx(static_cast<MavoHalSerialHandle*>(context), data, size, kForever);
}

// Waits (bounded) until the port has sent what its FIFO and shift register hold.
void wait_transmit_complete(MavoHalSerialHandle* handle) {
    usart::Registers& u = regs(handle);
    mavo::hal::Stopwatch stopwatch;
    while (!(u.ISR & usart::isr::TC) && !stopwatch.expired(kDrainLimitUs)) {
    }
}

void detach_log() {
    MavoHalSerialControl* c = g_control;
    if (!c->logging_handle) {
        return;
    }
    // Removed first, because log_tx on a port that is already deinitialised would crash in
    // port_of.
    mavo_log_remove_handler(c->log_handler);
    // The entry before the detach is on its way out: let it finish before the port stops.
    wait_transmit_complete(c->logging_handle);
    mavo_hal_serial_deinit(c->logging_handle);
    c->logging_handle = nullptr;
}

// Puts the log on its configured port if one is set and no user holds it; otherwise it does
// nothing, and handle_release tries again when that port comes free. The port is not marked
// in_use, which lets handle_acquire take it away from the log.
void attach_log() {
    MavoHalSerialControl* c = g_control;
    if (c->logging_id >= MavoHalSerialIdMax || c->handles[c->logging_id].in_use) {
        return;
    }
    MavoHalSerialHandle* handle = &c->handles[c->logging_id];
    mavo_hal_serial_init(handle, c->logging_baud_rate);
    c->log_handler = MavoLogHandler{log_tx, handle};
    c->logging_handle = handle;
    mavo_log_add_handler(c->log_handler);
}

// Reserves a port, or returns null if it is taken. The port is handed over uninitialised: the log
// is detached first, since the user's own mavo_hal_serial_init insists on a port that is down.
void* handle_acquire(void* input) {
    MavoHalSerialControl* c = g_control;
    const auto id = MavoHalSerialId(reinterpret_cast<uintptr_t>(input));
    mavo_check(id < MavoHalSerialIdMax);
    MavoHalSerialHandle* handle = &c->handles[id];
    if (handle->in_use) {
        return nullptr;
    }
    if (c->logging_handle == handle) {
        detach_log();
    }
    handle->in_use = true;
    return handle;
}

void* handle_release(void* input) {
    MavoHalSerialControl* c = g_control;
    auto* handle = static_cast<MavoHalSerialHandle*>(input);
    mavo_check(handle != nullptr && handle->in_use);
    mavo_hal_serial_deinit(handle);
    // Cleared before attach_log, which refuses a port that is in use.
    handle->in_use = false;
    if (handle->id == c->logging_id) {
        attach_log();
    }
    return nullptr;
}

// The flag travels back as a pointer value, 0 or 1, to fit the common result slot.
void* handle_in_use(void* input) {
    const auto id = MavoHalSerialId(reinterpret_cast<uintptr_t>(input));
    mavo_check(id < MavoHalSerialIdMax);
    return reinterpret_cast<void*>(uintptr_t(g_control->handles[id].in_use));
}

// Lives on the requester's stack; this holds because request does not return before the control
// thread is done with it.
struct LoggingConfig {
    MavoHalSerialId id;
    uint32_t baud_rate;
};

void* handle_logging(void* input) {
    MavoHalSerialControl* c = g_control;
    const auto* config = static_cast<const LoggingConfig*>(input);
    // Detaching works on logging_handle, the port in use now, so it must precede the new settings.
    // If the new port is held by a user, the log stays silent until its release.
    detach_log();
    c->logging_id = config->id;
    c->logging_baud_rate = config->baud_rate;
    attach_log();
    return nullptr;
}

// Handles requests one at a time, which is what makes acquire, release and log changes atomic
// towards each other. After a stop message it still answers what is queued, so no requester is
// left waiting.
int32_t control_thread(void*) {
    MavoHalSerialControl* c = g_control;
    bool stop = false;
    while (!stop || mavo_message_queue_get_count(c->queue) > 0) {
        MavoHalSerialControlMessage message;
        mavo_check(mavo_message_queue_get(c->queue, &message, MavoWaitForever) == MavoStatusOk);
        void* result = nullptr;
        switch (message.type) {
        case MavoHalSerialControlMessageTypeStop:
            stop = true;
            break;
        case MavoHalSerialControlMessageTypeAcquire:
            result = handle_acquire(message.input);
            break;
        case MavoHalSerialControlMessageTypeRelease:
            result = handle_release(message.input);
            break;
        case MavoHalSerialControlMessageTypeInUse:
            result = handle_in_use(message.input);
            break;
        case MavoHalSerialControlMessageTypeLogging:
            result = handle_logging(message.input);
            break;
        default:
            mavo_crash();
        }
        *message.output = result;
        // Must come after the result is stored and be the last use of the message: once woken, the
        // requester frees the flag and its result slot on the stack is gone.
        mavo_event_flag_set(message.api_lock, kApiDone);
    }
    return 0;
}

// Sends one message to the control thread and sleeps until it is answered. Each request has its
// own event flag, so several threads can wait side by side. Calling this from the control thread
// would block forever, as it would wait for itself.
void* request(MavoHalSerialControlMessageType type, void* input) {
    void* result = nullptr;
    MavoHalSerialControlMessage message{type, mavo_event_flag_alloc(), input, &result};
    mavo_check(mavo_message_queue_put(g_control->queue, &message, MavoWaitForever) == MavoStatusOk);
    mavo_event_flag_wait(message.api_lock, kApiDone, MavoFlagWaitAny, MavoWaitForever);
    mavo_event_flag_free(message.api_lock);
    return result;
}

} // namespace

extern "C" {

void mavo_hal_serial_control_init(void) {
    mavo_check(g_control == nullptr);
    auto* c = static_cast<MavoHalSerialControl*>(calloc(1, sizeof(MavoHalSerialControl)));
    for (uint32_t id = 0; id < MavoHalSerialIdMax; ++id) {
        c->handles[id] = MavoHalSerialHandle{MavoHalSerialId(id), false};
    }
    c->queue = mavo_message_queue_alloc(kControlQueueLength, sizeof(MavoHalSerialControlMessage));
    c->thread =
        mavo_thread_alloc_ex("SerialControlDriver", kControlStackSize, control_thread, nullptr);
    mavo_thread_set_priority(c->thread, MavoThreadPriorityHighest);
    // No log port yet; the configuration request at the end attaches the first one.
    c->logging_id = MavoHalSerialIdMax;
    // Published before the thread starts, because control_thread reads it on entry, and before the
    // logging call below, which returns early while it is null.
    g_control = c;
    mavo_thread_start(c->thread);
    mavo_hal_serial_control_set_logging_config(kLogPort, kLogBaud);
}

// Returns null when the port is already held. Success gives a handle on which mavo_hal_serial_init
// must still be called.
MavoHalSerialHandle* mavo_hal_serial_control_acquire(MavoHalSerialId id) {
    mavo_check(g_control != nullptr);
    mavo_check(id < MavoHalSerialIdMax);
    return static_cast<MavoHalSerialHandle*>(
        request(MavoHalSerialControlMessageTypeAcquire, reinterpret_cast<void*>(uintptr_t(id))));
}

// Takes a handle got from acquire and still held; anything else fails the check in the control
// thread. The port is deinitialised here, so the caller need not do it.
void mavo_hal_serial_control_release(MavoHalSerialHandle* handle) {
    mavo_check(g_control != nullptr);
    request(MavoHalSerialControlMessageTypeRelease, handle);
}

// Passing MavoHalSerialIdMax as the id turns the log off, though the baud rate must be in range
// even then. Before mavo_hal_serial_control_init the call is ignored.
void mavo_hal_serial_control_set_logging_config(MavoHalSerialId id, uint32_t baud_rate) {
    if (!g_control) {
        return;
    }
    mavo_check(id <= MavoHalSerialIdMax);
    mavo_check(baud_rate >= kLogMinBaud && baud_rate <= kLogMaxBaud);
    mavo_check(mavo_hal_serial_is_baud_rate_supported(nullptr, baud_rate));
    LoggingConfig config{id, baud_rate};
    request(MavoHalSerialControlMessageTypeLogging, &config);
}

// Waits until the bytes already given to the log's port have left it, but no longer than
// kDrainLimitUs. Without an attached log it returns at once.
void mavo_hal_serial_flush_log(void) {
    if (!g_control || !g_control->logging_handle) {
        return;
    }
    wait_transmit_complete(g_control->logging_handle);
}

} // extern "C"
