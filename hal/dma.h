// The DMA channels shared by the drivers: GPDMA1's sixteen (12..15 with two-dimensional
// addressing, never handed out by the ordinary allocator) and LPDMA1's four.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    bool allocated;
    uint32_t interrupt_id; // the channel's id in the interrupt registry
} MavoHalGpdmaChannel;

typedef struct {
    bool allocated;
    uint32_t interrupt_id;
} MavoHalLpdmaChannel;

extern MavoHalGpdmaChannel mavo_hal_gpdma_channel[16];
extern MavoHalLpdmaChannel mavo_hal_lpdma_channel[4];

// The GPDMA1 and LPDMA1 bus clocks on / off.
void mavo_hal_dma_init_early(void);
void mavo_hal_dma_deinit_early(void);

// The highest free channel of 11..0, reset and without an interrupt routine; false when none
// is free. Any thread; in a critical section.
bool mavo_hal_dma_allocate_gpdma_channel(uint32_t* gpdma_channel);
// The same over the two-dimensional channels 15..12.
bool mavo_hal_dma_allocate_gpdma_2d_channel(uint32_t* gpdma_channel);
void mavo_hal_dma_free_gpdma_channel(uint32_t gpdma_channel);
// The id to install the channel's routine with (mavo_hal_interrupt_set_isr).
uint32_t mavo_hal_dma_get_gpdma_interrupt_id(uint32_t gpdma_channel);

bool mavo_hal_dma_allocate_lpdma_channel(uint32_t* lpdma_channel);
void mavo_hal_dma_free_lpdma_channel(uint32_t lpdma_channel);
uint32_t mavo_hal_dma_get_lpdma_interrupt_id(uint32_t lpdma_channel);

#ifdef __cplusplus
}
#endif
