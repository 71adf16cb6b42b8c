#!/usr/bin/env python3
"""A program on the far end of a board's serial line: opens the pseudo-terminal at the given
rate, waits for the device's "ready", sends a line and prints the first other line that comes
back."""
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
    while port.readline() != b"ready\n":
        if time.monotonic() > deadline:
            sys.exit("the device never said ready")
    port.write(line.encode() + b"\n")
    reply = port.readline()
    while reply == b"ready\n":
        reply = port.readline()
    print(reply.decode(errors="replace"), end="")
