#!/usr/bin/env python3
"""What the device image costs in SRAM, and whether every thread's stack holds its worst path.

  image_report.py --elf build/m33/bin/morvik-updater.elf \\
      --objects build/m33/{core,hal,lib,platform,applications}

Sizes: the image's sections against the SRAM below the heap (the image must end at or
before `__heap_start`), its entry words (initial stack pointer, reset entry), then the largest
symbols.

Stacks: the calls of the linked image, from its disassembly (the C library's and the
assembly's included), with every function's frame from the compiler's call-graph files
(-fcallgraph-info=su: the figures of -fstack-usage, *.ci beside the objects) or, for code
without them, from its prologue. From each thread's entry the worst path, plus what a
switch-out and an interrupt leave on the task's stack, is checked against the thread's stack
size from the thread table; the crash report and the exception handlers, which run on the main
stack, against that. A
call through a pointer, a recursion, a frame of dynamic size or a function without frame
information leaves the bound open; the report names them. Exits 1 when the image does not fit
or a worst path does not fit its stack.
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


def entry_words_hold(elf, table, origin):
    """The loader starts the image from its first two words: the initial main stack pointer
    (the top of the main stack) and the reset entry (a Thumb address)."""
    dump = run(TOOLS + "objdump", "-s", "-j", ".vectors", str(elf)).splitlines()
    words = next(line.split()[1:3] for line in dump if line.startswith(f" {origin:x} "))
    stack, entry = (int.from_bytes(bytes.fromhex(word), "little") for word in words)
    expected_entry = table["Reset_Handler"][0] | 1
    held = stack == table["__stack_top"][0] and entry == expected_entry
    print(f"  entry words: stack {stack:#010x}, reset {entry:#010x}"
          + ("" if held else f" — FAIL: expected {table['__stack_top'][0]:#010x}, "
                             f"{expected_entry:#010x}"))
    return held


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
    fits &= entry_words_hold(elf, table, origin)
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
# Functions that leave the task's stack for the main stack (core/check.cpp): their own frame
# is on the task's stack, everything they call on the main stack.
MAIN_STACK_ENTRIES = ("__mavo_crash_implementation",)

NODE = re.compile(r'node: \{ title: "([^"]*)" label: "([^"]*)"')
EDGE = re.compile(r'edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)" label: "([^"]*)"')
FRAME = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)")


class CallGraph:
    """The image's functions as linked: calls from its disassembly (direct, tail and through
    pointers, the ones written in assembly included), frames from the compiler's call-graph
    files for the image's own code and from the prologue for the rest (the C library)."""

    FUNCTION = re.compile(r"^([0-9a-f]{8}) <([^>]+)>:$")
    INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t(\S+)\t?(.*)$")
    TARGET = re.compile(r"^[0-9a-f]+ <([^>+]+)>$")
    PROLOGUE = 12  # instructions searched for the frame's set-up

    def __init__(self, elf, folders):
        self.frames, self.kinds, self.calls, self.names = {}, {}, {}, {}
        self.at_address = {}
        self.compiler = self.compiler_frames(folders)
        current, body = None, []
        for line in run(TOOLS + "objdump", "-d", "--no-show-raw-insn", str(elf)).splitlines():
            function = self.FUNCTION.match(line)
            if function:
                self.add(current, body)
                current, body = function.group(2), []
                self.at_address.setdefault(int(function.group(1), 16), current)
                continue
            instruction = self.INSTRUCTION.match(line)
            if instruction and current:
                body.append((instruction.group(2), instruction.group(3)))
        self.add(current, body)
        names = list(self.frames)
        demangled = run(TOOLS + "c++filt", *names).splitlines() if names else []
        self.names = dict(zip(names, demangled))

    def compiler_frames(self, folders):
        """symbol -> (bytes, kind) from -fcallgraph-info=su, and where each function calls
        through a pointer; local symbols by their own name."""
        frames = {}
        self.pointer_calls = {}
        for path in sorted(path for folder in folders for path in folder.rglob("*.ci")):
            text = path.read_text(errors="replace")
            for title, label in NODE.findall(text):
                frame = FRAME.search(label)
                if frame:
                    symbol = title.rsplit(":", 1)[-1]
                    frames.setdefault(symbol, (int(frame.group(1)), frame.group(2)))
            for source, target, site in EDGE.findall(text):
                if target == INDIRECT:
                    sites = self.pointer_calls.setdefault(source.rsplit(":", 1)[-1], [])
                    sites.append(re.sub(r"^.*?/((core|hal|lib|platform|applications)/)", r"\1", site))
        return frames

    def pointer_call(self, symbol):
        """How the report names a call through a pointer in `symbol`."""
        sites = self.pointer_calls.get(symbol.split(".")[0], [])
        where = f" at {', '.join(sorted(set(sites)))}" if sites else ""
        return f"call through a pointer in {self.name(symbol)}{where}"

    def add(self, name, body):
        if name is None or name.startswith("$"):
            return
        calls, frame, kind = [], 0, "static"
        for index, (operation, operands) in enumerate(body):
            target = self.TARGET.match(operands)
            if operation in ("bl", "blx") and target:
                calls.append(target.group(1))
            elif operation in ("b.w", "b") and target and target.group(1) != name:
                calls.append(target.group(1))  # a tail call
            elif operation in ("blx", "bx") and operands.strip() not in ("lr",):
                calls.append(INDIRECT)
            if index < self.PROLOGUE:
                frame += self.prologue_bytes(operation, operands)
                if operation in ("sub", "sub.w", "subw") and re.match(r"sp, (sp, )?r\d", operands):
                    kind = "dynamic"
        compiled = self.compiler.get(name.split(".")[0]) or self.compiler.get(name)
        if compiled:
            frame, kind = compiled
        self.frames[name] = frame
        self.kinds[name] = kind
        self.calls[name] = list(dict.fromkeys(calls))

    @staticmethod
    def prologue_bytes(operation, operands):
        if operation in ("push", "push.w") or (operation == "stmdb" and operands.startswith("sp!")):
            return 4 * CallGraph.register_count(operands)
        if operation == "vpush":
            width = 8 if "d" in operands.split("{")[1] else 4
            return width * CallGraph.register_count(operands)
        found = re.match(r"sp, (?:sp, )?#(\d+)", operands)
        if operation in ("sub", "sub.w", "subw") and found:
            return int(found.group(1))
        return 0

    @staticmethod
    def register_count(operands):
        count = 0
        for part in operands.split("{")[1].split("}")[0].split(","):
            part = part.strip()
            span = re.match(r"[a-z]+(\d+)-[a-z]+(\d+)$", part)
            count += int(span.group(2)) - int(span.group(1)) + 1 if span else 1
        return count

    def find(self, symbol):
        """The function of that name (a C name, or the last part of a C++ one), if only one."""
        if symbol in self.frames:
            return symbol
        pattern = re.compile(r"(^|[\s:*&])" + re.escape(symbol) + r"\(")
        found = [name for name in self.frames if pattern.search(self.name(name))]
        return found[0] if len(found) == 1 else None

    def name(self, symbol):
        return self.names.get(symbol, symbol)


class Bound:
    """The worst path from a function: bytes, the path, and what leaves it open."""

    def __init__(self, graph, on_task_stack=True):
        self.graph = graph
        self.memo = {}
        # On a task's stack the main-stack entries end the path; a handler runs on the main
        # stack already and goes on with them.
        self.cut = MAIN_STACK_ENTRIES if on_task_stack else ()

    def worst(self, title, active=()):
        graph = self.graph
        if title in active:
            return 0, [], {f"recursion through {graph.name(title)}"}
        if title in self.memo:
            return self.memo[title]
        if title not in graph.frames:
            result = (0, [title], {f"no frame information for {graph.name(title)}"})
            self.memo[title] = result
            return result
        if title in self.cut and active:
            return graph.frames[title], [title], set()
        opens = set()
        if graph.kinds[title] != "static":
            opens.add(f"frame of {graph.name(title)} is {graph.kinds[title]}")
        best, best_path = 0, []
        for callee in graph.calls.get(title, []):
            if callee == INDIRECT:
                opens.add(graph.pointer_call(title))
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


def chain_worst(graph, bound, titles):
    """The worst path of a thread whose entry reaches the next one through a pointer (the
    runtime's thread body calls the thread's function): the deeper of the entry's own calls
    and the path through the next one. Its own call through that pointer is not open."""
    size, path, opens = bound.worst(titles[0])
    if len(titles) == 1:
        return size, path, opens
    opens.discard(graph.pointer_call(titles[0]))
    inner_size, inner_path, inner_opens = chain_worst(graph, bound, titles[1:])
    opens |= inner_opens
    through = graph.frames[titles[0]] + inner_size
    if through >= size:
        return through, [titles[0]] + inner_path, opens
    return size, path, opens


def stack_report(elf, table, objects, root, extra_threads=()):
    graph = CallGraph(elf, objects)
    bound = Bound(graph)
    print(f"Thread stacks (worst call path + {SWITCH_OUT_BYTES} bytes the core and the switch "
          f"leave on it):")
    all_fit = True
    for name, chain, stack_bytes in threads(elf, table, root) + list(extra_threads):
        titles = [graph.find(symbol) for symbol in chain]
        if None in titles:
            missing = [symbol for symbol, title in zip(chain, titles) if title is None]
            print(f"  {name}: FAIL, no call-graph entry for {', '.join(missing)}")
            all_fit = False
            continue
        total, path, opens = chain_worst(graph, bound, titles)
        worst = total + SWITCH_OUT_BYTES
        fits = worst <= stack_bytes
        all_fit &= fits
        verdict = "fits" if fits else "FAIL: does not fit"
        print(f"  {name}: {worst} of {stack_bytes} bytes ({100.0 * worst / stack_bytes:.0f} %), {verdict}")
        print_path(graph, path, opens, always=not fits)
    main_stack = table["__main_stack_size"][0]
    all_fit &= handler_report(elf, graph, Bound(graph, on_task_stack=False), main_stack)
    # What runs on the main stack from a task: the crash report.
    for entry in MAIN_STACK_ENTRIES:
        title = graph.find(entry)
        if title is None:
            continue
        size, path, opens = bound.worst(title)
        fits = size <= main_stack
        all_fit &= fits
        print(f"  main stack from {entry}: {size} of {main_stack} bytes "
              f"({100.0 * size / main_stack:.0f} %), {'fits' if fits else 'FAIL: does not fit'}")
        print_path(graph, path, opens, always=not fits)
    return all_fit


# What an exception nested in a handler pushes on the main stack: the core's frame with the
# FPU part and a word of alignment. (The first exception from a task pushes onto the task's
# stack, which SWITCH_OUT_BYTES counts.)
NESTED_FRAME_BYTES = 4 * (8 + 18 + 1)


def handler_report(elf, graph, bound, main_stack):
    """The exception handlers of the vector table on the main stack (a crash report from one
    included): the deepest one must fit. Handlers that preempt one another add up, each with
    its frame; their priorities are set at run time, so nesting is named, not checked."""
    dump = run(TOOLS + "objdump", "-s", "-j", ".vectors", str(elf)).splitlines()
    words = [int.from_bytes(bytes.fromhex(word), "little")
             for line in dump if re.match(r"^ [0-9a-f]{8} ", line)
             for word in line.split()[1:5] if re.fullmatch(r"[0-9a-f]{8}", word)]
    handlers = []
    for address in words[2:]:  # after the initial stack pointer and the reset entry
        name = graph.at_address.get(address & ~1)
        if name and name not in handlers:
            handlers.append(name)
    worst = [(bound.worst(name), name) for name in handlers]
    (size, path, opens), name = max(worst, key=lambda item: item[0][0])
    fits = size <= main_stack
    opens = opens | {f"handlers that preempt it add their own paths and {NESTED_FRAME_BYTES} "
                     f"bytes of frame each (priorities are set at run time)"}
    print(f"  main stack from exception handlers: deepest {graph.name(name)} {size} of "
          f"{main_stack} bytes ({100.0 * size / main_stack:.0f} %), "
          f"{'fits' if fits else 'FAIL: does not fit'}")
    print_path(graph, path, opens, always=True)
    return fits


def print_path(graph, path, opens, always):
    if always or opens:
        print("    worst path: " + " > ".join(
            f"{graph.name(t)} ({graph.frames.get(t, '?')})" for t in path))
    for reason in sorted(opens):
        print(f"    open: {reason}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elf", required=True, type=Path)
    parser.add_argument("--objects", required=True, type=Path, nargs="+",
                        help="folders of the image's objects, searched for the compiler's *.ci "
                        "files (only code linked into the image)")
    parser.add_argument("--thread", action="append", default=[], metavar="NAME=ENTRY:BYTES",
                        help="check one more thread: its entry function and stack size")
    arguments = parser.parse_args()
    extra = []
    for text in arguments.thread:
        found = re.fullmatch(r"([^=]+)=([^:]+):(\d+)", text)
        if not found:
            parser.error(f"--thread {text}: expected NAME=ENTRY:BYTES")
        extra.append((found.group(1), [found.group(2)], int(found.group(3))))
    table = symbols(arguments.elf)
    root = Path(__file__).resolve().parents[2]
    fits = size_report(arguments.elf, table)
    stacks_fit = stack_report(arguments.elf, table, arguments.objects, root, extra)
    return 0 if fits and stacks_fit else 1


if __name__ == "__main__":
    sys.exit(main())
