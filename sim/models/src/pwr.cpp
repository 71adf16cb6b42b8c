/*
 * Models the power controller, whose active part is VOSR: writes there start timed events that
 * raise the ready flags for the core voltage, its booster and the USB booster. The USB booster
 * also depends on SVMCR, so writes to either register run the same update. The other registers
 * mostly hold what is written within their masks.
 */
#include "sim/models/pwr.h"

#include <cstddef>
#include <string>

#include "stm32u5/pwr.h"

namespace sim {

namespace {
using R = stm32u5::pwr::Registers;
namespace vosr = stm32u5::pwr::vosr;
namespace svmcr = stm32u5::pwr::svmcr;
} // namespace

Pwr::Pwr(Clock& clock) : ChipBlock("PWR", kSize), clock_(clock) {
    add({.name = "CR1", .offset = offsetof(R, CR1)});
    add({.name = "CR2", .offset = offsetof(R, CR2)});
    add({.name = "CR3", .offset = offsetof(R, CR3)});
    // A change of range or boost takes a moment; the ready flags drop until it is done. The
    // USB booster runs from the USB supply: it needs USBPWREN and the supply declared valid.
    add({.name = "VOSR",
         .offset = offsetof(R, VOSR),
         .reset_value = vosr::VOSRDY,
         .writable = 0x003F0000,
         .on_write = [this](uint32_t o, uint32_t n) {
             // XOR picks out changed bits, so writing the same range and boost setting again
             // leaves the ready flags up.
             if ((o ^ n) & (vosr::VOS | vosr::BOOSTEN)) {
                 settle_core_voltage();
             }
             update_usb_booster();
         }});
    add({.name = "SVMCR", .offset = offsetof(R, SVMCR), .on_write = [this](uint32_t, uint32_t) {
             update_usb_booster();
         }});
    add({.name = "WUCR1", .offset = offsetof(R, WUCR1)});
    add({.name = "WUCR2", .offset = offsetof(R, WUCR2)});
    add({.name = "WUCR3", .offset = offsetof(R, WUCR3)});
    add({.name = "BDCR1", .offset = offsetof(R, BDCR1), .writable = 0x00000011});
    add({.name = "BDCR2", .offset = offsetof(R, BDCR2), .writable = 0x00000003});
    add({.name = "DBPR", .offset = offsetof(R, DBPR), .writable = 0x00000001});
    add({.name = "UCPDR", .offset = offsetof(R, UCPDR), .writable = 0x00000003});
    add({.name = "SECCFGR", .offset = offsetof(R, SECCFGR)});
    add({.name = "PRIVCFGR", .offset = offsetof(R, PRIVCFGR)});
    add({.name = "SR", .offset = offsetof(R, SR), .writable = 0});
    add({.name = "SVMSR", .offset = offsetof(R, SVMSR), .reset_value = 1u << 15, .writable = 0});
    add({.name = "BDSR", .offset = offsetof(R, BDSR), .writable = 0});
    add({.name = "WUSR", .offset = offsetof(R, WUSR), .writable = 0});
    // Writing 1 to a bit of WUSCR clears that wake-up flag; the register reads as 0.
    add({.name = "WUSCR", .offset = offsetof(R, WUSCR), .on_write = [this](uint32_t, uint32_t n) {
             reg(offsetof(R, WUSR)).value &= ~n;
             reg(offsetof(R, WUSCR)).value = 0;
         }});
    add({.name = "APCR", .offset = offsetof(R, APCR), .writable = 0x00000001});
    static const char* const kPorts = "ABCDEFGHIJ";
    for (uint32_t port = 0; port < 10; ++port) {
        const std::string letter(1, kPorts[port]);
        // Each port takes 8 bytes, pull-up first: port C is index 2, so PUCRC lies at PORT + 16
        // and PDCRC at PORT + 20.
        const uint32_t offset = offsetof(R, PORT) + port * 8;
        add({.name = "PUCR" + letter, .offset = offset, .writable = 0xFFFF});
        add({.name = "PDCR" + letter, .offset = offset + 4, .writable = 0xFFFF});
    }
}

void Pwr::settle_core_voltage() {
    reg(offsetof(R, VOSR)).value &= ~(vosr::VOSRDY | vosr::BOOSTRDY);
    // A second change while the first still settles restarts the full time; the older event would
    // otherwise raise VOSRDY too early.
    if (vos_event_) {
        clock_.cancel(vos_event_);
    }
    vos_event_ = clock_.schedule_at_ns(
        clock_.nanoseconds() + kVoltageSettleUs * 1000,
        [this] {
            vos_event_ = 0;
            uint32_t& v = reg(offsetof(R, VOSR)).value;
            v |= vosr::VOSRDY;
            // BOOSTEN is read when the settling ends. With booster_never_ready_ set, VOSRDY still
            // rises and BOOSTRDY stays low.
            if ((v & vosr::BOOSTEN) && !booster_never_ready_) {
                v |= vosr::BOOSTRDY;
            }
        },
        "PWR voltage scaling");
}

void Pwr::update_usb_booster() {
    uint32_t& v = reg(offsetof(R, VOSR)).value;
    const bool supplied = (v & vosr::USBPWREN) && (value(offsetof(R, SVMCR)) & svmcr::USV);
    const bool wanted = supplied && (v & vosr::USBBOOSTEN);
    // Losing the enable, USBPWREN or USV drops the ready flag at once and cancels a start in
    // progress, so the next start waits the full time again.
    if (!wanted) {
        v &= ~vosr::USBBOOSTRDY;
        if (usb_boost_event_) {
            clock_.cancel(usb_boost_event_);
            usb_boost_event_ = 0;
        }
        return;
    }
    // Runs on each VOSR and SVMCR write, so a booster that is ready or already starting must be
    // left alone, or unrelated writes would delay it.
    if ((v & vosr::USBBOOSTRDY) || usb_boost_event_ || usb_booster_never_ready_) {
        return;
    }
    usb_boost_event_ = clock_.schedule_at_ns(
        clock_.nanoseconds() + kVoltageSettleUs * 1000,
        [this] {
            usb_boost_event_ = 0;
            reg(offsetof(R, VOSR)).value |= vosr::USBBOOSTRDY;
        },
        "PWR USB booster");
}

int Pwr::voltage_range() const {
    // The field counts against the range number: VOS 3 gives range 1, the field value 0 gives
    // range 4.
    return 4 - int(vosr::VOS.in(value(offsetof(R, VOSR))));
}

} // namespace sim
