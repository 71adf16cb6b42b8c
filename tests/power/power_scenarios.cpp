// The power service on the board: the service table starts "StorageSrv" and "PowerSrv" as
// the device does, then the "Runner", which waits for both records and runs one scenario
// through the service's queue, reporting under the tag "Test".
#include <stdint.h>
#include <stdlib.h>

#include "applications/services/power/power_i.h"
#include "applications/services/storage/storage_i.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "lib/firmware_applications_u5/applications.h"
#include "power_scenarios.h"
#include "stm32u5/memory_map.h"

namespace {

#define REPORT(...) mavo_log_print_format(MavoLogLevelInfo, "Test", __VA_ARGS__)

Power* g_power;
Storage* g_storage;

// Index 0 selects the scenario and index 1 is its parameter. The host writes these bytes before
// the boot, so no code here ever stores them; volatile makes the compiler perform a real read.
uint8_t parameter(uint32_t index) {
    return *reinterpret_cast<volatile uint8_t*>(
        uintptr_t(stm32u5::address::BackupSram + 0x100 + index));
}

// A request that the service answers before this returns.
void request(PowerMessage& message) {
    // The message and the results it points to live on the caller's stack, so the wait for the
    // answer can't be dropped. The flag is freed after the send returns, when the service no
    // longer needs it.
    message.lock = mavo_event_flag_alloc();
    power_message_send(g_power, &message);
    mavo_event_flag_free(message.lock);
}

void report_info() {
    PowerInfo info = {};
    PowerMessage message = {};
    message.type = PowerMessageTypeGetInfo;
    message.power_info = &info;
    request(message);
    bool usb = false;
    // Clearing the message drops the pointer to the flag that the first request has already freed,
    // along with the old result pointer.
    message = {};
    message.type = PowerMessageTypeIsUsbConnected;
    message.param_bool = &usb;
    request(message);
    REPORT("charge %u charging %d full %d enabled %d usb %d battery %d", unsigned(info.charge),
           int(info.is_charging), int(info.is_full_charged), int(info.charge_enabled), int(usb),
           int(power_is_battery_ready(g_power)));
    REPORT("vbat %ld ibat %ld vbus %ld ibus %lu", long(info.voltage_battery),
           long(info.current_battery), long(info.voltage_usb), (unsigned long)info.current_usb);
    REPORT("ilim usb %lu battery %lu level %lu", (unsigned long)info.charge_ilim_usb,
           (unsigned long)info.charge_ilim_battery, (unsigned long)info.charge_level_limit);
    // The fault and status structures are viewed as plain bytes, so the report carries the
    // register contents in hex whatever their fields are called.
    const auto* fault = reinterpret_cast<const uint8_t*>(&info.debug.charger_fault);
    const auto* status = reinterpret_cast<const uint8_t*>(&info.debug.charger_status);
    REPORT("status %02X %02X %02X fault %02X %02X", status[0], status[1], status[2], fault[0],
           fault[1]);
}

// The type is used as an index, so the names must stay in the order of the event enumeration. A
// type of 12 or more gives "?" instead of reading past the table.
const char* event_name(uint8_t type) {
    static const char* const kNames[] = {
        "BatteryNormalStart",   "BatteryNormalStop",   "BatteryLowStart",          "BatteryLowStop",
        "BatteryCriticalStart", "BatteryCriticalStop", "BatteryNotPresent",        "BatteryPresent",
        "ChargingStateUpdate",  "ChargeAmountUpdate",  "UsbConnectionStateUpdate", "Shutdown",
    };
    return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "?";
}

// Runs in the power thread.
void on_event(const void* message, void*) {
    const uint8_t type = static_cast<const PowerEvent*>(message)->type;
    // Charge amount updates get no line. This callback must not call request() either, since the
    // thread that would answer is the one running it.
    if (type != PowerEventChargeAmountUpdate) {
        REPORT("event %s at %lu ms", event_name(type), (unsigned long)mavo_get_tick());
    }
}

void events() {
    // Events published before this subscription are not reported.
    mavo_pubsub_subscribe(power_get_pubsub(g_power), on_event, nullptr);
    mavo_delay_ms(8000);
    report_info();
}

void charge_limit() {
    // Before the first tick, which applies the limit to the first charge reading.
    g_power->settings.charge_limit = parameter(1);
    // With a tick each second, 3500 ms spans three ticks and leaves half a second for the last one
    // to finish.
    mavo_delay_ms(3500);
    report_info();
}

void shutdown() {
    auto* data = static_cast<uint8_t*>(malloc(kShutdownBytes));
    mavo_check(data);
    for (uint32_t i = 0; i < kShutdownBytes; i++) {
        // The offset's high part shifts the pattern from one 256-byte block to the next: offset 0
        // gives 0, while offset 256 gives 1792 + 1 = 1793, stored as 1. A misplaced block
        // therefore differs from its neighbour.
        data[i] = shutdown_byte(i);
    }
    File* file = storage_file_alloc(g_storage);
    bool ok = storage_file_open(file, kShutdownFile, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    // A failed open skips the write, and a short write also counts as failure. The file is
    // deliberately neither closed nor freed, because being open at shutdown is the case under
    // test.
    ok = ok && storage_file_write(file, data, kShutdownBytes) == kShutdownBytes;
    REPORT("open for writing %d", int(ok));
    mavo_pubsub_subscribe(power_get_pubsub(g_power), on_event, nullptr);
    if (parameter(1) == kPowerOff) {
        power_off(g_power);
    } else {
        power_reboot(g_power, PowerRebootMode(parameter(1)));
    }
    mavo_delay_ms(1000);
    // Reached only when the board still runs a second after the call, so this line in the log
    // means that the shutdown did not happen.
    REPORT("still running");
}

void limits() {
    power_on_usb_pd_update(g_power, 9000, 2000);
    uint32_t current = 1000;
    PowerMessage message = {};
    message.type = PowerMessageTypeSetChargeCurrent;
    // A pointer to a local is enough here because request() waits for the service.
    message.param_int = &current;
    request(message);
    mavo_delay_ms(1500);
    report_info();
}

int32_t runner(void*) {
    mavo_log_set_level(MavoLogLevelTrace);
    g_power = static_cast<Power*>(mavo_record_open(RECORD_POWER));
    g_storage = static_cast<Storage*>(mavo_record_open(RECORD_STORAGE));
    const auto s = PowerScenario(parameter(0));
    // An unknown scenario byte matches no case, so nothing runs, yet the closing line still
    // reports its number.
    switch (s) {
    case PowerScenario::Info:
        mavo_delay_ms(3500);
        report_info();
        break;
    case PowerScenario::Events:
        events();
        break;
    case PowerScenario::ChargeLimit:
        charge_limit();
        break;
    case PowerScenario::Shutdown:
        shutdown();
        break;
    case PowerScenario::Limits:
        limits();
        break;
    }
    REPORT("scenario %u done", unsigned(s));
    for (;;) {
        mavo_delay_ms(1000);
    }
    return 0;
}

} // namespace

extern "C" {
// A const object at namespace scope is otherwise private to its file in C++; extern lets the
// system's start-up code link to the table.
extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, MorvikInternalApplicationFlagDefault},
    {power_srv_app, "PowerSrv", "power_srv", 2048, MorvikInternalApplicationFlagDefault},
    {runner, "Runner", nullptr, 4096, MorvikInternalApplicationFlagDefault},
};
// Must equal the number of rows above when a service is added or removed.
extern const size_t MORVIK_SERVICES_COUNT = 3;
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 0;
}
