// RCC: reset and clock control.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace rcc {

struct Registers {
    Reg32 CR; // 0x00
    uint32_t reserved04;
    Reg32 ICSCR1; // 0x08
    Reg32 ICSCR2;
    Reg32 ICSCR3;
    Reg32 CRRCR; // 0x14
    uint32_t reserved18;
    Reg32 CFGR1; // 0x1C
    Reg32 CFGR2;
    Reg32 CFGR3;
    Reg32 PLL1CFGR; // 0x28
    Reg32 PLL2CFGR;
    Reg32 PLL3CFGR;
    Reg32 PLL1DIVR; // 0x34
    Reg32 PLL1FRACR;
    Reg32 PLL2DIVR;
    Reg32 PLL2FRACR;
    Reg32 PLL3DIVR;
    Reg32 PLL3FRACR; // 0x48
    uint32_t reserved4c;
    Reg32 CIER; // 0x50
    Reg32 CIFR;
    Reg32 CICR;
    uint32_t reserved5c;
    Reg32 AHB1RSTR; // 0x60
    Reg32 AHB2RSTR1;
    Reg32 AHB2RSTR2;
    Reg32 AHB3RSTR;
    uint32_t reserved70;
    Reg32 APB1RSTR1; // 0x74
    Reg32 APB1RSTR2;
    Reg32 APB2RSTR;
    Reg32 APB3RSTR; // 0x80
    uint32_t reserved84;
    Reg32 AHB1ENR; // 0x88
    Reg32 AHB2ENR1;
    Reg32 AHB2ENR2;
    Reg32 AHB3ENR;
    uint32_t reserved98;
    Reg32 APB1ENR1; // 0x9C
    Reg32 APB1ENR2;
    Reg32 APB2ENR;
    Reg32 APB3ENR; // 0xA8
    uint32_t reservedac;
    Reg32 AHB1SMENR; // 0xB0
    Reg32 AHB2SMENR1;
    Reg32 AHB2SMENR2;
    Reg32 AHB3SMENR;
    uint32_t reservedc0;
    Reg32 APB1SMENR1; // 0xC4
    Reg32 APB1SMENR2;
    Reg32 APB2SMENR;
    Reg32 APB3SMENR; // 0xD0
    uint32_t reservedd4;
    Reg32 SRDAMR; // 0xD8
    uint32_t reserveddc;
    Reg32 CCIPR1; // 0xE0
    Reg32 CCIPR2;
    Reg32 CCIPR3;
    uint32_t reservedec;
    Reg32 BDCR; // 0xF0
    Reg32 CSR;
    uint32_t reservedf8[6];
    Reg32 SECCFGR; // 0x110
    Reg32 PRIVCFGR;
};

static_assert(offsetof(Registers, CFGR1) == 0x1C);
static_assert(offsetof(Registers, PLL1DIVR) == 0x34);
static_assert(offsetof(Registers, CIER) == 0x50);
static_assert(offsetof(Registers, AHB1RSTR) == 0x60);
static_assert(offsetof(Registers, APB1RSTR1) == 0x74);
static_assert(offsetof(Registers, AHB1ENR) == 0x88);
static_assert(offsetof(Registers, APB1ENR1) == 0x9C);
static_assert(offsetof(Registers, AHB1SMENR) == 0xB0);
static_assert(offsetof(Registers, APB3SMENR) == 0xD0);
static_assert(offsetof(Registers, CCIPR1) == 0xE0);
static_assert(offsetof(Registers, BDCR) == 0xF0);
static_assert(offsetof(Registers, SECCFGR) == 0x110);

// Each bus register pair: the enable register sits this far above its reset register.
inline constexpr uint32_t EnableAfterReset = 0x28;

namespace cr {
inline constexpr Field<0> MSISON;
inline constexpr Field<1> MSIKERON;
inline constexpr Field<2> MSISRDY;
inline constexpr Field<3> MSIPLLEN;
inline constexpr Field<4> MSIKON;
inline constexpr Field<5> MSIKRDY;
inline constexpr Field<8> HSION;
inline constexpr Field<9> HSIKERON;
inline constexpr Field<10> HSIRDY;
inline constexpr Field<12> HSI48ON;
inline constexpr Field<13> HSI48RDY;
inline constexpr Field<14> SHSION;
inline constexpr Field<15> SHSIRDY;
inline constexpr Field<16> HSEON;
inline constexpr Field<17> HSERDY;
inline constexpr Field<18> HSEBYP;
inline constexpr Field<19> CSSON;
inline constexpr Field<20> HSEEXT;
inline constexpr Field<24> PLL1ON;
inline constexpr Field<25> PLL1RDY;
inline constexpr Field<26> PLL2ON;
inline constexpr Field<27> PLL2RDY;
inline constexpr Field<28> PLL3ON;
inline constexpr Field<29> PLL3RDY;
} // namespace cr

namespace icscr1 {
inline constexpr Field<23> MSIRGSEL; // ranges from this register (1) or from RCC_CSR (0)
inline constexpr Field<24, 4> MSIKRANGE;
inline constexpr Field<28, 4> MSISRANGE;
inline constexpr uint32_t MsiRangeLowest = 15; // 100 kHz
} // namespace icscr1

namespace cfgr1 {
inline constexpr Field<0, 2> SW;
inline constexpr Field<2, 2> SWS;
inline constexpr uint32_t SwMsis = 0;
inline constexpr uint32_t SwHsi16 = 1;
inline constexpr uint32_t SwHse = 2;
inline constexpr uint32_t SwPll1 = 3;
} // namespace cfgr1

namespace cfgr2 {
inline constexpr Field<0, 4> HPRE;
inline constexpr Field<4, 3> PPRE1;
inline constexpr Field<8, 3> PPRE2;
} // namespace cfgr2

namespace cfgr3 {
inline constexpr Field<4, 3> PPRE3;
} // namespace cfgr3

namespace pll1cfgr {
inline constexpr Field<0, 2> PLL1SRC;
inline constexpr Field<2, 2> PLL1RGE;
inline constexpr Field<4> PLL1FRACEN;
inline constexpr Field<8, 4> PLL1M; // divider - 1
inline constexpr Field<12, 4> PLL1MBOOST;
inline constexpr Field<16> PLL1PEN;
inline constexpr Field<17> PLL1QEN;
inline constexpr Field<18> PLL1REN;
inline constexpr uint32_t SrcNone = 0;
inline constexpr uint32_t SrcMsis = 1;
inline constexpr uint32_t SrcHsi16 = 2;
inline constexpr uint32_t SrcHse = 3;
inline constexpr uint32_t Range4To8MHz = 0;
inline constexpr uint32_t Range8To16MHz = 3;
} // namespace pll1cfgr

namespace pll1divr {
inline constexpr Field<0, 9> PLL1N;  // multiplier - 1
inline constexpr Field<9, 7> PLL1P;  // divider - 1
inline constexpr Field<16, 7> PLL1Q; // divider - 1
inline constexpr Field<24, 7> PLL1R; // divider - 1
} // namespace pll1divr

namespace cier {
inline constexpr uint32_t All = 0x00001FFF;
} // namespace cier

namespace cifr {
inline constexpr Field<10> HSECSSF;
} // namespace cifr

namespace cicr {
inline constexpr Field<10> HSECSSC;
} // namespace cicr

namespace ahb1enr {
inline constexpr Field<0> GPDMA1EN;
} // namespace ahb1enr

namespace ahb2enr1 {
inline constexpr Field<14> OTGEN;
inline constexpr Field<15> OTGHSPHYEN;
} // namespace ahb2enr1

namespace apb1enr1 {
inline constexpr Field<17> USART2EN;
inline constexpr Field<18> USART3EN;
inline constexpr Field<19> UART4EN;
inline constexpr Field<20> UART5EN;
inline constexpr Field<21> I2C1EN;
inline constexpr Field<25> USART6EN;
} // namespace apb1enr1

namespace apb2enr {
inline constexpr Field<12> SPI1EN;
inline constexpr Field<14> USART1EN;
inline constexpr Field<21> SAI1EN;
} // namespace apb2enr

namespace ccipr1 {
// Kernel clock selections: 0 PCLK, 1 SYSCLK, 2 HSI16, 3 LSE.
inline constexpr Field<0, 2> USART1SEL;
inline constexpr Field<2, 2> USART2SEL;
inline constexpr Field<4, 2> USART3SEL;
inline constexpr Field<6, 2> UART4SEL;
inline constexpr Field<8, 2> UART5SEL;
inline constexpr Field<10, 2> I2C1SEL;
inline constexpr Field<20, 2> SPI1SEL;
inline constexpr uint32_t SelPclk = 0;
inline constexpr uint32_t SelSysclk = 1;
inline constexpr uint32_t SelHsi16 = 2;
inline constexpr uint32_t SelLse = 3;
} // namespace ccipr1

namespace ahb3enr {
inline constexpr Field<2> PWREN;
inline constexpr Field<9> LPDMA1EN;
} // namespace ahb3enr

namespace apb3enr {
inline constexpr Field<1> SYSCFGEN;
inline constexpr Field<21> RTCAPBEN;
} // namespace apb3enr

namespace apb3smenr {
inline constexpr Field<21> RTCAPBSMEN;
} // namespace apb3smenr

namespace ccipr2 {
inline constexpr Field<5, 3> SAI1SEL;
inline constexpr Field<12, 2> RNGSEL;
inline constexpr Field<14> SDMMCSEL;     // 1: PLL1 P
inline constexpr Field<16, 2> USART6SEL; // as the USART selections of CCIPR1
inline constexpr Field<30, 2> OTGHSSEL;
inline constexpr uint32_t Sai1Pll1P = 2;
inline constexpr uint32_t RngHsi48 = 0;
} // namespace ccipr2

namespace csr {
inline constexpr Field<23> RMVF; // write 1: clear the reset flags
inline constexpr Field<25> OBLRSTF;
inline constexpr Field<26> PINRSTF;
inline constexpr Field<27> BORRSTF;
inline constexpr Field<28> SFTRSTF;
inline constexpr Field<29> IWDGRSTF;
inline constexpr Field<30> WWDGRSTF;
inline constexpr Field<31> LPWRRSTF;
inline constexpr uint32_t ResetFlags = 0xFE000000;
} // namespace csr

namespace bdcr {
inline constexpr Field<0> LSEON;
inline constexpr Field<1> LSERDY;
inline constexpr Field<2> LSEBYP;
inline constexpr Field<3, 2> LSEDRV;
inline constexpr Field<5> LSECSSON;
inline constexpr Field<6> LSECSSD;
inline constexpr Field<7> LSESYSEN;
inline constexpr Field<8, 2> RTCSEL;
inline constexpr Field<11> LSESYSRDY;
inline constexpr Field<12> LSEGFON;
inline constexpr Field<15> RTCEN;
inline constexpr Field<16> BDRST;
inline constexpr Field<26> LSION;
inline constexpr Field<27> LSIRDY;
inline constexpr uint32_t RtcSelNone = 0;
inline constexpr uint32_t RtcSelLse = 1;
inline constexpr uint32_t RtcSelLsi = 2;
inline constexpr uint32_t RtcSelHseDiv32 = 3;
} // namespace bdcr

} // namespace rcc

inline rcc::Registers& RCC() {
    return *block<rcc::Registers>(address::RCC);
}

} // namespace stm32u5
