// Inside the power service: the service object, the messages on its queue, and the sending of
// a message (for the API and for test images).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "applications/services/power/power.h"
#include "core/event_loop.h"
#include "core/mavo_string.h"
#include "core/pubsub.h"
#include "core/sync.h"

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_QUEUE_LENGTH 4
#define POWER_TICK_MS 1000
// Raised on a message's lock once the service has handled it.
#define POWER_API_LOCK_DONE 1u

typedef struct PowerUsbPd PowerUsbPd;
typedef MavoEventFlag* MavoApiLock; // as the storage service's requests use it

typedef enum {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeLimit = 6,
    PowerMessageTypeSetChargeCurrent = 7,
    PowerMessageTypePdGetInfo = 8,
    PowerMessageTypePdRequest = 9,
    PowerMessageTypeLoadBatCal = 10,
    PowerMessageTypeUsbPdUpdate = 11,
} PowerMessageType;

typedef struct {
    uint8_t type;     // PowerMessageType
    MavoApiLock lock; // null for messages nobody waits on
    union {
        PowerRebootMode reboot_mode;
        struct {
            uint32_t voltage; // mV
            uint32_t current; // mA
        } pd_mode;
        PowerInfo* power_info;
        PowerPdInfo* pd_info;
        bool* param_bool;
        uint32_t* param_int;
        char* param_str_owned; // a heap string the handler frees
    };
} PowerMessage;

typedef struct {
    bool is_usb_connected;
} PowerState;

typedef struct {
    int charge_limit; // percent; 100: no limit
} PowerSettings;

struct Power {
    MavoEventLoop* event_loop;
    MavoMessageQueue* message_queue;
    MavoSemaphore* gpio_semaphore; // released by the charger's interrupt line
    PowerUsbPd* usb_pd;
    MavoPubSub* event_pubsub;
    struct {
        bool charger_alive;
        bool battery_ready;
        bool usb_connected;
        bool pd_initialized;
    } state;
    PowerInfo info;
    PowerPdInfo pd_info;
    uint32_t input_current_limit;   // mA
    uint32_t charger_current_limit; // mA
    bool charger_enabled;
    PowerBatteryState battery_state;
    const PowerBatCalibration* bat_cal;
    bool tried_to_load_storage_cal;
    float charge_last; // filtered percent; negative until the first reading
    bool settings_first_loaded;
    PowerSettings settings;
    MavoState* state_object; // one PowerState
};

// Puts `message` on the service's queue (waiting as long as it takes); with a lock, waits
// until the service has handled it.
void power_message_send(Power* power, PowerMessage* message);

#ifdef __cplusplus
}
#endif
