/* The calibration program on QEMU's mps2-an505: code and data in the SSRAM at 0x10000000,
   where the secure core's vector table is at reset. */
MEMORY
{
    RAM (rwx) : ORIGIN = 0x10000000, LENGTH = 4M
}
ENTRY(reset_entry)
SECTIONS
{
    .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) } > RAM
    .data : { *(.data*) } > RAM
    .bss (NOLOAD) : { __bss_start__ = .; *(.bss*) *(COMMON) . = ALIGN(4); __bss_end__ = .; } > RAM
    __stack_top__ = ORIGIN(RAM) + LENGTH(RAM);
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
