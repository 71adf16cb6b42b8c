#!/usr/bin/env python3
"""Tests of the image report: its prologue reading, and that it fails a thread whose worst path
does not fit, with the path printed. Needs the device build (MORVIK_DEVICE_BINARY_DIR)."""
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import image_report  # noqa: E402

BUILD = Path(os.environ.get("MORVIK_DEVICE_BINARY_DIR", "build/m33"))
OBJECTS = [str(BUILD / folder) for folder in ("core", "hal", "lib", "platform", "applications")]


def report(*extra):
    return subprocess.run(
        [sys.executable, str(Path(__file__).parent / "image_report.py"), "--elf",
         str(BUILD / "bin" / "morvik-updater.elf"), "--objects", *OBJECTS, *extra],
        capture_output=True, text=True)


class Prologue(unittest.TestCase):
    def test_stack_set_up_instructions(self):
        cases = [
            ("push", "{r4, lr}", 8),
            ("push", "{r3, r4, r5, r6, r7, lr}", 24),
            ("stmdb", "sp!, {r4, r5, r6, r7, r8, r9, sl, fp, lr}", 36),
            ("push.w", "{r4, r5, r6, r7, r8, lr}", 24),
            ("sub", "sp, #104\t@ 0x68", 104),
            ("sub.w", "sp, sp, #1024", 1024),
            ("subw", "sp, sp, #1044", 1044),
            ("vpush", "{d8-d9}", 16),
            ("vpush", "{s16-s31}", 64),
            ("str", "r0, [sp, #4]", 0),
            ("sub", "r0, r1, #4", 0),
        ]
        for operation, operands, expected in cases:
            with self.subTest(operation=operation, operands=operands):
                self.assertEqual(image_report.CallGraph.prologue_bytes(operation, operands),
                                 expected)


class ThreadCheck(unittest.TestCase):
    def test_the_image_and_its_threads_fit(self):
        run = report()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        for thread in ("Init:", "(-_-) idle:", "TimersSrv:", "main stack from __mavo_crash",
                       "main stack from exception handlers: deepest"):
            self.assertIn(thread, run.stdout)
        self.assertIn("entry words: stack 0x20270000, reset 0x2", run.stdout)

    def test_the_printf_family_is_the_small_formatter(self):
        # sprintf, snprintf and vsnprintf are linked wrapped: the C library's vfprintf, which
        # only they would pull in, is not in the image.
        nm = subprocess.run(["arm-none-eabi-nm", str(BUILD / "bin" / "morvik-updater.elf")],
                            capture_output=True, text=True, check=True).stdout
        symbols = {line.split()[-1] for line in nm.splitlines() if line.strip()}
        for name in ("__wrap_vsnprintf", "__wrap_snprintf", "small_format_v"):
            self.assertIn(name, symbols)
        for name in ("vfprintf", "vsnprintf", "snprintf"):
            self.assertNotIn(name, symbols)

    def test_a_thread_whose_worst_path_does_not_fit_fails_with_its_path(self):
        run = report("--thread", "Tiny=idle_task:256")
        self.assertEqual(run.returncode, 1, run.stdout)
        lines = run.stdout.splitlines()
        at = next(i for i, line in enumerate(lines) if line.startswith("  Tiny:"))
        self.assertIn("of 256 bytes", lines[at])
        self.assertIn("FAIL: does not fit", lines[at])
        after = lines[at + 1]
        self.assertTrue(after.startswith("    worst path: "), after)
        self.assertIn("idle_task", after)
        self.assertIn("vPortFree", after)

    def test_an_entry_that_is_not_in_the_image_fails(self):
        run = report("--thread", "Ghost=no_such_function:4096")
        self.assertEqual(run.returncode, 1)
        self.assertIn("Ghost: FAIL, no call-graph entry for no_such_function", run.stdout)


if __name__ == "__main__":
    unittest.main()
