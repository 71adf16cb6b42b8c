// SDMMC: the SD/SDIO/MMC host controller, with its internal DMA (IDMA).
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace sdmmc {

struct Registers {
    Reg32 POWER; // 0x00
    Reg32 CLKCR;
    Reg32 ARGR; // 0x08
    Reg32 CMDR;
    Reg32 RESPCMDR; // 0x10
    Reg32 RESP1R;
    Reg32 RESP2R;
    Reg32 RESP3R;
    Reg32 RESP4R; // 0x20
    Reg32 DTIMER;
    Reg32 DLENR;
    Reg32 DCTRL;
    Reg32 DCNTR; // 0x30
    Reg32 STAR;
    Reg32 ICR;
    Reg32 MASKR;
    Reg32 ACKTIMER; // 0x40
    uint32_t reserved44[3];
    Reg32 IDMACTRLR; // 0x50
    Reg32 IDMABSIZER;
    Reg32 IDMABASER;
    uint32_t reserved5c[2];
    Reg32 IDMALAR; // 0x64
    Reg32 IDMABAR;
    uint32_t reserved6c[5];
    Reg32 FIFOR; // 0x80; the FIFO answers at every word up to 0xBC
};

static_assert(offsetof(Registers, CMDR) == 0x0C);
static_assert(offsetof(Registers, RESP4R) == 0x20);
static_assert(offsetof(Registers, DCNTR) == 0x30);
static_assert(offsetof(Registers, MASKR) == 0x3C);
static_assert(offsetof(Registers, IDMACTRLR) == 0x50);
static_assert(offsetof(Registers, IDMABASER) == 0x58);
static_assert(offsetof(Registers, IDMABAR) == 0x68);
static_assert(offsetof(Registers, FIFOR) == 0x80);

inline constexpr uint32_t FifoWords = 16;

namespace power {
inline constexpr Field<0, 2> PWRCTRL; // 0: off, 2: power cycle, 3: on
inline constexpr uint32_t On = 3;
inline constexpr Field<2> VSWITCH;
inline constexpr Field<3> VSWITCHEN;
inline constexpr Field<4> DIRPOL;
} // namespace power

namespace clkcr {
inline constexpr Field<0, 10> CLKDIV; // card clock = kernel / (2 x CLKDIV); 0: kernel clock
inline constexpr Field<12> PWRSAV;    // card clock only while the bus is active
inline constexpr Field<14, 2> WIDBUS; // 0: 1 bit, 1: 4 bits, 2: 8 bits
inline constexpr Field<16> NEGEDGE;
inline constexpr Field<17> HWFC_EN; // hardware flow control: the clock stops on a full FIFO
inline constexpr Field<18> DDR;     // data on both clock edges
inline constexpr Field<19> BUSSPEED;
inline constexpr Field<20, 2> SELCLKRX;
} // namespace clkcr

namespace cmdr {
inline constexpr Field<0, 6> CMDINDEX;
inline constexpr Field<6> CMDTRANS; // the command starts the data transfer
inline constexpr Field<7> CMDSTOP;  // the command stops the data transfer
inline constexpr Field<8, 2> WAITRESP;
inline constexpr Field<10> WAITINT;
inline constexpr Field<11> WAITPEND;
inline constexpr Field<12> CPSMEN; // send the command
inline constexpr Field<13> DTHOLD;
inline constexpr Field<16> CMDSUSPEND;
} // namespace cmdr

// WAITRESP values.
enum class Response : uint32_t {
    None = 0,
    Short = 1,      // 48 bits with CRC (R1, R1b, R6, R7)
    ShortNoCrc = 2, // 48 bits without a valid CRC (R3)
    Long = 3,       // 136 bits (R2)
};

namespace dctrl {
inline constexpr Field<0> DTEN;          // start a transfer without a command (not for cards)
inline constexpr Field<1> DTDIR;         // 1: from card to controller
inline constexpr Field<2, 2> DTMODE;     // 0: block
inline constexpr Field<4, 4> DBLOCKSIZE; // block size 2^n bytes
inline constexpr Field<8> RWSTART;
inline constexpr Field<9> RWSTOP;
inline constexpr Field<10> RWMOD;
inline constexpr Field<11> SDIOEN;
inline constexpr Field<12> BOOTACKEN;
inline constexpr Field<13> FIFORST;
} // namespace dctrl

// STAR bits; ICR clears the flags with the same positions, MASKR enables their interrupts.
namespace star {
inline constexpr Field<0> CCRCFAIL;
inline constexpr Field<1> DCRCFAIL;
inline constexpr Field<2> CTIMEOUT;
inline constexpr Field<3> DTIMEOUT;
inline constexpr Field<4> TXUNDERR;
inline constexpr Field<5> RXOVERR;
inline constexpr Field<6> CMDREND;
inline constexpr Field<7> CMDSENT;
inline constexpr Field<8> DATAEND;
inline constexpr Field<9> DHOLD;
inline constexpr Field<10> DBCKEND;
inline constexpr Field<11> DABORT;
inline constexpr Field<12> DPSMACT;
inline constexpr Field<13> CPSMACT;
inline constexpr Field<14> TXFIFOHE;
inline constexpr Field<15> RXFIFOHF;
inline constexpr Field<16> TXFIFOF;
inline constexpr Field<17> RXFIFOF;
inline constexpr Field<18> TXFIFOE;
inline constexpr Field<19> RXFIFOE;
inline constexpr Field<20> BUSYD0;
inline constexpr Field<21> BUSYD0END;
inline constexpr Field<22> SDIOIT;
inline constexpr Field<23> ACKFAIL;
inline constexpr Field<24> ACKTIMEOUT;
inline constexpr Field<25> VSWEND;
inline constexpr Field<26> CKSTOP;
inline constexpr Field<27> IDMATE;
inline constexpr Field<28> IDMABTC;
} // namespace star

// The flags ICR clears (the others follow the controller's state): bits 0..11 and 21..28.
inline constexpr uint32_t StaticFlags = 0x00000FFF | 0x1FE00000;
// The flags of a command.
inline constexpr uint32_t CommandFlags =
    star::CCRCFAIL | star::CTIMEOUT | star::CMDREND | star::CMDSENT | star::BUSYD0END;
// The flags of a data transfer.
inline constexpr uint32_t DataFlags = star::DCRCFAIL | star::DTIMEOUT | star::TXUNDERR |
                                      star::RXOVERR | star::DATAEND | star::DBCKEND | star::DABORT |
                                      star::DHOLD | star::IDMATE | star::IDMABTC;

namespace idmactrlr {
inline constexpr Field<0> IDMAEN;
inline constexpr Field<1> IDMABMODE; // linked-list mode
inline constexpr Field<2> IDMABACT;
} // namespace idmactrlr

} // namespace sdmmc

inline sdmmc::Registers& SDMMC1() {
    return *block<sdmmc::Registers>(address::SDMMC1);
}

} // namespace stm32u5
