// What the reset entry does before any C or C++ code may run.
//
// On the device the loader has placed the whole image in SRAM, initialised data included;
// the reset entry then turns the floating-point unit on, zeroes the uninitialised data and
// runs the static constructors. On the board the boot process has done all of that before the
// image's entry point runs.
#pragma once

namespace stm32u5 {

#if MORVIK_HOST_BOARD
inline void start_c_runtime() {}
#else
void start_c_runtime();
#endif

} // namespace stm32u5
