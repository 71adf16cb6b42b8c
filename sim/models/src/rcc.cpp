/*
 * Models the clock tree and the reset controls. Writes to CR start or stop oscillators, whose
 * ready flags rise later through events on the clock; each such change goes on to update_pll1 and
 * then to update_system_clock, which moves SWS and hands a new core frequency to the Clock. BDCR
 * has its own path for the LSE and the RTC clock, with listeners that hear of changes. The bus
 * registers gate peripheral clocks and run the hooks that peripherals register for their reset
 * bits.
 */
#include "sim/models/rcc.h"

#include <cstddef>

#include "sim/cpu.h"
#include "stm32u5/chip.h"
#include "stm32u5/irq.h"
#include "stm32u5/rcc.h"

namespace sim {

namespace {

using R = stm32u5::rcc::Registers;
namespace cr = stm32u5::rcc::cr;
namespace bd = stm32u5::rcc::bdcr;
namespace cfgr1 = stm32u5::rcc::cfgr1;
namespace cfgr2 = stm32u5::rcc::cfgr2;
namespace pll = stm32u5::rcc::pll1cfgr;
namespace div = stm32u5::rcc::pll1divr;
namespace csr = stm32u5::rcc::csr;

// The RCC's bus registers: each enable register with its reset register.
struct BusRegister {
    const char* enable;
    const char* reset;
    // The constructor derives the offsets of the reset and sleep-mode registers from this one.
    uint32_t enable_offset;
};

const BusRegister kBusRegisters[] = {
    {"AHB1ENR", "AHB1RSTR", offsetof(R, AHB1ENR)},
    {"AHB2ENR1", "AHB2RSTR1", offsetof(R, AHB2ENR1)},
    {"AHB2ENR2", "AHB2RSTR2", offsetof(R, AHB2ENR2)},
    {"AHB3ENR", "AHB3RSTR", offsetof(R, AHB3ENR)},
    {"APB1ENR1", "APB1RSTR1", offsetof(R, APB1ENR1)},
    {"APB1ENR2", "APB1RSTR2", offsetof(R, APB1ENR2)},
    {"APB2ENR", "APB2RSTR", offsetof(R, APB2ENR)},
    {"APB3ENR", "APB3RSTR", offsetof(R, APB3ENR)},
};

// The bits of the chip's bus clocks in one enable register that `has` picks.
template <typename Pick>
constexpr uint32_t clock_bits(uint32_t enable_offset, Pick has) {
    // The result serves as a write mask or reset value, so a bit with no entry in kBusClocks is
    // left out of both.
    uint32_t mask = 0;
    for (const stm32u5::chip::BusClock& clock : stm32u5::chip::kBusClocks) {
        if (clock.enable_offset == enable_offset && has(clock)) {
            mask |= clock.mask();
        }
    }
    return mask;
}
constexpr uint32_t enable_bits(uint32_t enable_offset) {
    return clock_bits(enable_offset, [](const auto&) { return true; });
}
constexpr uint32_t reset_bits(uint32_t enable_offset) {
    return clock_bits(enable_offset, [](const auto& clock) { return clock.resettable(); });
}
// Clocks that already run after reset; they become the reset value of the enable register.
constexpr uint32_t on_at_reset_bits(uint32_t enable_offset) {
    return clock_bits(enable_offset, [](const auto& clock) {
        return clock.clocking == stm32u5::chip::Clocking::OnAtReset;
    });
}

// MSI ranges 0..15 in Hz.
constexpr uint32_t kMsiRangeHz[16] = {48000000, 24000000, 16000000, 12000000, 4000000, 2000000,
                                      1330000,  1000000,  3072000,  1536000,  1024000, 768000,
                                      400000,   200000,   133000,   100000};

constexpr uint32_t kHsi16Hz = 16'000'000;
constexpr uint32_t kLseHz = 32768;

// The ready flags are left out: they belong to the model, and software cannot set them.
constexpr uint32_t kCrWritable = cr::MSISON | cr::MSIKERON | cr::MSIPLLEN | cr::MSIKON | (3u << 6) |
                                 cr::HSION | cr::HSIKERON | cr::HSI48ON | cr::SHSION | cr::HSEON |
                                 cr::HSEBYP | cr::CSSON | cr::HSEEXT | cr::PLL1ON | cr::PLL2ON |
                                 cr::PLL3ON;
// Both MSI outputs are on and ready from the start, so no startup event is needed for them.
constexpr uint32_t kCrReset = cr::MSISON | cr::MSISRDY | cr::MSIKON | cr::MSIKRDY;

constexpr uint32_t kBdcrWritable = bd::LSEON | bd::LSEBYP | bd::LSEDRV | bd::LSECSSON |
                                   bd::LSESYSEN | bd::RTCSEL | bd::LSEGFON | bd::RTCEN | bd::BDRST |
                                   (3u << 24) | bd::LSION | (1u << 28);

// The fields of the PLL1 configuration that are frozen while the PLL runs.
constexpr uint32_t kPll1Frozen = pll::PLL1SRC | pll::PLL1RGE | pll::PLL1M | pll::PLL1MBOOST;

uint32_t ahb_divider(uint32_t hpre) {
    // Values 8..11 divide by 2, 4, 8 and 16; 12..15 divide by 64, 128, 256 and 512. There is no
    // 32, hence the larger base in the upper half: 12 gives 4 << 4 = 64.
    return hpre < 8 ? 1 : (hpre < 12 ? 2u << (hpre - 8) : 4u << (hpre - 8));
}
uint32_t apb_divider(uint32_t ppre) {
    // Values below 4 do not divide; 4..7 divide by 2, 4, 8 and 16.
    return ppre < 4 ? 1 : 2u << (ppre - 4);
}

} // namespace

Rcc::Rcc(Clock& clock, const RccOptions& options)
    : ChipBlock("RCC", kSize), clock_(clock), options_(options) {
    const auto& t = options.oscillator_times;
    // Each row gives the on bit, the ready flag, the startup time and whether the oscillator is
    // fitted. HSE must stay at index 5, because fit_crystals and fail_hse reach it by that number.
    // It counts as missing until fit_crystals is given a frequency.
    oscillators_ = {{
        {cr::MSISON, cr::MSISRDY, t.msi_startup_us, true},
        {cr::MSIKON, cr::MSIKRDY, t.msi_startup_us, true},
        {cr::HSION, cr::HSIRDY, t.hsi_startup_us, true},
        {cr::HSI48ON, cr::HSI48RDY, t.hsi48_startup_us, true},
        {cr::SHSION, cr::SHSIRDY, t.hsi_startup_us, true},
        {cr::HSEON, cr::HSERDY, t.hse_startup_us, false},
    }};

    add({.name = "CR",
         .offset = offsetof(R, CR),
         .reset_value = kCrReset,
         .writable = kCrWritable,
         .on_write = [this](uint32_t o, uint32_t n) { write_cr(o, n); }});
    // The MSI range lives here, so a write can change the core frequency at once.
    add({.name = "ICSCR1",
         .offset = offsetof(R, ICSCR1),
         .reset_value = 0x44000000,
         .writable = 0xFF800000,
         .on_write = [this](uint32_t, uint32_t) { update_system_clock(); }});
    add({.name = "ICSCR2", .offset = offsetof(R, ICSCR2), .reset_value = 0x00084210});
    add({.name = "ICSCR3", .offset = offsetof(R, ICSCR3), .reset_value = 0x00100000});
    add({.name = "CRRCR", .offset = offsetof(R, CRRCR), .writable = 0});
    add({.name = "CFGR1",
         .offset = offsetof(R, CFGR1),
         .writable = 0xFF000033,
         .on_write = [this](uint32_t, uint32_t) { update_system_clock(); }});
    add({.name = "CFGR2",
         .offset = offsetof(R, CFGR2),
         .writable = 0x001F077F,
         .on_write = [this](uint32_t, uint32_t) { update_system_clock(); }});
    add({.name = "CFGR3",
         .offset = offsetof(R, CFGR3),
         .writable = 0x00000070,
         .on_write = [this](uint32_t, uint32_t) { update_system_clock(); }});
    add({.name = "PLL1CFGR",
         .offset = offsetof(R, PLL1CFGR),
         .writable = 0x0007FF1F,
         .on_write = [this](uint32_t o, uint32_t n) {
             // PLL1ON alone covers the lock time, so the source, range and M are frozen from the
             // moment the PLL is switched on. The remaining fields, such as the output enables,
             // still take the new value.
             if (cr_value() & (cr::PLL1ON | cr::PLL1RDY)) {
                 reg(offsetof(R, PLL1CFGR)).value = (o & kPll1Frozen) | (n & ~kPll1Frozen);
                 if ((o ^ n) & kPll1Frozen) {
                     note_violation("PLL1CFGR changed while PLL1 runs");
                 }
             }
             update_system_clock();
         }});
    add({.name = "PLL2CFGR", .offset = offsetof(R, PLL2CFGR), .writable = 0x0007FF1F});
    add({.name = "PLL3CFGR", .offset = offsetof(R, PLL3CFGR), .writable = 0x0007FF1F});
    add({.name = "PLL1DIVR",
         .offset = offsetof(R, PLL1DIVR),
         .reset_value = 0x01010280,
         .writable = 0x7F7FFFFF,
         .on_write = [this](uint32_t o, uint32_t n) {
             if (cr_value() & (cr::PLL1ON | cr::PLL1RDY)) {
                 // Unlike PLL1CFGR, the whole register goes back to its old value. Writing the
                 // same value again is no violation. No clock update follows, since the dividers
                 // can change only while PLL1 is off and drives nothing.
                 reg(offsetof(R, PLL1DIVR)).value = o;
                 if (o != n) {
                     note_violation("PLL1DIVR changed while PLL1 runs");
                 }
             }
         }});
    add({.name = "PLL1FRACR", .offset = offsetof(R, PLL1FRACR), .writable = 0x0000FFF8});
    add({.name = "PLL2DIVR", .offset = offsetof(R, PLL2DIVR), .reset_value = 0x01010280});
    add({.name = "PLL2FRACR", .offset = offsetof(R, PLL2FRACR)});
    add({.name = "PLL3DIVR", .offset = offsetof(R, PLL3DIVR), .reset_value = 0x01010280});
    add({.name = "PLL3FRACR", .offset = offsetof(R, PLL3FRACR)});
    add({.name = "CIER", .offset = offsetof(R, CIER), .writable = stm32u5::rcc::cier::All});
    add({.name = "CIFR", .offset = offsetof(R, CIFR), .writable = 0});
    // CICR clears the flags it names and reads as 0.
    add({.name = "CICR",
         .offset = offsetof(R, CICR),
         .writable = 0xFFFFFFFF,
         .on_write = [this](uint32_t, uint32_t n) {
             reg(offsetof(R, CIFR)).value &= ~n;
             reg(offsetof(R, CICR)).value = 0;
         }});
    for (const BusRegister& bus : kBusRegisters) {
        const uint32_t rstr_offset = bus.enable_offset - stm32u5::rcc::EnableAfterReset;
        add({.name = bus.reset,
             .offset = rstr_offset,
             .writable = reset_bits(bus.enable_offset),
             .on_write = [this, rstr_offset](uint32_t o, uint32_t n) {
                 for (auto& hook : reset_hooks_) {
                     // The hook runs on the 0 to 1 edge of its bit. Holding the bit set or
                     // releasing it does not run the hook again.
                     if (hook.offset == rstr_offset && (n & ~o & (1u << hook.bit))) {
                         hook.reset();
                     }
                 }
             }});
        add({.name = bus.enable,
             .offset = bus.enable_offset,
             .reset_value = on_at_reset_bits(bus.enable_offset),
             .writable = enable_bits(bus.enable_offset)});
        // "SM" goes in front of "ENR", wherever that stands: AHB2ENR1 becomes AHB2SMENR1.
        const std::string sleep_name =
            std::string(bus.enable).insert(std::string(bus.enable).find("ENR"), "SM");
        add({.name = sleep_name,
             .offset = bus.enable_offset + 0x28,
             .reset_value = enable_bits(bus.enable_offset),
             .writable = enable_bits(bus.enable_offset)});
    }
    add({.name = "SRDAMR", .offset = offsetof(R, SRDAMR)});
    add({.name = "CCIPR1", .offset = offsetof(R, CCIPR1)});
    add({.name = "CCIPR2", .offset = offsetof(R, CCIPR2)});
    add({.name = "CCIPR3", .offset = offsetof(R, CCIPR3)});
    add({.name = "BDCR",
         .offset = offsetof(R, BDCR),
         .writable = kBdcrWritable,
         .on_write = [this](uint32_t o, uint32_t n) { write_bdcr(o, n); }});
    // The reset flags are read-only; RMVF clears them and reads 0.
    add({.name = "CSR",
         .offset = offsetof(R, CSR),
         .reset_value = kPowerOnResetFlags | 0x00004400,
         .writable = 0x0000FF00 | csr::RMVF,
         .on_write = [this](uint32_t, uint32_t n) {
             uint32_t& v = reg(offsetof(R, CSR)).value;
             v &= ~(csr::RMVF | ((n & csr::RMVF) ? csr::ResetFlags : 0));
         }});
    add({.name = "SECCFGR", .offset = offsetof(R, SECCFGR)});
    add({.name = "PRIVCFGR", .offset = offsetof(R, PRIVCFGR)});

    // BDCR keeps its write protection: a write without DBP changes nothing.
    set_write_gate([this](uint32_t offset) -> const char* {
        // The gate returns the reason for a refusal, or null to let the write through. With no
        // backup_writable_ callback installed, BDCR is open.
        const bool refused = offset == offsetof(R, BDCR) && backup_writable_ && !backup_writable_();
        return refused ? kWithoutDbp : nullptr;
    });
    // Brings SWS and the core frequency in line with the reset values before the first register
    // write.
    update_system_clock();
}

uint32_t& Rcc::cr() {
    return reg(offsetof(R, CR)).value;
}
uint32_t& Rcc::bdcr() {
    return reg(offsetof(R, BDCR)).value;
}

// --- Oscillators ------------------------------------------------------------------------------

bool Rcc::source_in_use(uint32_t on_bit) const {
    // SWS is the clock in use now, while SW is just the request; a source counts as used until the
    // switch has really happened. PLL1ON is read from the current CR, which write_cr relies on.
    // MSIK, HSI48 and SHSI fall through to false and can be switched off freely.
    const uint32_t sws = cfgr1::SWS.in(value(offsetof(R, CFGR1)));
    const uint32_t pll_src = pll::PLL1SRC.in(value(offsetof(R, PLL1CFGR)));
    const bool pll_on = cr_value() & cr::PLL1ON;
    if (on_bit == cr::MSISON) {
        return sws == cfgr1::SwMsis || (pll_on && pll_src == pll::SrcMsis);
    }
    if (on_bit == cr::HSION) {
        return sws == cfgr1::SwHsi16 || (pll_on && pll_src == pll::SrcHsi16);
    }
    if (on_bit == cr::HSEON) {
        return sws == cfgr1::SwHse || (pll_on && pll_src == pll::SrcHse);
    }
    if (on_bit == cr::PLL1ON) {
        return sws == cfgr1::SwPll1;
    }
    return false;
}

void Rcc::start(Oscillator& osc) {
    // A missing oscillator never becomes ready. One that is already starting keeps its first
    // deadline, so further CR writes do not delay it.
    if (!osc.fitted || osc.event) {
        return;
    }
    const uint32_t ready = osc.ready;
    // The callback keeps this pointer, so the entries of oscillators_ must not move while an event
    // is pending.
    Oscillator* o = &osc;
    osc.event = clock_.schedule_at_ns(
        clock_.nanoseconds() + uint64_t(osc.startup_us) * 1000,
        [this, ready, o] {
            o->event = 0;
            if (cr() & o->on) {
                cr() |= ready;
                // PLL1 may have been waiting for this oscillator, and the system clock may be
                // waiting for either, so the PLL is updated first.
                update_pll1();
                update_system_clock();
            }
        },
        "RCC oscillator ready");
}

void Rcc::stop(Oscillator& osc, uint32_t& value) {
    // Cancelling matters for a quick off and on: a leftover event would make start return early
    // and the new start would end at the old deadline.
    if (osc.event) {
        clock_.cancel(osc.event);
        osc.event = 0;
    }
    value &= ~osc.ready;
}

void Rcc::write_cr(uint32_t old_value, uint32_t new_value) {
    // CR already holds the written value here; the steps below put back the bits that may not
    // change.
    uint32_t& value = cr();
    // A clock that drives the system clock or the running PLL cannot be switched off, and
    // the clock security system stays on once started.
    // The PLL goes first: whether it keeps running decides whether its source is in use.
    for (uint32_t on :
         {uint32_t(cr::PLL1ON), uint32_t(cr::MSISON), uint32_t(cr::HSION), uint32_t(cr::HSEON)}) {
        // Example: PLL1 drives the system clock from HSI16 and one write clears both PLL1ON and
        // HSION. PLL1ON is put back first because SWS names the PLL; source_in_use then sees the
        // PLL on with HSI16 as its source, and HSION is put back too.
        if ((old_value & on) && !(new_value & on) && source_in_use(on)) {
            value |= on;
        }
    }
    value |= old_value & cr::CSSON;
    if (old_value & cr::HSEON) {
        value = (value & ~cr::HSEBYP) | (old_value & cr::HSEBYP); // HSEBYP only with HSE off
    }
    for (Oscillator& osc : oscillators_) {
        if (value & osc.on) {
            if (!(value & osc.ready)) {
                start(osc);
            }
        } else {
            stop(osc, value);
        }
    }
    if (!(value & cr::PLL1ON)) {
        value &= ~cr::PLL1RDY;
    }
    // PLL2 and PLL3 have no lock time and no input check: their ready flags follow the on bits
    // within the same write.
    for (auto [on, ready] : {std::pair{cr::PLL2ON.mask, cr::PLL2RDY.mask},
                             std::pair{cr::PLL3ON.mask, cr::PLL3RDY.mask}}) {
        value = (value & on) ? value | ready : value & ~ready;
    }
    // PLL1 comes first, because the choice of system clock depends on PLL1RDY.
    update_pll1();
    update_system_clock();
}

uint32_t Rcc::msis_hz() const {
    const uint32_t icscr1 = value(offsetof(R, ICSCR1));
    // Without MSIRGSEL the range is fixed at index 4, 4 MHz. With it set, the MSISRANGE field
    // picks the entry: 0 gives 48 MHz.
    const uint32_t range =
        (icscr1 & stm32u5::rcc::icscr1::MSIRGSEL) ? stm32u5::rcc::icscr1::MSISRANGE.in(icscr1) : 4;
    return kMsiRangeHz[range];
}

uint32_t Rcc::hse_hz() const {
    return (cr_value() & cr::HSERDY) ? hse_hz_ : 0;
}

// Returns 0 when no source is selected or the selected one is not ready; update_pll1 takes that as
// having nothing to lock to.
uint32_t Rcc::pll1_input_hz() const {
    const uint32_t c = cr_value();
    switch (pll::PLL1SRC.in(value(offsetof(R, PLL1CFGR)))) {
    case pll::SrcMsis:
        return (c & cr::MSISRDY) ? msis_hz() : 0;
    case pll::SrcHsi16:
        return (c & cr::HSIRDY) ? kHsi16Hz : 0;
    case pll::SrcHse:
        return hse_hz();
    default:
        return 0;
    }
}

// Starts, leaves or stops the lock of PLL1 according to CR and its input. It is called after each
// CR write and oscillator event, so repeated calls must do no harm: a PLL that is locked or
// locking is left as it is.
void Rcc::update_pll1() {
    uint32_t& control = cr();
    const bool on = control & cr::PLL1ON;
    const bool has_input = pll1_input_hz() != 0;
    if (!on || !has_input) {
        // A lock in progress cannot finish without its input; once the input is back, the next
        // call begins a full lock time.
        if (pll1_event_) {
            clock_.cancel(pll1_event_);
            pll1_event_ = 0;
        }
        if (!on) {
            control &= ~cr::PLL1RDY;
        }
        return;
    }
    if ((control & cr::PLL1RDY) || pll1_event_) {
        return;
    }
    check_pll1_input();
    // The N and M fields hold the factor minus one: 16 MHz with N field 39 and M field 1 gives 16
    // * 40 / 2 = 320 MHz. The product is formed in 64 bits before dividing, as 16 MHz * 300
    // already exceeds 32 bits.
    const uint64_t vco = uint64_t(pll1_input_hz()) *
                         (div::PLL1N.in(value(offsetof(R, PLL1DIVR))) + 1) /
                         (pll::PLL1M.in(value(offsetof(R, PLL1CFGR))) + 1);
    // An out-of-range VCO is noted, yet the PLL still locks, so the program runs on.
    if (vco < 128'000'000 || vco > 544'000'000) {
        note_violation("PLL1 VCO at " + std::to_string(vco) + " Hz, outside 128..544 MHz");
    }
    pll1_event_ = clock_.schedule_at_ns(
        clock_.nanoseconds() + uint64_t(options_.oscillator_times.pll_lock_us) * 1000,
        [this] {
            pll1_event_ = 0;
            cr() |= cr::PLL1RDY;
            update_system_clock();
        },
        "RCC PLL1 lock");
}

// The PLL's reference (its source divided by M) runs at 4..16 MHz, and PLL1RGE tells which
// half of that range: 8..16 MHz (3) or 4..8 MHz (0..2).
void Rcc::check_pll1_input() {
    const uint32_t cfgr = value(offsetof(R, PLL1CFGR));
    const uint32_t ref = pll1_input_hz() / (pll::PLL1M.in(cfgr) + 1);
    const bool high_range = pll::PLL1RGE.in(cfgr) == pll::Range8To16MHz;
    const std::string at =
        "PLL1 started with its input (source / M) at " + std::to_string(ref) + " Hz";
    // Example: 16 MHz with M field 3 gives 4 MHz, which fits the low range. Exactly 8 MHz is
    // accepted with either PLL1RGE setting, as both comparisons are strict. At most one violation
    // is noted per start.
    if (ref < 4'000'000 || ref > 16'000'000) {
        note_violation(at + ", outside 4..16 MHz");
    } else if (high_range && ref < 8'000'000) {
        note_violation(at + " and PLL1RGE set for 8..16 MHz");
    } else if (!high_range && ref > 8'000'000) {
        note_violation(at + " and PLL1RGE set for 4..8 MHz");
    }
}

// Gives the frequency of output 'P', 'Q' or 'R', or 0 if PLL1 is not ready, the output is not
// enabled or the letter is another one. With a 320 MHz VCO and an R field of 1, 'R' gives 160 MHz.
uint32_t Rcc::pll1_hz(char output) const {
    if (!(cr_value() & cr::PLL1RDY)) {
        return 0;
    }
    const uint32_t cfgr = value(offsetof(R, PLL1CFGR));
    const uint32_t divr = value(offsetof(R, PLL1DIVR));
    const uint64_t vco =
        uint64_t(pll1_input_hz()) * (div::PLL1N.in(divr) + 1) / (pll::PLL1M.in(cfgr) + 1);
    switch (output) {
    case 'P':
        return (cfgr & pll::PLL1PEN) ? uint32_t(vco / (div::PLL1P.in(divr) + 1)) : 0;
    case 'Q':
        return (cfgr & pll::PLL1QEN) ? uint32_t(vco / (div::PLL1Q.in(divr) + 1)) : 0;
    case 'R':
        return (cfgr & pll::PLL1REN) ? uint32_t(vco / (div::PLL1R.in(divr) + 1)) : 0;
    default:
        return 0;
    }
}

// --- System clock -----------------------------------------------------------------------------

uint32_t Rcc::sysclk_hz() const {
    // Follows SWS, the clock in use, so a switch that is still waiting in SW does not show here.
    switch (cfgr1::SWS.in(value(offsetof(R, CFGR1)))) {
    case cfgr1::SwMsis:
        return msis_hz();
    case cfgr1::SwHsi16:
        return kHsi16Hz;
    case cfgr1::SwHse:
        return hse_hz_;
    default:
        return pll1_hz('R');
    }
}

uint32_t Rcc::hclk_hz() const {
    return sysclk_hz() / ahb_divider(cfgr2::HPRE.in(value(offsetof(R, CFGR2))));
}

// Any apb other than 1 or 2 is taken as APB3, whose prescaler sits in CFGR3. With HCLK at 160 MHz
// and a field of 5, the divider is 2 << 1 = 4 and the result 40 MHz.
uint32_t Rcc::pclk_hz(int apb) const {
    uint32_t ppre = 0;
    switch (apb) {
    case 1:
        ppre = cfgr2::PPRE1.in(value(offsetof(R, CFGR2)));
        break;
    case 2:
        ppre = cfgr2::PPRE2.in(value(offsetof(R, CFGR2)));
        break;
    default:
        ppre = stm32u5::rcc::cfgr3::PPRE3.in(value(offsetof(R, CFGR3)));
        break;
    }
    return hclk_hz() / apb_divider(ppre);
}

void Rcc::update_system_clock() {
    // SWS is changed straight in the stored value, so the write handler of CFGR1 does not run
    // again.
    uint32_t& cfgr = reg(offsetof(R, CFGR1)).value;
    const uint32_t wanted = cfgr1::SW.in(cfgr);
    const uint32_t c = cr_value();
    bool ready = false;
    switch (wanted) {
    case cfgr1::SwMsis:
        ready = c & cr::MSISRDY;
        break;
    case cfgr1::SwHsi16:
        ready = c & cr::HSIRDY;
        break;
    case cfgr1::SwHse:
        ready = c & cr::HSERDY;
        break;
    default:
        // PLL1RDY is not enough: the R output must be enabled as well, or the switch waits.
        ready = pll1_hz('R') != 0;
        break;
    }
    // The switch happens once the selected clock runs; until then the old one stays.
    if (ready) {
        cfgr = (cfgr & ~cfgr1::SWS) | cfgr1::SWS.of(wanted);
    }
    const uint32_t hz = hclk_hz();
    // A frequency of 0 leaves the Clock at its last value, and an unchanged one is not reported
    // again. The check callback runs after the Clock has the new frequency.
    if (hz != 0 && hz != core_hz_) {
        core_hz_ = hz;
        clock_.set_core_hz(hz);
        if (core_clock_check_) {
            core_clock_check_(hz);
        }
    }
}

bool Rcc::hsi48_ready() const {
    return cr_value() & cr::HSI48RDY;
}

// --- Peripheral clocks ------------------------------------------------------------------------

bool Rcc::clock_enabled(uint32_t enr_offset, uint32_t bit) const {
    return (const_cast<Rcc*>(this)->reg(enr_offset).value >> bit) & 1u;
}

std::function<bool()> Rcc::clock_gate(uint32_t enr_offset, uint32_t bit) {
    // Registers never move once declared.
    const uint32_t* enable = &reg(enr_offset).value;
    // The gate reads the register at each call, so it follows later writes. It points into this
    // object and must not be used after the Rcc is gone.
    return [enable, bit] { return (*enable >> bit) & 1u; };
}

void Rcc::on_peripheral_reset(uint32_t rstr_offset, uint32_t bit, std::function<void()> reset) {
    // Several hooks may share one bit; they run in the order they were added. The offset is that
    // of the reset register, unlike clock_enabled, which takes the enable register.
    reset_hooks_.push_back({rstr_offset, bit, std::move(reset)});
}

// --- Backup domain ----------------------------------------------------------------------------

bool Rcc::lse_ready() const {
    return value(offsetof(R, BDCR)) & bd::LSERDY;
}

uint32_t Rcc::rtc_clock_hz() const {
    const uint32_t b = value(offsetof(R, BDCR));
    // The LSE is the one RTC source that counts here; with another selected, or RTCEN clear, the
    // result is 0.
    const bool lse = bd::RTCSEL.in(b) == bd::RtcSelLse && (b & bd::LSERDY);
    return (b & bd::RTCEN) && lse ? kLseHz : 0;
}

void Rcc::start_lse() {
    // Without a crystal LSERDY stays low, and a start in progress keeps its deadline.
    if (!lse_fitted_ || lse_event_) {
        return;
    }
    lse_event_ = clock_.schedule_at_ns(
        clock_.nanoseconds() + uint64_t(options_.oscillator_times.lse_startup_us) * 1000,
        [this] {
            lse_event_ = 0;
            if (bdcr() & bd::LSEON) {
                // LSESYSRDY rises together with LSERDY if LSESYSEN is already set; if it is set
                // later, update_bdcr raises the flag.
                bdcr() |= bd::LSERDY | ((bdcr() & bd::LSESYSEN) ? bd::LSESYSRDY.mask : 0);
                rtc_clock_changed();
            }
        },
        "RCC LSE ready");
}

void Rcc::backup_domain_reset() {
    // A pending start must go, or an LSE switched on again after the reset would become ready at
    // the old deadline. BDCR itself was already set by update_bdcr.
    if (lse_event_) {
        clock_.cancel(lse_event_);
        lse_event_ = 0;
    }
    for (auto& reset : backup_listeners_) {
        reset();
    }
}

void Rcc::rtc_clock_changed() {
    for (auto& changed : rtc_clock_listeners_) {
        changed();
    }
}

void Rcc::write_bdcr(uint32_t old_value, uint32_t new_value) {
    // update_bdcr has early returns for the backup-domain reset; calling the listeners from here
    // reaches them on those paths too.
    update_bdcr(old_value, new_value);
    rtc_clock_changed();
}

void Rcc::update_bdcr(uint32_t old_value, uint32_t new_value) {
    uint32_t& value = bdcr();
    // The rising edge of BDRST wipes the rest of BDCR, including other bits of the same write,
    // before the listeners run.
    if ((new_value & bd::BDRST) && !(old_value & bd::BDRST)) {
        value = bd::BDRST;
        backup_domain_reset();
        return;
    }
    // A write that releases BDRST leaves BDCR at 0, so LSEON or RTCSEL must come in a later write.
    if (old_value & bd::BDRST) {
        // Held in reset: only releasing the reset has an effect.
        value = new_value & bd::BDRST;
        return;
    }
    // The RTC clock source is chosen once per backup-domain reset.
    if (bd::RTCSEL.in(old_value) != bd::RtcSelNone) {
        value = (value & ~bd::RTCSEL) | (old_value & bd::RTCSEL);
    }
    // Switching the LSE off drops both ready flags at once and gives up a start in progress; the
    // next one takes the full startup time.
    if (!(value & bd::LSEON)) {
        value &= ~(bd::LSERDY | bd::LSESYSRDY);
        if (lse_event_) {
            clock_.cancel(lse_event_);
            lse_event_ = 0;
        }
    } else if (!(value & bd::LSERDY)) {
        start_lse();
    }
    if ((value & bd::LSERDY) && (value & bd::LSESYSEN)) {
        value |= bd::LSESYSRDY;
    } else if (!(value & bd::LSESYSEN)) {
        value &= ~bd::LSESYSRDY;
    }
    // The LSI has no startup time: its ready flag follows LSION within the write.
    value = (value & bd::LSION) ? value | bd::LSIRDY : value & ~bd::LSIRDY;
}

void Rcc::save_backup_domain(state_file::Writer& out) const {
    // One 32-bit word; load_backup_domain must read the same, in the same place of the stream.
    out.u32(value(offsetof(R, BDCR)));
}

void Rcc::load_backup_domain(state_file::Reader& in) {
    // The backup domain kept running: an oscillator that was on is still ready.
    uint32_t value = in.u32() & (kBdcrWritable | bd::LSERDY | bd::LSESYSRDY | bd::LSIRDY);
    // The fitted crystal of this run decides, so fit_crystals has to be called before loading. The
    // value is stored directly: neither the write handler nor the RTC listeners run.
    if (!lse_fitted_) {
        value &= ~(bd::LSERDY | bd::LSESYSRDY);
    }
    bdcr() = value;
}

void Rcc::fit_crystals(uint32_t hse_hz, bool lse_fitted) {
    hse_hz_ = hse_hz;
    // A frequency of 0 means no crystal. Nothing is started here; an HSEON written before the
    // crystal is fitted starts no event.
    oscillators_[5].fitted = hse_hz != 0;
    lse_fitted_ = lse_fitted;
}

// --- Reset flags ------------------------------------------------------------------------------

uint32_t Rcc::reset_flags() const {
    return value(offsetof(R, CSR)) & csr::ResetFlags;
}

void Rcc::set_reset_flags(uint32_t flags) {
    uint32_t& v = reg(offsetof(R, CSR)).value;
    // Replaces the earlier flags instead of adding to them, and ignores bits outside ResetFlags.
    v = (v & ~csr::ResetFlags) | (flags & csr::ResetFlags);
}

uint32_t Rcc::next_boot_reset_flags(bool ended_by_reset) const {
    // Flags that software has not cleared carry over to the next boot, and PINRSTF is added in
    // each case. A reset with no recorded cause counts as a software reset: from cleared flags the
    // result is SFTRSTF and PINRSTF, or PINRSTF alone if the run did not end by a reset.
    const uint32_t cause = ended_by_reset ? (reset_cause_ ? reset_cause_ : csr::SFTRSTF.mask) : 0;
    return reset_flags() | cause | csr::PINRSTF;
}

// --- Failures ---------------------------------------------------------------------------------

void Rcc::fail_hse() {
    // Marked as not fitted, so later CR writes cannot start it again. HSEON stays as software left
    // it.
    oscillators_[5].fitted = false;
    uint32_t& value = cr();
    stop(oscillators_[5], value);
    if (value & cr::CSSON) {
        // The flag is set before the NMI is raised, so the handler can find its cause in CIFR.
        reg(offsetof(R, CIFR)).value |= stm32u5::rcc::cifr::HSECSSF;
        if (raise_exception_) {
            raise_exception_(exception::Nmi);
        }
    }
    update_pll1();
    update_system_clock();
}

void Rcc::fail_lse() {
    lse_fitted_ = false;
    uint32_t& value = bdcr();
    value &= ~(bd::LSERDY | bd::LSESYSRDY);
    // LSERDY is already clear, so listeners that ask for the RTC clock get 0.
    rtc_clock_changed();
    // The failure is reported only with LSECSSON set, through the TAMP interrupt and not as an
    // NMI.
    if (value & bd::LSECSSON) {
        value |= bd::LSECSSD;
        if (raise_exception_) {
            raise_exception_(exception::FirstIrq + stm32u5::irq::TAMP); // LSE security
        }
    }
}

BoardOptionList Rcc::options() {
    using Group = BoardOption::Group;
    // The 0 allowed for the frequency has the same meaning as in fit_crystals.
    return {
        number_option<RccOptions>(
            "--hse-hz", "HZ", "external crystal frequency (default 16000000; 0: none fitted)",
            Group::Part, 100'000'000, [](RccOptions& o, uint64_t v) { o.hse_hz = uint32_t(v); }),
        switch_option<RccOptions>("--no-lse", "no 32.768 kHz crystal fitted", Group::Part,
                                  [](RccOptions& o) { o.lse_fitted = false; }),
    };
}

} // namespace sim
