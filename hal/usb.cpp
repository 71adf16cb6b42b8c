#include "hal/usb.h"

#include <stdint.h>

#include <initializer_list>

#include "core/log.h"
#include "hal/bus.h"
#include "hal/gpio.h"
#include "hal/resources.h"
#include "hal/stopwatch.h"
#include "stm32u5/otg.h"
#include "stm32u5/pwr.h"
#include "stm32u5/rcc.h"
#include "stm32u5/syscfg.h"

using namespace stm32u5;

namespace {

constexpr const char* kTag = "MavoHalUsb";
constexpr uint32_t kWaitUs = 10'000;

// Polls `done` for at most kWaitUs; true when it held in time.
template <typename Done>
bool wait_for(Done done) {
    return mavo::hal::wait_until(done, kWaitUs);
}

bool fail(const char* message) {
    mavo_log_print_format(MavoLogLevelError, kTag, "%s", message);
    return false;
}

bool power_up() {
    pwr::Registers& p = PWR();
    p.SVMCR |= pwr::svmcr::USV;
    p.VOSR |= pwr::vosr::BOOSTEN;
    if (!wait_for([&p] { return (p.VOSR & pwr::vosr::BOOSTRDY) != 0; })) {
        return fail("Failed to enable EPOD booster");
    }
    p.VOSR |= pwr::vosr::USBPWREN | pwr::vosr::USBBOOSTEN;
    if (!wait_for([&p] { return (p.VOSR & pwr::vosr::USBBOOSTRDY) != 0; })) {
        return fail("Failed to enable USBEPOD booster");
    }
    return true;
}

bool reset_core() {
    otg::Registers& core = OTG_HS();
    auto ahb_idle = [&core] { return (core.GRSTCTL & otg::grstctl::AHBIDL) != 0; };
    if (!wait_for(ahb_idle)) {
        return fail("AHB is not idle before core reset");
    }
    core.GRSTCTL |= otg::grstctl::CSRST;
    if (!wait_for([&core] { return (core.GRSTCTL & otg::grstctl::CSRST) == 0; })) {
        return fail("Failed to reset USB core");
    }
    if (!wait_for(ahb_idle)) {
        return fail("AHB is not idle after core reset");
    }
    return true;
}

} // namespace

extern "C" void mavo_hal_usb_init(void) {
    mavo_hal_bus_enable(MavoHalBusOTGHSPHY);
    mavo_hal_bus_enable(MavoHalBusOTG);

    RCC().CCIPR2.set_field(rcc::ccipr2::OTGHSSEL, 0);
    SYSCFG().OTGHSPHYCR.modify(syscfg::otghsphycr::CLKSEL | syscfg::otghsphycr::EN,
                               syscfg::otghsphycr::CLKSEL.of(syscfg::otghsphycr::Clk16MHz) |
                                   syscfg::otghsphycr::EN);
    for (const GpioPin* pin : {&gpio_usb_dm, &gpio_usb_dp}) {
        mavo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh,
                              GpioAltFn10OTG_HS);
    }

    if (!power_up()) {
        return;
    }
    otg::Registers& core = OTG_HS();
    core.GAHBCFG &= ~otg::gahbcfg::GINTMSK;
    if (!reset_core()) {
        return;
    }
    core.GCCFG &= ~otg::gccfg::VBDEN;
    core.GOTGCTL |= otg::gotgctl::BVALOEN | otg::gotgctl::BVALOVAL;
    core.DCTL |= otg::dctl::SDIS;
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Init OK");
}
