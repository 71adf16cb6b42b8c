/*
 * Models the part of the USB core that a driver touches to bring it up: the core reset handshake
 * in GRSTCTL and the conditions for the pull-up on D+. Setting CSRST starts a reset that ends
 * through a timed event if the PHY runs. The remaining registers mostly just hold values, and the
 * fault switches make a reset hang or leave the bus master busy.
 */
#include "sim/models/otg_hs.h"

#include <cstddef>

#include "stm32u5/otg.h"

namespace sim {

namespace {
using R = stm32u5::otg::Registers;
namespace grstctl = stm32u5::otg::grstctl;
namespace gotgctl = stm32u5::otg::gotgctl;
namespace dctl = stm32u5::otg::dctl;
constexpr uint32_t kGotgctlReset = 1u << 16; // CIDSTS: a B-device
} // namespace

OtgHs::OtgHs(const std::string& name, Clock& clock, std::function<bool()> phy_running)
    : ChipBlock(name, kSize), clock_(clock), phy_running_(std::move(phy_running)) {
    add({.name = "GOTGCTL",
         .offset = offsetof(R, GOTGCTL),
         .reset_value = kGotgctlReset,
         .writable = 0x000F00DF});
    add({.name = "GOTGINT",
         .offset = offsetof(R, GOTGINT),
         .writable = 0,
         .write_one_to_clear = 0x001E0304});
    add({.name = "GAHBCFG", .offset = offsetof(R, GAHBCFG)});
    // ahb_never_idle_ hides AHBIDL on reads alone; the stored bit still follows the reset
    // sequence.
    add({.name = "GRSTCTL",
         .offset = offsetof(R, GRSTCTL),
         .reset_value = grstctl::AHBIDL,
         .writable = grstctl::CSRST,
         .on_read = [this](uint32_t v) { return ahb_never_idle_ ? v & ~grstctl::AHBIDL.mask : v; },
         .on_write =
             [this](uint32_t o, uint32_t n) {
                 if ((n & grstctl::CSRST) && !(o & grstctl::CSRST)) {
                     start_core_reset();
                 } else if (!(n & grstctl::CSRST) && (o & grstctl::CSRST)) {
                     reg(offsetof(R, GRSTCTL)).value |= grstctl::CSRST; // only the core clears it
                 }
             }});
    add({.name = "GINTMSK", .offset = offsetof(R, GINTMSK)});
    add({.name = "GCCFG", .offset = offsetof(R, GCCFG), .writable = 0x003F0000});
    add({.name = "DCTL",
         .offset = offsetof(R, DCTL),
         .reset_value = dctl::SDIS,
         .writable = 0x00000F83});
}

// The event's callback uses this object, so it must not stay scheduled after the object is gone.
OtgHs::~OtgHs() {
    if (reset_event_) {
        clock_.cancel(reset_event_);
    }
}

void OtgHs::reset() {
    RegisterBlock::reset();
    if (reset_event_) {
        // Without the cancel, the end of an old core reset would change GRSTCTL after the block
        // was reset.
        clock_.cancel(reset_event_);
        reset_event_ = 0;
    }
}

// The reset runs on the PHY's clock: without it CSRST stays set and the master busy.
void OtgHs::start_core_reset() {
    reg(offsetof(R, GRSTCTL)).value &= ~grstctl::AHBIDL;
    // The PHY is asked once, at the start; an end already scheduled comes even if the PHY stops
    // meanwhile.
    if (!phy_running_() || reset_never_completes_) {
        return;
    }
    reset_event_ = clock_.schedule_at_ns(
        clock_.nanoseconds() + kCoreResetNs,
        [this] {
            reset_event_ = 0;
            uint32_t& v = reg(offsetof(R, GRSTCTL)).value;
            v &= ~grstctl::CSRST;
            if (!busy_after_reset_) {
                v |= grstctl::AHBIDL;
            }
        },
        std::string(name()) + " core reset");
}

bool OtgHs::pulls_up_dp() const {
    const uint32_t otg = value(offsetof(R, GOTGCTL));
    // The session comes from the override pair in GOTGCTL: enable and value must both be set.
    const bool session = (otg & gotgctl::BVALOEN) && (otg & gotgctl::BVALOVAL);
    return !(value(offsetof(R, DCTL)) & dctl::SDIS) && session && phy_running_();
}

} // namespace sim
