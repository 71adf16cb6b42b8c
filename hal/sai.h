// SAI1 block A: 44.1 kHz, 16-bit stereo frames to the NS4168 amplifier, fed by a GPDMA
// channel.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "lib/drivers/ns4168/ns4168.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MavoHalSaiEventHalfTransfer = 0,
    MavoHalSaiEventTransferComplete = 1,
} MavoHalSaiEvent;

typedef enum {
    MavoHalSaiPinDriverPeripheral = 0,
    MavoHalSaiPinDriverManual = 1,
} MavoHalSaiPinDriver;

typedef void (*MavoHalSaiCallback)(MavoHalSaiEvent event, void* context);

typedef struct {
    MavoHalSaiCallback callback;
    void* callback_context;
    uint32_t dma_channel;
    const int16_t* dma_data_ptr;
    uint32_t dma_data_size;
    NS4168* ns4168;
} MavoHalSai;

extern MavoHalSai mavo_hal_sai;

// Sets block A up (its clock, pins, amplifier off, divider, frame, slots, DMA); false when
// the block does not disable first.
bool mavo_hal_sai_init(void);

#ifdef __cplusplus
}
#endif
