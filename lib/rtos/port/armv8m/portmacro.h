// The port for the device's Cortex-M33 (ARMv8-M Mainline, single-precision FPU): tasks run in
// thread mode on the process stack, bounded by PSPLIM; the switch happens in PendSV, the first
// task starts from SVC, the tick is SysTick, and critical sections mask with BASEPRI.
//
// Of the exception handlers, the application's vector table routes SVC (11) and PendSV (14)
// straight to the port (they work on the exception frame), SysTick (15) once the scheduler has
// started.
#pragma once

#include "portmacro_common.h"

#define portNOP() __asm volatile("nop")
