#!/usr/bin/env python3
"""What the device image costs in SRAM, and whether every thread's stack holds its worst path.

  image_report.py --elf build/m33/bin/morvik-updater.elf \\
      --objects build/m33/{core,hal,lib,platform,applications}

Sizes: the image's sections against the SRAM below the heap (the image must end at or
before `__heap_start`), then the largest symbols.

Stacks: every function's frame from the compiler's call-graph files (-fcallgraph-info=su: the
figures of -fstack-usage with the call edges, *.ci beside the objects), summed over the call
graph from each thread's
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


# --- Stacks ---------------------------------------------------------------------------------

# What a task's own stack must hold beyond its call path when it is switched out or
# interrupted (interrupts run on the main stack): the core's exception frame with the FPU part
# (r0-r3, r12, lr, pc, xPSR, s0-s15, FPSCR and a reserved word), a word of alignment, and what
# PendSV saves (r4-r11, the exception-return value, s16-s31).
SWITCH_OUT_BYTES = 4 * (8 + 18 + 1 + 9 + 16)
INDIRECT = "__indirect_call"

NODE = re.compile(r'node: \{ title: "([^"]*)" label: "([^"]*)"')
EDGE = re.compile(r'edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)" label: "([^"]*)"')
FRAME = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)")


class CallGraph:
    """Functions of the image's own code: frame, kind of frame, callees, readable name."""

    def __init__(self, folders):
        self.frames, self.kinds, self.names, self.calls = {}, {}, {}, {}
        for path in sorted(path for folder in folders for path in folder.rglob("*.ci")):
            text = path.read_text(errors="replace")
            for title, label in NODE.findall(text):
                frame = FRAME.search(label)
                self.names.setdefault(title, label.split("\\n")[0])
                if frame:
                    self.frames[title] = int(frame.group(1))
                    self.kinds[title] = frame.group(2)
            for source, target, site in EDGE.findall(text):
                callees = self.calls.setdefault(source, [])
                if (target, site) not in callees:
                    callees.append((target, site))

    def find(self, symbol):
        """The function of that name (a C name, or the last part of a C++ one), if only one."""
        if symbol in self.frames:
            return symbol
        pattern = re.compile(r"(^|[\s:*&])" + re.escape(symbol) + r"\(")
        found = [title for title in self.frames if pattern.search(self.name(title))]
        return found[0] if len(found) == 1 else None

    def name(self, title):
        name = self.names.get(title, title)
        # A compiler's partial clone (name.part.0) is labelled by its suffix alone.
        return title.split(":")[-1] if name[:1].isdigit() else name


class Bound:
    """The worst path from a function: bytes, the path, and what leaves it open."""

    def __init__(self, graph):
        self.graph = graph
        self.memo = {}

    def worst(self, title, active=()):
        graph = self.graph
        if title in active:
            return 0, [], {f"recursion through {graph.name(title)}"}
        if title in self.memo:
            return self.memo[title]
        if title == INDIRECT:
            return 0, [], set()
        if title not in graph.frames:
            result = (0, [title], {f"no frame information for {graph.name(title)}"})
            self.memo[title] = result
            return result
        opens = set()
        if graph.kinds[title] != "static":
            opens.add(f"frame of {graph.name(title)} is {graph.kinds[title]}")
        best, best_path = 0, []
        for callee, site in graph.calls.get(title, []):
            if callee == INDIRECT:
                opens.add(f"call through a pointer in {graph.name(title)} at {site}")
                continue
            size, path, open_reasons = self.worst(callee, active + (title,))
            opens |= open_reasons
            if size > best:
                best, best_path = size, path
        result = (graph.frames[title] + best, [title] + best_path, opens)
        if not any(reason.startswith("recursion") for reason in opens):
            self.memo[title] = result
        return result


def source_constant(root, relative, name):
    """An integer constant `name` defined in a source file (constexpr ... name = N;)."""
    text = (root / relative).read_text()
    found = re.search(r"\b" + name + r"\s*=\s*(\d+)", text)
    if not found:
        sys.exit(f"image_report: {name} not found in {relative}")
    return int(found.group(1))


def table_rows(elf, table, name, count_name, row_words):
    """The rows of a table in the image (words each), read from its sections."""
    if name not in table or count_name not in table:
        return []
    data = section_bytes(elf)
    count = word_at(data, table[count_name][0])
    start = table[name][0]
    return [[word_at(data, start + 4 * (row * row_words + i)) for i in range(row_words)]
            for row in range(count)]


def section_bytes(elf):
    """address -> byte for the image's loaded sections (read once)."""
    if not hasattr(section_bytes, "cache"):
        memory = {}
        dump = run(TOOLS + "objdump", "-s", "-j", ".rodata", "-j", ".data", str(elf))
        for line in dump.splitlines():
            parts = line.split()
            if len(parts) >= 2 and re.fullmatch(r"[0-9a-f]{8}", parts[0]):
                address = int(parts[0], 16)
                for group in parts[1:5]:
                    if not re.fullmatch(r"[0-9a-f]{2,8}", group):
                        break
                    for i in range(0, len(group), 2):
                        memory[address] = int(group[i:i + 2], 16)
                        address += 1
        section_bytes.cache = memory
    return section_bytes.cache


def word_at(memory, address):
    return sum(memory.get(address + i, 0) << (8 * i) for i in range(4))


def symbol_at(table, address):
    address &= ~1  # Thumb bit
    for name, (start, _) in table.items():
        if start & ~1 == address and not name.startswith("$"):
            return name
    return None


def threads(elf, table, root):
    """(name, entry symbols outermost first, stack bytes) of every thread of the image."""
    rows = [
        ("Init", ["thread_body", "init_task"], source_constant(root, "core/main.cpp", "kInitStackSize")),
        ("(-_-) idle", ["idle_task"], 4 * source_constant(root, "core/thread.cpp", "kIdleStackWords")),
        ("TimersSrv", ["timer_task"], 4 * source_constant(root, "core/thread.cpp", "kTimerStackWords")),
    ]
    # The service table: entry, name, appid, stack size, flags.
    for entry, _, _, stack_size, _ in table_rows(elf, table, "MORVIK_SERVICES", "MORVIK_SERVICES_COUNT", 5):
        rows.append((f"service {symbol_at(table, entry)}", ["thread_body", symbol_at(table, entry)], stack_size))
    # The start-up hooks: callback, stack size.
    for callback, stack_size in table_rows(elf, table, "MORVIK_ON_SYSTEM_START", "MORVIK_ON_SYSTEM_START_COUNT", 2):
        rows.append((f"hook {symbol_at(table, callback)}",
                     ["thread_body", "startup_hook_thread_callback", symbol_at(table, callback)], stack_size))
    return rows


def stack_report(elf, table, objects, root):
    graph = CallGraph(objects)
    bound = Bound(graph)
    print(f"Thread stacks (worst call path + {SWITCH_OUT_BYTES} bytes the core and the switch "
          f"leave on it):")
    all_fit = True
    for name, chain, stack_bytes in threads(elf, table, root):
        titles = [graph.find(symbol) for symbol in chain]
        if None in titles:
            missing = [symbol for symbol, title in zip(chain, titles) if title is None]
            print(f"  {name}: FAIL, no call-graph entry for {', '.join(missing)}")
            all_fit = False
            continue
        # The outer entries reach the next one through a pointer: their own frames count,
        # their other calls are taken as well.
        total, path, opens = 0, [], set()
        for depth, title in enumerate(titles):
            if depth + 1 < len(titles):
                total += graph.frames[title]
                path.append(title)
            else:
                size, tail, opens = bound.worst(title)
                total += size
                path += tail
        worst = total + SWITCH_OUT_BYTES
        fits = worst <= stack_bytes
        all_fit &= fits
        verdict = "fits" if fits else "FAIL: does not fit"
        print(f"  {name}: {worst} of {stack_bytes} bytes ({100.0 * worst / stack_bytes:.0f} %), {verdict}")
        if not fits or opens:
            print("    worst path: " + " > ".join(
                f"{graph.name(t)} ({graph.frames.get(t, '?')})" for t in path))
        for reason in sorted(opens):
            print(f"    open: {reason}")
    return all_fit


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elf", required=True, type=Path)
    parser.add_argument("--objects", required=True, type=Path, nargs="+",
                        help="folders of the image's objects, searched for the compiler's *.ci "
                        "files (only code linked into the image)")
    arguments = parser.parse_args()
    table = symbols(arguments.elf)
    root = Path(__file__).resolve().parents[2]
    fits = size_report(arguments.elf, table)
    stacks_fit = stack_report(arguments.elf, table, arguments.objects, root)
    return 0 if fits and stacks_fit else 1


if __name__ == "__main__":
    sys.exit(main())
