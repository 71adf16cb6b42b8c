// The USB-PD sink on the board. The image boots as the device does; its service "Runner"
// plays the power service's part (the event loop, the record "power", the contract policy)
// for the scenario chosen by the byte at backup SRAM offset 0x100, and reports every
// contract over semihosting.
#include <stdarg.h>
#include <stdio.h>

#include "applications/services/power/power.h"
#include "applications/services/power/power_usb_pd.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "lib/firmware_applications_u5/applications.h"
#include "stm32u5/reg.h"
#include "usb_pd_scenarios.h"

namespace {

constexpr uintptr_t kScenarioByte = 0x40036400 + 0x100;

__attribute__((format(printf, 1, 2))) void report(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length > 0) {
        stm32u5::board().semihost_write(line, size_t(length) < sizeof line ? size_t(length)
                                                                           : sizeof line - 1);
    }
}

UsbPdScenario g_scenario;
PowerUsbPd* g_pd;
bool g_keep_alive_stopped;

uint32_t wanted_voltage() {
    switch (g_scenario) {
    case UsbPdScenario::AskPps7V:
    case UsbPdScenario::AskPps7VOnce:
        return 7000;
    default:
        return 9000;
    }
}

int32_t runner(void*) {
    g_scenario = UsbPdScenario(*reinterpret_cast<volatile uint8_t*>(kScenarioByte));
    mavo_log_set_level(MavoLogLevelDebug);
    MavoEventLoop* loop = mavo_event_loop_alloc();
    static int power_stand_in;
    mavo_record_create(RECORD_POWER, &power_stand_in);
    MavoMessageQueue* queue = nullptr;
    g_pd = power_usb_pd_alloc(&queue);
    mavo_event_loop_subscribe_message_queue(loop, queue, MavoEventLoopEventIn,
                                            power_usb_pd_msg_handler, g_pd);
    if (g_scenario == UsbPdScenario::Ask9VLate) {
        mavo_delay_ms(1000);
    }
    power_usb_pd_start(g_pd);
    mavo_event_loop_run(loop);
    return 0;
}

} // namespace

// The power service's side of a contract: the policy it follows, and a report line.
extern "C" void power_on_usb_pd_update(Power*, uint32_t voltage, uint32_t current) {
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(g_pd, &caps);
    report("contract %lu mV %lu mA at %lu ms: caps %u line %u accepted %u passive %lu\n",
           (unsigned long)voltage, (unsigned long)current, (unsigned long)mavo_get_tick(),
           caps.cap_number, caps.cc_line, caps.cap_id_current,
           (unsigned long)caps.passive_mode_current);
    if (voltage == 5000 && caps.cap_number > 1) {
        power_usb_pd_request_power(g_pd, wanted_voltage(), 0);
    }
    if (voltage == 7000 && g_scenario == UsbPdScenario::AskPps7VOnce && !g_keep_alive_stopped) {
        g_keep_alive_stopped = true;
        mavo_timer_stop(g_pd->pps_keep_alive_timer);
    }
}

extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {runner, "Runner", "runner", 4096, MorvikInternalApplicationFlagDefault},
};
extern const size_t MORVIK_SERVICES_COUNT = 1;
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 0;
