// The USB Power Delivery sink on UCPD1, owned by the power service and run in its event loop:
// it watches the Type-C CC lines, takes the source's capabilities, requests a contract (5 V
// first, what the power service asks for next), renews a programmable (PPS) contract, answers
// the messages a sink must answer and falls back to plain Type-C current after repeated hard
// resets. The interrupt handler only moves bytes (both ways by GPDMA), sends GoodCRC and
// queues events; every contract goes to the power service (power_on_usb_pd_update).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "applications/services/power/usb_pd_protocol.h"
#include "core/event_loop.h"
#include "core/sync.h"

#ifdef __cplusplus
extern "C" {
#endif

// The Type-C voltage state of a sink's CC line: the current the source advertises.
typedef enum {
    PdCClineLevelNC = 0,
    PdCClineLevelUsb500ma = 1,
    PdCClineLevel1500ma = 2,
    PdCClineLevel3000ma = 3,
} PdCClineLevel;

typedef enum {
    PdCClineCurrentUsb500ma = 500,
    PdCClineCurrent1500ma = 1500,
    PdCClineCurrent3000ma = 3000,
} PdCClineCurrent;

typedef enum {
    PdOrdSetSOP0 = 0,
    PdOrdSetSOP1 = 1,
    PdOrdSetSOP2 = 2,
    PdOrdSetSOP1Dbg = 3,
    PdOrdSetSOP2Dbg = 4,
    PdOrdSetCableRst = 5,
    PdOrdSetSOPext1 = 6,
    PdOrdSetSOPext2 = 7,
} PdOrdSet;

typedef enum {
    PdEventIdCCState = 0,
    PdEventIdRxDone = 1,
    PdEventIdRxError = 2,
    PdEventIdHrst = 3,
    PdEventIdCCPoll = 4,
    PdEventIdStart = 5,
    PdEventIdRequest = 6,
    PdEventIdPpsKeepAlive = 7,
} PdEventId;

#define PD_MESSAGE_BYTES_MAX 32

typedef struct {
    PdEventId event;
    union {
        struct {
            uint8_t cc1; // PdCClineLevel
            uint8_t cc2;
        } cc_state;
        struct {
            uint8_t ord_set_type;               // PdOrdSet
            uint8_t data[PD_MESSAGE_BYTES_MAX]; // header and objects, little-endian
        } rx_done;
        struct {
            uint32_t voltage_mv;
            uint32_t current_ma;
        } request_power;
    };
} PdEvent;

typedef struct PowerUsbPd PowerUsbPd;

struct PowerUsbPd {
    MavoMessageQueue* message_queue; // 16 PdEvent
    MavoTimer* cc_poll_timer;        // periodic, 500 ms
    MavoTimer* pps_keep_alive_timer; // once, 10 s
    MavoSemaphore* tx_idle_sem;      // held while a message is on its way out
    MavoMutex* cap_mutex;            // caps and the contract fields other threads read
    PowerUsbPdCapability caps;
    uint8_t req_cap_id;   // object position of the last request
    uint32_t req_voltage; // mV
    uint32_t req_current; // mA
    uint32_t rx_dma_ch;
    uint32_t tx_dma_ch;
    uint8_t cc_line;       // 0 none, 1 CC1, 2 CC2
    uint8_t cc_line_level; // PdCClineLevel
    uint8_t cc_irq_last;   // cc1 * 4 + cc2 as the interrupt last saw them
    PdEvent rx_msg;        // the receive buffer: rx_done.data is the DMA target
    uint8_t rx_irq_ord_set;
    uint8_t tx_buf[PD_MESSAGE_BYTES_MAX];
    uint8_t tx_len;
    uint8_t tx_ord_set;
    uint8_t tx_msg_id;  // 3-bit message counter
    uint8_t src_rev_id; // the source's revision as last seen (PdRevision)
    uint8_t hrst_count; // hard resets in a row
    bool started;
    bool pps_keep_alive; // a renewal of the PPS contract is under way
};

// Allocates the sink with its queue, timers, semaphore and mutex; hands the queue back for
// the power service's loop to subscribe (with power_usb_pd_msg_handler).
PowerUsbPd* power_usb_pd_alloc(MavoMessageQueue** pd_queue);
// Sets the peripheral up and starts watching the CC lines (once).
void power_usb_pd_start(PowerUsbPd* pd);
// Asks for `voltage_mv` at `current_ma` (0: the capability's maximum).
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma);
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps);
// The queue's event handler, in the power service's loop; `context` is the sink.
void power_usb_pd_msg_handler(MavoEventLoopObject* object, void* context);

#ifdef __cplusplus
}

static_assert(sizeof(PdEvent) == 40, "the queue's message size");
#endif
