// SCB: the Cortex-M33 system control block, with the fault status registers and the
// coprocessor access control; and the floating-point unit's context control (FPU).
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace scb {

inline constexpr uint32_t Base = address::SCS + 0xD00;

struct Registers {
    Reg32 CPUID; // 0x00
    Reg32 ICSR;
    Reg32 VTOR;
    Reg32 AIRCR; // 0x0C
    Reg32 SCR;
    Reg32 CCR;
    Reg32 SHPR[3]; // 0x18: system handler priority bytes, exceptions 4..15
    Reg32 SHCSR;   // 0x24
    Reg32 CFSR;    // 0x28: MMFSR (bits 7..0), BFSR (15..8), UFSR (31..16)
    Reg32 HFSR;
    Reg32 DFSR; // 0x30
    Reg32 MMFAR;
    Reg32 BFAR;
    Reg32 AFSR; // 0x3C
    uint32_t reserved40[18];
    Reg32 CPACR; // 0x88
    Reg32 NSACR;
};

static_assert(offsetof(Registers, SHPR) == 0x18);
static_assert(offsetof(Registers, CFSR) == 0x28);
static_assert(offsetof(Registers, MMFAR) == 0x34);
static_assert(offsetof(Registers, CPACR) == 0x88);

// Address of the priority byte of system exception `number` (4..15).
constexpr uint32_t priority_address(uint32_t number) {
    return Base + uint32_t(offsetof(Registers, SHPR)) + (number - 4);
}

namespace aircr {
inline constexpr Field<2> SYSRESETREQ;
inline constexpr Field<8, 3> PRIGROUP;
inline constexpr Field<16, 16> VECTKEY;
inline constexpr uint32_t Key = 0x05FA;
} // namespace aircr

namespace icsr {
inline constexpr Field<25> PENDSTCLR;
inline constexpr Field<26> PENDSTSET;
inline constexpr Field<27> PENDSVCLR;
inline constexpr Field<28> PENDSVSET;
} // namespace icsr

namespace shcsr {
inline constexpr Field<16> MEMFAULTENA;
inline constexpr Field<17> BUSFAULTENA;
inline constexpr Field<18> USGFAULTENA;
} // namespace shcsr

namespace cfsr {
// Memory management fault status.
inline constexpr Field<0> IACCVIOL;
inline constexpr Field<1> DACCVIOL;
inline constexpr Field<3> MUNSTKERR;
inline constexpr Field<4> MSTKERR;
inline constexpr Field<5> MLSPERR;
inline constexpr Field<7> MMARVALID;
// Bus fault status.
inline constexpr Field<8> IBUSERR;
inline constexpr Field<9> PRECISERR;
inline constexpr Field<10> IMPRECISERR;
inline constexpr Field<11> UNSTKERR;
inline constexpr Field<12> STKERR;
inline constexpr Field<13> LSPERR;
inline constexpr Field<15> BFARVALID;
// Usage fault status.
inline constexpr Field<16> UNDEFINSTR;
inline constexpr Field<17> INVSTATE;
inline constexpr Field<18> INVPC;
inline constexpr Field<19> NOCP;
inline constexpr Field<20> STKOF;
inline constexpr Field<24> UNALIGNED;
inline constexpr Field<25> DIVBYZERO;
} // namespace cfsr

namespace cpacr {
inline constexpr uint32_t Cp10Cp11Full = 0xFu << 20;
} // namespace cpacr

} // namespace scb

// The floating-point unit's context control, at the end of the system control space.
namespace fpu {

inline constexpr uint32_t Base = address::SCS + 0xF34;

struct Registers {
    Reg32 FPCCR;  // 0x00: context control
    Reg32 FPCAR;  // 0x04: where the lazily kept s0-s15 go
    Reg32 FPDSCR; // 0x08: default status for a new context
};

namespace fpccr {
inline constexpr Field<0> LSPACT;
inline constexpr Field<30> LSPEN; // lazy preservation of s0-s15
inline constexpr Field<31> ASPEN; // automatic preservation on exception entry
} // namespace fpccr

} // namespace fpu

inline scb::Registers& SCB() {
    return *block<scb::Registers>(scb::Base);
}

inline fpu::Registers& FPU() {
    return *block<fpu::Registers>(fpu::Base);
}

namespace scb {
inline void set_priority(uint32_t number, uint8_t priority) {
    bus_write(priority_address(number), priority, 1);
}
inline uint8_t get_priority(uint32_t number) {
    return uint8_t(bus_read(priority_address(number), 1));
}
inline uint32_t priority_group() {
    return aircr::PRIGROUP.in(SCB().AIRCR);
}
} // namespace scb

} // namespace stm32u5
