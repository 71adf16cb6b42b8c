// Core instructions the image needs: interrupt masks, exception number, sleep, breakpoint, a
// branch into another image.
// On the device these are single instructions; on the board they go through the board table.
#pragma once

#include <cstdint>

#include "stm32u5/reg.h"

namespace stm32u5::core {

#if MORVIK_HOST_BOARD
inline uint32_t get(MorvikCoreRegister reg) {
    return board().get_core_register(reg);
}
inline void set(MorvikCoreRegister reg, uint32_t value) {
    board().set_core_register(reg, value);
}

inline void disable_irq() {
    set(MorvikCoreRegisterPrimask, 1);
}
inline void enable_irq() {
    set(MorvikCoreRegisterPrimask, 0);
}
inline uint32_t get_primask() {
    return get(MorvikCoreRegisterPrimask);
}
inline void set_primask(uint32_t value) {
    set(MorvikCoreRegisterPrimask, value);
}
inline uint32_t get_basepri() {
    return get(MorvikCoreRegisterBasepri);
}
inline void set_basepri(uint32_t value) {
    set(MorvikCoreRegisterBasepri, value);
}
inline uint32_t get_ipsr() {
    return get(MorvikCoreRegisterIpsr);
}
inline uint32_t get_control() {
    return get(MorvikCoreRegisterControl);
}
inline void set_control(uint32_t value) {
    set(MorvikCoreRegisterControl, value);
}
inline void set_msp(uint32_t value) {
    set(MorvikCoreRegisterMsp, value);
}
inline void wfi() {
    board().wait_for_interrupt();
}
inline void bkpt(uint32_t immediate = 0) {
    board().breakpoint(immediate);
}
inline void spend_cycles(uint32_t cycles) {
    board().spend_cycles(cycles);
}
inline void dsb() {}
inline void isb() {}
inline void nop() {
    spend_cycles(1);
}
// The board runs no code from device memory: the branch cannot be taken, and returns.
inline void branch(uint32_t entry) {
    (void)entry;
}
#else
// The Cortex-M33's own instructions.
inline void disable_irq() {
    __asm volatile("cpsid i" ::: "memory");
}
inline void enable_irq() {
    __asm volatile("cpsie i" ::: "memory");
}
inline uint32_t get_primask() {
    uint32_t value;
    __asm volatile("mrs %0, primask" : "=r"(value));
    return value;
}
inline void set_primask(uint32_t value) {
    __asm volatile("msr primask, %0" ::"r"(value) : "memory");
}
inline uint32_t get_basepri() {
    uint32_t value;
    __asm volatile("mrs %0, basepri" : "=r"(value));
    return value;
}
inline void set_basepri(uint32_t value) {
    __asm volatile("msr basepri, %0" ::"r"(value) : "memory");
}
inline uint32_t get_ipsr() {
    uint32_t value;
    __asm volatile("mrs %0, ipsr" : "=r"(value));
    return value;
}
inline uint32_t get_control() {
    uint32_t value;
    __asm volatile("mrs %0, control" : "=r"(value));
    return value;
}
inline void set_control(uint32_t value) {
    __asm volatile("msr control, %0" ::"r"(value) : "memory");
}
inline void set_msp(uint32_t value) {
    __asm volatile("msr msp, %0" ::"r"(value) : "memory");
}
inline void dsb() {
    __asm volatile("dsb 0xf" ::: "memory");
}
inline void isb() {
    __asm volatile("isb 0xf" ::: "memory");
}
inline void wfi() {
    __asm volatile("dsb 0xf\n\twfi" ::: "memory");
}
inline void bkpt(uint32_t immediate = 0) {
    // The immediate is part of the instruction; the one the image uses is 0.
    (void)immediate;
    __asm volatile("bkpt 0" ::: "memory");
}
// At least `cycles` core cycles: counted on SysTick while it runs on the core clock, else in
// a counted loop.
void spend_cycles(uint32_t cycles);
inline void nop() {
    __asm volatile("nop");
}
// Into code at `entry` (a Thumb address), as a jump to another image's reset entry.
inline void branch(uint32_t entry) {
    reinterpret_cast<void (*)(void)>(entry)();
}
#endif

inline bool in_exception() {
    return get_ipsr() != 0;
}

} // namespace stm32u5::core
