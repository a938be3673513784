#!/usr/bin/env python3
"""One boot (or a run of boots) of bootimage under 64-bit OVMF, judged by what
reaches the serial port (the firmware's console is mirrored there).

Roads:
  kernel         QEMU's -kernel: the firmware loads the image as a PE
                 application and starts it with -append as load options.
  esp            the image as EFI/BOOT/BOOTX64.EFI on a FAT directory, started
                 through a Boot#### option (written into the copy of the
                 variable store) whose optional data is the command line.
  grub-handover  GRUB for x86_64-efi (grub-mkstandalone, the image in its
                 memdisk) starts it with "linuxefi": the 64-bit handover entry.
  grub-linux     the same GRUB with "linux": GRUB leaves boot services itself
                 and enters the 32-bit entry.
  shell          the firmware's shell runs the image from startup.nsh and
                 prints the status it returned ("status=%lasterror%").

A report boot passes when the sample kernel says result=pass and QEMU exits
with the pass code; --halt TEXT instead wants TEXT on the console and no
kernel. --boots N with --vary KEY wants a placement fact to differ between
the boots, with --same KEY to be equal in all."""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import efi_vars  # noqa: E402
import boot_rig  # noqa: E402

GRUB_MODULES = "linux linuxefi chain echo halt normal configfile memdisk search fat part_msdos"


GRUB_COMMANDS = {"grub-handover": ("linuxefi", "initrdefi"), "grub-linux": ("linux", "initrd"),
                 "grub-chain": ("chainloader", None)}


def grub_image(tmp, image, road, cmdline, initrd, target="x86_64-efi", modules=GRUB_MODULES):
    command, initrd_command = GRUB_COMMANDS[road]
    cfg = os.path.join(tmp, "grub.cfg")
    with open(cfg, "w") as f:
        f.write("set timeout=0\n")
        f.write("echo 'grub: %s'\n" % command)
        if road == "grub-chain":
            # GRUB starts an EFI file only from a device with a device path:
            # the image lies on the ESP, not in GRUB's memdisk.
            f.write("search --no-floppy --file --set=root /bootimage.efi\n")
            f.write("%s /bootimage.efi %s\n" % (command, cmdline))
        else:
            f.write("%s /bootimage %s\n" % (command, cmdline))
        if initrd:
            f.write("%s /initrd\n" % initrd_command)
        f.write("boot\n")
        f.write("echo 'grub: boot returned'\n")
    out = os.path.join(tmp, "grub.efi")
    subprocess.run(["grub-mkstandalone", "-O", target, "-o", out, "--modules=" + modules,
                    "--install-modules=" + modules + " boot",
                    "boot/grub/grub.cfg=" + cfg, "bootimage=" + image] + (["initrd=" + initrd] if initrd else []),
                   check=True)
    return out


def prepare(a, tmp, n):
    """The firmware drives and the ESP for boot n."""
    own = os.path.join(tmp, "boot%d" % n)
    os.makedirs(own)
    esp, vars_copy = boot_rig.esp_and_vars(own, a.vars, [])
    boot_dir = os.path.join(esp, "EFI", "BOOT")
    extra = []
    if a.road == "kernel":
        extra = boot_rig.kernel_road(a.image, a.cmdline, a.initrd)
    elif a.road == "esp":
        shutil.copyfile(a.image, os.path.join(boot_dir, "BOOTX64.EFI"))
        fd = bytearray(open(vars_copy, "rb").read())
        efi_vars.add_boot_option(fd, 1, "bootimage", "\\EFI\\BOOT\\BOOTX64.EFI", a.cmdline)
        open(vars_copy, "wb").write(fd)
    elif a.road in GRUB_COMMANDS:
        if not a.grub:
            a.grub = grub_image(tmp, a.image, a.road, a.cmdline, a.initrd)
        shutil.copyfile(a.grub, os.path.join(boot_dir, "BOOTX64.EFI"))
        if a.road == "grub-chain":
            shutil.copyfile(a.image, os.path.join(esp, "bootimage.efi"))
    elif a.road == "shell":
        boot_rig.shell_esp(esp, a.image, a.cmdline)
    return boot_rig.firmware_drives(a.code, vars_copy, esp) + extra


def boot(a, tmp, n):
    log = os.path.join(tmp, "serial%d.log" % n)
    cmd = (boot_rig.machine(a.qemu, a.mem, a.cpu, log) + ["-machine", a.machine, "-smp", str(a.smp)]
           + prepare(a, tmp, n))
    return boot_rig.run(cmd, log, a.timeout, a.halt, a.settle, 0.1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--road", required=True, choices=["kernel", "esp", "shell"] + list(GRUB_COMMANDS))
    ap.add_argument("--code", default="/usr/share/OVMF/OVMF_CODE_4M.fd")
    ap.add_argument("--vars", default="/usr/share/OVMF/OVMF_VARS_4M.fd")
    ap.add_argument("--image", required=True)
    ap.add_argument("--cmdline", default="")
    ap.add_argument("--initrd", help="an initrd for the kernel and GRUB roads; the kernel must get its bytes")
    ap.add_argument("--mem", default="256M")
    ap.add_argument("--cpu", default="qemu64")
    ap.add_argument("--machine", default="pc")
    ap.add_argument("--smp", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=90)
    ap.add_argument("--expect", action="append", default=[], help="key=value the report must hold")
    ap.add_argument("--expect-text", action="append", default=[])
    ap.add_argument("--reject-text", action="append", default=[])
    ap.add_argument("--halt", help="text that must appear, with no kernel report")
    ap.add_argument("--settle", type=float, default=1.0)
    ap.add_argument("--boots", type=int, default=1)
    ap.add_argument("--vary", action="append", default=[], choices=["phys_text", "virt_text"],
                    help="this placement fact must differ between the boots")
    ap.add_argument("--same", action="append", default=[], choices=["phys_text", "virt_text"],
                    help="this placement fact must be equal in every boot")
    a = ap.parse_args()
    a.grub = None
    if a.halt:
        a.halt = a.halt.encode().decode("unicode_escape")

    failures, places = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for n in range(a.boots):
            status, text, out = boot(a, tmp, n)
            kv = boot_rig.report_of(text)
            tag = "boot %d: " % n if a.boots > 1 else ""
            if a.halt:
                if a.halt not in text:
                    failures.append(tag + "the expected text did not appear")
                if "report=begin" in text:
                    failures.append(tag + "the kernel ran although the boot should have failed")
            elif status != boot_rig.PASS_STATUS or kv.get("result") != "pass":
                failures.append(tag + "no passing report (QEMU status %s)" % status)
            boot_rig.check_expectations(a, kv, text, tag, failures)
            if a.initrd and not a.halt:
                digest = hashlib.sha256(open(a.initrd, "rb").read()).hexdigest()
                if kv.get("initrd_sha256") != digest:
                    failures.append(tag + "initrd_sha256 is %r, the file's is %s" % (kv.get("initrd_sha256"), digest))
            places.append(kv)
            if failures:
                sys.stdout.write(text + "\n" + out)
                break
        for key in a.vary + a.same if not failures else []:
            seen = [kv.get(key) for kv in places]
            if None in seen:
                failures.append("a boot did not report %s" % key)
            elif key in a.vary and len(set(seen)) < 2:
                failures.append("%s did not vary: %s" % (key, seen))
            elif key in a.same and len(set(seen)) != 1:
                failures.append("%s varied: %s" % (key, seen))
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
