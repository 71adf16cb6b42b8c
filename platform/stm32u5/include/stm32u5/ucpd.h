// UCPD: the USB Type-C and Power Delivery interface (CC detectors, the BMC PHY with its 4b5b
// coding and CRC, ordered-set detection, byte-wise transmit and receive for DMA).
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace ucpd {

struct Registers {
    Reg32 CFGR1; // 0x00
    Reg32 CFGR2;
    Reg32 CFGR3; // 0x08
    Reg32 CR;
    Reg32 IMR; // 0x10
    Reg32 SR;
    Reg32 ICR; // 0x18
    Reg32 TX_ORDSETR;
    Reg32 TX_PAYSZR; // 0x20
    Reg32 TXDR;
    Reg32 RX_ORDSETR; // 0x28
    Reg32 RX_PAYSZR;
    Reg32 RXDR; // 0x30
    Reg32 RX_ORDEXTR1;
    Reg32 RX_ORDEXTR2; // 0x38
};

static_assert(offsetof(Registers, CR) == 0x0C);
static_assert(offsetof(Registers, TXDR) == 0x24);
static_assert(offsetof(Registers, RXDR) == 0x30);
static_assert(offsetof(Registers, RX_ORDEXTR2) == 0x38);

namespace cfgr1 {
inline constexpr Field<0, 6> HBITCLKDIV;
inline constexpr Field<6, 5> IFRGAP;
inline constexpr Field<11, 5> TRANSWIN;
inline constexpr Field<17, 3> PSC_UCPDCLK;
inline constexpr Field<20, 9> RXORDSETEN;
inline constexpr Field<29> TXDMAEN;
inline constexpr Field<30> RXDMAEN;
inline constexpr Field<31> UCPDEN;
} // namespace cfgr1

// RXORDSETEN bits: the ordered sets the receiver reports.
namespace rxordseten {
inline constexpr uint32_t Sop = 1u << 0;
inline constexpr uint32_t SopPrime = 1u << 1;
inline constexpr uint32_t SopDoublePrime = 1u << 2;
inline constexpr uint32_t HardReset = 1u << 3;
inline constexpr uint32_t CableReset = 1u << 4;
} // namespace rxordseten

namespace cfgr2 {
inline constexpr Field<0> RXFILTDIS;
inline constexpr Field<1> RXFILT2N3;
inline constexpr Field<2> FORCECLK;
inline constexpr Field<3> WUPEN;
inline constexpr Field<8> RXAFILTEN;
} // namespace cfgr2

namespace cr {
inline constexpr Field<0, 2> TXMODE; // 0 packet, 1 cable reset, 2 BIST test data
inline constexpr Field<2> TXSEND;
inline constexpr Field<3> TXHRST;
inline constexpr Field<4> RXMODE;
inline constexpr Field<5> PHYRXEN;
inline constexpr Field<6> PHYCCSEL; // 0 CC1, 1 CC2
inline constexpr Field<7, 2> ANASUBMODE;
inline constexpr Field<9> ANAMODE;      // 0 source, 1 sink
inline constexpr Field<10, 2> CCENABLE; // bit 0 CC1, bit 1 CC2
inline constexpr Field<13> CC1VCONNEN;
inline constexpr Field<14> CC2VCONNEN;
inline constexpr Field<15> DBATTEN;
inline constexpr Field<16> FRSRXEN;
inline constexpr Field<17> FRSTX;
inline constexpr Field<18> RDCH;
inline constexpr Field<20> CC1TCDIS;
inline constexpr Field<21> CC2TCDIS;
} // namespace cr

// IMR enables the SR flags at the same positions (the TYPEC_VSTATE fields excepted).
namespace sr {
inline constexpr Field<0> TXIS;
inline constexpr Field<1> TXMSGDISC;
inline constexpr Field<2> TXMSGSENT;
inline constexpr Field<3> TXMSGABT;
inline constexpr Field<4> HRSTDISC;
inline constexpr Field<5> HRSTSENT;
inline constexpr Field<6> TXUND;
inline constexpr Field<8> RXNE;
inline constexpr Field<9> RXORDDET;
inline constexpr Field<10> RXHRSTDET;
inline constexpr Field<11> RXOVR;
inline constexpr Field<12> RXMSGEND;
inline constexpr Field<13> RXERR;
inline constexpr Field<14> TYPECEVT1;
inline constexpr Field<15> TYPECEVT2;
inline constexpr Field<16, 2> TYPEC_VSTATE_CC1;
inline constexpr Field<18, 2> TYPEC_VSTATE_CC2;
inline constexpr Field<20> FRSEVT;
} // namespace sr

// Type-C voltage states of a sink's CC line: what the source's pull-up advertises.
namespace vstate {
inline constexpr uint32_t Ra = 0;   // nothing attached (below vRd-USB)
inline constexpr uint32_t Usb = 1;  // default USB power
inline constexpr uint32_t A1_5 = 2; // 1.5 A
inline constexpr uint32_t A3_0 = 3; // 3.0 A
} // namespace vstate

// ICR clears the SR flags of the same positions by writing 1.
namespace icr {
inline constexpr uint32_t Writable = 0x0010DE7E;
} // namespace icr

namespace tx_ordsetr {
inline constexpr Field<0, 20> TXORDSET;
} // namespace tx_ordsetr

namespace tx_payszr {
inline constexpr Field<0, 10> TXPAYSZ;
} // namespace tx_payszr

namespace rx_ordsetr {
inline constexpr Field<0, 3> RXORDSET; // 0 SOP, 1 SOP', 2 SOP'', 3 SOP'_Debug, ... 5 cable reset
inline constexpr Field<3> RXSOP3OF4;
inline constexpr Field<4, 3> RXSOPKINVALID;
} // namespace rx_ordsetr

namespace rx_payszr {
inline constexpr Field<0, 10> RXPAYSZ;
} // namespace rx_payszr

// Ordered sets as TX_ORDSETR takes them: four K-codes of five bits, the first sent lowest.
namespace ordered_set {
inline constexpr uint32_t Sync1 = 0x18;
inline constexpr uint32_t Sync2 = 0x11;
inline constexpr uint32_t Sync3 = 0x06;
inline constexpr uint32_t Rst1 = 0x07;
inline constexpr uint32_t Rst2 = 0x19;
inline constexpr uint32_t of(uint32_t k1, uint32_t k2, uint32_t k3, uint32_t k4) {
    return k1 | k2 << 5 | k3 << 10 | k4 << 15;
}
inline constexpr uint32_t Sop = of(Sync1, Sync1, Sync1, Sync2);
inline constexpr uint32_t SopPrime = of(Sync1, Sync1, Sync3, Sync3);
inline constexpr uint32_t SopDoublePrime = of(Sync1, Sync3, Sync1, Sync3);
inline constexpr uint32_t HardReset = of(Rst1, Rst1, Rst1, Rst2);
static_assert(Sop == 0x8E318);
} // namespace ordered_set

} // namespace ucpd

inline ucpd::Registers& UCPD1() {
    return *block<ucpd::Registers>(address::UCPD1);
}

} // namespace stm32u5
