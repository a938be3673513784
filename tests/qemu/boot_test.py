#!/usr/bin/env python3
"""One boot (or a run of boots) of bootimage under QEMU through the multiboot
test loader, judged by what reaches the serial port.

A boot passes when the sample kernel's report says result=pass, QEMU exits
through isa-debug-exit with the pass code, and every --expect key=value
holds. With --halt TEXT the boot must instead print TEXT (exactly, line
feeds normalised) and then stop without a report; QEMU is ended once the
text is there or the time runs out. --boots N runs N boots and checks that
placement differs between them and always lands clear of what it must
avoid. With --uefi CODE VARS the image is instead started by that UEFI
firmware as the boot application of a FAT disk."""
import argparse
import os
import re
import shutil
import sys
import tempfile

from boot_rig import PASS_STATUS, check_expectations, machine, norm, report_of, run  # noqa: F401


def qemu_escape(s):
    # QEMU splits -initrd at commas; a doubled comma is a literal one.
    return s.replace(",", ",,")


def uefi_args(a, tmp):
    esp = os.path.join(tmp, "esp")
    os.makedirs(os.path.join(esp, "EFI", "BOOT"), exist_ok=True)
    shutil.copyfile(a.image, os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
    code, vars_template = a.uefi
    vars_copy = os.path.join(tmp, "vars.fd")
    shutil.copyfile(vars_template, vars_copy)
    return ["-drive", "if=pflash,format=raw,readonly=on,file=" + code,
            "-drive", "if=pflash,format=raw,file=" + vars_copy,
            "-drive", "format=raw,file=fat:rw:" + esp, "-net", "none"]


def boot(a, log):
    cmd = machine(a.qemu, a.mem, a.cpu, log)
    if a.uefi:
        cmd += uefi_args(a, os.path.dirname(log))
    else:
        cmd += ["-kernel", a.loader, "-append", a.loader_options,
                "-initrd", qemu_escape(a.image + (" " + a.cmdline if a.cmdline else ""))]
    return run(cmd, log, a.timeout, a.halt, a.settle, 0.05)


def num(v):
    return int(v, 0)


def memmap_reservations(cmdline):
    """[start, end) of every memmap=SIZE$ADDR reservation on the command line."""
    out = []
    for word in cmdline.split():
        if word.startswith("memmap="):
            for part in word[7:].split(","):
                m = re.match(r"^(\w+)\$(\w+)$", part)
                if m:
                    out.append((size(m.group(2)), size(m.group(2)) + size(m.group(1))))
    return out


def size(s):
    mult = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if s[-1].upper() in mult:
        return int(s[:-1], 0) * mult[s[-1].upper()]
    return int(s, 0)


def overlaps(a, b):
    return a[0] < b[1] and b[0] < a[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--loader")
    ap.add_argument("--uefi", nargs=2, metavar=("CODE", "VARS"),
                    help="start the image with this UEFI firmware instead of the loader")
    ap.add_argument("--image", required=True)
    ap.add_argument("--loader-options", default="entry=32")
    ap.add_argument("--cmdline", default="")
    ap.add_argument("--mem", default="256M")
    ap.add_argument("--cpu", default="qemu64")
    ap.add_argument("--timeout", type=float, default=30)
    ap.add_argument("--expect", action="append", default=[], help="key=value the report must hold")
    ap.add_argument("--expect-text", action="append", default=[], help="text the serial output must hold")
    ap.add_argument("--reject-text", action="append", default=[], help="text it must not hold")
    ap.add_argument("--halt", help="the boot must print this and stop without a report")
    ap.add_argument("--settle", type=float, default=0.5,
                    help="seconds to keep watching after the halt text appeared")
    ap.add_argument("--boots", type=int, default=1)
    a = ap.parse_args()
    if not a.loader and not a.uefi:
        ap.error("--loader or --uefi is needed")
    a.halt = a.halt.encode().decode("unicode_escape") if a.halt else None

    failures = []
    places = []
    with tempfile.TemporaryDirectory() as tmp:
        for n in range(a.boots):
            log = os.path.join(tmp, "serial%d.log" % n)
            status, text, out = boot(a, log)
            kv = report_of(text)
            tag = "boot %d: " % n if a.boots > 1 else ""
            if a.halt:
                if a.halt not in text:
                    failures.append(tag + "the expected halt text did not appear")
                if status is not None:
                    failures.append(tag + "QEMU ended (status %s) instead of the processor halting" % status)
                if "report=begin" in text:
                    failures.append(tag + "the kernel ran although the boot should have stopped")
            else:
                if status != PASS_STATUS or kv.get("result") != "pass":
                    failures.append(tag + "no passing report (QEMU status %s)" % status)
            check_expectations(a, kv, text, tag, failures)
            if a.boots > 1 and "phys_text" in kv:
                places.append((num(kv["phys_text"]), num(kv["virt_text"]), kv, text))
            if failures:
                sys.stdout.write(text + "\n" + out)
                break
        if a.boots > 1 and not failures:
            phys = {p[0] for p in places}
            virt = {p[1] for p in places}
            if len(phys) < 2 or len(virt) < 2:
                failures.append("placement did not vary: phys %s virt %s" %
                                (sorted(map(hex, phys)), sorted(map(hex, virt))))
            for p, v, kv, text in places:
                k = (p, p + num(kv["kernel_mem"]))
                lk = report_of(text)
                avoid = [("block", (num(lk["loader_block"]), num(lk["loader_block"]) + 4096)),
                         ("command line", (num(lk["loader_cmdline"]), num(lk["loader_cmdline"]) + 2048)),
                         ("image", (num(lk["loader_load"]), num(lk["loader_load"]) + num(lk["loader_image_bytes"])))]
                avoid += [("memmap", r) for r in memmap_reservations(a.cmdline)]
                for name, r in avoid:
                    if overlaps(k, r):
                        failures.append("kernel at %#x overlaps the %s %#x-%#x" % (p, name, r[0], r[1]))
                if kv.get("kernel_in_usable_memory") != "ok" or kv.get("randomised") != "1":
                    failures.append("kernel at %#x: not randomised or not in usable memory" % p)
                if p % 0x200000 or v % 0x200000:
                    failures.append("kernel at %#x/%#x not 2 MiB aligned" % (p, v))
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
