#include "sim/models/ucpd.h"

#include <gtest/gtest.h>

#include <vector>

#include "model_test.h"
#include "sim/cpu.h"
#include "stm32u5/dma.h"
#include "stm32u5/irq.h"
#include "stm32u5/ucpd.h"

namespace {

using namespace morvik::testing;
using R = stm32u5::ucpd::Registers;
namespace cfgr1 = stm32u5::ucpd::cfgr1;
namespace cr = stm32u5::ucpd::cr;
namespace sr = stm32u5::ucpd::sr;
using sim::parts::PdOrderedSet;

constexpr uint32_t CFGR1 = offsetof(R, CFGR1);
constexpr uint32_t CR = offsetof(R, CR);
constexpr uint32_t SR = offsetof(R, SR);
constexpr uint32_t ICR = offsetof(R, ICR);
constexpr uint32_t TX_ORDSETR = offsetof(R, TX_ORDSETR);
constexpr uint32_t TX_PAYSZR = offsetof(R, TX_PAYSZR);
constexpr uint32_t TXDR = offsetof(R, TXDR);
constexpr uint32_t RXDR = offsetof(R, RXDR);
constexpr uint32_t RX_PAYSZR = offsetof(R, RX_PAYSZR);

struct UcpdTest : ::testing::Test {
    sim::Clock clock;
    sim::Bus bus{clock};
    sim::Cpu cpu{clock, bus};
    std::vector<uint32_t> requests;
    sim::Ucpd ucpd{"UCPD1", clock, cpu, stm32u5::irq::UCPD1,
                   [this](uint32_t line) { requests.push_back(line); }};
    sim::parts::UsbPdSource source{{.cc_line = 1, .typec_ma = 1500}};

    // A sink on CC1 listening for SOP and Hard Reset, bytes by hand (no DMA).
    void sink_listening() {
        wr(ucpd, CFGR1,
           cfgr1::RXORDSETEN.of(stm32u5::ucpd::rxordseten::Sop |
                                stm32u5::ucpd::rxordseten::HardReset));
        set_bits(ucpd, CFGR1, cfgr1::UCPDEN);
        wr(ucpd, CR, cr::ANAMODE | cr::CCENABLE.of(3) | cr::PHYRXEN);
    }
};

TEST_F(UcpdTest, ADetectorReportsItsLineWhenItStartsAndAgainWhenItRestarts) {
    ucpd.attach_partner(source);
    set_bits(ucpd, CFGR1, cfgr1::UCPDEN);
    wr(ucpd, CR, cr::ANAMODE | cr::CCENABLE.of(3));
    EXPECT_EQ(rd(ucpd, SR) & (sr::TYPECEVT1 | sr::TYPECEVT2), 0u);
    advance_us(clock, 200);
    const uint32_t status = rd(ucpd, SR);
    EXPECT_TRUE(status & sr::TYPECEVT1);
    EXPECT_TRUE(status & sr::TYPECEVT2);
    EXPECT_EQ(sr::TYPEC_VSTATE_CC1.in(status), stm32u5::ucpd::vstate::A1_5);
    EXPECT_EQ(sr::TYPEC_VSTATE_CC2.in(status), stm32u5::ucpd::vstate::Ra);
    wr(ucpd, ICR, sr::TYPECEVT1 | sr::TYPECEVT2);
    set_bits(ucpd, CR, cr::CC1TCDIS | cr::CC2TCDIS);
    advance_us(clock, 1000);
    EXPECT_EQ(rd(ucpd, SR) & sr::TYPECEVT1, 0u);
    clear_bits(ucpd, CR, cr::CC1TCDIS);
    advance_us(clock, 200);
    EXPECT_EQ(rd(ucpd, SR) & (sr::TYPECEVT1 | sr::TYPECEVT2), sr::TYPECEVT1);
}

TEST_F(UcpdTest, ReceivedBytesComeOneAtATimeAndAnUnreadOneIsAnOverrun) {
    sink_listening();
    ucpd.attach_partner(source);
    // The first capabilities: 64 preamble bits and SOP's 20 take 280 us, a byte 33 us.
    advance_us(clock, 150'000 + 290);
    EXPECT_TRUE(rd(ucpd, SR) & sr::RXORDDET);
    EXPECT_FALSE(rd(ucpd, SR) & sr::RXNE);
    std::vector<uint8_t> bytes;
    while (!(rd(ucpd, SR) & sr::RXMSGEND) && bytes.size() < 40) {
        advance_us(clock, 10);
        if (rd(ucpd, SR) & sr::RXNE) {
            bytes.push_back(uint8_t(rd(ucpd, RXDR)));
        }
    }
    // Header (Source_Capabilities, one object, source, DFP, revision 3.0), 5 V / 3 A.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xA1, 0x11, 0x2C, 0x91, 0x01, 0x00}));
    EXPECT_EQ(rd(ucpd, RX_PAYSZR), 6u);
    EXPECT_EQ(rd(ucpd, SR) & sr::RXOVR, 0u);
    EXPECT_TRUE(requests.empty()); // RXDMAEN clear
    // Nobody acknowledged: the retry 1 ms later, this time left unread.
    wr(ucpd, ICR, sr::RXMSGEND | sr::RXORDDET);
    advance_us(clock, 2000);
    EXPECT_TRUE(rd(ucpd, SR) & sr::RXOVR);
}

TEST_F(UcpdTest, BytesTheDmaDoesNotBringInTimeAbortTheMessage) {
    sink_listening();
    set_bits(ucpd, CFGR1, cfgr1::TXDMAEN);
    wr(ucpd, TX_ORDSETR, stm32u5::ucpd::ordered_set::Sop);
    wr(ucpd, TX_PAYSZR, 6);
    set_bits(ucpd, CR, cr::TXSEND);
    EXPECT_EQ(requests, std::vector<uint32_t>{stm32u5::dma::request::UCPD1_TX});
    wr(ucpd, TXDR, 0x42);
    advance_us(clock, 1000);
    const uint32_t status = rd(ucpd, SR);
    EXPECT_TRUE(status & sr::TXUND);
    EXPECT_TRUE(status & sr::TXMSGABT);
    EXPECT_FALSE(status & sr::TXMSGSENT);
    EXPECT_TRUE(ucpd.packets().empty());
}

TEST_F(UcpdTest, ASendWhileAPacketComesInIsDiscarded) {
    sink_listening();
    ucpd.attach_partner(source);
    advance_us(clock, 150'000 + 400);
    wr(ucpd, TX_ORDSETR, stm32u5::ucpd::ordered_set::Sop);
    wr(ucpd, TX_PAYSZR, 2);
    set_bits(ucpd, CR, cr::TXSEND);
    EXPECT_TRUE(rd(ucpd, SR) & sr::TXMSGDISC);
}

TEST_F(UcpdTest, OnlySopPacketsAndWholeMessagesCanBeSent) {
    sink_listening();
    wr(ucpd, TX_ORDSETR, stm32u5::ucpd::ordered_set::SopPrime);
    wr(ucpd, TX_PAYSZR, 2);
    EXPECT_THROW(set_bits(ucpd, CR, cr::TXSEND), sim::ModelError);
    wr(ucpd, TX_ORDSETR, stm32u5::ucpd::ordered_set::Sop);
    wr(ucpd, TX_PAYSZR, 31);
    EXPECT_THROW(set_bits(ucpd, CR, cr::TXSEND), sim::ModelError);
}

} // namespace
