// The sink's message layouts: header fields at their bits, which messages get a GoodCRC, the
// capabilities kept from a source's list, and the request objects sent for them.
#include "applications/services/power/usb_pd_protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A message as received: header then objects, little-endian.
std::vector<uint8_t> message(uint16_t header, const std::vector<uint32_t>& objects = {}) {
    // The low byte goes first, so header 0x1A82 becomes 0x82, 0x1A.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8)};
    for (uint32_t object : objects) {
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<uint8_t>(object >> shift));
    }
    // The functions under test take a bare pointer with no length, so the buffer has a fixed size,
    // with zeros after the message. The longest message these header fields can announce, seven
    // objects, needs 2 + 7 * 4 = 30 bytes and still fits.
    bytes.resize(32);
    return bytes;
}

// Both roles are set to the pair that gets acknowledged, source and DFP, so a test that needs
// another role builds its own PdHeader.
uint16_t source_header(uint8_t type, uint8_t objects, uint8_t id,
                       PdRevision revision = PdRevision30) {
    const PdHeader header = {type, PdDataRoleDFP, revision, PdPowerRoleSrc, id, objects, false};
    return pd_header_encode(&header);
}

// Voltage is stored in 50 mV steps from bit 10 and current in 10 mA steps from bit 0; the two top
// bits stay zero, which marks a fixed supply. 5000 mV and 3000 mA give 100 << 10 | 300 = 0x1912C.
// The divisions drop any remainder, so pass multiples of the steps.
uint32_t fixed_pdo(uint32_t mv, uint32_t ma) {
    return (mv / 50) << 10 | (ma / 10);
}

// The 3 in the top bits marks a programmable supply. Its steps differ from the fixed object's: 100
// mV and 50 mA, so 3300 to 11000 mV at 5000 mA is stored as 33, 110 and 100.
uint32_t pps_apdo(uint32_t min_mv, uint32_t max_mv, uint32_t ma) {
    return 3u << 30 | (max_mv / 100) << 17 | (min_mv / 100) << 8 | (ma / 50);
}

// Type 1 in the top bits is neither fixed (0) nor programmable (3). The object is there to take up
// a position in a source's list.
constexpr uint32_t kBatteryPdo = 1u << 30 | 100u << 20 | 60u << 10 | 100u;

TEST(UsbPdProtocol, HeaderFieldsSitAtTheirBits) {
    // Request, sink/UFP, revision 3.0, id 5, one object.
    const PdHeader request = {PdMsgRequest, PdDataRoleUFP, PdRevision30, PdPowerRoleSnk, 5, 1,
                              false};
    // 2 for the type, 2 << 6 for the revision, 5 << 9 for the id and 1 << 12 for the count add up
    // to 0x1A82; both sink roles are zero bits.
    EXPECT_EQ(pd_header_encode(&request), 0x1A82);
    const PdHeader decoded =
        pd_header_decode(0xB3A1); // extended, 3 objects, id 1, source, 3.0, DFP
    EXPECT_EQ(decoded.type, 1);
    EXPECT_EQ(decoded.data_role, PdDataRoleDFP);
    EXPECT_EQ(decoded.revision, PdRevision30);
    EXPECT_EQ(decoded.power_role, PdPowerRoleSrc);
    EXPECT_EQ(decoded.message_id, 1);
    EXPECT_EQ(decoded.object_count, 3);
    EXPECT_TRUE(decoded.extended);
    // A second trip through both functions shows that neither drops a field, the extended bit
    // included.
    const PdHeader again = pd_header_decode(pd_header_encode(&decoded));
    EXPECT_EQ(pd_header_encode(&again), 0xB3A1);
}

TEST(UsbPdProtocol, OnlyASourceActingAsHostIsAcknowledged) {
    struct Case {
        uint16_t header;
        bool ack;
    };
    // This header and the next each differ from an acknowledged Accept in one role only, so each
    // case tests one role check by itself.
    const PdHeader from_sink = {PdMsgAccept, PdDataRoleDFP, PdRevision30, PdPowerRoleSnk, 2,
                                0,           false};
    const PdHeader from_ufp = {PdMsgAccept, PdDataRoleUFP, PdRevision30, PdPowerRoleSrc, 2,
                               0,           false};
    // Control and data messages share type numbers, so the object count decides which set a type
    // is looked up in. A GoodCRC is refused because answering one with another would never end.
    const Case cases[] = {
        {source_header(PdMsgAccept, 0, 3), true},
        {source_header(PdMsgPsRdy, 0, 3), true},
        {source_header(PdMsgGetRevision, 0, 3), true},
        {source_header(PdMsgGoodCrc, 0, 3), false},
        {source_header(0, 0, 3), false},
        {source_header(25, 0, 3), false},
        {source_header(PdMsgSourceCaps, 2, 3), true},
        {source_header(PdMsgRevision, 1, 3), true},
        {source_header(13, 1, 3), false},
        {source_header(PdMsgVendor, 1, 3), true},
        {pd_header_encode(&from_sink), false},
        {pd_header_encode(&from_ufp), false},
    };
    for (const auto& c : cases) {
        // 0xFF cannot come from a three-bit id, so a call that returns true without storing the id
        // fails the check below. For refused messages the outputs are not checked.
        uint8_t id = 0xFF;
        uint8_t revision = 0xFF;
        const auto bytes = message(c.header);
        EXPECT_EQ(pd_is_ack_required(bytes.data(), &id, &revision), c.ack) << std::hex << c.header;
        if (c.ack) {
            EXPECT_EQ(id, 3);
        }
    }
    uint8_t id = 0;
    uint8_t revision = 0;
    // An older revision is still acknowledged, and the revision handed back is the one in the
    // message.
    const auto old = message(source_header(PdMsgAccept, 0, 6, PdRevision20));
    EXPECT_TRUE(pd_is_ack_required(old.data(), &id, &revision));
    EXPECT_EQ(id, 6);
    EXPECT_EQ(revision, PdRevision20);
}

TEST(UsbPdProtocol, CapabilitiesKeepFixedAndProgrammableObjectsAtTheirPositions) {
    const auto caps_msg = message(
        source_header(PdMsgSourceCaps, 4, 0),
        {fixed_pdo(5000, 3000), kBatteryPdo, fixed_pdo(9000, 2000), pps_apdo(3300, 11000, 5000)});
    PowerUsbPdCapability caps = {};
    ASSERT_EQ(pd_parse_source_caps(caps_msg.data(), &caps), 3);
    EXPECT_EQ(caps.cap_number, 3);
    // pdo_id is the object's position in the source's list, counted from 1, and not the index in
    // cap. The two part ways after a skipped object: cap[1] below holds position 3.
    EXPECT_EQ(caps.cap[0].pdo_id, 1);
    EXPECT_TRUE(caps.cap[0].is_fixed);
    EXPECT_EQ(caps.cap[0].voltage_min, 5000u);
    EXPECT_EQ(caps.cap[0].voltage_max, 5000u);
    EXPECT_EQ(caps.cap[0].current_max, 3000u);
    EXPECT_EQ(caps.cap[1].pdo_id, 3); // the battery object is skipped
    EXPECT_EQ(caps.cap[1].voltage_max, 9000u);
    EXPECT_EQ(caps.cap[1].current_max, 2000u);
    EXPECT_EQ(caps.cap[2].pdo_id, 4);
    EXPECT_FALSE(caps.cap[2].is_fixed);
    EXPECT_EQ(caps.cap[2].voltage_min, 3300u);
    EXPECT_EQ(caps.cap[2].voltage_max, 11000u);
    EXPECT_EQ(caps.cap[2].current_max, 3000u); // 5 A advertised, 3 A kept
}

// The 3 A limit holds for fixed objects as well as for the programmable one tested above.
TEST(UsbPdProtocol, FiveAmpereFixedObjectIsKeptAsThree) {
    const auto caps_msg = message(source_header(PdMsgSourceCaps, 1, 0), {fixed_pdo(5000, 5000)});
    PowerUsbPdCapability caps = {};
    ASSERT_EQ(pd_parse_source_caps(caps_msg.data(), &caps), 1);
    EXPECT_EQ(caps.cap[0].current_max, 3000u);
}

TEST(UsbPdProtocol, RequestsGoToTheLastMatchingCapability) {
    const auto caps_msg = message(source_header(PdMsgSourceCaps, 5, 0),
                                  {fixed_pdo(5000, 3000), kBatteryPdo, fixed_pdo(9000, 2000),
                                   fixed_pdo(9000, 1500), pps_apdo(3300, 11000, 3000)});
    PowerUsbPdCapability caps = {};
    // The kept entries cap[0] to cap[3] stand for positions 1, 3, 4 and 5.
    ASSERT_EQ(pd_parse_source_caps(caps_msg.data(), &caps), 4);

    PdRequestChoice choice = {};
    // 5 V at its maximum: position 1, 3000 mA in both 10 mA fields, bits 24 and 25.
    ASSERT_TRUE(pd_choose_request(&caps, 5000, 0, &choice));
    EXPECT_TRUE(choice.is_fixed);
    // A requested current of 0 means no minimum, and the choice then carries the capability's own
    // maximum.
    EXPECT_EQ(choice.current, 3000u);
    EXPECT_EQ(pd_request_object(&caps, &choice), 1u << 28 | 3u << 24 | 300u << 10 | 300u);
    // 9 V: the last fixed 9 V object (position 4, 1.5 A)...
    ASSERT_TRUE(pd_choose_request(&caps, 9000, 0, &choice));
    // The programmable range at position 5 also covers 9 V and comes later, so a fixed match is
    // preferred to a programmable one.
    EXPECT_EQ(caps.cap[choice.cap_index].pdo_id, 4);
    EXPECT_EQ(choice.current, 1500u);
    // ... unless it cannot give the current asked for.
    ASSERT_TRUE(pd_choose_request(&caps, 9000, 2000, &choice));
    // Position 4 gives 1500 mA, so the choice falls back to position 3, whose 2000 mA exactly
    // meets the demand.
    EXPECT_EQ(caps.cap[choice.cap_index].pdo_id, 3);
    // No fixed 7.2 V: the programmable range, in 20 mV and 50 mA units.
    ASSERT_TRUE(pd_choose_request(&caps, 7200, 1000, &choice));
    EXPECT_FALSE(choice.is_fixed);
    // 7200 / 20 = 360 and 1000 / 50 = 20, under position 5. The current here is the one asked for,
    // not the 3000 mA maximum.
    EXPECT_EQ(pd_request_object(&caps, &choice), 5u << 28 | 3u << 24 | 360u << 9 | 20u);
    // Nothing offers 12 V, nor 9 V at 3.5 A.
    EXPECT_FALSE(pd_choose_request(&caps, 12000, 0, &choice));
    EXPECT_FALSE(pd_choose_request(&caps, 9000, 3500, &choice));
}

TEST(UsbPdProtocol, SinkCapabilityWordsAreFixedFiveAndNineVoltsAtThreeAmperes) {
    // Bit 26 is set on top of the fixed layout, so the 5 V word is 0x0401912C.
    EXPECT_EQ(PD_SINK_CAP_5V, 1u << 26 | fixed_pdo(5000, 3000));
    EXPECT_EQ(PD_SINK_CAP_9V, 1u << 26 | fixed_pdo(9000, 3000));
}

} // namespace
