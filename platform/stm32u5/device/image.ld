/* The image as the device runs it: loaded into SRAM at 0x20000000 and started there, vector
   table first (initial stack pointer, reset entry). Code and data stay below the heap, which
   begins at 0x20077CD0 and runs to the main stack, the top 1 KiB of SRAM. A link that does not
   fit fails here. */
MEMORY
{
    IMAGE (rwx)     : ORIGIN = 0x20000000, LENGTH = 0x20077CD0 - 0x20000000
    HEAP (rw)       : ORIGIN = 0x20077CD0, LENGTH = 2064176
    MAIN_STACK (rw) : ORIGIN = 0x2026FC00, LENGTH = 1K
}

ENTRY(Reset_Handler)
__stack_top = ORIGIN(MAIN_STACK) + LENGTH(MAIN_STACK);
__main_stack_size = LENGTH(MAIN_STACK);
__heap_start = ORIGIN(HEAP);

SECTIONS
{
    .vectors : { KEEP(*(.vectors)) } > IMAGE

    .text : {
        *(.text .text.*)
        KEEP(*(.init))
        KEEP(*(.fini))
    } > IMAGE

    .rodata : { *(.rodata .rodata.*) } > IMAGE

    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > IMAGE
    .ARM.exidx : {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > IMAGE

    .preinit_array : {
        PROVIDE_HIDDEN(__preinit_array_start = .);
        KEEP(*(.preinit_array))
        PROVIDE_HIDDEN(__preinit_array_end = .);
    } > IMAGE
    .init_array : {
        PROVIDE_HIDDEN(__init_array_start = .);
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        PROVIDE_HIDDEN(__init_array_end = .);
    } > IMAGE
    .fini_array : {
        PROVIDE_HIDDEN(__fini_array_start = .);
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array))
        PROVIDE_HIDDEN(__fini_array_end = .);
    } > IMAGE

    .data : { *(.data .data.*) } > IMAGE
    .tdata : {
        __tls_base = .;
        *(.tdata .tdata.* .gnu.linkonce.td.*)
    } > IMAGE
    .tbss (NOLOAD) : {
        *(.tbss .tbss.* .gnu.linkonce.tb.*)
    } > IMAGE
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
    } > IMAGE
}
