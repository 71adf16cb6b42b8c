/* Test images on QEMU's mps2-an505 (a Cortex-M33 in the Secure state): everything in the
   Secure alias of SSRAM1, 4 MiB at 0x10000000, where the core finds its vector table out of
   reset. The main stack is the top 16 KiB; the C library's heap grows up from the end of the
   data towards it. */
MEMORY
{
    SSRAM1 (rwx) : ORIGIN = 0x10000000, LENGTH = 4M - 16K
    MAIN_STACK (rw) : ORIGIN = 0x10000000 + 4M - 16K, LENGTH = 16K
}

ENTRY(Reset_Handler)
__stack_top = ORIGIN(MAIN_STACK) + LENGTH(MAIN_STACK);
/* The C library's heap (its sbrk), from the end of the data up to the main stack. */
__heap_end = ORIGIN(MAIN_STACK);

SECTIONS
{
    .vectors : { KEEP(*(.vectors)) } > SSRAM1
    .text : {
        *(.text .text.*)
        KEEP(*(.init))
        KEEP(*(.fini))
    } > SSRAM1
    .rodata : { *(.rodata .rodata.*) } > SSRAM1
    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > SSRAM1
    .ARM.exidx : {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > SSRAM1
    .preinit_array : {
        PROVIDE_HIDDEN(__preinit_array_start = .);
        KEEP(*(.preinit_array))
        PROVIDE_HIDDEN(__preinit_array_end = .);
    } > SSRAM1
    .init_array : {
        PROVIDE_HIDDEN(__init_array_start = .);
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        PROVIDE_HIDDEN(__init_array_end = .);
    } > SSRAM1
    .fini_array : {
        PROVIDE_HIDDEN(__fini_array_start = .);
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array))
        PROVIDE_HIDDEN(__fini_array_end = .);
    } > SSRAM1
    .data : { *(.data .data.*) } > SSRAM1
    .tdata : {
        __tls_base = .;
        *(.tdata .tdata.* .gnu.linkonce.td.*)
    } > SSRAM1
    .tbss (NOLOAD) : {
        *(.tbss .tbss.* .gnu.linkonce.tb.*)
    } > SSRAM1
    /* The C library's thread-local data (errno): one block, in place, for every task. */
    __tdata_source = ADDR(.tdata);
    __tdata_size = SIZEOF(.tdata);
    __tbss_size = SIZEOF(.tbss);
    __tbss_offset = ADDR(.tbss) - ADDR(.tdata);
    __tls_align = MAX(ALIGNOF(.tdata), ALIGNOF(.tbss));
    __arm32_tls_tcb_offset = MAX(8, __tls_align);
    .bss (NOLOAD) : ALIGN(4) {
        __bss_start__ = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > SSRAM1
    . = ALIGN(8);
    __heap_start = .;
}
