#!/usr/bin/env python3
"""A program on the far end of a board's serial line: opens the pseudo-terminal at the given
rate, sends a line and prints the line that comes back."""
import os
import sys
import time

import serial

path, baud, line = sys.argv[1], int(sys.argv[2]), sys.argv[3]
deadline = time.monotonic() + 20
while not os.path.exists(path):
    if time.monotonic() > deadline:
        sys.exit("no terminal at " + path)
    time.sleep(0.01)
with serial.Serial(path, baud, timeout=10) as port:
    port.write(line.encode() + b"\n")
    print(port.readline().decode(errors="replace"), end="")
