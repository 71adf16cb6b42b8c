/*
 * Models a DMA controller that moves data one beat at a time. Setting EN in a channel's CR runs
 * start(), which copies the setup into the channel's working state. A software-requested channel
 * then schedules its own beats on the clock, while the others advance when request() names their
 * line. The end of the data or a bus error leads to stop(). Interrupt lines are derived from SR
 * and CR by update_irq(), so it must run after either has changed.
 */
#include "sim/models/dma.h"

#include <cstddef>

#include "stm32u5/dma.h"

namespace sim {

namespace {
using C = stm32u5::dma::Channel;
namespace cr = stm32u5::dma::cr;
namespace sr = stm32u5::dma::sr;
namespace tr1 = stm32u5::dma::tr1;
namespace tr2 = stm32u5::dma::tr2;
namespace br1 = stm32u5::dma::br1;
// Each enable bit in CR sits at the same position as its flag in SR, so SR & CR & this mask leaves
// just the flags that may interrupt.
constexpr uint32_t kInterruptEnables =
    cr::TCIE | cr::HTIE | cr::DTEIE | cr::ULEIE | cr::USEIE | cr::SUSPIE | cr::TOIE;
} // namespace

Dma::Dma(const std::string& name, uint32_t size, Clock& clock, Cpu& cpu, BusMaster& master,
         const std::vector<uint32_t>& lines)
    : ChipBlock(name, size), clock_(clock), master_(master), channels_(lines.size()) {
    add({.name = "SECCFGR", .offset = 0x00});
    add({.name = "PRIVCFGR", .offset = 0x04});
    add({.name = "RCFGLOCKR", .offset = 0x08});
    // Computed at each read rather than stored: bit n is set while channel n has an enabled flag.
    add({.name = "MISR", .offset = 0x0C, .writable = 0, .on_read = [this](uint32_t) {
             uint32_t pending = 0;
             for (uint32_t n = 0; n < channels_.size(); ++n) {
                 if (value_of(n, offsetof(C, SR)) & value_of(n, offsetof(C, CR)) &
                     kInterruptEnables) {
                     pending |= 1u << n;
                 }
             }
             return pending;
         }});
    add({.name = "SMISR", .offset = 0x10, .writable = 0});
    for (uint32_t n = 0; n < lines.size(); ++n) {
        channels_[n].irq = std::make_unique<IrqLine>(clock, cpu, lines[n]);
        const std::string ch = "C" + std::to_string(n);
        add({.name = ch + "LBAR", .offset = offset(n, offsetof(C, LBAR))});
        add({.name = ch + "FCR",
             .offset = offset(n, offsetof(C, FCR)),
             .on_write = [this, n](uint32_t, uint32_t v) {
                 // FCR keeps nothing. The ones written clear the matching flags in SR, and the
                 // interrupt line is then worked out again.
                 reg(offset(n, offsetof(C, FCR))).value = 0;
                 reg(offset(n, offsetof(C, SR))).value &= ~(v & sr::AllFlags);
                 update_irq(n);
             }});
        add({.name = ch + "SR",
             .offset = offset(n, offsetof(C, SR)),
             .reset_value = sr::IDLEF,
             .writable = 0});
        add({.name = ch + "CR",
             .offset = offset(n, offsetof(C, CR)),
             .on_write = [this, n](uint32_t o, uint32_t v) {
                 // RESET wins over an EN bit in the same write. reset_channel() updates the
                 // interrupt itself, hence the early return.
                 if (v & cr::RESET) {
                     reset_channel(n);
                     return;
                 }
                 // Only a change of EN acts, so rewriting CR with EN still set does not restart a
                 // running transfer.
                 if ((v & cr::EN) && !(o & cr::EN)) {
                     start(n);
                 } else if (!(v & cr::EN) && (o & cr::EN)) {
                     stop(n);
                 }
                 update_irq(n);
             }});
        for (auto [reg_name, reg_offset] : {std::pair{"TR1", offsetof(C, TR1)},
                                            {"TR2", offsetof(C, TR2)},
                                            {"BR1", offsetof(C, BR1)},
                                            {"SAR", offsetof(C, SAR)},
                                            {"DAR", offsetof(C, DAR)},
                                            {"TR3", offsetof(C, TR3)},
                                            {"BR2", offsetof(C, BR2)},
                                            {"LLR", offsetof(C, LLR)}}) {
            add({.name = ch + reg_name, .offset = offset(n, uint32_t(reg_offset))});
        }
    }
}

Dma::~Dma() {
    // Scheduled beats capture `this`, so none may be left on the clock once the object is gone.
    for (Channel& c : channels_) {
        if (c.event) {
            clock_.cancel(c.event);
        }
    }
}

void Dma::reset() {
    // Restoring the registers does not touch the scheduled beats; stop() cancels those, and
    // update_irq() then releases the lines.
    RegisterBlock::reset();
    for (uint32_t n = 0; n < channels_.size(); ++n) {
        stop(n);
        update_irq(n);
    }
}

void Dma::reset_channel(uint32_t n) {
    stop(n);
    // CR is among the registers zeroed, so the RESET bit that led here clears itself.
    for (uint32_t reg_offset :
         {offsetof(C, LBAR), offsetof(C, CR), offsetof(C, TR1), offsetof(C, TR2), offsetof(C, BR1),
          offsetof(C, SAR), offsetof(C, DAR), offsetof(C, TR3), offsetof(C, BR2),
          offsetof(C, LLR)}) {
        reg(offset(n, uint32_t(reg_offset))).value = 0;
    }
    reg(offset(n, offsetof(C, SR))).value = sr::IDLEF;
    update_irq(n);
}

void Dma::start(uint32_t n) {
    Channel& c = channels_[n];
    uint32_t& status = reg(offset(n, offsetof(C, SR))).value;
    const uint32_t t1 = value_of(n, offsetof(C, TR1));
    const uint32_t width = 1u << tr1::SDW_LOG2.in(t1);
    // BNDT counts bytes, not beats. The addresses are working copies: SAR and DAR keep their
    // programmed values during the transfer, and only the count is written back.
    c.total = c.remaining = br1::BNDT.in(value_of(n, offsetof(C, BR1)));
    c.src = value_of(n, offsetof(C, SAR));
    c.dst = value_of(n, offsetof(C, DAR));
    c.beats = 0;
    // The total must be a multiple of the width so that `remaining` lands exactly on 0; 10 bytes
    // in 4-byte beats would go 10, 6, 2 and then wrap below zero. A refused setup sets USEF,
    // clears EN and leaves the channel idle.
    if (width > 4 || c.total % width != 0 || c.total == 0) {
        status |= sr::USEF;
        reg(offset(n, offsetof(C, CR))).value &= ~cr::EN;
        return;
    }
    status &= ~sr::IDLEF;
    if (value_of(n, offsetof(C, TR2)) & tr2::SWREQ) {
        // Even the first beat waits for its bus time instead of running inside the register write.
        c.event = clock_.schedule(
            master_.beat_cycles(),
            [this, n] {
                // Zero means that no beat is scheduled. It is cleared before beat() because beat()
                // may store a new event or call stop(), which would cancel a stale one.
                channels_[n].event = 0;
                beat(n);
            },
            std::string(name()) + " beat");
    }
}

void Dma::stop(uint32_t n) {
    Channel& c = channels_[n];
    if (c.event) {
        clock_.cancel(c.event);
        c.event = 0;
    }
    c.remaining = 0;
    // Assigned directly to the stored value, so the CR write hook does not run again.
    reg(offset(n, offsetof(C, CR))).value &= ~cr::EN;
    reg(offset(n, offsetof(C, SR))).value |= sr::IDLEF;
}

void Dma::request(uint32_t line) {
    for (uint32_t n = 0; n < channels_.size(); ++n) {
        const bool enabled = value_of(n, offsetof(C, CR)) & cr::EN;
        const uint32_t t2 = value_of(n, offsetof(C, TR2));
        // Software-requested channels are skipped since they pace themselves. Each enabled channel
        // that selects this line moves one beat.
        if (enabled && !(t2 & tr2::SWREQ) && tr2::REQSEL.in(t2) == line && channels_[n].remaining) {
            beat(n);
        }
    }
}

void Dma::beat(uint32_t n) {
    Channel& c = channels_[n];
    uint32_t& status = reg(offset(n, offsetof(C, SR))).value;
    const uint32_t t1 = value_of(n, offsetof(C, TR1));
    const uint32_t width = 1u << tr1::SDW_LOG2.in(t1);
    const uint32_t out_width = 1u << tr1::DDW_LOG2.in(t1);
    try {
        const uint32_t data = master_.read(c.src, width);
        master_.write(c.dst, data, out_width > 4 ? 4 : out_width);
    } catch (const BusError&) {
        // The failed beat is not counted, so BR1 still shows what was left after the last good
        // one.
        status |= sr::DTEF;
        stop(n);
        update_irq(n);
        return;
    }
    ++c.beats;
    if (t1 & tr1::SINC) {
        c.src += width;
    }
    if (t1 & tr1::DINC) {
        c.dst += out_width;
    }
    const uint32_t before = c.remaining;
    c.remaining -= width;
    reg(offset(n, offsetof(C, BR1))).value =
        (value_of(n, offsetof(C, BR1)) & ~br1::BNDT.mask) | c.remaining;
    // True for one beat only, the one that crosses the middle. With 16 bytes in 4-byte beats that
    // is the step from 12 to 8. A single-beat transfer sets HTF and TCF together.
    if (before > c.total / 2 && c.remaining <= c.total / 2) {
        status |= sr::HTF;
    }
    if (c.remaining == 0) {
        status |= sr::TCF;
        // stop() clears EN but not the interrupt enables, so the update_irq() below can still
        // raise the line for TCF.
        stop(n);
    } else if (value_of(n, offsetof(C, TR2)) & tr2::SWREQ) {
        c.event = clock_.schedule(
            master_.beat_cycles(),
            [this, n] {
                channels_[n].event = 0;
                beat(n);
            },
            std::string(name()) + " beat");
    }
    update_irq(n);
}

void Dma::update_irq(uint32_t n) {
    const uint32_t pending =
        value_of(n, offsetof(C, SR)) & value_of(n, offsetof(C, CR)) & kInterruptEnables;
    channels_[n].irq->set(pending != 0);
}

} // namespace sim
