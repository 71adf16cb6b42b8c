/* Start-up of the calibration program on QEMU's mps2-an505 (Cortex-M33): the vector table,
   the reset entry, and the semihosting trap. */
    .syntax unified
    .thumb

    .section .vectors, "a"
    .word __stack_top__
    .word reset_entry

    .text
    .thumb_func
    .globl reset_entry
reset_entry:
    ldr r0, =__stack_top__
    mov sp, r0
    b reset_main

/* uint32_t semihost_call(uint32_t operation, const void* argument) */
    .thumb_func
    .globl semihost_call
semihost_call:
    bkpt 0xab
    bx lr
