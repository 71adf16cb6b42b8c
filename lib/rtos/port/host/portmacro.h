// The port for the simulated board: each task runs as a fiber with a host stack of its own on
// the boot's one image thread, so exactly one of them runs image code at a time. Interrupt
// masking, the exception number and the context-switch exception go through the board, as on
// the Cortex-M33 they would go through BASEPRI, IPSR and the system control block.
//
// Of the exception handlers, the application's vector table routes PendSV (14) always and
// SysTick (15) once the scheduler has started; nothing on this port issues SVC.
#pragma once

#include "portmacro_common.h"

#define portNOP()
