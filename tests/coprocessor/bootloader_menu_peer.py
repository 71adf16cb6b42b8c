#!/usr/bin/env python3
"""Plays the co-processor's bootloader menu on the far end of a board's serial line, then
hands the line to a real Kermit receiver (C-Kermit or G-Kermit) started in FOLDER, and
reports the install as done once the receiver has exited.

usage: bootloader_menu_peer.py TERMINAL FOLDER RECEIVER [ARGUMENT...]"""
import os
import select
import subprocess
import sys
import termios
import time
import tty

path, folder, receiver = sys.argv[1], sys.argv[2], sys.argv[3:]
deadline = time.monotonic() + 30
while not os.path.exists(path):
    if time.monotonic() > deadline:
        sys.exit("no terminal at " + path)
    time.sleep(0.01)
line = os.open(path, os.O_RDWR | os.O_NOCTTY)
# Raw at once, keeping what the updater may already have sent (its first byte).
tty.setraw(line, termios.TCSANOW)


pending = bytearray()  # read but not looked at yet: one read may bring several answers


def wait_for(what, accept):
    """Takes bytes until one that `accept` takes arrives; returns it."""
    while time.monotonic() < deadline:
        while pending:
            byte = pending.pop(0)
            if accept(byte):
                return byte
        ready, _, _ = select.select([line], [], [], 0.1)
        if not ready:
            continue
        try:
            pending.extend(os.read(line, 64))
        except OSError:
            break  # the board closed its end
    print("no " + what + " from the updater", flush=True)
    sys.exit(1)


def say(text):
    os.write(line, text.encode())


MENU = ("\r\nBOOT LOADER MENU\r\nB  Burn Wireless Firmware\r\n4  Burn M4 Image\r\n"
        "b  Change UART Baud Rate\r\nEnter Next Command\r\n")
PROMPTS = {ord("B"): ("\r\nEnter Wireless Image No(0-f)\r\n", "\r\nSend NWP firmware(*.rps) "),
           ord("4"): ("\r\nEnter M4 Image No(1-f)\r\n", "\r\nSend MCU firmware(*.rps) ")}

wait_for("first byte", lambda b: True)
say("\r\nEnter 'U' to open the menu\r\n")
wait_for("leader", lambda b: b == ord("U"))
say(MENU)
wait_for("rate menu key", lambda b: b == ord("b"))
say("\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n5 115200\r\n")
wait_for("rate key", lambda b: ord("0") <= b <= ord("5"))
# The rate's leader: echoed for the updater to measure, then the next one confirms.
wait_for("leader at the new rate", lambda b: b == ord("U"))
say("U")
wait_for("second leader", lambda b: b == ord("U"))
say("\r\nBaud Rate was updated successfully!\r\n")
time.sleep(0.05)
say(MENU)
kind = wait_for("image type", lambda b: b in PROMPTS)
slot_prompt, send_prompt = PROMPTS[kind]
say(slot_prompt)
wait_for("slot", lambda b: chr(b) in "0123456789abcdef")
# The receiver takes the line before the updater's first packet can arrive.
# In a session of its own with the line as its controlling terminal, as a login on a serial
# line would be (C-Kermit opens /dev/tty).
started = subprocess.Popen(receiver, cwd=folder, stdin=line, stdout=line,
                           stderr=subprocess.DEVNULL,
                           preexec_fn=lambda: (os.setsid(), os.close(os.open(path, os.O_RDWR))))
time.sleep(0.5)
say(send_prompt)
try:
    status = started.wait(timeout=max(1, deadline - time.monotonic()))
except subprocess.TimeoutExpired:
    started.kill()
    status = "(killed)"
time.sleep(0.05)
say("\r\nInstalling the image\r\n")
time.sleep(0.2)
say("\r\nUpgradation Successful\r\n" if status == 0 else "\r\nUpgradation Failed\r\n")
time.sleep(0.5)
print("receiver exit status", status)
