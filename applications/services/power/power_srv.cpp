// The power service: start-up of the charger, the one-second tick that follows battery, USB
// and charge, the charger's interrupt line, the requests on its queue, and shutdown and reboot
// announced on its event channel before they happen.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "applications/services/power/power_battery.h"
#include "applications/services/power/power_i.h"
#include "applications/services/power/power_usb_pd.h"
#include "core/check.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "hal/cortex.h"
#include "hal/gpio.h"
#include "hal/hal.h"
#include "hal/i2c.h"
#include "hal/power.h"
#include "hal/resources.h"
#include "lib/drivers/bq25798/bq25798.h"
#include "toolbox/dsp.h"

namespace {

constexpr const char* kTag = "Power";
constexpr uint32_t kChargeVoltageLimitMv = 4200;
// Below this the stored battery voltage is not used as a base for filtering; see
// power_update_info().
constexpr float kVoltageFilterFromMv = 2500.0f;
constexpr float kVoltageFilterAlpha = 0.9f;
constexpr uint32_t kHardwareResetWaitMs = 100;

MavoHalI2cBusHandle* const kCharger = &mavo_hal_i2c_handle_1;

// The charger on the bus for the length of one sequence.
class ChargerBus {
  public:
    // Holds the bus until the end of the enclosing block, on early returns too. Functions such as
    // power_set_charger_enable() take it themselves.
    ChargerBus() { mavo_hal_i2c_acquire(kCharger); }
    ~ChargerBus() { mavo_hal_i2c_release(kCharger); }
    // A copy would release the bus a second time.
    ChargerBus(const ChargerBus&) = delete;
    ChargerBus& operator=(const ChargerBus&) = delete;
};

void publish(Power* power, PowerEventType type) {
    // The event lives on this stack frame, so a subscriber that wants it later must copy it.
    PowerEvent event = {static_cast<uint8_t>(type)};
    mavo_pubsub_publish(power->event_pubsub, &event);
}

// Termination is left out: a full battery counts as not charging, and power_update_info() reports
// it through is_full_charged instead.
bool is_charging(uint8_t charge_stat) {
    switch (charge_stat) {
    case Bq25798ChargerStatusChargeStatTrickle:
    case Bq25798ChargerStatusChargeStatPre:
    case Bq25798ChargerStatusChargeStatFast:
    case Bq25798ChargerStatusChargeStatTaper:
    case Bq25798ChargerStatusChargeStatTopOff:
        return true;
    default:
        return false;
    }
}

// The main charge phases, in which the USB-PD sink may negotiate more power.
bool is_main_charge_phase(uint8_t charge_stat) {
    // Unlike is_charging(), this leaves out the trickle and pre-charge phases and includes
    // termination, so USB-PD is not started while the battery is still in those early phases.
    return charge_stat == Bq25798ChargerStatusChargeStatFast ||
           charge_stat == Bq25798ChargerStatusChargeStatTaper ||
           charge_stat == Bq25798ChargerStatusChargeStatTopOff ||
           charge_stat == Bq25798ChargerStatusChargeStatTermination;
}

// USB presence into the shared state (the interrupt path follows only `usb_connected`, so
// the state is written on every tick, not only when `usb_connected` changes).
void set_usb_state(Power* power, bool connected) {
    static_cast<PowerState*>(mavo_state_acquire(power->state_object))->is_usb_connected = connected;
    mavo_state_release(power->state_object);
}

void power_set_charger_enable(Power* power, bool enable) {
    mavo_log_print_format(MavoLogLevelDebug, kTag, "Charger enable: %s", enable ? "true" : "false");
    // Kept for the information record; the next tick replaces it with what the charger itself
    // reports.
    power->charger_enabled = enable;
    ChargerBus bus;
    bq25798_charge_enable(kCharger, enable);
}

// With a limit of 80, charging stops at 80 and resumes at 70; from 71 to 79 the charger is left as
// it is, so it does not switch on and off around one value. Reads info.charge, which the caller
// has to update first.
void power_limit_battery_charge(Power* power) {
    const int limit = power->settings.charge_limit;
    // 100 means no limit. At 10 or less the resume level, limit - 10, would be zero or below, so
    // such limits are ignored.
    if (limit == 100 || limit <= 10) {
        return;
    }
    const int charge = power->info.charge;
    if (charge >= limit) {
        mavo_log_print_format(MavoLogLevelDebug, kTag, "Charge limit exceeded");
        power_set_charger_enable(power, false);
    } else if (charge <= limit - 10) {
        mavo_log_print_format(MavoLogLevelDebug, kTag, "Discharge limit exceeded");
        power_set_charger_enable(power, true);
    }
}

void power_process_battery_state(Power* power, uint8_t charge, bool charging) {
    const PowerBatteryState old_state = power->battery_state;
    const PowerBatteryState new_state = power_battery_state_next(old_state, charge, charging);
    if (new_state == old_state) {
        return;
    }
    mavo_log_print_format(MavoLogLevelDebug, kTag, "Battery state transition: %s -> %s",
                          power_battery_state_name(old_state), power_battery_state_name(new_state));
    // Leaving is announced before entering, with battery_state changed in between, so subscribers
    // see the old state close before the new one opens.
    publish(power, power_battery_state_stop_event(old_state));
    power->battery_state = new_state;
    publish(power, power_battery_state_start_event(new_state));
}

// Runs once a second on the service's thread. It reads the charger in one go, then publishes what
// changed since the last tick and refreshes the stored information. The battery state comes last
// because it works from the charge and the charging flag set earlier in the same tick.
void power_update_info(Power* power) {
    Bq25798ChargerStatus status;
    Bq25798AdcValues adc;
    {
        // The block gives the bus back before events are published and before the charge limit may
        // take it again.
        ChargerBus bus;
        // A failed read of status, fault or measurements stops the program, so no figures are
        // derived from unset structures.
        mavo_check(bq25798_get_charger_status(kCharger, &status));
        mavo_check(bq25798_get_charger_fault(kCharger, &power->info.debug.charger_fault));
        mavo_check(bq25798_get_adc_values(kCharger, &adc));
        power->info.debug.charger_status = status;
        // Read back from the charger, so a change made there also reaches the published
        // information.
        power->charger_enabled = bq25798_is_charge_enabled(kCharger);
    }

    const bool battery_present = status.vbat_present_stat;
    // Compares with the remembered state, so each arrival or removal is announced once, not on
    // each tick.
    if (!power->state.battery_ready && battery_present) {
        power->state.battery_ready = true;
        publish(power, PowerEventBatteryPresent);
        mavo_log_print_format(MavoLogLevelInfo, kTag, "Battery is ready");
    } else if (power->state.battery_ready && !battery_present) {
        power->state.battery_ready = false;
        publish(power, PowerEventBatteryNotPresent);
        mavo_log_print_format(MavoLogLevelInfo, kTag, "Battery is not present");
    }

    const bool vbus = status.vbus_present;
    set_usb_state(power, vbus);
    power->state.usb_connected = vbus;

    PowerInfo& info = power->info;
    // The stored voltage starts at 0, so the first reading is taken as it is; filtering from 0
    // would take many ticks to climb to the real value. The same holds after a reading below 2500
    // mV.
    if (info.voltage_battery < kVoltageFilterFromMv) {
        info.voltage_battery = float(adc.bat_v);
    } else {
        info.voltage_battery =
            dsp_low_pass(float(adc.bat_v), info.voltage_battery, kVoltageFilterAlpha);
    }

    const uint8_t charge_stat = status.chg_stat;
    const bool charging = is_charging(charge_stat);
    if (charging != info.is_charging) {
        info.is_charging = charging;
        publish(power, PowerEventChargingStateUpdate);
    }

    // Takes the unfiltered voltage; the smoothing is done on the charge. The sign of the current
    // also decides which way the filter may move.
    const uint8_t charge = power_get_battery_charge(power->bat_cal, adc.bat_v, adc.bat_i);
    power->charge_last = power_charge_filter(power->charge_last, charge, adc.bat_i);
    const uint8_t rounded = power_charge_round(power->charge_last);
    // Filtered steps are mostly fractions of a percent: 50.4 to 50.6 moves the shown value from 50
    // to 51 and is announced, 50.6 to 50.8 is not. The charge limit is checked at these same
    // moments. A first reading of 0 % equals the initial value and publishes nothing.
    if (rounded != info.charge) {
        info.charge = rounded;
        publish(power, PowerEventChargeAmountUpdate);
        power_limit_battery_charge(power);
    }

    info.is_full_charged = charge_stat == Bq25798ChargerStatusChargeStatTermination;
    info.current_battery = adc.bat_i;
    info.current_usb = adc.usb_i;
    info.voltage_usb = float(adc.usb_v);
    info.temperature_charger = adc.temp_charger;
    info.temperature_battery = adc.temp_bat_pct;
    info.charge_ilim_usb = power->input_current_limit;
    info.charge_ilim_battery = power->charger_current_limit;
    // Filled after the limit check, so a switch made in this tick is already shown.
    info.charge_enabled = power->charger_enabled;
    info.charge_level_limit = uint32_t(power->settings.charge_limit);

    // Happens once per start of the service: after the event loop starts, nothing clears
    // pd_initialized. The flag also opens the way for power requests in the message handler and in
    // power_handle_pd_update().
    if (is_main_charge_phase(charge_stat) && !power->state.pd_initialized) {
        mavo_log_print_format(MavoLogLevelInfo, kTag, "Initializing USB PD");
        power->state.pd_initialized = true;
        power_usb_pd_start(power->usb_pd);
    }

    power_process_battery_state(power, info.charge, info.is_charging);
}

void power_tick_callback(void* context) {
    mavo_check(context);
    power_update_info(static_cast<Power*>(context));
}

// The charger's flag bits and their log lines, in bit order.
struct FlagLine {
    uint32_t flag;
    const char* line;
};
constexpr FlagLine kFlagLines[] = {
    {Bq25798ChargerFlagVbusPresent, "\tVbus present"},
    {Bq25798ChargerFlagAC1Present, "\tAC1 present"},
    {Bq25798ChargerFlagAC2Present, "\tAC2 present"},
    {Bq25798ChargerFlagPowerGood, "\tPower good"},
    {Bq25798ChargerFlagPoorSrc, "\tPoor source"},
    {Bq25798ChargerFlagWd, "\tWatchdog"},
    {Bq25798ChargerFlagVindpmVotg, "\tVindpm Votg"},
    {Bq25798ChargerFlagIindpmIotg, "\tIindpm Iotg"},
    {Bq25798ChargerFlagBC12Done, "\tBC1.2 done"},
    {Bq25798ChargerFlagVbatPresent, "\tVbat present"},
    {Bq25798ChargerFlagThermReg, "\tThermal regulation"},
    {Bq25798ChargerFlagVbusStatus, "\tVbus status"},
    {Bq25798ChargerFlagICOStatus, "\tICO status"},
    {Bq25798ChargerFlagChargeStatus, "\tCharge status"},
    {Bq25798ChargerFlagTopOffTmr, "\tTop off timer"},
    {Bq25798ChargerFlagPreChgTmr, "\tPre charge timer"},
    {Bq25798ChargerFlagTrickleChgTmr, "\tTrickle charge timer"},
    {Bq25798ChargerFlagFastChgTmr, "\tFast charge timer"},
    {Bq25798ChargerFlagVsysMinReg, "\tVsys min regulation"},
    {Bq25798ChargerFlagAdcDone, "\tADC done"},
    {Bq25798ChargerFlagDpDmDone, "\tDP DM done"},
    {Bq25798ChargerFlagTsHot, "\tThermal shutdown"},
    {Bq25798ChargerFlagTsWarm, "\tThermal warm"},
    {Bq25798ChargerFlagTsCool, "\tThermal cool"},
    {Bq25798ChargerFlagTsCold, "\tThermal cold"},
    {Bq25798ChargerFlagVbatOtgLow, "\tVbat OTG low"},
};

// Runs on the event loop after the interrupt has released the semaphore, so it may wait for the
// bus, which the interrupt routine must not do.
void power_on_interrupt(MavoEventLoopObject* object, void* context) {
    mavo_check(context);
    auto* power = static_cast<Power*>(context);
    mavo_check(object == power->gpio_semaphore);
    // The loop calls this when the semaphore is available, so no waiting is needed. Taking it lets
    // the next interrupt wake the loop again.
    mavo_check(mavo_semaphore_acquire(power->gpio_semaphore, 0) == MavoStatusOk);
    ChargerBus bus;
    uint32_t flags = 0;
    bq25798_get_charger_irq_flags(kCharger, &flags);
    mavo_log_print_format(MavoLogLevelDebug, kTag, "Charger Interrupt flags: %08lX",
                          static_cast<unsigned long>(flags));
    for (const FlagLine& line : kFlagLines) {
        if (flags & line.flag) {
            mavo_log_print_format(MavoLogLevelDebug, kTag, "%s", line.line);
        }
    }
    Bq25798ChargerStatus status = {};
    bq25798_get_charger_status(kCharger, &status);
    if (flags & Bq25798ChargerFlagVbusPresent) {
        const bool vbus = status.vbus_present;
        if (vbus) {
            // A newly connected supply gets the remembered limit: 500 mA at start-up, later the
            // current of the last USB-PD contract.
            bq25798_set_input_current_limit(kCharger, power->input_current_limit);
        }
        // The flag says that something happened to VBUS, not that the result differs; the
        // comparison keeps a short drop and return from being announced as a change.
        if (vbus != power->state.usb_connected) {
            publish(power, PowerEventUsbConnectionStateUpdate);
        }
        power->state.usb_connected = vbus;
    }
    bq25798_adc_enable(kCharger, true);
}

void power_gpio_isr(void* context) {
    mavo_check(context);
    // The semaphore counts to one, so several interrupts before the loop runs become one pass,
    // which reads all the flags together.
    mavo_semaphore_release(static_cast<Power*>(context)->gpio_semaphore);
}

void power_log_pd_capabilities(const PowerPdInfo& pd) {
    mavo_log_print_format(MavoLogLevelInfo, kTag, "PD Capabilities: %u (default %.3fA)",
                          unsigned(pd.cap_number), double(pd.passive_mode_current) / 1000.0);
    // The count comes from the USB-PD side, so it is also held to the array's seven entries.
    for (uint8_t i = 0; i < pd.cap_number && i < POWER_PD_CAPABILITIES_MAX; i++) {
        const PowerPdCapability& cap = pd.cap[i];
        if (cap.is_fixed) {
            mavo_log_print_format(MavoLogLevelInfo, kTag, "[%u] fixed %.3fV %.3fA",
                                  unsigned(cap.pdo_id), double(cap.voltage_max) / 1000.0,
                                  double(cap.current_max) / 1000.0);
        } else {
            // An adjustable entry has a voltage range, so both ends are printed; a fixed one has a
            // single voltage, taken from voltage_max.
            mavo_log_print_format(MavoLogLevelInfo, kTag, "[%u] PPS %.3f-%.3fV %.3fA",
                                  unsigned(cap.pdo_id), double(cap.voltage_min) / 1000.0,
                                  double(cap.voltage_max) / 1000.0,
                                  double(cap.current_max) / 1000.0);
        }
    }
}

void power_handle_pd_update(Power* power, uint32_t voltage, uint32_t current) {
    mavo_log_print_format(MavoLogLevelInfo, kTag, "USB PD Mode: %.3fV %.3fA",
                          double(voltage) / 1000.0, double(current) / 1000.0);
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(power->usb_pd, &caps);
    PowerPdInfo& pd = power->pd_info;
    pd.voltage_set = voltage;
    pd.current_max = current;
    pd.cc_line = caps.cc_line;
    pd.cap_id = caps.cap_id_current;
    pd.passive_mode_current = caps.passive_mode_current;
    pd.cap_number = caps.cap_number;
    // Copies the whole array whatever the count; just the first cap_number entries carry meaning.
    // Both arrays must keep the same element type and length.
    memcpy(pd.cap, caps.cap, sizeof pd.cap);
    power_log_pd_capabilities(pd);
    // The source offers more than 5 V: ask for 9 V (current: the sink's choice).
    if (voltage == 5000 && caps.cap_number > 1 && power->state.pd_initialized) {
        // The new contract comes back as another update. If it is at 9000 mV, the test for 5000
        // fails and the request is not repeated.
        power_usb_pd_request_power(power->usb_pd, 9000, 0);
    }
    ChargerBus bus;
    // Remembered as well as sent, because the interrupt path applies it again when USB is next
    // connected and the tick reports it.
    power->input_current_limit = current;
    bq25798_set_input_current_limit(kCharger, current);
}

void power_handle_shutdown(Power* power, bool full_shutdown) {
    // Subscribers run first: the storage service syncs its files here.
    publish(power, PowerEventShutdown);
    // Taken after the announcement, so the bus is free while subscribers finish their work.
    ChargerBus bus;
    bq25798_power_switch(kCharger, full_shutdown ? Bq25798PowerShutdown : Bq25798PowerOff);
}

void power_handle_reboot(Power* power, PowerRebootMode mode) {
    // Restarting just the co-processor in normal mode leaves this system running, so subscribers
    // are not told to shut down. The co-processor's DFU mode does announce it.
    if (mode != PowerRebootNormal917) {
        publish(power, PowerEventShutdown);
    }
    // The cases without a break end in a reset or a jump from which control does not come back.
    // The two that reset the co-processor alone do break, and the service goes on handling
    // messages.
    switch (mode) {
    case PowerRebootHardware: {
        {
            ChargerBus bus;
            bq25798_power_switch(kCharger, Bq25798PowerReset);
        }
        // Gives the charger time to cut the power. Reaching the next line means the reset did not
        // take place.
        mavo_delay_ms(kHardwareResetWaitMs);
        mavo_crash("Should never happen");
    }
    case PowerRebootNormal:
        // The co-processor goes first, since nothing after this processor's own reset would run.
        mavo_hal_power_reset_917(false);
        mavo_hal_power_reset();
    case PowerRebootNormalU5:
        mavo_hal_power_reset();
    case PowerRebootNormal917:
        mavo_hal_power_reset_917(false);
        break;
    case PowerRebootDfuU5:
        mavo_hal_deinit_early();
        mavo_hal_cortex_jump(MavoHalCortexJumpDFU);
    case PowerRebootDfu917:
        mavo_hal_power_reset_917(true);
        break;
    }
}

// Takes over `path` and frees it whether or not the load works. Runs on the same thread as the
// tick, so no charge is computed while the calibration is swapped.
void power_handle_load_bat_cal(Power* power, char* path) {
    mavo_check(path);
    PowerBatCalibration* loaded = power_load_bat_calibration(path);
    free(path);
    if (loaded) {
        // The old calibration is released after the new one has loaded, so bat_cal points at a
        // usable one throughout. The built-in table passes through this call unharmed.
        power_free_bat_calibration(const_cast<PowerBatCalibration*>(power->bat_cal));
        power->bat_cal = loaded;
    }
}

template <typename T>
T* out(T* pointer) {
    // Stops on a null pointer in a message, at the point where the handler would read or write
    // through it.
    mavo_check(pointer);
    return pointer;
}

// Runs on the service's thread, which is why the handlers use the Power object without a lock.
// Result pointers lead into the sender's memory, so such a message needs a lock that keeps the
// sender waiting until the value is written.
void power_handle_message(Power* power, PowerMessage& message) {
    switch (PowerMessageType(message.type)) {
    case PowerMessageTypeOff:
        power_handle_shutdown(power, false);
        break;
    case PowerMessageTypeReboot:
        power_handle_reboot(power, message.reboot_mode);
        break;
    case PowerMessageTypeGetInfo:
        *out(message.power_info) = power->info;
        break;
    case PowerMessageTypeIsUsbConnected:
        *out(message.param_bool) = power->state.usb_connected;
        break;
    case PowerMessageTypeIsBatteryReady:
        *out(message.param_bool) = power->state.battery_ready;
        break;
    case PowerMessageTypeChargeEnable:
        power_set_charger_enable(power, *out(message.param_bool));
        break;
    case PowerMessageTypeSetChargeLimit:
        break;
    case PowerMessageTypeSetChargeCurrent: {
        // Stored before it is sent to the charger; the next tick copies it into the published
        // information.
        power->charger_current_limit = *out(message.param_int);
        ChargerBus bus;
        bq25798_set_charge_current_limit(kCharger, power->charger_current_limit);
        break;
    }
    case PowerMessageTypePdGetInfo:
        *out(message.pd_info) = power->pd_info;
        break;
    case PowerMessageTypePdRequest:
        // Without a battery, or before USB-PD has been started, the request is dropped and the
        // sender is not told.
        if (power->state.battery_ready && power->state.pd_initialized) {
            power_usb_pd_request_power(power->usb_pd, *out(message.param_int), 0);
        }
        break;
    case PowerMessageTypeLoadBatCal:
        power_handle_load_bat_cal(power, message.param_str_owned);
        break;
    case PowerMessageTypeUsbPdUpdate:
        power_handle_pd_update(power, message.pd_mode.voltage, message.pd_mode.current);
        break;
    default:
        mavo_crash("Unknown power message");
    }
}

void power_message_callback(MavoEventLoopObject* object, void* context) {
    mavo_check(context);
    auto* power = static_cast<Power*>(context);
    mavo_check(object == power->message_queue);
    PowerMessage message;
    mavo_check(mavo_message_queue_get(power->message_queue, &message, 0) == MavoStatusOk);
    power_handle_message(power, message);
    if (message.lock) {
        // Raised after the handler, so results are in place when the sender wakes. The sender may
        // free the flag at once, so it must not be touched after this line.
        mavo_event_flag_set(message.lock, POWER_API_LOCK_DONE);
    }
}

// Zeroed memory gives the flags and the information their starting values; the fields below need
// others. Nothing is handled until power_run() starts the loop.
Power* power_alloc() {
    auto* power = static_cast<Power*>(calloc(1, sizeof(Power)));
    mavo_check(power);
    power->event_loop = mavo_event_loop_alloc();
    power->gpio_semaphore = mavo_semaphore_alloc(1, 0);
    power->message_queue = mavo_message_queue_alloc(POWER_QUEUE_LENGTH, sizeof(PowerMessage));
    power->input_current_limit = 500;
    power->charger_current_limit = 1500;
    power->charger_enabled = true;
    power->battery_state = PowerBatteryStateNormal;
    // Tells the filter that there is no earlier value, so it takes the first charge unchanged.
    power->charge_last = -1.0f;
    power->settings.charge_limit = 100;
    // In place before the first tick, and kept if the calibration file cannot be loaded.
    power->bat_cal = power_get_crude_calibration();
    mavo_event_loop_subscribe_message_queue(power->event_loop, power->message_queue,
                                            MavoEventLoopEventIn, power_message_callback, power);
    MavoMessageQueue* pd_queue = nullptr;
    power->usb_pd = power_usb_pd_alloc(&pd_queue);
    mavo_event_loop_subscribe_message_queue(power->event_loop, pd_queue, MavoEventLoopEventIn,
                                            power_usb_pd_msg_handler, power->usb_pd);
    power->state_object = mavo_state_alloc(sizeof(PowerState));
    mavo_event_loop_tick_set(power->event_loop, POWER_TICK_MS, power_tick_callback, power);
    // This just queues the request; the file is read once the loop runs. It must not wait for an
    // answer, because this is the thread that would give it. The queue is still empty, so putting
    // the message does not block either.
    power_load_bat_cal(power, POWER_BAT_CAL_PATH);
    // Needed before power_run(), which announces whether a battery is present before it enters the
    // loop.
    power->event_pubsub = mavo_pubsub_alloc();
    return power;
}

[[noreturn]] void power_run(Power* power) {
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Configuring interrupt source");
    // Subscribed before the interrupt is enabled. One that arrives during the charger set-up stays
    // in the semaphore until the loop starts.
    mavo_event_loop_subscribe_semaphore(power->event_loop, power->gpio_semaphore,
                                        MavoEventLoopEventIn, power_on_interrupt, power);
    mavo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    mavo_hal_gpio_add_int_callback(&gpio_bq25798_irq, power_gpio_isr, power);

    mavo_log_print_format(MavoLogLevelInfo, kTag, "Initializing charger");
    {
        ChargerBus bus;
        power->state.charger_alive = bq25798_init(kCharger);
        if (power->state.charger_alive) {
            mavo_log_print_format(MavoLogLevelInfo, kTag, "Charger is ready");
            bq25798_reset(kCharger);
            bq25798_set_cfg(kCharger);
        } else {
            mavo_log_print_format(MavoLogLevelError, kTag, "Charger is absent");
        }

        Bq25798ChargerStatus status = {};
        bq25798_get_charger_status(kCharger, &status);
        // Sets the starting point without an event, so the first VBUS interrupt is compared with
        // the real connection.
        power->state.usb_connected = status.vbus_present;
        set_usb_state(power, power->state.usb_connected);

        if (status.vbat_present_stat) {
            power->state.battery_ready = true;
            publish(power, PowerEventBatteryPresent);
            mavo_log_print_format(MavoLogLevelInfo, kTag, "Battery is present");
        } else {
            power->state.battery_ready = false;
            publish(power, PowerEventBatteryNotPresent);
            mavo_log_print_format(MavoLogLevelInfo, kTag, "Battery is not present");
        }

        power->state.pd_initialized = false;
        power->info.voltage_battery = 0;

        // Both limits follow the reset and the configuration above, so that neither step can
        // replace them.
        bq25798_set_charge_current_limit(kCharger, power->charger_current_limit);
        bq25798_set_charge_voltage_limit(kCharger, kChargeVoltageLimitMv);
    }

    // Published after the set-up, so clients do not meet a half-prepared service. From here they
    // can subscribe and can ask for the current battery presence.
    mavo_record_create(RECORD_POWER, power);
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Running event loop");
    for (;;) {
        mavo_event_loop_run(power->event_loop);
    }
}

} // namespace

extern "C" {

int32_t power_srv_app(void*) {
    power_run(power_alloc());
}

MavoPubSub* power_get_pubsub(Power* power) {
    mavo_check(power);
    return power->event_pubsub;
}

// The queue holds its own copy of the message, so the caller's may live on the stack. A call with
// a lock must not come from the service's own thread: it would wait for a flag that the same
// thread has to raise.
void power_message_send(Power* power, PowerMessage* message) {
    mavo_check(power && message);
    mavo_check(mavo_message_queue_put(power->message_queue, message, MavoWaitForever) ==
               MavoStatusOk);
    if (message->lock) {
        mavo_event_flag_wait(message->lock, POWER_API_LOCK_DONE, MavoFlagWaitAny, MavoWaitForever);
    }
}

bool power_is_battery_ready(Power* power) {
    mavo_check(power);
    bool ready = false;
    PowerMessage message = {};
    message.type = PowerMessageTypeIsBatteryReady;
    // The lock keeps this call waiting until the service has written `ready`, which is why a
    // pointer to a local variable is enough. The flag is freed after that wait.
    message.lock = mavo_event_flag_alloc();
    message.param_bool = &ready;
    power_message_send(power, &message);
    mavo_event_flag_free(message.lock);
    return ready;
}

// Returns once the request is queued, so the path is copied to the heap with its terminating zero;
// the handler frees the copy. The caller's string may go right after the call.
void power_load_bat_cal(Power* power, const char* path) {
    mavo_check(power && path);
    PowerMessage message = {};
    message.type = PowerMessageTypeLoadBatCal;
    const size_t size = strlen(path) + 1;
    message.param_str_owned = static_cast<char*>(malloc(size));
    mavo_check(message.param_str_owned);
    memcpy(message.param_str_owned, path, size);
    power_message_send(power, &message);
}

void power_on_usb_pd_update(Power* power, uint32_t voltage, uint32_t current) {
    mavo_check(power);
    PowerMessage message = {};
    message.type = PowerMessageTypeUsbPdUpdate;
    message.pd_mode.voltage = voltage;
    message.pd_mode.current = current;
    // Sent without a lock: the caller goes on at once, and the charger gets the new limit when the
    // service reaches the message.
    power_message_send(power, &message);
}

void power_off(Power* power) {
    mavo_check(power);
    PowerMessage message = {};
    message.type = PowerMessageTypeOff;
    // Also returns before the device is off. Requests queued earlier are handled first.
    power_message_send(power, &message);
}

void power_reboot(Power* power, PowerRebootMode mode) {
    mavo_check(power);
    PowerMessage message = {};
    message.type = PowerMessageTypeReboot;
    message.reboot_mode = mode;
    power_message_send(power, &message);
}

} // extern "C"
