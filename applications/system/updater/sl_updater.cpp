/*
 * Runs a text dialogue over a serial line as a state machine on an event loop. Received bytes pass
 * from the interrupt handler through a stream buffer into an accumulated text, and each arrival
 * triggers one step that looks for the prompt of the current state, answers it and moves on.
 * During the file transfer the bytes go to the Kermit sender instead, which calls back here to
 * read the file and write the line. An idle timer ends the loop when the peer falls silent. The
 * state left behind when the loop stops decides the result of the run.
 */
#include "applications/system/updater/sl_updater.h"

#include <stdlib.h>

#include "applications/services/storage/storage.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/mavo_string.h"
#include "core/record.h"
#include "core/sync.h"
#include "hal/power.h"
#include "hal/serial.h"
#include "toolbox/update_lib/kermit.h"

// The menu keys do not follow the index: throttle 0 sends '4' and throttle 3 sends '5'.
// change_baud_rate sends just the first character of `choice`, so a key must stay one character
// long.
extern "C" const SlUpdaterBaudeRate sl_updater_baudrate[SL_UPDATER_BAUDRATE_COUNT] = {
    {"4", 921600}, {"3", 460800}, {"2", 230400}, {"5", 115200}, {"1", 38400}, {"0", 9600},
};

// Allocated zeroed, so the callback and the serial handle start out null. The interrupt handler
// touches `serial_handle` and `rx_buffer`; the remaining fields are used from the loop's callbacks
// and the public functions.
struct SlUpdater {
    MavoEventLoop* event_loop;
    MavoStreamBuffer* rx_buffer;
    // Text received since the last match. It has to outlive a single arrival because a prompt may
    // come in pieces.
    MavoString* rx_string;
    MavoString* bootloader_version;
    // Non-null only while run_session holds the port; sl_updater_run relies on this to refuse a
    // second run during the first.
    MavoHalSerialHandle* serial_handle;
    MavoEventLoopTimer* idle_timer;
    bool install_timer_armed; // the idle timer runs with the install time-out
    uint8_t install_timeout_seconds;
    bool is_stack_image;
    uint8_t baud_throttle;
    Si917BootloaderState bootloader_state;
    Si917BootloaderMode bootloader_mode;
    Storage* storage;
    File* firmware_file;
    Kermit* kermit;
    SlUpdaterProgressCallback progress_callback;
    void* progress_callback_context;
};

namespace {

constexpr const char* kTag = "SlUpdater";
constexpr size_t kRxBufferSize = 512;
// Longest silence tolerated between two arrivals, outside the install itself.
constexpr uint32_t kIdleTimeoutMs = 3000;
constexpr uint32_t kTickMs = 100;
constexpr uint32_t kBootBaudRate = 115200;
constexpr uint32_t kAutoBaudTimeoutMs = 13000;
constexpr uint32_t kImageTypeDelayMs = 10;
constexpr uint8_t kKermitTimeoutSeconds = 2;
constexpr uint32_t kForever = 0xFFFFFFFF;
constexpr uint8_t kWakeByte = 0x00;
constexpr char kLeader = 'U';
constexpr char kBaudRateMenuKey = 'b';
// The longest text awaited is far shorter: a peer that never sends one cannot fill the heap.
constexpr size_t kRxTextLimit = 1024;
constexpr size_t kRxTextKept = 128;

// What differs between the two kinds of image.
struct ImageSelection {
    char type_key;
    const char* slot_prompt;
    char slot_key;
    const char* send_prompt;
};
constexpr ImageSelection kStackImage = {'B', "Enter Wireless Image No(0-f)", '0',
                                        "Send NWP firmware(*.rps) "};
constexpr ImageSelection kFirmwareImage = {'4', "Enter M4 Image No(1-f)", '1',
                                           "Send MCU firmware(*.rps)"};

const ImageSelection& selection(const SlUpdater* u) {
    return u->is_stack_image ? kStackImage : kFirmwareImage;
}

// Does nothing without a callback. The clamp comes before the narrowing to 8 bits, since a value
// such as 300 would otherwise turn into 44.
void report(SlUpdater* u, SlUpdaterProgressPhase phase, uint32_t percentage) {
    if (u->progress_callback) {
        u->progress_callback(phase, uint8_t(percentage > 100 ? 100 : percentage),
                             u->progress_callback_context);
    }
}

void send_byte(SlUpdater* u, char c) {
    const uint8_t byte = uint8_t(c);
    mavo_hal_serial_tx(u->serial_handle, &byte, 1, kForever);
}

// Leaves the state as it is: run_session reads it after the loop returns, so a caller that wants
// success must set InstallSuccess before stopping.
void stop(SlUpdater* u) {
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Stopping event loop, state: %d",
                          int(u->bootloader_state));
    mavo_event_loop_stop(u->event_loop);
}

// True when `text` has arrived since the last match; the received text is then dropped.
bool expect(SlUpdater* u, const char* text) {
    // The search covers the whole accumulated text, so "Enter " in one arrival and "'U'" in the
    // next still match. A failed search changes nothing, which lets a caller try a second text on
    // the same input.
    if (mavo_string_search_str(u->rx_string, text, 0) == SIZE_MAX) {
        return false;
    }
    mavo_string_reset(u->rx_string);
    return true;
}

// The order matters: the menu key must leave at the old rate, and only then does the port switch
// to the new one for the leader. With throttle 0 the key '4' goes out at the boot rate of 115200
// and the 'U' at 921600.
void change_baud_rate(SlUpdater* u) {
    const SlUpdaterBaudeRate& rate = sl_updater_baudrate[u->baud_throttle];
    send_byte(u, rate.choice[0]);
    mavo_log_print_format(MavoLogLevelInfo, kTag, "UART Baud Rate speed request sent: %s",
                          rate.choice);
    mavo_hal_serial_set_baud_rate(u->serial_handle, rate.baudrate);
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Reference baud set %ld",
                          long(mavo_hal_serial_get_baud_rate(u->serial_handle)));
    send_byte(u, kLeader);
    // The leader 'U' is 0x55 in ASCII, the same pattern this mode measures. A failed measurement
    // is only logged, and the caller moves to the next state either way.
    if (mavo_hal_serial_set_auto_baud_rate(u->serial_handle, MavoHalSerialAutoBaudRateMode0x55Frame,
                                           kAutoBaudTimeoutMs)) {
        mavo_log_print_format(MavoLogLevelInfo, kTag, "Baud rate auto set %ld",
                              long(mavo_hal_serial_get_baud_rate(u->serial_handle)));
    } else {
        mavo_log_print_format(MavoLogLevelError, kTag, "Baud rate auto set failed");
    }
}

// Shared by the two states that await the confirmation, so both continue at the image type.
void baud_rate_confirmed(SlUpdater* u) {
    mavo_log_print_format(MavoLogLevelInfo, kTag, "BL baud rate set to %ld",
                          long(sl_updater_baudrate[u->baud_throttle].baudrate));
    u->bootloader_state = Si917BootloaderStateSetImageType;
}

// Runs for each arrival during the transfer. While the sender is active the bytes are its
// acknowledgements; the first arrival after it has finished moves the dialogue to the install.
void kermit_send_step(SlUpdater* u) {
    if (!kermit_is_active(u->kermit)) {
        // The transfer ended with the last acknowledgement; this is the bootloader's next word.
        mavo_log_print_format(MavoLogLevelInfo, kTag, "Kermit upload complete");
        // The received text is deliberately not dropped on this path: it may hold the beginning of
        // the install result, which WaitInstall searches for once more bytes arrive.
        report(u, SlUpdaterProgressPhaseAwaitingInstall, 0);
        u->bootloader_state = Si917BootloaderStateWaitInstall;
        return;
    }
    const size_t size = mavo_string_size(u->rx_string);
    if (size == 0) {
        return;
    }
    const bool fed = kermit_feed_serial_data(
        u->kermit, reinterpret_cast<const uint8_t*>(mavo_string_get_cstr(u->rx_string)), size);
    // Cleared whether or not the sender accepted the data, so that no byte is fed to it twice.
    mavo_string_reset(u->rx_string);
    if (!fed) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Kermit error");
        stop(u);
    }
}

// One step of the dialogue with the bootloader, after new bytes arrived.
void dialogue_step(SlUpdater* u) {
    switch (u->bootloader_state) {
    case Si917BootloaderStateInit:
        if (expect(u, "Enter 'U'")) {
            send_byte(u, kLeader);
            mavo_log_print_format(MavoLogLevelInfo, kTag, "Leader sent: %c", kLeader);
            u->bootloader_state = Si917BootloaderStateBoot;
        }
        break;
    case Si917BootloaderStateBoot:
        if (expect(u, "Change UART Baud Rate\r\n")) {
            send_byte(u, kBaudRateMenuKey);
            mavo_log_print_format(MavoLogLevelInfo, kTag, "UART Baud Rate change request sent: %c",
                                  kBaudRateMenuKey);
            u->bootloader_state = Si917BootloaderStateChangeBaudRate;
        }
        break;
    case Si917BootloaderStateChangeBaudRate:
        if (expect(u, "5 115200\r\n")) {
            change_baud_rate(u);
            u->bootloader_state = Si917BootloaderStateChangeBaudRateNewLeader;
        }
        break;
    case Si917BootloaderStateChangeBaudRateNewLeader:
        // Sent on every arrival in this state, before the text is examined, so the arrival that
        // carries the confirmation is answered with a 'U' too.
        send_byte(u, kLeader);
        mavo_log_print_format(MavoLogLevelInfo, kTag, "New Leader sent: %c", kLeader);
        if (expect(u, "Baud Rate was updated successfully!")) {
            baud_rate_confirmed(u);
        }
        break;
    case Si917BootloaderStateChangeBaudRateSuccess:
        if (expect(u, "Baud Rate was updated successfully!")) {
            baud_rate_confirmed(u);
        }
        break;
    case Si917BootloaderStateSetImageType:
        if (expect(u, "Enter Next Command")) {
            mavo_delay_ms(kImageTypeDelayMs);
            // The type key and the later slot key come from the same selection: 'B' then '0' for
            // the stack image, '4' then '1' for the firmware image.
            send_byte(u, selection(u).type_key);
            mavo_log_print_format(MavoLogLevelInfo, kTag, "Image type set to: %c",
                                  selection(u).type_key);
            u->bootloader_state = Si917BootloaderStateSetImageSlot;
        }
        break;
    case Si917BootloaderStateSetImageSlot:
        if (expect(u, selection(u).slot_prompt)) {
            send_byte(u, selection(u).slot_key);
            mavo_log_print_format(MavoLogLevelInfo, kTag, "Image slot set to: %c",
                                  selection(u).slot_key);
            u->bootloader_state = Si917BootloaderStateKermitInit;
        }
        break;
    case Si917BootloaderStateKermitInit:
        if (expect(u, selection(u).send_prompt)) {
            mavo_log_print_format(MavoLogLevelWarn, kTag, "Kermit init");
            u->bootloader_state = Si917BootloaderStateKermitSend;
            // If the start fails, the loop stops with the state at KermitSend, which run_session
            // reports as a failure.
            if (!kermit_start(u->kermit, kKermitTimeoutSeconds)) {
                mavo_log_print_format(MavoLogLevelError, kTag, "Kermit error");
                stop(u);
            }
        }
        break;
    case Si917BootloaderStateKermitSend:
        kermit_send_step(u);
        break;
    case Si917BootloaderStateWaitInstall:
        if (expect(u, "Upgradation Successful")) {
            mavo_log_print_format(MavoLogLevelWarn, kTag, "Install success");
            u->bootloader_state = Si917BootloaderStateInstallSuccess;
            stop(u);
        } else if (expect(u, "Upgradation Failed")) {
            mavo_log_print_format(MavoLogLevelError, kTag, "Install failed");
            u->bootloader_state = Si917BootloaderStateInstallFail;
            stop(u);
        }
        break;
    case Si917BootloaderStateInstallSuccess:
    case Si917BootloaderStateInstallFail:
        stop(u);
        break;
    default:
        mavo_log_print_format(MavoLogLevelError, kTag, "Invalid state: %d",
                              int(u->bootloader_state));
        stop(u);
        break;
    }
}

// Keeps only the tail of a text that matched nothing for long; every awaited text is shorter.
void bound_rx_text(SlUpdater* u) {
    const size_t size = mavo_string_size(u->rx_string);
    // Transfer data is exempt because cutting it would damage a packet. For other states a text of
    // 1100 characters is cut at 972, leaving 128. This happens before the matching, so after a cut
    // only those 128 are searched.
    if (u->bootloader_state != Si917BootloaderStateKermitSend && size > kRxTextLimit) {
        mavo_string_right(u->rx_string, size - kRxTextKept);
    }
}

// The serial interrupt: every byte the port holds goes into the stream buffer. Bytes that do
// not fit (the loop has not drained it yet) are lost, as on a line without flow control.
void on_serial_rx(MavoHalSerialHandle* handle, MavoHalSerialRxEvent events, void* context) {
    auto* u = static_cast<SlUpdater*>(context);
    mavo_check(handle == u->serial_handle);
    if (!(events & MavoHalSerialRxEventData)) {
        return;
    }
    // Bytes are passed on in groups of up to 16 to save calls on the stream buffer. The zero
    // time-out is required here, as an interrupt handler must not wait.
    uint8_t bytes[16];
    size_t count = 0;
    while (mavo_hal_serial_rx_available(handle)) {
        bytes[count++] = mavo_hal_serial_rx(handle);
        // Flushing at a full array keeps the next write within bounds; the remainder goes out
        // after the loop.
        if (count == sizeof bytes) {
            mavo_stream_buffer_send(u->rx_buffer, bytes, count, 0);
            count = 0;
        }
    }
    if (count > 0) {
        mavo_stream_buffer_send(u->rx_buffer, bytes, count, 0);
    }
}

void on_rx_buffer(MavoEventLoopObject*, void* context) {
    auto* u = static_cast<SlUpdater*>(context);
    // Restarting on each arrival makes the timer measure silence rather than the length of the
    // session.
    mavo_event_loop_timer_restart(u->idle_timer);
    uint8_t chunk[64];
    size_t n = 0;
    // The buffer can hold more than one chunk, so it is read until empty before the dialogue takes
    // its single step.
    while ((n = mavo_stream_buffer_receive(u->rx_buffer, chunk, sizeof chunk, 0)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            mavo_string_push_back(u->rx_string, char(chunk[i]));
        }
    }
    bound_rx_text(u);
    dialogue_step(u);
}

// Expiry has two meanings. The first one in WaitInstall only swaps the idle limit for the install
// limit, for example 60 seconds as 60000 ms; any other expiry ends the loop, and the state then
// reached yields a failure.
void on_idle_timer(void* context) {
    auto* u = static_cast<SlUpdater*>(context);
    if (u->bootloader_state == Si917BootloaderStateWaitInstall && !u->install_timer_armed) {
        // The bootloader went quiet to install: give it the install time.
        u->install_timer_armed = true;
        mavo_event_loop_timer_start(u->idle_timer, uint32_t(u->install_timeout_seconds) * 1000);
        mavo_log_print_format(MavoLogLevelInfo, kTag, "Setting install timeout to %d seconds",
                              int(u->install_timeout_seconds));
        return;
    }
    mavo_log_print_format(MavoLogLevelWarn, kTag, "Watchdog expired");
    stop(u);
}

// The install percentage is an estimate from elapsed time, not something the bootloader reports.
// With an interval of 60000 ms and 45000 ms remaining it gives 15000 * 100 / 60000 = 25.
void on_tick(void* context) {
    auto* u = static_cast<SlUpdater*>(context);
    if (u->bootloader_state != Si917BootloaderStateWaitInstall || !u->install_timer_armed ||
        !mavo_event_loop_timer_is_running(u->idle_timer)) {
        return;
    }
    const uint32_t interval = mavo_event_loop_timer_get_interval(u->idle_timer);
    const uint32_t remaining = mavo_event_loop_timer_get_remaining_time(u->idle_timer);
    if (interval > 0) {
        report(u, SlUpdaterProgressPhaseAwaitingInstall,
               uint32_t(uint64_t(interval - remaining) * 100 / interval));
    }
}

// Called by the Kermit sender for the next piece of the file. A read of zero bytes returns 0 and
// reports no progress.
int32_t kermit_file_read(void* context, uint8_t* buffer, size_t size) {
    auto* u = static_cast<SlUpdater*>(context);
    const size_t n = storage_file_read(u->firmware_file, buffer, size);
    if (n > 0) {
        const uint64_t position = storage_file_tell(u->firmware_file);
        const uint64_t file_size = storage_file_size(u->firmware_file);
        // The position already includes this read. Adding one to the size rules out a division by
        // zero and holds the figure below 100: a 1000-byte file read to its end gives 100000 /
        // 1001 = 99.
        report(u, SlUpdaterProgressPhaseUploading, uint32_t(position * 100 / (file_size + 1)));
    }
    return int32_t(n);
}

int32_t kermit_line_send(void* context, const uint8_t* buffer, size_t length) {
    auto* u = static_cast<SlUpdater*>(context);
    mavo_log_print_format(MavoLogLevelTrace, kTag, "Sending %d bytes", int(length));
    return int32_t(mavo_hal_serial_tx(u->serial_handle, buffer, length, kForever));
}

// sl_updater_alloc hands this to the sender together with the updater, which both functions get
// back as their context.
const KermitIo kKermitIo = {kermit_file_read, kermit_line_send};

// Bytes left in the stream buffer by an earlier run belong to an earlier dialogue.
void drain_rx_buffer(SlUpdater* u) {
    uint8_t chunk[64];
    while (mavo_stream_buffer_receive(u->rx_buffer, chunk, sizeof chunk, 0) > 0) {
    }
}

// Expects the firmware file to be open and the image selection and throttle to be set. State and
// text are reset before reception starts, so the first byte already meets a fresh dialogue.
SlUpdaterStatus run_session(SlUpdater* u) {
    kermit_reset_state(u->kermit);
    u->install_timer_armed = false;
    // Set again for each run, because a previous one may have left the longer install interval on
    // the timer.
    mavo_event_loop_timer_start(u->idle_timer, kIdleTimeoutMs);
    u->bootloader_mode = Si917BootloaderModeDefault;
    u->bootloader_state = Si917BootloaderStateInit;
    mavo_string_reset(u->rx_string);
    drain_rx_buffer(u);

    u->serial_handle = mavo_hal_serial_control_acquire(MavoHalSerialIdUsart2);
    mavo_check(u->serial_handle != nullptr);
    mavo_hal_serial_init(u->serial_handle, kBootBaudRate);
    mavo_hal_serial_set_config(u->serial_handle, MavoHalSerialConfigDataBits8,
                               MavoHalSerialConfigParityNone, MavoHalSerialConfigStopBits_1);
    // Reception is fully set up before the co-processor is reset, otherwise the first prompt could
    // be missed.
    mavo_hal_serial_set_rx_callback(u->serial_handle, on_serial_rx, u);
    mavo_hal_serial_async_rx_start(u->serial_handle, false);

    mavo_hal_power_reset_917(true);
    send_byte(u, char(kWakeByte));
    // Blocks until one of the callbacks calls stop.
    mavo_event_loop_run(u->event_loop);
    const SlUpdaterStatus status = u->bootloader_state == Si917BootloaderStateInstallSuccess
                                       ? SlUpdaterStatusOk
                                       : SlUpdaterStatusFailure;

    mavo_hal_power_reset_917(false);
    // Reception ends and the callback is removed before the handle is released and cleared, since
    // on_serial_rx checks its port against that field.
    mavo_hal_serial_async_rx_stop(u->serial_handle);
    mavo_hal_serial_set_rx_callback(u->serial_handle, nullptr, nullptr);
    mavo_hal_serial_control_release(u->serial_handle);
    u->serial_handle = nullptr;
    return status;
}

} // namespace

extern "C" {

SlUpdater* sl_updater_alloc(void) {
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Starting");
    // The zeroed memory is relied on: report skips a null callback, and sl_updater_run requires a
    // null serial handle.
    auto* u = static_cast<SlUpdater*>(calloc(1, sizeof(SlUpdater)));
    u->event_loop = mavo_event_loop_alloc();
    u->rx_buffer = mavo_stream_buffer_alloc(kRxBufferSize, 1);
    u->rx_string = mavo_string_alloc();
    u->bootloader_version = mavo_string_alloc();
    u->kermit = kermit_alloc(&kKermitIo, u);
    u->storage = static_cast<Storage*>(mavo_record_open(RECORD_STORAGE));
    u->firmware_file = storage_file_alloc(u->storage);
    u->install_timeout_seconds = 1;
    u->baud_throttle = 0;
    u->bootloader_state = Si917BootloaderStateInit;
    u->idle_timer = mavo_event_loop_timer_alloc(u->event_loop, on_idle_timer,
                                                MavoEventLoopTimerTypePeriodic, u);
    mavo_event_loop_subscribe_stream_buffer(u->event_loop, u->rx_buffer, MavoEventLoopEventIn,
                                            on_rx_buffer, u);
    mavo_event_loop_tick_set(u->event_loop, kTickMs, on_tick, u);
    return u;
}

void sl_updater_free(SlUpdater* updater) {
    mavo_check(updater != nullptr);
    // The timer, the tick and the buffer subscription are detached before the loop they belong to
    // is freed. In the same way the file goes before the storage record is closed.
    mavo_event_loop_timer_free(updater->idle_timer);
    mavo_event_loop_tick_set(updater->event_loop, 0, nullptr, nullptr);
    mavo_event_loop_unsubscribe(updater->event_loop, updater->rx_buffer);
    mavo_string_free(updater->rx_string);
    mavo_string_free(updater->bootloader_version);
    mavo_stream_buffer_free(updater->rx_buffer);
    mavo_event_loop_free(updater->event_loop);
    kermit_free(updater->kermit);
    storage_file_free(updater->firmware_file);
    mavo_record_close(RECORD_STORAGE);
    free(updater);
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Stopped");
}

void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback,
                                      void* context) {
    mavo_check(updater != nullptr);
    updater->progress_callback = callback;
    updater->progress_callback_context = context;
}

SlUpdaterStatus sl_updater_run(SlUpdater* updater, const char* firmware_path, bool is_stack_image,
                               uint8_t install_timeout_seconds, uint8_t baud_throttle) {
    // Bad arguments and a nested run are stopped by these checks rather than returned as a status.
    // The throttle must lie between 0 and 5, as it indexes the rate table unchecked later on.
    mavo_check(updater != nullptr);
    mavo_check(updater->serial_handle == nullptr);
    mavo_check(baud_throttle < SL_UPDATER_BAUDRATE_COUNT);
    // Opened before anything touches the port or the co-processor, so a missing file leaves the
    // device undisturbed.
    if (!storage_file_open(updater->firmware_file, firmware_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Failed to open firmware file");
        storage_file_close(updater->firmware_file);
        return SlUpdaterStatusFileNotFound;
    }
    // These must be stored before the session starts, because its callbacks read them from the
    // updater.
    updater->is_stack_image = is_stack_image;
    updater->install_timeout_seconds = install_timeout_seconds;
    updater->baud_throttle = baud_throttle;
    const SlUpdaterStatus status = run_session(updater);
    storage_file_close(updater->firmware_file);
    return status;
}

} // extern "C"
