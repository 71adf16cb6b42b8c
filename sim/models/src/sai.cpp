/*
 * Models the playing side of an audio interface as a FIFO fill level that is drained by a timer;
 * sample values are not used. Setting SAIEN in ACR1 starts a chain of slot events: slot() takes
 * one word, asks DMA for more and schedules the next slot. DMA answers by writing ADR, which
 * raises the level. Block B has registers that just store what is written.
 */
#include "sim/models/sai.h"

#include <cmath>
#include <cstddef>

#include "stm32u5/sai.h"

namespace sim {

namespace {
using R = stm32u5::sai::Registers;
namespace cr1 = stm32u5::sai::cr1;
namespace sr = stm32u5::sai::sr;
namespace slotr = stm32u5::sai::slotr;
constexpr auto kCr1 = uint32_t(offsetof(R, A) + offsetof(stm32u5::sai::Block, CR1));
constexpr auto kSlotr = uint32_t(offsetof(R, A) + offsetof(stm32u5::sai::Block, SLOTR));
constexpr auto kSr = uint32_t(offsetof(R, A) + offsetof(stm32u5::sai::Block, SR));
constexpr auto kDr = uint32_t(offsetof(R, A) + offsetof(stm32u5::sai::Block, DR));
} // namespace

Sai::Sai(const std::string& name, Clock& clock, std::function<uint32_t()> kernel_hz,
         std::function<void()> dma_request)
    : ChipBlock(name, kSize), clock_(clock), kernel_hz_(std::move(kernel_hz)),
      dma_request_(std::move(dma_request)) {
    add({.name = "GCR", .offset = offsetof(R, GCR)});
    const std::string blocks[2] = {"A", "B"};
    for (uint32_t b = 0; b < 2; ++b) {
        const uint32_t base = b == 0 ? offsetof(R, A) : offsetof(R, B);
        using Bk = stm32u5::sai::Block;
        const std::string x = blocks[b];
        if (b == 0) {
            add({.name = "ACR1",
                 .offset = kCr1,
                 .reset_value = 0x40,
                 .on_read = [this](uint32_t v) { return never_stops_ ? v | cr1::SAIEN : v; },
                 .on_write =
                     [this](uint32_t o, uint32_t n) {
                         // Only the rising edge starts the chain; a second start would run two
                         // chains and drain the FIFO twice as fast.
                         if ((n & cr1::SAIEN) && !(o & cr1::SAIEN)) {
                             schedule_slot();
                         } else if (!(n & cr1::SAIEN) && event_) {
                             clock_.cancel(event_);
                             event_ = 0;
                         }
                         if ((n & cr1::DMAEN) && (n & cr1::SAIEN) && dma_request_) {
                             // Fills the FIFO before the first slot is due. A request is expected
                             // to write ADR, and so raise fifo_, before it returns; a call that
                             // leaves the level unchanged ends the loop, which would otherwise
                             // never finish.
                             while (fifo_ < stm32u5::sai::FifoWords) {
                                 const uint32_t before = fifo_;
                                 dma_request_();
                                 if (fifo_ == before) {
                                     break; // no DMA channel answers the request
                                 }
                             }
                         }
                     }});
        } else {
            add({.name = x + "CR1",
                 .offset = uint32_t(base + offsetof(Bk, CR1)),
                 .reset_value = 0x40});
        }
        add({.name = x + "CR2", .offset = uint32_t(base + offsetof(Bk, CR2))});
        add({.name = x + "FRCR",
             .offset = uint32_t(base + offsetof(Bk, FRCR)),
             .reset_value = 0x7});
        add({.name = x + "SLOTR", .offset = uint32_t(base + offsetof(Bk, SLOTR))});
        add({.name = x + "IM", .offset = uint32_t(base + offsetof(Bk, IM))});
        if (b == 0) {
            add({.name = "ASR", .offset = kSr, .writable = 0, .on_read = [this](uint32_t) {
                     // The level is reported in steps of two words: 5 words give 3, and 8 give 5
                     // for full. A single word has its own code, 1, to tell it from empty.
                     uint32_t s = sr::FLVL.of(fifo_ >= 8   ? 5
                                              : fifo_ >= 6 ? 4
                                              : fifo_ >= 4 ? 3
                                              : fifo_ >= 2 ? 2
                                              : fifo_      ? 1
                                                           : 0);
                     if (fifo_ < stm32u5::sai::FifoWords) {
                         s |= sr::FREQ;
                     }
                     return s;
                 }});
            add({.name = "ADR", .offset = kDr, .on_write = [this](uint32_t, uint32_t) {
                     // A write to a full FIFO is dropped.
                     if (fifo_ < stm32u5::sai::FifoWords) {
                         ++fifo_;
                     }
                 }});
        } else {
            add({.name = x + "SR", .offset = uint32_t(base + offsetof(Bk, SR)), .writable = 0});
            add({.name = x + "DR", .offset = uint32_t(base + offsetof(Bk, DR))});
        }
        add({.name = x + "CLRFR", .offset = uint32_t(base + offsetof(Bk, CLRFR))});
    }
    add({.name = "PDMCR", .offset = offsetof(R, PDMCR)});
    add({.name = "PDMDLY", .offset = offsetof(R, PDMDLY)});
}

Sai::~Sai() {
    if (event_) {
        clock_.cancel(event_);
    }
}

// The counts of played words and underruns carry on across a reset.
void Sai::reset() {
    RegisterBlock::reset();
    if (event_) {
        clock_.cancel(event_);
        event_ = 0;
    }
    fifo_ = 0;
}

// A frame lasts 256 master clocks, and a divider of 0 counts as 1. A kernel clock of 12.288 MHz
// gives 48000 frames a second with MCKDIV 1 and 24000 with 2. A stopped clock gives 0.
double Sai::frame_rate() const {
    const uint32_t hz = kernel_hz_ ? kernel_hz_() : 0;
    const uint32_t c = value(kCr1);
    const uint32_t div = cr1::MCKDIV.in(c);
    return hz ? double(hz) / (256.0 * (div ? div : 1)) : 0;
}

void Sai::schedule_slot() {
    const double rate = frame_rate();
    // NBSLOT holds the number of slots less one. At 48000 frames and two slots, a slot lasts 1e9 /
    // 96000 ns, rounded to 10417. Both values are read anew for each slot, so a change acts from
    // the next one on.
    const uint32_t slots = slotr::NBSLOT.in(value(kSlotr)) + 1;
    // Without a clock no slot is scheduled, which also avoids dividing by zero.
    if (rate <= 0) {
        return;
    }
    const double slot_ns = 1e9 / (rate * slots);
    event_ = clock_.schedule_at_ns(
        clock_.nanoseconds() + uint64_t(std::llround(slot_ns)),
        [this] {
            // The id is spent, and slot() stores a new one if the chain goes on.
            event_ = 0;
            slot();
        },
        std::string(name()) + " slot");
}

// The word is taken before DMA is asked, so a full FIFO has room for the answer. A slot that finds
// the FIFO empty counts as an underrun and plays nothing, even if DMA delivers right after.
void Sai::slot() {
    if (fifo_) {
        --fifo_;
        ++played_;
    } else {
        ++underruns_;
    }
    const uint32_t c = value(kCr1);
    if ((c & cr1::DMAEN) && dma_request_ && fifo_ < stm32u5::sai::FifoWords) {
        dma_request_();
    }
    if (c & cr1::SAIEN) {
        schedule_slot();
    }
}

} // namespace sim
