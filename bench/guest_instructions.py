#!/usr/bin/env python3
"""Counts the image's unpacking in guest instructions: boots benchmark images
(the decompressor with time-stamp reads around unpack_kernel_image) under
QEMU with -icount shift=0, where the guest's time-stamp counter advances by
one per instruction, reads the "unpack_stamps:" line from the serial port and
prints instructions per unpacked byte. The figure does not depend on how busy
the machine is. Each image is booted once per processor model."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

STAMPS = re.compile(rb"unpack_stamps: tsc=(\d+) unpacked=(\d+) relocated=(\d)")


def count(a, image, cpu, tmp):
    log = os.path.join(tmp, "serial.log")
    if os.path.exists(log):
        os.remove(log)
    cmd = [a.qemu, "-accel", "tcg", "-icount", "shift=0,align=off", "-nodefaults", "-display", "none",
           "-no-reboot", "-m", a.mem, "-cpu", cpu, "-serial", "file:" + log,
           "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
           "-kernel", a.loader, "-append", "entry=64",
           "-initrd", image.replace(",", ",,") + " earlyprintk=serial"]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + a.timeout
    found = None
    try:
        while time.monotonic() < deadline and p.poll() is None:
            if os.path.exists(log):
                found = STAMPS.search(open(log, "rb").read())
                if found:
                    break
            time.sleep(0.1)
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
    if not found and os.path.exists(log):
        found = STAMPS.search(open(log, "rb").read())
    if not found:
        text = open(log, "rb").read().decode("latin-1") if os.path.exists(log) else ""
        sys.exit("guest_instructions: no stamps from %s on %s; serial output:\n%s" % (image, cpu, text[-2000:]))
    return int(found.group(1)), int(found.group(2)), found.group(3) == b"1"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--loader", required=True)
    ap.add_argument("--image", action="append", nargs=2, metavar=("LABEL", "FILE"), required=True)
    ap.add_argument("--cpu", action="append",
                    help="processor models (default: qemu64, and qemu64 with BMI1, BMI2 and LZCNT)")
    ap.add_argument("--mem", default="1G")
    ap.add_argument("--timeout", type=float, default=600)
    a = ap.parse_args()
    cpus = a.cpu or ["qemu64", "qemu64,+bmi1,+bmi2,+abm"]
    with tempfile.TemporaryDirectory() as tmp:
        for label, image in a.image:
            for cpu in cpus:
                insns, unpacked, relocated = count(a, image, cpu, tmp)
                print("%-14s cpu %-20s %11d instructions for %10d bytes%s: %5.2f per byte" %
                      (label, cpu, insns, unpacked, " (relocated)" if relocated else "",
                       insns / unpacked))
    print("goals: at most 14 per byte on the kernel-sized payload; "
          "the sample kernel under 15 million instructions")
    return 0


if __name__ == "__main__":
    sys.exit(main())
