#!/usr/bin/env python3
"""Boots bootimage through SeaBIOS's -kernel loader (the 16-bit entry) and
checks the sample kernel's report, or the text a refused boot prints.

  bios_boot.py --qemu Q --image IMG [--append TEXT] [--initrd FILE]
               [--disk FILE] [--expect KEY=VALUE ...] [--expect-text TEXT ...]
               [--halts] [--keys K1,K2,...] [qemu args after --]

--expect-initrd checks size and checksum of the initrd against the file;
--expect-memory MIB checks that the usable rows add up to the machine's RAM
below the PCI hole; --keys types keys through the monitor once the prompt
for a video mode is on the serial port (or, with --key-screen-prompt, once
a text is on the screen); --setup-sectors boots a copy of the image whose
header makes the loader load fewer setup sectors; --expect-screen reads the
text screen through the monitor.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from boot_rig import PASS_STATUS, report_of  # noqa: E402


def fnv1a32(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def parse_report(text):
    """The key=value lines of the last report on the serial port."""
    return report_of(text.replace("\r", "").split("report=begin\n")[-1]) if "report=begin" in text else {}


def monitor_connect(sock_path, deadline):
    while not os.path.exists(sock_path) and time.time() < deadline:
        time.sleep(0.05)
    mon = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    mon.connect(sock_path)
    return mon


def monitor_command(mon, command):
    mon.sendall(command.encode() + b"\n")
    data = b""
    mon.settimeout(5)
    try:
        while not data.rstrip().endswith(b"(qemu)") or command.encode() not in data:
            chunk = mon.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    return data.decode("latin-1")


def screen_text(mon):
    """The characters of the 80x25 text screen at 0xb8000, as one string."""
    out = monitor_command(mon, "xp /2000hx 0xb8000")
    chars = []
    for line in out.splitlines():
        if ":" not in line:
            continue
        for word in line.split(":", 1)[1].split():
            if word.startswith("0x"):
                c = int(word, 16) & 0xFF
                chars.append(chr(c) if 0x20 <= c < 0x7F else " ")
    return "".join(chars)


def send_keys(sock_path, keys, serial_path, prompt, deadline, screen_prompt=None):
    mon = monitor_connect(sock_path, deadline)
    if screen_prompt is not None:
        # Keys for the firmware, before the setup program runs: once its
        # prompt is on the text screen.
        while time.time() < deadline and screen_prompt not in screen_text(mon):
            time.sleep(0.05)
        prompt = None
    # Type only once the prompt is out, so the program's key flush cannot
    # swallow what we type.
    while prompt is not None and time.time() < deadline:
        try:
            if prompt in open(serial_path, "rb").read().decode("latin-1"):
                break
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    for k in keys:
        mon.sendall(f"sendkey {k}\n".encode())
        time.sleep(0.3)
    return mon


def grub_iso(work, command, image, cmdline, initrd):
    """A GRUB for BIOS (grub-mkrescue, i386-pc) CD that boots the image with
    COMMAND ("linux": GRUB enters the 32-bit entry with its own block;
    "linux16": GRUB runs the setup program) and its initrd command."""
    root = os.path.join(work, "iso")
    os.makedirs(os.path.join(root, "boot", "grub"))
    shutil.copyfile(image, os.path.join(root, "bootimage"))
    lines = ["set timeout=0", "echo 'grub: %s'" % command, "%s /bootimage %s" % (command, cmdline)]
    if initrd:
        shutil.copyfile(initrd, os.path.join(root, "initrd"))
        lines.append("%s /initrd" % ("initrd16" if command == "linux16" else "initrd"))
    lines += ["boot", "echo 'grub: boot returned'"]
    with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as f:
        f.write("\n".join(lines) + "\n")
    iso = os.path.join(work, "grub.iso")
    subprocess.run(["grub-mkrescue", "-d", "/usr/lib/grub/i386-pc", "-o", iso, root], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    return iso


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--image", required=True)
    ap.add_argument("--append", default="")
    ap.add_argument("--initrd")
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--expect-text", action="append", default=[])
    ap.add_argument("--expect-initrd", action="store_true")
    ap.add_argument("--expect-memory", type=int)
    ap.add_argument("--halts", action="store_true", help="the boot is refused and halts")
    ap.add_argument("--keys", default="")
    ap.add_argument("--key-prompt", default="or wait 30 sec")
    ap.add_argument("--key-screen-prompt")
    ap.add_argument("--setup-sectors", type=int)
    ap.add_argument("--cut", type=float, help="keep only this fraction of the image file, as a loader that stopped short")
    ap.add_argument("--expect-screen", action="append", default=[])
    ap.add_argument("--min-seconds", type=float, help="the boot takes at least this long")
    ap.add_argument("--serial-silent", action="store_true", help="nothing reaches the serial port")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--grub", choices=["linux", "linux16"], help="boot through GRUB for BIOS, not -kernel")
    ap.add_argument("qemu_args", nargs="*")
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="bios-boot-")
    serial = os.path.join(work, "serial.txt")
    if a.setup_sectors is not None or a.cut is not None:
        data = bytearray(open(a.image, "rb").read())
        if a.setup_sectors is not None:
            data[0x1F1] = a.setup_sectors
        if a.cut is not None:
            del data[int(len(data) * a.cut):]
        a.image = os.path.join(work, "bootimage")
        open(a.image, "wb").write(data)
    cmd = [a.qemu, "-accel", "tcg", "-nodefaults", "-display", "none", "-no-reboot",
           "-serial", f"file:{serial}", "-device", "isa-debug-exit,iobase=0xf4,iosize=4"] + a.qemu_args
    if a.grub:
        cmd += ["-cdrom", grub_iso(work, a.grub, a.image, a.append, a.initrd)]
    else:
        cmd += ["-kernel", a.image, "-append", a.append] + (["-initrd", a.initrd] if a.initrd else [])
    mon_path = None
    if a.keys or a.expect_screen:
        mon_path = os.path.join(work, "monitor.sock")
        cmd += ["-monitor", f"unix:{mon_path},server,nowait"]
    started = time.time()
    deadline = started + a.timeout
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    mon = None
    if a.keys:
        mon = send_keys(mon_path, a.keys.split(","), serial, a.key_prompt, deadline, a.key_screen_prompt)
    elif a.expect_screen:
        mon = monitor_connect(mon_path, deadline)
    halted = False
    screen = ""
    if a.halts:
        # A refused boot halts for ever: wait for its last words, then stop.
        while time.time() < deadline and proc.poll() is None:
            text = open(serial, "rb").read().decode("latin-1") if os.path.exists(serial) else ""
            if a.expect_screen:
                screen = screen_text(mon)
            if all(t in text.replace("\r", "") for t in a.expect_text) and all(
                    t in screen for t in a.expect_screen):
                break
            time.sleep(0.2)
        halted = proc.poll() is None
        proc.kill()
    try:
        out, _ = proc.communicate(timeout=max(1, deadline - time.time()))
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        if not a.halts:
            print("FAIL: QEMU did not finish in time")
    if mon:
        mon.close()
    if a.grub:
        # The CD is some 10 MB: gone once the boot is over.
        shutil.rmtree(os.path.join(work, "iso"), ignore_errors=True)
        os.remove(os.path.join(work, "grub.iso"))
    text = open(serial, "rb").read().decode("latin-1") if os.path.exists(serial) else ""
    flat = text.replace("\r", "")
    failures = []
    for t in a.expect_text:
        if t.encode().decode("unicode_escape") not in flat:
            failures.append(f"serial output lacks {t!r}")
    for t in a.expect_screen:
        if t not in screen:
            failures.append(f"screen lacks {t!r}")
    if a.min_seconds is not None and time.time() - started < a.min_seconds:
        failures.append(f"finished after {time.time() - started:.1f} s, before {a.min_seconds} s")
    if a.serial_silent and text:
        failures.append("the serial port received text")
    if a.halts:
        if not halted:
            failures.append("the machine did not stay halted")
        if "report=begin" in flat:
            failures.append("the kernel ran")
    else:
        report = parse_report(text)
        if proc.returncode != PASS_STATUS:
            failures.append(f"QEMU exit status {proc.returncode} ({PASS_STATUS} = the kernel's pass)")
        for e in a.expect:
            k, v = e.split("=", 1)
            if report.get(k) != v:
                failures.append(f"{k}={report.get(k)!r}, expected {v!r}")
        if a.expect_initrd:
            data = open(a.initrd, "rb").read()
            if report.get("initrd_size") != hex(len(data)):
                failures.append(f"initrd_size {report.get('initrd_size')} != {hex(len(data))}")
            if report.get("initrd_fnv") != hex(fnv1a32(data)):
                failures.append(f"initrd_fnv {report.get('initrd_fnv')} != {hex(fnv1a32(data))}")
        if a.expect_memory:
            usable = 0
            for i in range(int(report.get("memmap_rows", "0"))):
                start, length, kind = (int(x, 16) for x in report[f"memmap{i}"].split(","))
                if kind == 1:
                    usable += length
            ram = a.expect_memory << 20
            # The firmware keeps a few hundred KiB (EBDA, its own tables).
            if not (ram - (1 << 20) <= usable <= ram):
                failures.append(f"usable memory {usable:#x} does not match {ram:#x} of RAM")
    if failures:
        print("\n".join("FAIL: " + f for f in failures))
        print("---- serial ----")
        print(flat[-4000:])
        if a.expect_screen:
            print("---- screen ----")
            print(screen)
        print("---- qemu ----")
        print(out.decode(errors="replace")[-2000:])
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
