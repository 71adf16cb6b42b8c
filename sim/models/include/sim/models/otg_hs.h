// OTG_HS: the USB high-speed core as its power-up sees it. GRSTCTL.AHBIDL reads 1 while the
// core's AHB master is idle; a core soft reset (CSRST) drops it and completes only while the
// PHY runs (powered, enabled, on a reference clock that matches its CLKSEL), after which CSRST
// clears and the master is idle again. DCTL.SDIS comes out of reset set: the device does not
// pull D+ up until the driver connects it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/clock.h"
#include "sim/models/chip_block.h"

namespace sim {

class OtgHs : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x40000;
    static constexpr uint32_t kCoreResetNs = 2000; // some PHY clocks and the AHB's drain

    // `phy_running` says whether the PHY clocks the core now.
    OtgHs(const std::string& name, Clock& clock, std::function<bool()> phy_running);
    ~OtgHs() override;

    // D+ pulled up: connected (not soft-disconnected) on a running PHY with a valid session.
    bool pulls_up_dp() const;

    // Faults: the AHB master never idle before a reset; a reset that never completes; a
    // master that stays busy after its reset.
    void ahb_never_idle() { ahb_never_idle_ = true; }
    void reset_never_completes() { reset_never_completes_ = true; }
    void busy_after_reset() { busy_after_reset_ = true; }

    void reset() override;

  private:
    void start_core_reset();

    Clock& clock_;
    std::function<bool()> phy_running_;
    Clock::EventId reset_event_ = 0;
    bool ahb_never_idle_ = false;
    bool reset_never_completes_ = false;
    bool busy_after_reset_ = false;
};

} // namespace sim
