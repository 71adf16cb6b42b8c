/*
 * Translates between Power Delivery wire words and plain structs, keeping no state of its own. On
 * the receiving side a header is decoded and a source's capability objects are filtered into a
 * PowerUsbPdCapability table, converted to mV and mA. On the sending side pd_choose_request picks
 * an index into that table and pd_request_object encodes the pick, so the table must not change
 * between those two calls.
 */
#include "applications/services/power/usb_pd_protocol.h"

#include "core/check.h"

namespace {

// Assembles the word byte by byte because objects start at offset 2 of a message, where a 32-bit
// load could be misaligned.
uint32_t get32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Both bit positions are inclusive: field(pdo, 19, 10) shifts by 10 and masks with 0x3FF. The
// range must be narrower than 32 bits, or the shift that builds the mask is undefined.
uint32_t field(uint32_t word, unsigned high, unsigned low) {
    return (word >> low) & ((1u << (high - low + 1)) - 1);
}

uint32_t cap_current(uint32_t current) {
    return current > PD_CURRENT_MAX_MA ? PD_CURRENT_MAX_MA : current;
}

constexpr uint32_t kRequestNoUsbSuspend = 1u << 24;
constexpr uint32_t kRequestUsbCommunications = 1u << 25;

} // namespace

extern "C" {

// Values are masked to their width, so a message id of 8 goes out as 0 instead of spilling into
// the object count.
uint16_t pd_header_encode(const PdHeader* header) {
    mavo_check(header);
    return static_cast<uint16_t>((header->type & 0x1F) | (header->data_role & 1) << 5 |
                                 (header->revision & 3) << 6 | (header->power_role & 1) << 8 |
                                 (header->message_id & 7) << 9 | (header->object_count & 7) << 12 |
                                 (header->extended ? 1 : 0) << 15);
}

PdHeader pd_header_decode(uint16_t header) {
    return PdHeader{
        .type = static_cast<uint8_t>(field(header, 4, 0)),
        .data_role = static_cast<PdDataRole>(field(header, 5, 5)),
        .revision = static_cast<PdRevision>(field(header, 7, 6)),
        .power_role = static_cast<PdPowerRole>(field(header, 8, 8)),
        .message_id = static_cast<uint8_t>(field(header, 11, 9)),
        .object_count = static_cast<uint8_t>(field(header, 14, 12)),
        .extended = field(header, 15, 15) != 0,
    };
}

bool pd_is_ack_required(const uint8_t* message, uint8_t* message_id, uint8_t* revision) {
    mavo_check(message && message_id && revision);
    const PdHeader header = pd_header_decode(static_cast<uint16_t>(message[0] | message[1] << 8));
    // The outputs are left untouched when the roles do not match, but are filled for a matching
    // source even if the type then gives false.
    if (header.power_role != PdPowerRoleSrc || header.data_role != PdDataRoleDFP)
        return false;
    *message_id = header.message_id;
    *revision = header.revision;
    // The object count selects the numbering: type 1 is GoodCRC without objects, which gets no
    // answer, but Source_Capabilities with them, which does.
    if (header.object_count == 0) {
        return header.type >= PdMsgGotoMin && header.type <= PdMsgGetRevision;
    }
    return (header.type >= PdMsgSourceCaps && header.type <= PdMsgRevision) ||
           header.type == PdMsgVendor;
}

uint8_t pd_parse_source_caps(const uint8_t* message, PowerUsbPdCapability* caps) {
    mavo_check(message && caps);
    const PdHeader header = pd_header_decode(static_cast<uint16_t>(message[0] | message[1] << 8));
    uint8_t stored = 0;
    for (uint8_t i = 0; i < header.object_count && i < PD_MAX_OBJECTS; i++) {
        const uint32_t pdo = get32(message + 2 + 4 * i);
        PowerPdCapability& cap = caps->cap[stored];
        const uint32_t kind = field(pdo, 31, 30);
        if (kind == 0) {
            // Fixed objects count in 50 mV and 10 mA: raw 180 and 300 become 9000 mV and 3000 mA.
            cap.voltage_min = cap.voltage_max = field(pdo, 19, 10) * 50;
            cap.current_max = cap_current(field(pdo, 9, 0) * 10);
            cap.is_fixed = true;
        } else if (kind == 3 && field(pdo, 29, 28) == 0) {
            // Programmable objects use coarser units, 100 mV and 50 mA: raw 110 and 60 become
            // 11000 mV and 3000 mA.
            cap.voltage_max = field(pdo, 24, 17) * 100;
            cap.voltage_min = field(pdo, 15, 8) * 100;
            cap.current_max = cap_current(field(pdo, 6, 0) * 50);
            cap.is_fixed = false;
        } else {
            continue;
        }
        // The source numbers its objects from 1 and counts the skipped ones too. If object 2 is
        // skipped, object 3 lands in cap[1] but keeps pdo_id 3, which is what a request must name.
        cap.pdo_id = static_cast<uint8_t>(i + 1);
        stored++;
    }
    caps->cap_number = stored;
    return stored;
}

bool pd_choose_request(const PowerUsbPdCapability* caps, uint32_t voltage, uint32_t current,
                       PdRequestChoice* choice) {
    mavo_check(caps && choice);
    int found = -1;
    for (uint8_t i = 0; i < caps->cap_number; i++) {
        const PowerPdCapability& cap = caps->cap[i];
        // There is no break, so a later match replaces an earlier one. A current of 0 passes this
        // test for any capability.
        if (cap.is_fixed && cap.voltage_max == voltage && cap.current_max >= current)
            found = i;
    }
    if (found < 0) {
        for (uint8_t i = 0; i < caps->cap_number; i++) {
            const PowerPdCapability& cap = caps->cap[i];
            if (!cap.is_fixed && cap.voltage_min <= voltage && voltage <= cap.voltage_max &&
                cap.current_max >= current) {
                found = i;
            }
        }
    }
    if (found < 0)
        return false;
    const PowerPdCapability& cap = caps->cap[found];
    *choice = PdRequestChoice{
        .cap_index = static_cast<uint8_t>(found),
        .voltage = voltage,
        .current = current == 0 ? cap.current_max : current,
        .is_fixed = cap.is_fixed,
    };
    return true;
}

uint32_t pd_request_object(const PowerUsbPdCapability* caps, const PdRequestChoice* choice) {
    mavo_check(caps && choice && choice->cap_index < caps->cap_number);
    const uint32_t position = caps->cap[choice->cap_index].pdo_id & 0xF;
    uint32_t rdo = position << 28 | kRequestUsbCommunications | kRequestNoUsbSuspend;
    if (choice->is_fixed) {
        // Current goes out in 10 mA units, as both the operating and the maximum value: 3000 mA
        // gives 300 in bits 19 to 10 and again in bits 9 to 0.
        const uint32_t current = (choice->current / 10) & 0x3FF;
        rdo |= current << 10 | current;
    } else {
        // A programmable request names the voltage too, in 20 mV steps rounded down: 9010 mV gives
        // 450, which is 9000 mV. Current is in 50 mA steps.
        rdo |= ((choice->voltage / 20) & 0xFFF) << 9 | ((choice->current / 50) & 0x7F);
    }
    return rdo;
}

} // extern "C"
