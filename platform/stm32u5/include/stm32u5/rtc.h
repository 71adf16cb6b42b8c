// RTC: the real-time clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace rtc {

struct Registers {
    Reg32 TR;   // 0x00: time, BCD
    Reg32 DR;   // date, BCD
    Reg32 SSR;  // sub-second counter (counts down from PREDIV_S)
    Reg32 ICSR; // 0x0C: initialisation control and status
    Reg32 PRER; // 0x10: prescalers
    Reg32 WUTR;
    Reg32 CR; // 0x18
    Reg32 PRIVCFGR;
    Reg32 SECCFGR; // 0x20
    Reg32 WPR;     // write protection keys
    Reg32 CALR;
    Reg32 SHIFTR; // 0x2C
    Reg32 TSTR;   // 0x30
    Reg32 TSDR;
    Reg32 TSSSR;
    uint32_t reserved3c;
    Reg32 ALRMAR; // 0x40
    Reg32 ALRMASSR;
    Reg32 ALRMBR;
    Reg32 ALRMBSSR;
    Reg32 SR; // 0x50
    Reg32 MISR;
    Reg32 SMISR;
    Reg32 SCR; // 0x5C
    uint32_t reserved60[4];
    Reg32 ALRABINR; // 0x70
    Reg32 ALRBBINR;
};

static_assert(offsetof(Registers, ICSR) == 0x0C);
static_assert(offsetof(Registers, WPR) == 0x24);
static_assert(offsetof(Registers, SHIFTR) == 0x2C);
static_assert(offsetof(Registers, SR) == 0x50);
static_assert(offsetof(Registers, ALRBBINR) == 0x74);

inline constexpr uint32_t WriteKey1 = 0xCA;
inline constexpr uint32_t WriteKey2 = 0x53;
inline constexpr uint32_t WriteLock = 0xFF; // any wrong key re-arms the protection

namespace tr {
inline constexpr Field<0, 4> SU;
inline constexpr Field<4, 3> ST;
inline constexpr Field<8, 4> MNU;
inline constexpr Field<12, 3> MNT;
inline constexpr Field<16, 4> HU;
inline constexpr Field<20, 2> HT;
inline constexpr Field<22> PM;
inline constexpr uint32_t Seconds = ST | SU;   // bits 6..0
inline constexpr uint32_t Minutes = MNT | MNU; // bits 14..8
inline constexpr uint32_t Hours = HT | HU;     // bits 21..16
inline constexpr uint32_t Fields = Hours | Minutes | Seconds | PM;
} // namespace tr

namespace dr {
inline constexpr Field<0, 4> DU;
inline constexpr Field<4, 2> DT;
inline constexpr Field<8, 4> MU;
inline constexpr Field<12> MT;
inline constexpr Field<13, 3> WDU; // weekday 1 (Monday) .. 7 (Sunday)
inline constexpr Field<16, 4> YU;
inline constexpr Field<20, 4> YT;
inline constexpr uint32_t Day = DT | DU;   // bits 5..0
inline constexpr uint32_t Month = MT | MU; // bits 12..8
inline constexpr uint32_t Year = YT | YU;  // bits 23..16
inline constexpr uint32_t Fields = Year | WDU | Month | Day;
} // namespace dr

namespace ssr {
inline constexpr Field<0, 16> SS;
} // namespace ssr

namespace icsr {
inline constexpr Field<2> WUTWF;
inline constexpr Field<3> SHPF;  // shift operation pending
inline constexpr Field<4> INITS; // calendar has been initialised (year != 0)
inline constexpr Field<5> RSF;   // calendar shadow registers synchronised
inline constexpr Field<6> INITF; // initialisation mode entered
inline constexpr Field<7> INIT;  // enter initialisation mode
inline constexpr Field<8, 2> BIN;
} // namespace icsr

namespace prer {
inline constexpr Field<0, 15> PREDIV_S;
inline constexpr Field<16, 7> PREDIV_A;
} // namespace prer

namespace cr {
inline constexpr Field<5> BYPSHAD;
inline constexpr Field<6> FMT; // 1: AM/PM hour format
} // namespace cr

namespace privcfgr {
inline constexpr uint32_t AlarmsWakeupTimestamp = 0x0000000F; // ALRAPRIV..TSPRIV
inline constexpr uint32_t CalInitPriv = 0x0000E000;           // CALPRIV, INITPRIV, PRIV
} // namespace privcfgr

namespace shiftr {
inline constexpr Field<0, 15> SUBFS;
inline constexpr Field<31> ADD1S;
} // namespace shiftr

} // namespace rtc

inline rtc::Registers& RTC() {
    return *block<rtc::Registers>(address::RTC);
}

} // namespace stm32u5
