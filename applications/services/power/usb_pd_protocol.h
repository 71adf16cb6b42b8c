// USB Power Delivery (revision 3.x) message layouts as the sink uses them: the message header,
// the acknowledgement rule, fixed and programmable power data objects of a source's
// capabilities, and the request data objects. Messages are little-endian bytes: the 16-bit
// header, then 32-bit objects.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "applications/services/power/power.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PdRevision10 = 0,
    PdRevision20 = 1,
    PdRevision30 = 2,
} PdRevision;

typedef enum {
    PdPowerRoleSnk = 0,
    PdPowerRoleSrc = 1,
} PdPowerRole;

typedef enum {
    PdDataRoleUFP = 0,
    PdDataRoleDFP = 1,
} PdDataRole;

typedef enum {
    PdMsgGoodCrc = 1,
    PdMsgGotoMin = 2,
    PdMsgAccept = 3,
    PdMsgReject = 4,
    PdMsgPing = 5,
    PdMsgPsRdy = 6,
    PdMsgGetSourceCaps = 7,
    PdMsgGetSinkCaps = 8,
    PdMsgDrSwap = 9,
    PdMsgPrSwap = 10,
    PdMsgVconnSwap = 11,
    PdMsgWait = 12,
    PdMsgSoftReset = 13,
    PdMsgDataReset = 14,
    PdMsgDataResetComplete = 15,
    PdMsgNotSupported = 16,
    PdMsgGetSourceCapsExt = 17,
    PdMsgGetStatus = 18,
    PdMsgFrSwap = 19,
    PdMsgGetPpsStatus = 20,
    PdMsgGetCountryCodes = 21,
    PdMsgGetSinkCapsExt = 22,
    PdMsgGetSrcInfo = 23,
    PdMsgGetRevision = 24,
} PdControlMessage;

typedef enum {
    PdMsgSourceCaps = 1,
    PdMsgRequest = 2,
    PdMsgBist = 3,
    PdMsgSinkCaps = 4,
    PdMsgBatteryStatus = 5,
    PdMsgAlert = 6,
    PdMsgGetCountryInfo = 7,
    PdMsgEnterUsb = 8,
    PdMsgEprRequest = 9,
    PdMsgEprMode = 10,
    PdMsgSrcInfo = 11,
    PdMsgRevision = 12,
    PdMsgVendor = 15,
} PdDataMessage;

typedef struct {
    uint8_t type;
    PdDataRole data_role;
    PdRevision revision;
    PdPowerRole power_role;
    uint8_t message_id;
    uint8_t object_count;
    bool extended;
} PdHeader;

// What the sink knows of the source: the Type-C current, the stored capabilities and the
// accepted one.
typedef struct {
    uint32_t passive_mode_current; // mA
    uint8_t cap_number;
    uint8_t cc_line;
    uint8_t cap_id_current; // object position of the accepted capability, 0 = none
    PowerPdCapability cap[POWER_PD_CAPABILITIES_MAX];
} PowerUsbPdCapability;

#define PD_MAX_OBJECTS 7
#define PD_CURRENT_MAX_MA 3000u
// Fixed 5 V / 3 A and 9 V / 3 A, USB communications capable.
#define PD_SINK_CAP_5V 0x0401912Cu
#define PD_SINK_CAP_9V 0x0402D12Cu

uint16_t pd_header_encode(const PdHeader* header);
PdHeader pd_header_decode(uint16_t header);

// Whether a received SOP message gets a GoodCRC: only from a source acting as DFP, and not
// for GoodCRC itself; gives the message id to acknowledge and the source's revision.
bool pd_is_ack_required(const uint8_t* message, uint8_t* message_id, uint8_t* revision);

// Stores the fixed and programmable objects of a Source_Capabilities message into `caps`
// (other kinds skipped, currents capped at 3 A) and returns how many were stored.
uint8_t pd_parse_source_caps(const uint8_t* message, PowerUsbPdCapability* caps);

typedef struct {
    uint8_t cap_index; // into caps->cap
    uint32_t voltage;  // mV
    uint32_t current;  // mA
    bool is_fixed;
} PdRequestChoice;

// The capability a request for `voltage` (and at least `current`, 0 = its maximum) goes to:
// the last fixed one of exactly that voltage, else the last programmable range holding it.
bool pd_choose_request(const PowerUsbPdCapability* caps, uint32_t voltage, uint32_t current,
                       PdRequestChoice* choice);
// The request data object for a choice.
uint32_t pd_request_object(const PowerUsbPdCapability* caps, const PdRequestChoice* choice);

#ifdef __cplusplus
}
#endif
