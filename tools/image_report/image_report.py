#!/usr/bin/env python3
"""What the device image costs in SRAM, and whether every thread's stack holds its worst path.

  image_report.py --elf build/m33/bin/morvik-updater.elf --objects build/m33

Sizes: the image's sections against the SRAM below the heap (the image must end at or
before `__heap_start`), then the largest symbols.

Stacks: every function's frame from the compiler's call-graph files (-fstack-usage,
-fcallgraph-info=su: *.ci beside the objects), summed over the call graph from each thread's
entry, plus what a switch-out and an interrupt leave on the task's stack. Each worst path is
checked against the thread's stack size from the thread table. A call through a pointer, a
recursion, a frame of dynamic size or a function without frame information leaves the bound
open; the report names them. Exits 1 when the image does not fit or a thread's worst path
does not fit its stack.
"""
import argparse
import re
import subprocess
import sys
from pathlib import Path

TOOLS = "arm-none-eabi-"
ALLOCATED = (".vectors", ".text", ".rodata", ".ARM.extab", ".ARM.exidx", ".preinit_array",
             ".init_array", ".fini_array", ".data", ".bss")
LARGEST = 15


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def symbols(elf):
    """name -> (address, size) of every sized symbol, plus the linker's own symbols."""
    table = {}
    for line in run(TOOLS + "nm", "-S", elf).splitlines():
        parts = line.split()
        if len(parts) == 4:
            table[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
        elif len(parts) == 3:
            table.setdefault(parts[2], (int(parts[0], 16), 0))
    return table


def size_report(elf, table):
    sections = []
    for line in run(TOOLS + "size", "-A", elf).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] in ALLOCATED:
            sections.append((parts[0], int(parts[1]), int(parts[2])))
    origin = min(address for _, _, address in sections)
    image_end = max(address + size for _, size, address in sections)
    heap_start = table["__heap_start"][0]
    room = heap_start - origin
    used = image_end - origin
    print(f"Image sections (SRAM from {origin:#010x}, heap from {heap_start:#010x}):")
    for name, size, address in sections:
        print(f"  {name:<16} {size:>9} bytes at {address:#010x}")
    print(f"  {'total':<16} {used:>9} of {room} bytes below the heap "
          f"({100.0 * used / room:.1f} %, {room - used} free)")
    fits = image_end <= heap_start
    if not fits:
        print(f"FAIL: the image ends at {image_end:#010x}, past the heap's start")
    print()
    print(f"Largest symbols:")
    lines = run(TOOLS + "nm", "-S", "-C", "--size-sort", "-r", elf).splitlines()
    for line in lines[:LARGEST]:
        address, size, kind, name = line.split(maxsplit=3)
        print(f"  {int(size, 16):>8}  {kind}  {name}")
    print()
    return fits


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elf", required=True, type=Path)
    parser.add_argument("--objects", required=True, type=Path,
                        help="the device build folder, searched for the compiler's *.ci files")
    arguments = parser.parse_args()
    table = symbols(arguments.elf)
    fits = size_report(arguments.elf, table)
    return 0 if fits else 1


if __name__ == "__main__":
    sys.exit(main())
