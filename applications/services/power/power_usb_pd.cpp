/*
 * Runs the sink side of USB Power Delivery on the UCPD peripheral of the STM32U5. The interrupt
 * handler and two timers turn line changes, received messages, hard resets and deadlines into
 * events on one queue, and power_usb_pd_msg_handler takes them one at a time and does the
 * negotiating. Only the GoodCRC acknowledgement is sent from the interrupt itself. The transmit
 * buffer is shared by both sides and belongs to whoever holds tx_idle_sem, while cap_mutex guards
 * the capabilities that other threads may read. Allocation comes first, then power_usb_pd_start,
 * which merely queues the event that sets up the hardware.
 */
#include "applications/services/power/power_usb_pd.h"

#include <stdlib.h>
#include <string.h>

#include "applications/services/power/power.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "hal/bus.h"
#include "hal/dma.h"
#include "hal/gpio.h"
#include "hal/interrupt.h"
#include "hal/resources.h"
#include "stm32u5/dma.h"
#include "stm32u5/pwr.h"
#include "stm32u5/ucpd.h"

#define TAG "UsbPD"

using namespace stm32u5;

namespace {

// Room for events not yet handled. When it is full, the interrupt and the timers lose their event,
// while callers in a thread wait for a free place.
constexpr uint32_t kQueueLength = 16;
// The interrupt switches the CC detectors off after each change and the poll switches them on
// again, so this also limits how often changes are reported.
constexpr uint32_t kCcPollMs = 500;
// A source drops a PPS contract when requests stop coming, so the last one is repeated at this
// interval.
constexpr uint32_t kPpsKeepAliveMs = 10000;
constexpr uint32_t kHardResetsBeforeFallback = 2;
// Millivolts. Each attachment, hard reset and new capability list begins from this voltage.
constexpr uint32_t kStartVoltage = 5000;

// Interrupts of an attached line: messages in and out.
constexpr uint32_t kRxInterrupts = ucpd::sr::RXMSGEND | ucpd::sr::RXORDDET;
constexpr uint32_t kTxInterrupts = ucpd::sr::TXMSGSENT | ucpd::sr::TXMSGDISC | ucpd::sr::TXMSGABT;

uint32_t address_of(const void* p) {
    return uint32_t(reinterpret_cast<uintptr_t>(p));
}

// --- Peripheral -----------------------------------------------------------------------------

void cr_set(uint32_t bits) {
    // The interrupt handler changes CR too. Without the critical section, its update could fall
    // between this read and write and be lost.
    mavo::CriticalSection critical;
    UCPD1().CR = UCPD1().CR | bits;
}

void cr_clear(uint32_t bits) {
    mavo::CriticalSection critical;
    UCPD1().CR = UCPD1().CR & ~bits;
}

void imr_set(uint32_t bits) {
    mavo::CriticalSection critical;
    UCPD1().IMR = UCPD1().IMR | bits;
}

void imr_clear(uint32_t bits) {
    mavo::CriticalSection critical;
    UCPD1().IMR = UCPD1().IMR & ~bits;
}

void dma_stop(uint32_t channel) {
    GPDMA1().CH[channel].CR = dma::cr::RESET;
}

// Bytes from the receive register into the message buffer, at most a whole message.
void dma_arm_rx(PowerUsbPd* pd) {
    // The channel is reset first and enabled last, so that addresses and length are in place
    // before the first request from the receiver arrives.
    dma::Channel& ch = GPDMA1().CH[pd->rx_dma_ch];
    ch.CR = dma::cr::RESET;
    ch.SAR = UCPD1().RXDR.address();
    ch.DAR = address_of(pd->rx_msg.rx_done.data);
    ch.TR1 = dma::tr1::DINC;
    ch.TR2 = dma::tr2::REQSEL.of(dma::request::UCPD1_RX);
    // The limit keeps a long or garbled message from running past the end of the data array.
    ch.BR1 = PD_MESSAGE_BYTES_MAX;
    ch.CR = dma::cr::EN;
}

// Starts sending tx_buf; the caller holds tx_idle_sem, released when the message is out.
void pd_tx_start(PowerUsbPd* pd, uint8_t ord_set, uint8_t length) {
    mavo_check(ord_set == PdOrdSetSOP0);
    pd->tx_ord_set = ord_set;
    pd->tx_len = length;
    dma::Channel& ch = GPDMA1().CH[pd->tx_dma_ch];
    ch.CR = dma::cr::RESET;
    ch.SAR = address_of(pd->tx_buf);
    ch.DAR = UCPD1().TXDR.address();
    ch.TR1 = dma::tr1::SINC;
    ch.TR2 = dma::tr2::REQSEL.of(dma::request::UCPD1_TX) | dma::tr2::DREQ;
    ch.BR1 = length;
    // The DMA is enabled before TXSEND is set, so that the first bytes are there when the
    // transmitter asks for them.
    ch.CR = dma::cr::EN;
    UCPD1().TX_ORDSETR = ucpd::ordered_set::Sop;
    UCPD1().TX_PAYSZR = length;
    cr_set(ucpd::cr::TXSEND);
}

// Writes the two header bytes at the start of tx_buf, low byte first as PD sends them. The caller
// must already hold tx_idle_sem, as the buffer may otherwise still be going out.
void put_header(PowerUsbPd* pd, uint8_t type, uint8_t message_id, uint8_t objects) {
    const PdHeader header = {
        .type = type,
        .data_role = PdDataRoleUFP,
        .revision = PdRevision(pd->src_rev_id),
        .power_role = PdPowerRoleSnk,
        .message_id = message_id,
        .object_count = objects,
        .extended = false,
    };
    const uint16_t word = pd_header_encode(&header);
    pd->tx_buf[0] = uint8_t(word);
    pd->tx_buf[1] = uint8_t(word >> 8);
}

// Sends a control message (count 0) or a data message. It may block until the previous message has
// left, so it must not be called from the interrupt. The message id is not advanced here but when
// the source's GoodCRC is handled.
void pd_send(PowerUsbPd* pd, uint8_t type, const uint32_t* objects, uint8_t count) {
    mavo_check(count <= PD_MAX_OBJECTS);
    mavo_check(mavo_semaphore_acquire(pd->tx_idle_sem, MavoWaitForever) == MavoStatusOk);
    put_header(pd, type, pd->tx_msg_id, count);
    for (uint8_t i = 0; i < count; i++) {
        for (int b = 0; b < 4; b++) {
            // Objects go out low byte first: 0x11223344 as object 0 fills bytes 2 to 5 with 44,
            // 33, 22, 11.
            pd->tx_buf[2 + 4 * i + b] = uint8_t(objects[i] >> (8 * b));
        }
    }
    // Two header bytes and four for each object: a request with one object is 6 bytes long.
    pd_tx_start(pd, PdOrdSetSOP0, uint8_t(2 + 4 * count));
}

// The answer to a message this sink does not take: Not_Supported from revision 3.0 on.
void pd_send_not_supported(PowerUsbPd* pd) {
    pd_send(pd, pd->src_rev_id == PdRevision30 ? PdMsgNotSupported : PdMsgReject, nullptr, 0);
}

// From the interrupt: the acknowledgement goes out at once unless a message is on its way.
void pd_send_good_crc(PowerUsbPd* pd, uint8_t message_id) {
    // An interrupt cannot wait, so with the transmitter busy the acknowledgement is dropped, and
    // the source, seeing none, may send its message again.
    if (mavo_semaphore_acquire(pd->tx_idle_sem, 0) != MavoStatusOk) {
        return;
    }
    // The acknowledgement carries the id of the message it answers, not this side's own counter.
    put_header(pd, PdMsgGoodCrc, message_id, 0);
    pd_tx_start(pd, PdOrdSetSOP0, 2);
}

// Never waits, as an interrupt must not. The caller can learn through queued whether the event
// found a place.
void queue_from_irq(PowerUsbPd* pd, const PdEvent* event, bool* queued = nullptr) {
    const bool ok = mavo_message_queue_put(pd->message_queue, event, 0) == MavoStatusOk;
    if (queued) {
        *queued = ok;
    }
}

void queue(PowerUsbPd* pd, const PdEvent* event) {
    mavo_check(mavo_message_queue_put(pd->message_queue, event, MavoWaitForever) == MavoStatusOk);
}

uint8_t cc1_state(uint32_t sr) {
    return uint8_t(ucpd::sr::TYPEC_VSTATE_CC1.in(sr));
}
uint8_t cc2_state(uint32_t sr) {
    return uint8_t(ucpd::sr::TYPEC_VSTATE_CC2.in(sr));
}

void ucpd_irq_handler(void* context) {
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(context);
    const uint32_t sr = UCPD1().SR;
    if (sr & (ucpd::sr::TYPECEVT1 | ucpd::sr::TYPECEVT2)) {
        UCPD1().ICR = ucpd::sr::TYPECEVT1 | ucpd::sr::TYPECEVT2;
        // Read again after the flags are cleared, so that the voltage states are the newest; a
        // change after this point raises the flag anew.
        const uint32_t now = UCPD1().SR;
        // The detectors stay off until the next poll event, so a bouncing or noisy contact cannot
        // flood the queue with interrupts.
        UCPD1().CR = UCPD1().CR | ucpd::cr::CC1TCDIS | ucpd::cr::CC2TCDIS;
        const uint8_t cc1 = cc1_state(now);
        const uint8_t cc2 = cc2_state(now);
        // Each state is 0 to 3, so every pair has its own code: CC1 at 2 and CC2 at 0 gives 8, the
        // reverse gives 2. A pair equal to the last one is not queued again.
        const auto code = uint8_t(cc1 * 4 + cc2);
        if (code != pd->cc_irq_last) {
            pd->cc_irq_last = code;
            PdEvent event = {.event = PdEventIdCCState, .cc_state = {cc1, cc2}};
            queue_from_irq(pd, &event);
        }
    }
    // Handled before the end of the message: when both flags are set in the same reading, the type
    // must be stored before the message that needs it is queued.
    if (sr & ucpd::sr::RXORDDET) {
        pd->rx_irq_ord_set = uint8_t(ucpd::rx_ordsetr::RXORDSET.in(UCPD1().RX_ORDSETR));
        UCPD1().ICR = ucpd::sr::RXORDDET;
    }
    if (sr & ucpd::sr::RXMSGEND) {
        dma_stop(pd->rx_dma_ch);
        UCPD1().ICR = ucpd::sr::RXMSGEND | ucpd::sr::RXOVR;
        if (sr & ucpd::sr::RXERR) {
            const PdEvent event = {.event = PdEventIdRxError, .cc_state = {0, 0}};
            queue_from_irq(pd, &event);
        } else {
            pd->rx_msg.event = PdEventIdRxDone;
            pd->rx_msg.rx_done.ord_set_type = pd->rx_irq_ord_set;
            bool queued = false;
            queue_from_irq(pd, &pd->rx_msg, &queued);
            uint8_t message_id = 0;
            uint8_t revision = 0;
            // Only a message that found room in the queue is acknowledged. Otherwise the source
            // would take it as received although it was never handled.
            if (queued && pd->rx_irq_ord_set == PdOrdSetSOP0 &&
                pd_is_ack_required(pd->rx_msg.rx_done.data, &message_id, &revision)) {
                // Set before the acknowledgement is built, because put_header uses it for the
                // revision field.
                pd->src_rev_id = revision;
                pd_send_good_crc(pd, message_id);
            }
        }
        // Comes last because the DMA writes into rx_msg, which is read above for the queue and for
        // the acknowledgement.
        dma_arm_rx(pd);
    }
    // A message that did not go out (the line was busy, or the bytes came late) frees the
    // transmitter as one that did: otherwise the next message would wait for ever.
    if (sr & (ucpd::sr::TXMSGSENT | ucpd::sr::TXMSGDISC | ucpd::sr::TXMSGABT)) {
        UCPD1().ICR =
            ucpd::sr::TXMSGSENT | ucpd::sr::TXMSGDISC | ucpd::sr::TXMSGABT | ucpd::sr::TXUND;
        // Gives back what pd_send or pd_send_good_crc took; a thread waiting in pd_send can now
        // fill the buffer.
        mavo_semaphore_release(pd->tx_idle_sem);
    }
    if (sr & ucpd::sr::RXHRSTDET) {
        UCPD1().ICR = ucpd::sr::RXHRSTDET;
        const PdEvent event = {.event = PdEventIdHrst, .cc_state = {0, 0}};
        queue_from_irq(pd, &event);
    }
}

// --- Contracts ------------------------------------------------------------------------------

void pd_report(uint32_t voltage, uint32_t current) {
    Power* power = static_cast<Power*>(mavo_record_open(RECORD_POWER));
    power_on_usb_pd_update(power, voltage, current);
    mavo_record_close(RECORD_POWER);
}

// Current a source offers by its CC level alone, without PD. Any level other than the two named
// ones, including no connection, counts as the USB default.
uint32_t level_current(uint8_t level) {
    switch (level) {
    case PdCClineLevel1500ma:
        return PdCClineCurrent1500ma;
    case PdCClineLevel3000ma:
        return PdCClineCurrent3000ma;
    default:
        return PdCClineCurrentUsb500ma;
    }
}

// Empties the capability list and the current contract, then reports 5 V with the given current.
// The mutex is released before the report, so the power service is not called while it is held.
void set_passive(PowerUsbPd* pd, uint32_t current) {
    mavo_mutex_acquire(pd->cap_mutex, MavoWaitForever);
    pd->caps.cc_line = pd->cc_line;
    pd->caps.passive_mode_current = current;
    pd->caps.cap_number = 0;
    pd->caps.cap_id_current = 0;
    mavo_mutex_release(pd->cap_mutex);
    pd_report(kStartVoltage, current);
}

void receiver_off(PowerUsbPd* pd) {
    cr_clear(ucpd::cr::PHYRXEN);
    dma_stop(pd->rx_dma_ch);
    // The detector and hard reset interrupts stay enabled, so a new plug is still noticed.
    imr_clear(kRxInterrupts | kTxInterrupts);
}

// Prepares the peripheral for the line in cc_line and reports what the CC level offers. It does
// not set PHYRXEN: the callers do so afterwards, once the DMA and the interrupts are ready.
void pd_cc_line_change(PowerUsbPd* pd) {
    uint32_t current = PdCClineCurrentUsb500ma;
    if (pd->cc_line == 0) {
        receiver_off(pd);
    } else {
        // PD messages travel on one CC wire only, and which one depends on how the plug was
        // inserted.
        if (pd->cc_line == 2) {
            cr_set(ucpd::cr::PHYCCSEL);
        } else {
            cr_clear(ucpd::cr::PHYCCSEL);
        }
        // A new partner knows nothing of the old count or revision, so both start over.
        pd->tx_msg_id = 0;
        pd->src_rev_id = PdRevision30;
        dma_arm_rx(pd);
        imr_set(kRxInterrupts | kTxInterrupts);
        current = level_current(pd->cc_line_level);
    }
    set_passive(pd, current);
}

// Type-C only from here on: PD stays off until the line changes.
void pd_fallback(PowerUsbPd* pd) {
    receiver_off(pd);
    set_passive(pd, level_current(pd->cc_line_level));
}

// Picks a capability for the wanted supply and sends the request. The req_ fields remember it
// until the source answers: Accept makes req_cap_id the current one, and PS_RDY reports the
// voltage and current.
void pd_send_request(PowerUsbPd* pd, uint32_t voltage, uint32_t current) {
    mavo_mutex_acquire(pd->cap_mutex, MavoWaitForever);
    PdRequestChoice choice;
    // With no suitable capability nothing is sent and the remembered request stays as it was.
    if (!pd_choose_request(&pd->caps, voltage, current, &choice)) {
        mavo_mutex_release(pd->cap_mutex);
        return;
    }
    const uint8_t position = pd->caps.cap[choice.cap_index].pdo_id;
    const uint32_t rdo = pd_request_object(&pd->caps, &choice);
    pd->req_voltage = voltage;
    // The current that was chosen, which need not be the one asked for; it is also what a
    // keep-alive repeats.
    pd->req_current = choice.current;
    pd->req_cap_id = position;
    // Released before sending, since pd_send may wait for the transmitter and readers of the
    // capabilities should not wait with it.
    mavo_mutex_release(pd->cap_mutex);
    if (choice.is_fixed) {
        mavo_log_print_format(MavoLogLevelDebug, TAG, "Request fixed cap %u", position);
        // A fixed supply needs no repeated requests. Clearing the flag as well makes the coming
        // PS_RDY count as a new contract.
        mavo_timer_stop(pd->pps_keep_alive_timer);
        pd->pps_keep_alive = false;
    } else {
        mavo_log_print_format(MavoLogLevelDebug, TAG, "Request PPS cap %u", position);
        // The timer fires once, so each PPS request, keep-alives included, sets the next deadline.
        mavo_check(mavo_timer_start(pd->pps_keep_alive_timer, mavo_ms_to_ticks(kPpsKeepAliveMs)) ==
                   MavoStatusOk);
    }
    pd_send(pd, PdMsgRequest, &rdo, 1);
}

// --- Received messages ----------------------------------------------------------------------

void pd_control_message(PowerUsbPd* pd, uint8_t type) {
    switch (type) {
    case PdMsgGoodCrc:
        // The id field has three bits, so 7 is followed by 0. Only an acknowledged message moves
        // the counter on.
        pd->tx_msg_id = (pd->tx_msg_id + 1) % 8;
        break;
    case PdMsgAccept:
        mavo_mutex_acquire(pd->cap_mutex, MavoWaitForever);
        // Accepted but not yet delivered: the new supply is reported only at PS_RDY.
        pd->caps.cap_id_current = pd->req_cap_id;
        mavo_mutex_release(pd->cap_mutex);
        break;
    case PdMsgReject:
        // The source keeps the contract it had; so does the sink.
        mavo_log_print_format(MavoLogLevelWarn, TAG, "Request rejected");
        pd->pps_keep_alive = false;
        break;
    case PdMsgPsRdy:
        // A keep-alive repeats the supply already in use, so its PS_RDY brings nothing new to
        // report.
        if (pd->pps_keep_alive) {
            pd->pps_keep_alive = false;
        } else {
            pd_report(pd->req_voltage, pd->req_current);
        }
        break;
    case PdMsgGetSinkCaps: {
        const uint32_t objects[2] = {PD_SINK_CAP_5V, PD_SINK_CAP_9V};
        pd_send(pd, PdMsgSinkCaps, objects, 2);
        break;
    }
    default:
        pd_send_not_supported(pd);
        mavo_log_print_format(MavoLogLevelWarn, TAG, "Unsupported control msg %u", type);
        break;
    }
}

// Sorts a message by its header: extended, control (no objects) or data. Of the data messages only
// the source's capabilities are taken.
void pd_msg_parse_sop0(PowerUsbPd* pd, const uint8_t* data) {
    // The low byte comes first: bytes 0x61, 0x11 make the word 0x1161.
    const PdHeader header = pd_header_decode(uint16_t(data[0] | data[1] << 8));
    // As a sink and UFP, this side talks only to a source that is DFP; other messages are dropped
    // without an answer.
    if (header.power_role != PdPowerRoleSrc || header.data_role != PdDataRoleDFP) {
        return;
    }
    // Tested before the object count, which would otherwise sort an extended message among the
    // control or data messages.
    if (header.extended) {
        pd_send_not_supported(pd);
        mavo_log_print_format(MavoLogLevelWarn, TAG, "Unsupported ext msg %u", header.type);
        return;
    }
    if (header.object_count == 0) {
        pd_control_message(pd, header.type);
        return;
    }
    if (header.type == PdMsgSourceCaps) {
        mavo_mutex_acquire(pd->cap_mutex, MavoWaitForever);
        const uint8_t stored = pd_parse_source_caps(data, &pd->caps);
        mavo_mutex_release(pd->cap_mutex);
        if (stored > 0) {
            // Goes through the queue like a request from outside, so it is sent when a later event
            // is handled. A higher voltage needs a request of its own.
            power_usb_pd_request_power(pd, kStartVoltage, 0);
        }
        return;
    }
    pd_send_not_supported(pd);
    mavo_log_print_format(MavoLogLevelWarn, TAG, "Unsupported data msg %u", header.type);
}

// --- Events ---------------------------------------------------------------------------------

void ucpd_init(PowerUsbPd* pd) {
    mavo_hal_gpio_init(&gpio_ucpd_cc1, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    mavo_hal_gpio_init(&gpio_ucpd_cc2, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    mavo_hal_bus_enable(MavoHalBusUCPD1);
    mavo_hal_bus_enable(MavoHalBusCRC);
    UCPD1().CFGR1 =
        ucpd::cfgr1::PSC_UCPDCLK.of(1) | ucpd::cfgr1::TRANSWIN.of(9) | ucpd::cfgr1::IFRGAP.of(14) |
        ucpd::cfgr1::HBITCLKDIV.of(13) |
        ucpd::cfgr1::RXORDSETEN.of(ucpd::rxordseten::Sop | ucpd::rxordseten::HardReset) |
        ucpd::cfgr1::RXDMAEN | ucpd::cfgr1::TXDMAEN;
    mavo_check(mavo_hal_dma_allocate_gpdma_channel(&pd->rx_dma_ch));
    mavo_check(mavo_hal_dma_allocate_gpdma_channel(&pd->tx_dma_ch));
    UCPD1().IMR = ucpd::sr::TYPECEVT1 | ucpd::sr::TYPECEVT2 | ucpd::sr::RXHRSTDET;
    mavo_hal_bus_enable(MavoHalBusPWR);
    // Switches off the dead battery pull-downs, which the sink mode set in CR below replaces on
    // both lines.
    PWR().UCPDR = PWR().UCPDR | pwr::ucpdr::UCPD_DBDIS;
    UCPD1().CFGR1 = UCPD1().CFGR1 | ucpd::cfgr1::UCPDEN;
    UCPD1().CR = ucpd::cr::ANAMODE | ucpd::cr::CCENABLE.of(3);
    // The detectors' first reading; a port with nothing plugged in reports too.
    while (!(UCPD1().SR & (ucpd::sr::TYPECEVT1 | ucpd::sr::TYPECEVT2))) {
    }
    // Cleared before the handler is installed: pd_reset_source reads this first state itself.
    UCPD1().ICR = ucpd::sr::TYPECEVT1 | ucpd::sr::TYPECEVT2;
    mavo_hal_interrupt_set_isr_ex(MavoHalInterruptIdUCPD1, MavoHalInterruptPriorityHighest,
                                  ucpd_irq_handler, pd);
}

// Where the plug is now; an attached source is reset so that it starts with its capabilities.
void pd_reset_source(PowerUsbPd* pd) {
    const uint32_t sr = UCPD1().SR;
    const uint8_t cc1 = cc1_state(sr);
    const uint8_t cc2 = cc2_state(sr);
    // Stored in the interrupt's own encoding, so that the same state is not queued again as a
    // change.
    pd->cc_irq_last = uint8_t(cc1 * 4 + cc2);
    if (cc1 && !cc2) {
        pd->cc_line = 1;
        pd->cc_line_level = cc1;
    } else if (cc2 && !cc1) {
        pd->cc_line = 2;
        pd->cc_line_level = cc2;
    } else {
        pd->cc_line = 0;
        pd->cc_line_level = PdCClineLevelNC;
    }
    pd_cc_line_change(pd);
    if (pd->cc_line != 0) {
        // The source may have sent its capabilities before this code was listening; after a hard
        // reset it sends them again.
        cr_set(ucpd::cr::TXHRST);
        cr_set(ucpd::cr::PHYRXEN);
    }
}

void pd_start(PowerUsbPd* pd) {
    // A second start would allocate DMA channels and set up the peripheral again, so it stops
    // here.
    mavo_check(!pd->started);
    ucpd_init(pd);
    pd_reset_source(pd);
    // Off until the first poll, the same rhythm the interrupt handler keeps later.
    cr_set(ucpd::cr::CC1TCDIS | ucpd::cr::CC2TCDIS);
    mavo_check(mavo_timer_start(pd->cc_poll_timer, mavo_ms_to_ticks(kCcPollMs)) == MavoStatusOk);
    pd->req_voltage = kStartVoltage;
    pd->req_current = 0;
    pd->started = true;
}

void pd_cc_state(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2) {
    uint8_t line = 0;
    uint8_t level = PdCClineLevelNC;
    if (cc1 && !cc2) {
        line = 1;
        level = cc1;
    } else if (cc2 && !cc1) {
        line = 2;
        level = cc2;
    }
    // The same line means the same attachment, so a running contract is left alone.
    if (line == pd->cc_line) {
        return;
    }
    pd->cc_line = line;
    pd->cc_line_level = level;
    mavo_log_print_format(MavoLogLevelDebug, TAG, "CC change line:%u level:%u", line, level);
    pd->pps_keep_alive = false;
    // Each attachment gets its full number of hard resets before PD is given up.
    pd->hrst_count = 0;
    pd->req_voltage = kStartVoltage;
    pd->req_current = 0;
    pd_cc_line_change(pd);
    if (line != 0) {
        // Last, because pd_cc_line_change has by now chosen the wire and armed the DMA.
        cr_set(ucpd::cr::PHYRXEN);
    }
}

// Ends the contract after a hard reset from the source. The capability list itself is kept, and
// the source is expected to send a new one.
void pd_hard_reset(PowerUsbPd* pd) {
    pd->req_voltage = kStartVoltage;
    pd->req_current = 0;
    pd->pps_keep_alive = false;
    mavo_timer_stop(pd->pps_keep_alive_timer);
    mavo_mutex_acquire(pd->cap_mutex, MavoWaitForever);
    pd->caps.cap_id_current = 0;
    mavo_mutex_release(pd->cap_mutex);
    // Both ends count their messages from 0 again.
    pd->tx_msg_id = 0;
    mavo_log_print_format(MavoLogLevelWarn, TAG, "HRST");
    // With a limit of 2, the first and second reset give 1 and 2 and PD goes on; the third gives 3
    // and ends it. The count also starts over when the line changes.
    if (++pd->hrst_count > kHardResetsBeforeFallback) {
        pd->hrst_count = 0;
        pd_fallback(pd);
        mavo_log_print_format(MavoLogLevelWarn, TAG, "Fallback to passive mode");
    }
}

void pd_cc_poll_callback(void* context) {
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(context);
    const PdEvent event = {.event = PdEventIdCCPoll, .cc_state = {0, 0}};
    // The timer thread may not wait: a full queue has a poll coming anyway.
    mavo_message_queue_put(pd->message_queue, &event, 0);
}

void pd_pps_keep_alive_callback(void* context) {
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(context);
    const PdEvent event = {.event = PdEventIdPpsKeepAlive, .cc_state = {0, 0}};
    if (mavo_message_queue_put(pd->message_queue, &event, 0) != MavoStatusOk) {
        mavo_log_print_format(MavoLogLevelWarn, TAG, "PPS keep-alive lost: queue full");
    }
}

} // namespace

extern "C" {

// Creates the object and its queue, timers and locks without touching the hardware. The queue is
// handed out so that the caller can attach power_usb_pd_msg_handler to it in an event loop.
PowerUsbPd* power_usb_pd_alloc(MavoMessageQueue** pd_queue) {
    mavo_check(pd_queue);
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(malloc(sizeof(PowerUsbPd)));
    memset(pd, 0, sizeof *pd);
    pd->message_queue = mavo_message_queue_alloc(kQueueLength, sizeof(PdEvent));
    pd->cc_poll_timer = mavo_timer_alloc(pd_cc_poll_callback, MavoTimerTypePeriodic, pd);
    pd->pps_keep_alive_timer = mavo_timer_alloc(pd_pps_keep_alive_callback, MavoTimerTypeOnce, pd);
    // Starts with its one count available: the transmitter is idle and the first message need not
    // wait.
    pd->tx_idle_sem = mavo_semaphore_alloc(1, 1);
    pd->cap_mutex = mavo_mutex_alloc(MavoMutexTypeNormal);
    pd->src_rev_id = PdRevision30;
    pd->started = false;
    *pd_queue = pd->message_queue;
    return pd;
}

void power_usb_pd_start(PowerUsbPd* pd) {
    mavo_check(pd);
    const PdEvent event = {.event = PdEventIdStart, .cc_state = {0, 0}};
    queue(pd, &event);
}

// Returns once the request is queued, not when the source has agreed. It may wait while the queue
// is full.
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    mavo_check(pd);
    PdEvent event = {.event = PdEventIdRequest, .cc_state = {0, 0}};
    event.request_power.voltage_mv = voltage_mv;
    event.request_power.current_ma = current_ma;
    queue(pd, &event);
}

// Copies the whole structure under the mutex, so the caller never sees a list half replaced by a
// new message.
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps) {
    mavo_check(pd && caps);
    mavo_mutex_acquire(pd->cap_mutex, MavoWaitForever);
    *caps = pd->caps;
    mavo_mutex_release(pd->cap_mutex);
}

// Handles one event per call. All changes to the contract happen here, in the thread of the event
// loop, so the event handlers need no lock against one another.
void power_usb_pd_msg_handler(MavoEventLoopObject* object, void* context) {
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(context);
    mavo_check(pd && object == pd->message_queue);
    PdEvent event;
    // Does not wait: the event loop calls this when the queue has something, and an empty queue is
    // an error.
    mavo_check(mavo_message_queue_get(pd->message_queue, &event, 0) == MavoStatusOk);
    switch (event.event) {
    case PdEventIdCCState:
        pd_cc_state(pd, event.cc_state.cc1, event.cc_state.cc2);
        break;
    case PdEventIdRxDone:
        // A message may still be queued when the plug is pulled; once the line is gone it has no
        // meaning.
        if (pd->cc_line == 0) {
            break;
        }
        if (event.rx_done.ord_set_type != PdOrdSetSOP0) {
            mavo_log_print_format(MavoLogLevelWarn, TAG, "Unknown Ordered Set type %u",
                                  event.rx_done.ord_set_type);
            break;
        }
        pd_msg_parse_sop0(pd, event.rx_done.data);
        break;
    case PdEventIdRxError:
        mavo_log_print_format(MavoLogLevelWarn, TAG, "RX error");
        break;
    case PdEventIdHrst:
        pd_hard_reset(pd);
        break;
    case PdEventIdCCPoll:
        // Lets the detectors look again; if the state has changed, the interrupt queues it and
        // switches them off.
        cr_clear(ucpd::cr::CC1TCDIS | ucpd::cr::CC2TCDIS);
        break;
    case PdEventIdStart:
        pd_start(pd);
        break;
    case PdEventIdRequest:
        pd_send_request(pd, event.request_power.voltage_mv, event.request_power.current_ma);
        break;
    case PdEventIdPpsKeepAlive:
        // Set before the request, so that the PS_RDY answering it is recognised as a repetition.
        pd->pps_keep_alive = true;
        pd_send_request(pd, pd->req_voltage, pd->req_current);
        break;
    }
}

} // extern "C"
