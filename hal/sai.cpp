#include "hal/sai.h"

#include <initializer_list>

#include "core/check.h"
#include "core/log.h"
#include "hal/bus.h"
#include "hal/clock.h"
#include "hal/dma.h"
#include "hal/gpio.h"
#include "hal/interrupt.h"
#include "hal/resources.h"
#include "hal/sai_clock.h"
#include "stm32u5/dma.h"
#include "stm32u5/rcc.h"
#include "stm32u5/sai.h"

using namespace stm32u5;

extern uint32_t SystemCoreClock;

extern "C" {
MavoHalSai mavo_hal_sai;
}

namespace {

constexpr const char* kTag = "MavoHalSAI";
constexpr uint32_t kMaxDivider = 63;

void set_pins(MavoHalSaiPinDriver driver) {
    for (const GpioPin* pin : {&gpio_i2s_sd, &gpio_i2s_fs, &gpio_i2s_sck}) {
        if (driver == MavoHalSaiPinDriverPeripheral) {
            mavo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow,
                                  GpioAltFn13SAI1);
        } else {
            mavo_hal_gpio_init(pin, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow);
        }
    }
}

void sai_dma_isr(void*) {
    dma::Channel& ch = GPDMA1().CH[mavo_hal_sai.dma_channel];
    const uint32_t status = ch.SR;
    if (status & dma::sr::TCF) {
        ch.FCR = dma::sr::TCF;
        if (mavo_hal_sai.callback) {
            mavo_hal_sai.callback(MavoHalSaiEventTransferComplete, mavo_hal_sai.callback_context);
        }
    }
    if (status & dma::sr::HTF) {
        ch.FCR = dma::sr::HTF;
        if (mavo_hal_sai.callback) {
            mavo_hal_sai.callback(MavoHalSaiEventHalfTransfer, mavo_hal_sai.callback_context);
        }
    }
    if (status & dma::sr::TOF) {
        mavo_crash("SAI DMA trigger overrun");
    }
    if (status & dma::sr::USEF) {
        mavo_crash("SAI DMA user setting error Hi");
    }
    if (status & dma::sr::ULEF) {
        mavo_crash("SAI DMA user setting error Lo");
    }
    if (status & dma::sr::DTEF) {
        mavo_crash("SAI DMA data transfer error");
    }
}

} // namespace

extern "C" bool mavo_hal_sai_init(void) {
    sai::Registers& s = SAI1();
    RCC().CCIPR2.modify(rcc::ccipr2::SAI1SEL, rcc::ccipr2::SAI1SEL.of(rcc::ccipr2::Sai1Pll1P));
    mavo_hal_bus_enable(MavoHalBusSAI1);
    set_pins(MavoHalSaiPinDriverPeripheral);

    mavo_hal_sai.ns4168 = ns4168_alloc(&gpio_audio_en);
    ns4168_init(mavo_hal_sai.ns4168);

    s.A.CR1 &= ~sai::cr1::SAIEN;
    const uint32_t polls = (SystemCoreClock / 7000) * 4;
    uint32_t poll = 0;
    while (s.A.CR1 & sai::cr1::SAIEN) {
        if (++poll >= polls) {
            mavo_log_print_format(MavoLogLevelError, kTag, "mavo_hal_sai_disable failed");
            return false;
        }
    }
    s.GCR = 0;

    const uint32_t kernel_hz = mavo_hal_clock_get_freq(MavoHalClockHwSAI1);
    const mavo::hal::SaiClock clock = mavo::hal::sai_clock(kernel_hz);
    mavo_check(clock.divider >= 1); // a kernel clock below 256 x 44.1 kHz cannot make frames
    mavo_log_print_format(MavoLogLevelInfo, kTag, "mckdiv: %lu, real_freq: %lu",
                          (unsigned long)clock.divider, (unsigned long)clock.rate_hz);
    mavo_log_print_format(MavoLogLevelInfo, kTag, "error: %.2f%%",
                          100.0 * (double(clock.rate_hz) - mavo::hal::kSaiSampleRate) /
                              mavo::hal::kSaiSampleRate);
    mavo_check(clock.divider <= kMaxDivider);

    // Master transmitter, free protocol, 16 bits, MSB first, strobing on the falling edge,
    // asynchronous, mono; FIFO threshold empty.
    s.A.CR1 = sai::cr1::MODE.of(sai::cr1::ModeMasterTx) | sai::cr1::PRTCFG.of(0) |
              sai::cr1::DS.of(sai::cr1::Ds16Bits) | sai::cr1::CKSTR | sai::cr1::SYNCEN.of(0) |
              sai::cr1::MONO | sai::cr1::MCKDIV.of(clock.divider);
    s.A.CR2 = sai::cr2::FTH.of(sai::cr2::FthEmpty);
    // 32 bit clocks a frame, frame sync 16 clocks marking the channel side, active low, one
    // bit before the first data bit (I2S timing).
    s.A.FRCR = sai::frcr::FRL.of(32 - 1) | sai::frcr::FSALL.of(16 - 1) | sai::frcr::FSDEF |
               sai::frcr::FSOFF;
    // Two 16-bit slots, both on, no first-bit offset.
    s.A.SLOTR = sai::slotr::FBOFF.of(0) | sai::slotr::SLOTSZ.of(sai::slotr::Slot16Bits) |
                sai::slotr::NBSLOT.of(2 - 1) | sai::slotr::SLOTEN.of(0x3);
    s.PDMCR &= ~sai::pdmcr::PDMEN;

    mavo_check(mavo_hal_dma_allocate_gpdma_channel(&mavo_hal_sai.dma_channel));
    GPDMA1().CH[mavo_hal_sai.dma_channel].CR |= dma::cr::TCIE | dma::cr::HTIE | dma::cr::TOIE |
                                                dma::cr::USEIE | dma::cr::ULEIE | dma::cr::DTEIE;
    mavo_hal_interrupt_set_isr(
        MavoHalInterruptId(mavo_hal_dma_get_gpdma_interrupt_id(mavo_hal_sai.dma_channel)),
        sai_dma_isr, nullptr);

    s.A.CR1 |= sai::cr1::DMAEN;
    mavo_log_print_format(MavoLogLevelInfo, kTag, "mavo_hal_sai_init done");
    return true;
}
