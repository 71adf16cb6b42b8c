#include "hal/dma.h"

#include "core/check.h"
#include "core/kernel.h"
#include "hal/bus.h"
#include "hal/interrupt.h"
#include "stm32u5/dma.h"

using namespace stm32u5;

extern "C" {
MavoHalGpdmaChannel mavo_hal_gpdma_channel[16];
MavoHalLpdmaChannel mavo_hal_lpdma_channel[4];
}

namespace {

constexpr uint32_t kOrdinaryChannels = 12; // 0..11; 12..15 have 2-D addressing
constexpr uint32_t kLpdmaFirstId = MavoHalInterruptIdLPDMA1Channel0;

void reset_channel(dma::Registers& controller, uint32_t channel) {
    controller.CH[channel].CR = dma::cr::RESET;
}

void remove_isr(uint32_t id) {
    mavo_hal_interrupt_set_isr(MavoHalInterruptId(id), nullptr, nullptr);
}

template <typename Channel>
bool allocate(Channel* channels, dma::Registers& controller, uint32_t first, uint32_t last,
              uint32_t first_id, uint32_t* out) {
    if (!out) {
        mavo_crash("Invalid argument");
    }
    mavo::CriticalSection critical;
    for (uint32_t n = last + 1; n-- > first;) {
        Channel& channel = channels[n];
        if (channel.allocated) {
            continue;
        }
        channel.allocated = true;
        channel.interrupt_id = first_id + n;
        remove_isr(channel.interrupt_id);
        reset_channel(controller, n);
        *out = n;
        return true;
    }
    return false;
}

template <typename Channel>
void release(Channel* channels, dma::Registers& controller, uint32_t count, uint32_t n) {
    if (n >= count) {
        mavo_crash("Invalid argument");
    }
    mavo::CriticalSection critical;
    channels[n].allocated = false;
    reset_channel(controller, n);
    remove_isr(channels[n].interrupt_id);
}

} // namespace

extern "C" {

void mavo_hal_dma_init_early(void) {
    mavo_hal_bus_enable(MavoHalBusGPDMA1);
    mavo_hal_bus_enable(MavoHalBusLPDMA1);
}

void mavo_hal_dma_deinit_early(void) {
    mavo_hal_bus_disable(MavoHalBusGPDMA1);
    mavo_hal_bus_disable(MavoHalBusLPDMA1);
}

bool mavo_hal_dma_allocate_gpdma_channel(uint32_t* gpdma_channel) {
    return allocate(mavo_hal_gpdma_channel, GPDMA1(), 0, kOrdinaryChannels - 1,
                    MavoHalInterruptIdGPDMA1Channel0, gpdma_channel);
}

bool mavo_hal_dma_allocate_gpdma_2d_channel(uint32_t* gpdma_channel) {
    return allocate(mavo_hal_gpdma_channel, GPDMA1(), kOrdinaryChannels, dma::GpdmaChannels - 1,
                    MavoHalInterruptIdGPDMA1Channel0, gpdma_channel);
}

void mavo_hal_dma_free_gpdma_channel(uint32_t gpdma_channel) {
    release(mavo_hal_gpdma_channel, GPDMA1(), dma::GpdmaChannels, gpdma_channel);
}

uint32_t mavo_hal_dma_get_gpdma_interrupt_id(uint32_t gpdma_channel) {
    if (gpdma_channel >= dma::GpdmaChannels) {
        mavo_crash("Invalid GPDMA channel");
    }
    if (!mavo_hal_gpdma_channel[gpdma_channel].allocated) {
        mavo_crash("GPDMA channel is not allocated");
    }
    return mavo_hal_gpdma_channel[gpdma_channel].interrupt_id;
}

bool mavo_hal_dma_allocate_lpdma_channel(uint32_t* lpdma_channel) {
    return allocate(mavo_hal_lpdma_channel, LPDMA1(), 0, dma::LpdmaChannels - 1, kLpdmaFirstId,
                    lpdma_channel);
}

void mavo_hal_dma_free_lpdma_channel(uint32_t lpdma_channel) {
    release(mavo_hal_lpdma_channel, LPDMA1(), dma::LpdmaChannels, lpdma_channel);
}

uint32_t mavo_hal_dma_get_lpdma_interrupt_id(uint32_t lpdma_channel) {
    if (lpdma_channel >= dma::LpdmaChannels || !mavo_hal_lpdma_channel[lpdma_channel].allocated) {
        mavo_crash("Invalid argument");
    }
    return mavo_hal_lpdma_channel[lpdma_channel].interrupt_id;
}

} // extern "C"
