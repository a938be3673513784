#!/usr/bin/env python3
"""One boot of bootimage under Debian's 32-bit OVMF (its Secure Boot build on
q35 with SMM, TCG, a fresh copy of the variable store), judged by the sample
kernel's report on the serial port.

That firmware does not start an x86-64 PE image itself; a 32-bit loader
calls one of the image's 32-bit entries. Roads:
  kernel         QEMU's -kernel: the firmware falls back to a loader of its
                 own.
  grub-handover  GRUB for i386-efi (grub-mkstandalone, the image in its
                 memdisk) with "linuxefi": the 32-bit handover entry.
  grub-linux     the same GRUB with "linux": GRUB leaves boot services and
                 enters the 32-bit protocol entry.
  sdboot         systemd-boot's 32-bit boot manager with one loader entry:
                 the IA32 entry named by .compat.

A report boot passes on result=pass and QEMU's pass code; --halt TEXT wants
TEXT on the console and no kernel (a refusal). --initrd-files and --pcr9 are
checked as on 64-bit firmware (platform_boot.py); --below-4g wants the
kernel, the block, the command line and the initrd below 4 GiB."""
import argparse
import os
import shutil
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, ".."))
sys.path.insert(0, os.path.join(here, "..", "uefi_platform"))
sys.path.insert(0, os.path.join(here, "..", "uefi"))
import boot_rig  # noqa: E402
import platform_boot  # noqa: E402
import uefi_boot  # noqa: E402

GRUB_MODULES = "linux linuxefi chain echo halt normal configfile memdisk"


def prepare(a, tmp):
    esp, vars_copy = boot_rig.esp_and_vars(tmp, a.vars, a.esp_file)
    extra = []
    if a.road == "kernel":
        extra = boot_rig.kernel_road(a.image, a.cmdline, a.initrd)
    elif a.road in ("grub-handover", "grub-linux"):
        grub = uefi_boot.grub_image(tmp, a.image, a.road, a.cmdline, None, "i386-efi", GRUB_MODULES)
        shutil.copyfile(grub, os.path.join(esp, "EFI", "BOOT", "BOOTIA32.EFI"))
    elif a.road == "sdboot":
        boot_rig.sdboot_esp(esp, a.sdboot, "BOOTIA32.EFI", a.image, a.initrd, a.cmdline)
    return boot_rig.SECURE_MACHINE + boot_rig.firmware_drives(a.code, vars_copy, esp) + extra


def boot(a, tmp):
    log = os.path.join(tmp, "serial.log")
    # -no-reboot: a reset ends QEMU at once, and with no report the boot fails.
    cmd, tpm = boot_rig.uefi_machine(a, tmp, log)
    cmd += prepare(a, tmp)
    try:
        return boot_rig.run(cmd, log, a.timeout, a.halt, a.settle, 0.1)
    finally:
        boot_rig.stop(tpm)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--road", required=True, choices=["kernel", "grub-handover", "grub-linux", "sdboot"])
    ap.add_argument("--code", default="/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd")
    ap.add_argument("--vars", default="/usr/share/OVMF/OVMF32_VARS_4M.fd")
    ap.add_argument("--image", required=True)
    ap.add_argument("--cmdline", default="")
    ap.add_argument("--initrd")
    ap.add_argument("--esp-file", action="append", default=[], metavar="SRC=DEST")
    ap.add_argument("--sdboot", help="systemd-boot's 32-bit boot manager binary")
    ap.add_argument("--tpm", action="store_true")
    ap.add_argument("--vga")
    ap.add_argument("--mem", default="256M")
    ap.add_argument("--cpu", default="qemu64")
    ap.add_argument("--timeout", type=float, default=150)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--expect-text", action="append", default=[])
    ap.add_argument("--reject-text", action="append", default=[])
    ap.add_argument("--settle", type=float, default=1.0, help="seconds to watch on after the --halt text")
    ap.add_argument("--initrd-files", nargs="+")
    ap.add_argument("--pcr9", action="store_true")
    ap.add_argument("--halt", help="text that must appear, with no kernel report")
    ap.add_argument("--below-4g", action="store_true")
    a = ap.parse_args()
    # What platform_boot.check looks at beyond these.
    a.rom, a.bridge_master = None, None
    if a.halt:
        a.halt = a.halt.encode().decode("unicode_escape")

    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        status, text, out = boot(a, tmp)
        kv = boot_rig.report_of(text)
        if a.halt:
            if a.halt not in text:
                failures.append("the expected text did not appear")
            if "report=begin" in text:
                failures.append("the kernel ran although the boot should have been refused")
        else:
            if status != boot_rig.PASS_STATUS or kv.get("result") != "pass":
                failures.append("no passing report (QEMU status %s)" % status)
            platform_boot.check(a, kv, failures)
            for key in ("phys_text", "boot_info", "cmdline_addr", "initrd_addr") if a.below_4g else ():
                if key not in kv or int(kv[key], 0) >= 1 << 32:
                    failures.append("%s is %r, not below 4 GiB" % (key, kv.get(key)))
        boot_rig.check_expectations(a, kv, text, "", failures)
    return boot_rig.verdict(failures, text, out)


if __name__ == "__main__":
    sys.exit(main())
