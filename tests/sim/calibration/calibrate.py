#!/usr/bin/env python3
"""Calibrates the core cycles the board charges per counted basic block.

The kernels in kernels.cpp run twice: built for the host as the image is built (with the
compiler's basic-block callbacks), which gives the blocks each kernel counts; and built for the
Cortex-M33 with arm-none-eabi-gcc, run on QEMU's mps2-an505 with every translated block and
every executed block logged, which gives each kernel's instruction stream. That stream is timed
with the Cortex-M33's pipeline timings (3-stage pipeline, zero-wait-state memory): one cycle an
instruction, two for a load unless it follows a load or store, 1 + N for a push, pop or load or
store multiple, 1 + P for a taken branch (P, the pipeline refill, is 1 to 3 cycles: 2 here, 1 and 3
for the band), six for a table branch, seven for a division (2 to 12 on the device).

Prints per kernel: blocks, instructions, cycles (with the low and high ends of the timing model)
and cycles per block; then the geometric mean over the kernels and how far each kernel is from
it. With --check HEADER it reads the board's cost per block (kDefaultMillicyclesPerBlock, in
thousandths of a cycle) from HEADER and fails unless it lies in the band the kernels span and
within 15 % of their mean.
"""
import argparse
import math
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
HOST_FLAGS = ["-O2", "-g", "-fPIC", "-fno-exceptions", "-fno-rtti", "-std=gnu++20"]
ARM_FLAGS = ["-O2", "-mcpu=cortex-m33", "-mthumb", "-mfloat-abi=soft", "-ffreestanding",
             "-fno-exceptions", "-fno-rtti", "-nostdlib", "-std=gnu++20"]


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)


def host_blocks(work, compiler):
    kernels = os.path.join(work, "kernels.o")
    program = os.path.join(work, "host_blocks")
    run([compiler, *HOST_FLAGS, "-fsanitize-coverage=trace-pc", "-c",
         os.path.join(HERE, "kernels.cpp"), "-o", kernels])
    run([compiler, "-O2", os.path.join(HERE, "host_blocks.cpp"), kernels, "-o", program])
    result = {}
    for line in run([program]).stdout.split("\n"):
        if line:
            name, blocks, checksum = line.split()
            result[name] = (int(blocks), checksum)
    return result


INSTRUCTION = re.compile(r"^0x([0-9a-f]+):\s+((?:[0-9a-f]{4} ?)+)\s+(\S+)\s*(.*)$")
EXECUTED = re.compile(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")


def m33_trace(work):
    elf = os.path.join(work, "calibration.elf")
    log = os.path.join(work, "qemu.log")
    run(["arm-none-eabi-g++", *ARM_FLAGS, "-T", os.path.join(HERE, "m33.ld"),
         os.path.join(HERE, "m33_start.S"), os.path.join(HERE, "m33_main.cpp"),
         os.path.join(HERE, "kernels.cpp"), "-o", elf])
    output = run(["qemu-system-arm", "-M", "mps2-an505", "-nographic", "-semihosting-config",
                  "enable=on,target=native", "-kernel", elf, "-d", "in_asm,exec,nochain",
                  "-D", log], timeout=120, stdin=subprocess.DEVNULL).stderr
    # Semihosting text comes on QEMU's standard error.
    checksums = dict(line.split() for line in output.split("\n") if line.strip())
    ranges = {}
    for line in run(["arm-none-eabi-nm", "-S", "--defined-only", elf]).stdout.split("\n"):
        parts = line.split()
        if len(parts) == 4 and parts[3].startswith("kernel_"):
            start = int(parts[0], 16)
            ranges[parts[3]] = (start, start + int(parts[1], 16))
    blocks = {}  # start address -> [(address, size, mnemonic, operands)]
    executed = []
    current = None
    with open(log) as f:
        for line in f:
            if line.startswith("IN:"):
                current = []
                continue
            m = INSTRUCTION.match(line)
            if m and current is not None:
                size = 2 * len(m.group(2).split())
                current.append((int(m.group(1), 16), size, m.group(3), m.group(4)))
                if len(current) == 1:
                    blocks[current[0][0]] = current
                continue
            m = EXECUTED.match(line)
            if m:
                executed.append(int(m.group(1), 16))
                current = None
    return checksums, ranges, blocks, executed


BRANCHES = {"b", "bl", "bx", "blx", "cbz", "cbnz"}
LOADS = {"ldr", "ldrb", "ldrh", "ldrsb", "ldrsh", "ldrex"}
STORES = {"str", "strb", "strh", "strex"}
CONDITIONS = ("eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt",
              "gt", "le", "al")


def base_mnemonic(mnemonic):
    m = mnemonic.split(".")[0]
    for name in sorted(BRANCHES | LOADS | STORES | {"ldrd", "strd", "tbb", "tbh", "pop", "push",
                                                    "ldm", "stm", "ldmia", "stmia", "stmdb",
                                                    "ldmdb", "udiv", "sdiv"}, key=len,
                       reverse=True):
        if m == name or (m.startswith(name) and m[len(name):] in CONDITIONS):
            return name
    if m.endswith("s") and len(m) > 3 and m[:-1] in ("add", "sub", "mov", "and", "orr", "eor",
                                                     "lsl", "lsr", "asr", "mul", "bic", "mvn",
                                                     "rsb", "adc", "sbc", "ror"):
        return m[:-1]
    return m


def instruction_cycles(mnemonic, operands, taken, after_memory, refill):
    m = base_mnemonic(mnemonic)
    if m in ("push", "pop", "ldm", "stm", "ldmia", "stmia", "stmdb", "ldmdb"):
        count = operands[operands.find("{") + 1:operands.find("}")].count(",") + 1
        return 1 + count + (refill if "pc" in operands and m in ("pop", "ldm", "ldmia") else 0)
    if m in BRANCHES:
        return 1 + refill if taken else 1
    if m in ("tbb", "tbh"):
        return 3 + refill + 1
    if m in ("ldrd", "strd"):
        return 3
    if m in LOADS:
        if "pc" in operands.split(",")[0]:
            return 2 + refill
        return 1 if after_memory else 2
    if m in STORES:
        return 2 if re.search(r"\[\w+, \w+", operands) and "#" not in operands else 1
    if m in ("udiv", "sdiv"):
        return 7
    return 1


def time_kernels(ranges, blocks, executed, refill, pipelined_loads=True):
    cycles = {name: 0 for name in ranges}
    instructions = {name: 0 for name in ranges}

    def kernel_of(address):
        for name, (low, high) in ranges.items():
            if low <= address < high:
                return name
        return None

    owner = {start: kernel_of(start) for start in blocks}
    for index, start in enumerate(executed):
        name = owner.get(start)
        if name is None:
            continue
        block = blocks[start]
        following = executed[index + 1] if index + 1 < len(executed) else None
        after_memory = False
        for position, (address, size, mnemonic, operands) in enumerate(block):
            last = position == len(block) - 1
            taken = last and following is not None and following != address + size
            cycles[name] += instruction_cycles(mnemonic, operands, taken,
                                               after_memory and pipelined_loads, refill)
            instructions[name] += 1
            m = base_mnemonic(mnemonic)
            after_memory = m in LOADS or m in STORES
    return cycles, instructions


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host-compiler", default="c++")
    parser.add_argument("--check", metavar="HEADER",
                        help="the board's header that sets its cost per block")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        host = host_blocks(work, args.host_compiler)
        checksums, ranges, blocks, executed = m33_trace(work)
        cycles, instructions = time_kernels(ranges, blocks, executed, refill=2)
        fast, _ = time_kernels(ranges, blocks, executed, refill=1)
        slow, _ = time_kernels(ranges, blocks, executed, refill=3, pipelined_loads=False)
    print(f"{'kernel':24} {'blocks':>8} {'instr':>8} {'cycles':>8} {'(low':>8} {'high)':>8}"
          f" {'cyc/blk':>8} {'(low':>6} {'high)':>6}")
    ratios = []
    lows = []
    highs = []
    for name, (block_count, checksum) in host.items():
        if checksums.get(name) != checksum:
            sys.exit(f"{name}: the host and the Cortex-M33 disagree on the result "
                     f"({checksum} against {checksums.get(name)})")
        ratio = cycles[name] / block_count
        ratios.append(ratio)
        lows.append(fast[name] / block_count)
        highs.append(slow[name] / block_count)
        print(f"{name:24} {block_count:8} {instructions[name]:8} {cycles[name]:8} "
              f"{fast[name]:8} {slow[name]:8} {ratio:8.2f} {lows[-1]:6.2f} {highs[-1]:6.2f}")
    mean = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
    print(f"geometric mean: {mean:.2f} cycles per block; kernels from {min(ratios) / mean:.2f} "
          f"to {max(ratios) / mean:.2f} times the mean; with the timing model's band from "
          f"{min(lows) / mean:.2f} to {max(highs) / mean:.2f}")
    if args.check is not None:
        with open(args.check) as f:
            found = re.search(r"kDefaultMillicyclesPerBlock = (\d+)", f.read())
        if not found:
            sys.exit(f"{args.check} sets no kDefaultMillicyclesPerBlock")
        cost = int(found.group(1)) / 1000
        print(f"the board charges {cost:.3f} cycles per block ({cost / mean:.2f} of the mean)")
        if not (min(lows) <= cost <= max(highs)) or abs(cost / mean - 1) > 0.15:
            sys.exit("the board's cost per block is outside the calibrated band")


if __name__ == "__main__":
    main()
